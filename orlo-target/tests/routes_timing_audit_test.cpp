// Differential checks of the route builders and the row timing against a
// direct, unoptimised model of the same rules, over the whole X612 board.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/exchange/routes.hpp"
#include "orlo/target/exchange/row_timing.hpp"
#include "orlo/target/instruction.hpp"

namespace orlo::target {
namespace {

// Builds the X612 topology on the first call and hands the same instance to the model functions
// and to every test after that.
const Topology& board() {
  static const Topology topology = Topology::x612();
  return topology;
}

// ---------------------------------------------------------------------------
// Reference model.
namespace model {

// Rows timed by sender_timing and receive_timing must open with sync and close at the first ret
// among their nine words.
constexpr std::uint32_t sync = 0x41800003;
constexpr std::uint32_t ret = 0x43A00000;

// A delay word with n in its low 19 bits; advance() charges it n + 1 cycles, so dly(27) fills 28
// cycles and dly(0x7FFFF) the most a single word can, 0x80000. Bits of n above the field are
// dropped.
std::uint32_t dly(std::uint32_t n) { return 0x40A00000u | (n & 0x7FFFFu); }
// Packs a into the 7-bit field at bit 19, which advance() reads back as a + 1 cycles (1 to 128), b
// into bit 18 and c into the low 18 bits; values wider than their field silently lose their high
// bits.
std::uint32_t pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a << 19) & 0x03F80000u) | ((b << 18) & 0x00040000u) | (c & 0x3FFFFu);
}
// Like pic with a wider advance: a takes 12 bits from bit 14 (1 to 4096 cycles), b is bit 13 and c
// the low 13 bits, which receive_timing reads as the mux selector.
std::uint32_t xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000u | ((a << 14) & 0x03FFC000u) | ((b << 13) & 0x2000u) | (c & 0x1FFFu);
}

// Folds a 4-bit index so 0..7 stay as they are and 8..15 mirror onto 7..0; for example 8 gives 7
// and 15 gives 0.
std::int32_t folded(std::int32_t g) { return g <= 7 ? g : (g ^ 15); }

// Signed distance built from bits 2 to 5 of each tile and a lane correction from the low two bits
// of d. Example s = 0, d = 2: both 4-bit fields are 0, smux is 0, v starts at 0, and lane 2 with
// half 0 matching d & 1 adds 2, giving 2.
std::int32_t displacement(std::uint32_t s, std::uint32_t d) {
  const std::int32_t sr = (s >> 2) & 15, dr = (d >> 2) & 15;
  const std::int32_t smux = folded(sr) + ((sr >> 3) ^ static_cast<std::int32_t>(s & 1));
  std::int32_t v = (folded(dr) - smux) * 6;
  const std::int32_t lane = d & 3, half = dr >> 3;
  if (lane <= 1) {
    v += half == lane ? 1 : 5;
  } else {
    v += half == static_cast<std::int32_t>(d & 1) ? 2 : 4;
  }
  return v;
}

// Direction for a single receiver: 1 when displacement is at least 1, otherwise 2; displacement(0,
// 2) = 2 gives 1, the direction in the sender row of the 0-to-1 worked example.
std::uint32_t dir(std::uint32_t s, std::uint32_t d) { return displacement(s, d) >= 1 ? 1 : 2; }

// Signed cycle term shared by point and multi: a receiver's source control lands at sender payload
// start + ttm + 1. Example s = 0, d = 2: crossing 3, se and de 0, turn 1 as both have bit 5 clear,
// gd 0 and |disp| 2, so 3 + 1 + 2 - 34 = -28.
std::int32_t ttm(std::uint32_t s, std::uint32_t d) {
  const std::int32_t sr = (s >> 2) & 15, dr = (d >> 2) & 15, slow = (s >> 2) & 7;
  const std::int32_t disp = displacement(s, d);
  const std::int32_t se = sr <= 7 ? sr * 4 : ((sr * 4) ^ 0x3C);
  const std::int32_t de = dr <= 7 ? dr * 4 : ((dr * 4) ^ 0x3C);
  const std::int32_t local = ((s >> 2) & 8) | ((s >> 3) & 3);
  const std::int32_t crossing = local - dr + ((slow >> 1) ^ 3);
  const bool same = ((s >> 5) & 1) == ((d >> 5) & 1);
  const std::int32_t turn = same ? slow + 1 : 16 - slow;
  const std::int32_t gd = static_cast<std::int32_t>((s >> 6) & 31) - static_cast<std::int32_t>((d >> 6) & 31);
  return crossing + se + turn - de + 2 * gd + std::abs(disp) - 34;
}

// The later of the two ttm values for d and its partner d ^ 2, so both members of such a pair get
// the same pttm.
std::int32_t pttm(std::uint32_t s, std::uint32_t d) { return std::max(ttm(s, d), ttm(s, d ^ 2)); }

// Phase term added to receiver control timing: 2 for each full block of 64 physical tiles, so
// tiles 0..63 give 0 and tile 130 gives 4.
std::uint32_t phase(std::uint32_t p) { return (p >> 6) * 2; }

// Copies the words into a zero-filled Row; slots past the vector stay 0.
Row pad(const std::vector<std::uint32_t>& w) {
  Row r{};
  for (std::size_t i = 0; i < w.size(); ++i) r[i] = w[i];
  return r;
}

// Sender row whose payload starts at cycle s: dly(s - 1) fills exactly s cycles (no delay when s
// is 0), then one send word of up to 64 items and, past 64, a second word carrying c - 65 split
// into two 6-bit halves, which advance() turns back into c - 64 cycles. Example s = 28, c = 100:
// delay to 28, 64 items, 36 more, end at 128.
std::vector<std::uint32_t> sender(std::int64_t s, std::uint32_t d, std::uint32_t c) {
  std::vector<std::uint32_t> w{sync};
  if (s - 1 >= 0) w.push_back(dly(static_cast<std::uint32_t>(s - 1)));
  w.push_back(0x78000000u | ((std::min(c, 64u) - 1) << 21) | d);
  if (c > 64) {
    const std::uint32_t m = c - 65;
    w.push_back(0x70000000u | ((m << 21) & 0x07E00000u) | (((m >> 6) << 14) & 0x000FC000u) | (d & 7));
  }
  // Pads rows whose delay and payload end before cycle 6 to exactly 6 cycles; with s = 0 and c = 3
  // the trailing word is dly(2), so 3 + 3 = 6. When s + c exceeds 5 no trailing delay is written.
  const std::int64_t trailing = 4 - (s - 1) - static_cast<std::int64_t>(c);
  if (trailing >= 0) w.push_back(dly(static_cast<std::uint32_t>(trailing)));
  w.push_back(ret);
  return w;
}

// Appends the controls after the source: the neutral (selector 1600), the pointer and a closing
// delay. For c ≤ 51 the neutral is c cycles after the source, the pointer 52 + p after it and the
// horizon c + 5 after the pointer; c = 10, p = 0 gives source 1, neutral 11, pointer 53, horizon
// 68.
void tail(std::vector<std::uint32_t>& w, std::uint32_t c, std::uint32_t p, std::uint32_t pointer) {
  if (c <= 51) {
    w.push_back(xpic(c - 1, 0, 1600));
    w.push_back(pic(51 - c + p, 0, pointer));
    w.push_back(dly(c + 4));
  } else if (c == 52) {
    w.push_back(pic(p + 50, 0, pointer));
    w.push_back(xpic(0, 0, 1600));
    w.push_back(dly(56));
  } else {
    w.push_back(pic(p + 51, 0, pointer));
    w.push_back(xpic(c - 53, 0, 1600));
    w.push_back(dly(56));
  }
  w.push_back(ret);
}

// point_to_point on X612 logical tiles (valid, distinct, count valid).
MulticastPlan point(std::uint16_t sl, std::uint16_t rl, std::uint32_t c) {
  // Precondition: sl and rl are distinct valid logical tiles; both are mapped to physical tiles
  // before any timing term is computed.
  const auto& t = board().logical_to_physical();
  const std::uint32_t s = t[sl], r = t[rl];
  // The sender's payload starts at delay + 1 = 112 - ttm, and the receiver's xpic(112) puts its
  // source at 113, which is start + ttm + 1 as in multi. For logical 0 to 1, ttm is -28, so the
  // payload starts at 140.
  const std::int64_t delay = 111 - ttm(s, r);
  MulticastPlan plan;
  plan.sender = pad(sender(delay + 1, dir(s, r), c));
  // The word 1 ahead of sync means receive_timing would refuse this row as built; the
  // worked-example test passes it through finalize_point_receiver before timing it. Its pointer
  // field is 0.
  std::vector<std::uint32_t> w{1, sync, xpic(112, 0, 0)};
  tail(w, c, phase(r), 0);
  plan.receivers.push_back(pad(w));
  return plan;
}

// multicast with valid receivers; nullopt for a schedule failure.
std::optional<MulticastPlan> multi(std::uint16_t sl, const std::vector<std::uint16_t>& rl, std::uint32_t c,
                                   std::uint32_t offset) {
  const auto& t = board().logical_to_physical();
  const std::uint32_t s = t[sl];
  std::int32_t minimum = 0;
  // Smallest ttm over all receivers; with no receivers it stays 0.
  for (std::size_t i = 0; i < rl.size(); ++i) minimum = i == 0 ? ttm(s, t[rl[i]]) : std::min(minimum, ttm(s, t[rl[i]]));
  // Delays the payload so start + ttm is never negative for any receiver, then adds the caller's
  // offset in 64 bits. Example: minimum -28 and offset 0 give start 28.
  const std::uint64_t start = static_cast<std::uint64_t>(std::max(-minimum, 0)) + offset;
  if (start > 4095) return std::nullopt;
  // Only a lone receiver gets a computed direction; two or more receivers, and also none, use 3.
  const std::uint32_t d = rl.size() == 1 ? dir(s, t[rl[0]]) : 3;
  MulticastPlan plan;
  plan.sender = pad(sender(static_cast<std::int64_t>(start), d, c));
  for (const auto r : rl) {
    const std::int64_t rc = static_cast<std::int64_t>(start) + ttm(s, t[r]);
    // rc becomes the source control's 12-bit advance field, so only 0..4095 is encoded; any
    // receiver outside that fails the whole plan.
    if (rc < 0 || rc > 4095) return std::nullopt;
    // Each receiver selects the sender's physical tile as its source, which fires at rc + 1; the
    // tail's pointer field is 0x14000, which receive_timing turns into address 0x50000.
    std::vector<std::uint32_t> w{sync, xpic(static_cast<std::uint32_t>(rc), 0, s)};
    tail(w, c, phase(t[r]), 0x14000);
    plan.receivers.push_back(pad(w));
  }
  return plan;
}

// A control still to be placed by paired_row: the absolute cycle it must fire on, the word whose
// advance field is rewritten to reach that cycle, and that field's capacity.
struct Event {
  std::uint32_t cycles;
  std::uint32_t word;
  // pic words hold advances up to 128 and xpic words up to 4096; a larger gap first gets plain
  // delays.
  int max_advance;  // 128 or 4096
};

// Paired receiver row for valid X612 tiles; nullopt on any failure.
std::optional<Row> paired_row(std::uint16_t sl, std::uint16_t rl, std::uint32_t c, std::int32_t minimum) {
  const auto& t = board().logical_to_physical();
  const std::uint32_t s = t[sl], r = t[rl];
  // The shift puts the pair's smaller pttm at cycle 1; a minimum of -28 gives a shift of 29, and a
  // minimum of 1 or more needs none.
  const std::int64_t shift = std::max<std::int64_t>(1 - static_cast<std::int64_t>(minimum), 0);
  const std::int64_t source = pttm(s, r) + shift;
  // Negative only when the minimum passed in is larger than this tile's pttm.
  if (source < 0) return std::nullopt;
  const std::uint32_t src = static_cast<std::uint32_t>(source);
  // Format start for this tile: 51 + phase cycles after the source slot.
  const std::uint32_t fs = src + 51 + phase(r);
  std::vector<Event> ev;
  // The tile whose own ttm is below its partner's is the early one; only it gets a paired source
  // at src and a paired neutral c cycles later, while the format start, the pointer 2 cycles after
  // it and the format end c cycles after it go into both rows.
  const bool early = ttm(s, r) < ttm(s, r ^ 2);
  if (early) {
    ev.push_back({src, xpic(0, 1, s ^ (r & 2)), 4096});
    ev.push_back({src + c, xpic(0, 1, 1600), 4096});
  }
  ev.push_back({fs, pic(0, 1, dir(s, r)), 128});
  ev.push_back({fs + 2, pic(0, 0, 0), 128});
  ev.push_back({fs + c, pic(0, 1, 0), 128});
  // The stable sort keeps insertion order for equal cycles, but any two controls on one cycle fail
  // the row; with phase 0 that happens at c = 51, where the neutral meets the format start, and at
  // c = 53, where it meets the pointer.
  std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.cycles < b.cycles; });
  for (std::size_t i = 1; i < ev.size(); ++i)
    if (ev[i].cycles == ev[i - 1].cycles) return std::nullopt;
  // The row runs 7 cycles past its last control.
  const std::uint32_t horizon = ev.back().cycles + 7;
  std::vector<std::uint32_t> w{sync};
  std::uint32_t now = 0;
  // Emits delay words of at most 0x80000 cycles each, the most one dly can hold, until now reaches
  // target.
  auto plain_to = [&](std::uint32_t target) {
    while (now < target) {
      const std::uint32_t chunk = std::min(target - now, 0x80000u);
      w.push_back(dly(chunk - 1));
      now += chunk;
    }
  };
  for (const auto& e : ev) {
    const std::uint32_t m = static_cast<std::uint32_t>(e.max_advance);
    // When the gap exceeds the field capacity, plain delays first bring now to exactly m cycles
    // before the event, so the advance a = m - 1 fits the field.
    if (e.cycles - now > m) plain_to(e.cycles - m);
    const std::uint32_t a = e.cycles - now - 1;
    std::uint32_t word = e.word;
    if (m == 128) {
      // Clears the old advance field and writes a: the 7-bit pic field at bit 19 when m is 128,
      // otherwise the 12-bit xpic field at bit 14.
      word = (word & ~0x03F80000u) | (a << 19);
    } else {
      word = (word & ~0x03FFC000u) | (a << 14);
    }
    w.push_back(word);
    now = e.cycles;
  }
  plain_to(horizon);
  w.push_back(ret);
  // Sync, the controls, any delays and ret must fit the row's nine words; anything longer fails.
  if (w.size() > 9) return std::nullopt;
  return pad(w);
}


// Cycles a single word occupies, chosen by opcode mask: delays, pic, xpic, the first send word,
// the 0xF-prefixed word and the two forms of the second send word, told apart by bit 20 and so
// tested in this order. Any other word, sync and ret included, takes 0 cycles.
std::uint32_t advance(std::uint32_t w) {
  if ((w & 0xFFF80000u) == 0x40A00000u) return (w & 0x7FFFFu) + 1;
  if ((w & 0xFC000000u) == 0x60000000u) return ((w >> 19) & 0x7Fu) + 1;
  if ((w & 0xFC000000u) == 0x64000000u) return ((w >> 14) & 0xFFFu) + 1;
  if ((w & 0xF8000000u) == 0x78000000u) return ((w >> 21) & 0x3Fu) + 1;
  if ((w & 0xF0000000u) == 0xF0000000u) return ((w >> 21) & 0x3Fu) + 1;
  if ((w & 0xF8100000u) == 0x70100000u) return ((w >> 21) & 0x3Fu) + 1;
  // The bit-20-clear form joins a 6-bit high half from bit 14 to the 6-bit low half at bit 21;
  // sender() stores c - 65 this way, so c = 100 gives 36 cycles.
  if ((w & 0xF8100000u) == 0x70000000u) return ((((w >> 14) & 0x3Fu) << 6) | ((w >> 21) & 0x3Fu)) + 1;
  return 0;
}

// Either a value or a reason text.
template <class T>
struct Out {
  std::optional<T> value;
  std::string_view reason;
};

// Walks the words between sync and the first ret, summing advances from offset in 64 bits. start
// is the cycle before the first payload word, finish the cycle after the last one, and the horizon
// the final sum; any partial sum above 2^32 - 1 fails, even after the payload has ended. Example:
// delay(27) then a 10-item send at offset 100 gives 128, 138, 138.
Out<SenderRowTiming> sender_timing(const Row& row, std::uint32_t offset) {
  if (row[0] != sync) return {std::nullopt, "sender row entry"};
  std::size_t end = 9;
  for (std::size_t i = 0; i < 9; ++i)
    if (row[i] == ret) {
      end = i;
      break;
    }
  if (end == 9) return {std::nullopt, "sender row return"};
  std::uint64_t cycles = offset;
  std::optional<std::uint32_t> start, finish;
  for (std::size_t i = 1; i < end; ++i) {
    const std::uint32_t w = row[i];
    // Payload words are the first send form and the second form with bit 20 clear; the bit-20-set
    // form only adds cycles.
    const bool payload = (w & 0xF8000000u) == 0x78000000u || (w & 0xF8100000u) == 0x70000000u;
    if (payload && !start) start = static_cast<std::uint32_t>(cycles);
    cycles += advance(w);
    if (cycles > 0xFFFFFFFFu) return {std::nullopt, "sender event horizon overflow"};
    if (payload) finish = static_cast<std::uint32_t>(cycles);
  }
  if (!start || !finish) return {std::nullopt, "sender payload"};
  return {SenderRowTiming{*start, *finish, static_cast<std::uint32_t>(cycles)}, {}};
}

// Selector 1600 marks a neutral control and any other value a source; the paired bit picks the
// paired or ordinary kind.
ReceiveEventKind xkind(bool paired, std::uint32_t sel) {
  if (sel == 1600) return paired ? ReceiveEventKind::PairedNeutral : ReceiveEventKind::OrdinaryNeutral;
  return paired ? ReceiveEventKind::PairedSource : ReceiveEventKind::OrdinarySource;
}

// Runs in two passes: the first turns each control word into an event at its cycle, the second
// checks counts and picks the mode. pic and xpic events fire at the end of their own advance, so
// xpic(0) straight after sync fires at offset + 1; words of other kinds only add cycles.
Out<ReceiveRowTiming> receive_timing(const Row& row, std::uint32_t offset) {
  if (row[0] != sync) return {std::nullopt, "receive row entry"};
  std::size_t end = 9;
  for (std::size_t i = 0; i < 9; ++i)
    if (row[i] == ret) {
      end = i;
      break;
    }
  if (end == 9) return {std::nullopt, "receive row return"};
  ReceiveRowTiming t;
  std::uint64_t cycles = offset;
  std::size_t pos = 1;
  while (pos < end) {
    const std::uint32_t w = row[pos];
    // The 0xF-prefixed word and the word after it form a pair: both controls fire one cycle after
    // the pair starts, before the first word's own advance is counted, and the second word adds no
    // cycles.
    if ((w & 0xF0000000u) == 0xF0000000u) {
      if (pos + 1 >= 9) return {std::nullopt, "truncated SENDPICP payload"};
      const std::uint64_t cc = cycles + 1;
      if (cc > 0xFFFFFFFFu) return {std::nullopt, "receive event horizon overflow"};
      const std::uint32_t p = row[pos + 1];
      // The second word's bits from 18 up carry the xpic part, bit 13 of it being the paired flag
      // and its low 13 bits the selector; the low 18 bits are the pic data, and bit 27 of the
      // first word chooses format over pointer.
      const std::uint32_t x = p >> 18;
      const bool paired = ((x >> 13) & 1) != 0;
      const std::uint32_t sel = x & 0x1FFF;
      // Events are stored as canonical words with a zero advance field, as the SENDPICP
      // worked-example test expects.
      t.events.push_back({static_cast<std::uint32_t>(cc), xpic(0, paired, sel), xkind(paired, sel)});
      const bool f = ((w >> 27) & 1) != 0;
      t.events.push_back({static_cast<std::uint32_t>(cc), pic(0, f, p & 0x3FFFF),
                          f ? ReceiveEventKind::Format : ReceiveEventKind::Pointer});
      cycles += advance(w);
      if (cycles > 0xFFFFFFFFu) return {std::nullopt, "receive event horizon overflow"};
      pos += 2;
      continue;
    }
    cycles += advance(w);
    if (cycles > 0xFFFFFFFFu) return {std::nullopt, "receive event horizon overflow"};
    const auto c = static_cast<std::uint32_t>(cycles);
    if ((w & 0xFC000000u) == 0x60000000u) {
      t.events.push_back({c, w, ((w >> 18) & 1) ? ReceiveEventKind::Format : ReceiveEventKind::Pointer});
    } else if ((w & 0xFC000000u) == 0x64000000u) {
      t.events.push_back({c, w, xkind(((w >> 13) & 1) != 0, w & 0x1FFF)});
    }
    pos += 1;
  }
  // Checks run in event order, so the first duplicate met decides the reason.
  bool paired_event = false;
  for (const auto& e : t.events) {
    switch (e.kind) {
      case ReceiveEventKind::OrdinarySource:
      case ReceiveEventKind::PairedSource:
        if (e.kind == ReceiveEventKind::PairedSource) paired_event = true;
        if (t.source_cycles) return {std::nullopt, "multiple receive sources"};
        t.source_cycles = e.cycles;
        break;
      case ReceiveEventKind::OrdinaryNeutral:
      case ReceiveEventKind::PairedNeutral:
        if (e.kind == ReceiveEventKind::PairedNeutral) paired_event = true;
        if (t.neutral_cycles) return {std::nullopt, "multiple receive teardowns"};
        t.neutral_cycles = e.cycles;
        break;
      case ReceiveEventKind::Pointer:
        if (t.pointer_cycles) return {std::nullopt, "multiple receive pointers"};
        t.pointer_cycles = e.cycles;
        // The address is four times the pointer field, so 0x14000 gives 0x50000.
        t.pointer_address = (e.instruction & 0x3FFFF) * 4;
        break;
      case ReceiveEventKind::Format: {
        const std::uint32_t v = e.instruction & 0x3FFFF;
        // Format values 1 and 2 open the paired format and 0 closes it; any other value fails at
        // once.
        if (v == 1 || v == 2) {
          if (t.format_start_cycles) return {std::nullopt, "multiple paired format starts"};
          t.format_start_cycles = e.cycles;
        } else if (v == 0) {
          if (t.format_end_cycles) return {std::nullopt, "multiple paired format ends"};
          t.format_end_cycles = e.cycles;
        } else {
          return {std::nullopt, "paired receive format value"};
        }
        break;
      }
    }
  }
  // A row is ordinary only with no format start and no paired-flagged xpic, and then needs a
  // source and a neutral. Any other row is Paired64 and needs both a format start and a format
  // end, but no source; neither mode requires a pointer here.
  if (!t.format_start_cycles && !paired_event) {
    t.mode = ReceiveMode::Ordinary;
    if (!t.source_cycles || !t.neutral_cycles) return {std::nullopt, "incomplete ordinary receive mux"};
  } else {
    t.mode = ReceiveMode::Paired64;
    if (!t.format_start_cycles || !t.format_end_cycles) return {std::nullopt, "incomplete paired receive format"};
  }
  t.horizon_cycles = static_cast<std::uint32_t>(cycles);
  return {t, {}};
}

// Adds off to every event, to each present cycle field and to the horizon, failing if any of them
// passes 2^32 - 1, since a hand-built base may hold a cycle later than its horizon. Mode and
// pointer address are left unchanged.
Out<ReceiveRowTiming> shift(const ReceiveRowTiming& b, std::uint32_t off) {
  ReceiveRowTiming t = b;
  bool bad = false;
  auto add = [&](std::uint32_t& v) {
    const std::uint64_t s = static_cast<std::uint64_t>(v) + off;
    if (s > 0xFFFFFFFFu) bad = true;
    v = static_cast<std::uint32_t>(s);
  };
  for (auto& e : t.events) add(e.cycles);
  for (auto* o : {&t.neutral_cycles, &t.source_cycles, &t.format_start_cycles, &t.format_end_cycles,
                  &t.pointer_cycles})
    if (*o) add(**o);
  add(t.horizon_cycles);
  if (bad) return {std::nullopt, "receive offset overflow"};
  return {t, {}};
}

// Shifts the base, then derives the source span and the payload span: ordinary rows serve exactly
// n items from the source, paired rows span the earlier of source and format start to the later of
// neutral and format end. The guard is measured on the unshifted base, so it is the same at any
// offset: horizon 68, source end 11 and payload end 63 give a guard of 5.
Out<ScheduledReceiverWindow> window(const ReceiveRowTiming& base, std::uint32_t off, std::uint32_t n,
                                    const std::optional<ReceiveStream>& prev) {
  const auto sh = shift(base, off);
  if (!sh.value) return {std::nullopt, sh.reason};
  const ReceiveRowTiming& t = *sh.value;
  std::uint64_t ss, se;
  if (t.mode == ReceiveMode::Paired64) {
    if (!t.format_start_cycles) return {std::nullopt, "paired receive format start"};
    if (!t.format_end_cycles) return {std::nullopt, "paired receive format end"};
    ss = t.source_cycles ? std::min(*t.source_cycles, *t.format_start_cycles) : *t.format_start_cycles;
    se = std::max(t.neutral_cycles.value_or(*t.format_end_cycles), *t.format_end_cycles);
  } else {
    if (!t.source_cycles) return {std::nullopt, "receive source timing"};
    ss = *t.source_cycles;
    se = ss + n;
    if (se > 0xFFFFFFFFu) return {std::nullopt, "receive source timing overflow"};
  }
  // An ordinary stream continuing at the address where the previous ordinary stream stopped needs
  // no new pointer control, so that event is dropped below, although the payload still starts at
  // the pointer's cycle.
  const bool carries = t.mode == ReceiveMode::Ordinary && prev && prev->mode == ReceiveMode::Ordinary &&
                       prev->next_address == t.pointer_address;
  // Checked after the source steps; the errors test relies on this order of reasons.
  if (!t.pointer_cycles) return {std::nullopt, "receive pointer event"};
  const std::uint64_t ps = *t.pointer_cycles, pe = ps + n;
  if (pe > 0xFFFFFFFFu) return {std::nullopt, "receive payload timing overflow"};
  std::uint64_t bse;
  if (base.mode == ReceiveMode::Paired64) {
    if (!base.format_end_cycles) return {std::nullopt, "paired receive format end"};
    bse = std::max(base.neutral_cycles.value_or(*base.format_end_cycles), *base.format_end_cycles);
  } else {
    if (!base.source_cycles) return {std::nullopt, "receive source timing"};
    bse = static_cast<std::uint64_t>(*base.source_cycles) + n;
    if (bse > 0xFFFFFFFFu) return {std::nullopt, "receive source timing overflow"};
  }
  if (!base.pointer_cycles) return {std::nullopt, "receive pointer event"};
  const std::uint64_t bpe = static_cast<std::uint64_t>(*base.pointer_cycles) + n;
  if (bpe > 0xFFFFFFFFu) return {std::nullopt, "receive payload timing overflow"};
  // Negative guards clamp to 0, as when n = 60 pushes the payload end to 113, past horizon 68.
  const std::int64_t g = static_cast<std::int64_t>(base.horizon_cycles) - static_cast<std::int64_t>(std::max(bse, bpe));
  const std::uint64_t guard = g < 0 ? 0 : static_cast<std::uint64_t>(g);
  const std::uint64_t h = std::max(se, pe) + guard;
  if (h > 0xFFFFFFFFu) return {std::nullopt, "receive horizon overflow"};
  std::vector<ReceiveEvent> ev;
  for (auto e : t.events) {
    // An ordinary neutral is moved to se, source + n, whatever cycle the row gave it; with n = 0
    // it lands on the source's own cycle.
    if (e.kind == ReceiveEventKind::OrdinaryNeutral) e.cycles = static_cast<std::uint32_t>(se);
    else if (e.kind == ReceiveEventKind::Pointer && carries) continue;
    ev.push_back(e);
  }
  std::stable_sort(ev.begin(), ev.end(), [](const auto& a, const auto& b) { return a.cycles < b.cycles; });
  // Groups equal cycles: a group of three or more fails, and a group of two passes only when
  // exactly one of its kinds satisfies is_pic.
  for (std::size_t i = 0; i < ev.size();) {
    std::size_t j = i + 1;
    while (j < ev.size() && ev[j].cycles == ev[i].cycles) ++j;
    if (j - i > 2 || (j - i == 2 && !(is_pic(ev[i].kind) != is_pic(ev[i + 1].kind))))
      return {std::nullopt, "incompatible simultaneous receive controls"};
    i = j;
  }
  return {ScheduledReceiverWindow{ev, t.pointer_address, static_cast<std::uint32_t>(ss),
                                  static_cast<std::uint32_t>(se), static_cast<std::uint32_t>(ps),
                                  static_cast<std::uint32_t>(pe), static_cast<std::uint32_t>(h)},
          {}};
}
}  // namespace model

// ---------------------------------------------------------------------------

TEST(RoutesAudit, PointToPointMatchesTheModelOverTheBoard) {
  // Every ordered pair of X612 tiles, the count cycling through the edges of
  // the receive tail and of the sender row's explicit and offset sends.
  const std::uint32_t counts[] = {1, 5, 6, 51, 52, 53, 64, 65, 4148};
  // index advances once per ordered pair, so consecutive pairs take consecutive counts from the
  // list.
  std::size_t index = 0;
  std::size_t mismatches = 0;
  for (std::uint16_t s = 0; s < x612_tile_count; ++s) {
    for (std::uint16_t r = 0; r < x612_tile_count; ++r) {
      if (s == r) continue;
      const std::uint32_t c = counts[index++ % std::size(counts)];
      const auto plan = point_to_point(board(), s, r, c);
      // A missing plan counts as a mismatch; only the first four are reported and the total is
      // checked after the loops.
      if ((!plan || *plan != model::point(s, r, c)) && ++mismatches < 5) {
        ADD_FAILURE() << "sender " << s << " receiver " << r << " count " << c;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(RoutesAudit, MulticastMatchesTheModelOnRandomReceiverSets) {
  // A fixed seed makes every run draw the same cases.
  std::mt19937 rng(7);
  const std::uint32_t counts[] = {1, 2, 5, 6, 50, 51, 52, 53, 64, 65, 128, 129, 4096, 4148};
  std::size_t mismatches = 0;
  for (int trial = 0; trial < 100000; ++trial) {
    const auto s = static_cast<std::uint16_t>(rng() % x612_tile_count);
    // Every tenth trial draws 1 to 40 receivers and the rest 1 to 4, all distinct and different
    // from the sender.
    const std::size_t k = 1 + rng() % (trial % 10 == 0 ? 40 : 4);
    std::vector<std::uint16_t> rl;
    while (rl.size() < k) {
      const auto r = static_cast<std::uint16_t>(rng() % x612_tile_count);
      if (r != s && std::find(rl.begin(), rl.end(), r) == rl.end()) rl.push_back(r);
    }
    const std::uint32_t c = counts[rng() % std::size(counts)];
    // A quarter of trials use offsets up to 4199, beyond the 4095 start limit, so the refusal
    // paths are compared too.
    const std::uint32_t offset = rng() % 4 == 0 ? rng() % 4200 : 0;
    const auto plan = multicast(board(), s, rl, c, offset);
    const auto expected = model::multi(s, rl, c, offset);
    // Failures are compared by presence only, not by reason.
    const bool same = plan.has_value() == expected.has_value() && (!plan || *plan == *expected);
    if (!same && ++mismatches < 5) ADD_FAILURE() << "sender " << s << " count " << c << " offset " << offset;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(RoutesAudit, PairedRoutesMatchTheModelOverTheBoard) {
  // Every eleventh sender to every pair. Counts 65, 95 and 97 include the item
  // counts 51 + phase and 53 + phase at which the early tile's neutral
  // control meets its format start or its pointer, which the route refuses.
  const auto& t = board().logical_to_physical();
  std::size_t mismatches = 0;
  // Every eleventh sender against each even-odd logical pair that does not contain it; (pair ^ s)
  // < 2 holds exactly when s is pair or pair + 1.
  for (std::uint16_t s = 0; s < x612_tile_count; s += 11) {
    for (std::uint16_t pair = 0; pair < x612_tile_count; pair += 2) {
      if ((pair ^ s) < 2) continue;
      const std::vector<std::uint16_t> rl = {pair, static_cast<std::uint16_t>(pair + 1)};
      for (const std::uint32_t c : {64u, 65u, 66u, 95u, 97u, 200u, 4148u}) {
        const auto plan = paired_multicast(board(), s, rl, c);
        // Both rows take the pair's smaller pttm, so they get the same shift.
        const std::int32_t minimum = std::min(model::pttm(t[s], t[rl[0]]), model::pttm(t[s], t[rl[1]]));
        const auto r0 = model::paired_row(s, rl[0], c, minimum);
        const auto r1 = model::paired_row(s, rl[1], c, minimum);
        bool same = false;
        // Any model failure of either row, coincident controls or an overlong row alike, is
        // expected as this one route error.
        if (!r0 || !r1) {
          same = !plan && plan.error() == ExchangeError::schedule("paired receive coincident controls");
        } else if (plan && plan->receivers == std::vector<Row>{*r0, *r1}) {
          // The 32-bit multicast sender row with 64-bit sending towards the pair.
          Row expected = model::multi(s, rl, c, 0)->sender;
          for (auto& w : expected) {
            // Only payload words are rewritten: multi writes direction 3 for two receivers, and
            // here their low 3 bits become the first member's direction with bit 2 set.
            if ((w & 0xF8000000u) == 0x78000000u || (w & 0xF8100000u) == 0x70000000u) {
              w = (w & ~7u) | model::dir(t[s], t[rl[0]]) | 4u;
            }
          }
          same = plan->sender == expected;
        }
        if (!same && ++mismatches < 5) ADD_FAILURE() << "sender " << s << " pair " << pair << " count " << c;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

template <class T, class M>
bool same_outcome(const ExchangeResult<T>& got, const M& want) {
  if (got.has_value() != want.value.has_value()) return false;
  if (got) return *got == *want.value;
  return got.error() == ExchangeError::schedule(want.reason);
}

// Random rows built from the word kinds a row can hold, plus stray words.
Row random_row(std::mt19937& rng) {
  Row row{};
  // length runs 0 to 9; at 0 and at 9 no ret is placed, since slot 0 always holds the entry word
  // and the row has nine slots. One row in 16 opens with dly(0) instead of sync.
  const std::size_t length = rng() % 10;
  for (std::size_t i = 0; i < 9; ++i) {
    std::uint32_t w = 0;
    if (i == 0) {
      w = rng() % 16 == 0 ? model::dly(0) : model::sync;
    } else if (i == length) {
      w = model::ret;
    } else if (i < length) {
      const std::uint32_t r = rng();
      // A quarter of selectors are the neutral 1600, a third of the rest any 13-bit value, the
      // others 0..7.
      const std::uint32_t sel = rng() % 4 == 0 ? 1600 : rng() % 3 == 0 ? rng() % 0x2000 : rng() % 8;
      switch (rng() % 9) {
        // One delay in four is the largest a dly can hold, pushing cycle sums toward overflow.
        case 0: w = model::dly(rng() % 4 == 0 ? 0x7FFFF : rng() % 200); break;
        case 1: w = model::pic(rng() % 128, rng() % 2, rng() % 3 == 0 ? r : rng() % 4); break;
        case 2: w = model::xpic(rng() % 4096, rng() % 2, sel); break;
        case 3: w = 0xF0000000u | (r & 0x0FFFFFFFu); break;
        case 4: w = 0x78000000u | (r & 0x07FFFFFFu); break;
        // Cases 5 and 6 give the second send word with bit 20 clear and set, the two forms
        // advance() tells apart.
        case 5: w = (0x70000000u | (r & 0x07FFFFFFu)) & ~0x00100000u; break;
        case 6: w = 0x70100000u | (r & 0x07EFFFFFu); break;
        case 7:  // SENDPICP payload-like word: XPIC value above, PIC data below
          w = (static_cast<std::uint32_t>(rng() % 2) << 31) | ((sel | (rng() % 2) << 13) << 18) | (rng() % 4);
          break;
        default: w = r; break;
      }
    } else {
      // Words after ret are mostly 0 and sometimes random; both timing functions must ignore them.
      w = rng() % 8 == 0 ? rng() : 0;
    }
    row[i] = w;
  }
  return row;
}

TEST(RowTimingAudit, RandomRowsMatchTheModel) {
  std::mt19937 rng(11);
  std::size_t mismatches = 0;
  for (int trial = 0; trial < 400000; ++trial) {
    const Row row = random_row(rng);
    // A quarter of offsets sit within 0x100000 of the 32-bit maximum to reach the overflow
    // reasons.
    const std::uint32_t offset = rng() % 4 == 0 ? 0xFFFFFFFFu - rng() % 0x100000 : rng() % 5000;
    if (!same_outcome(sender_row_timing(row, offset), model::sender_timing(row, offset))) {
      if (++mismatches < 5) ADD_FAILURE() << "sender trial " << trial;
    }
    const auto want = model::receive_timing(row, offset);
    if (!same_outcome(receive_row_timing(row, offset), want)) {
      if (++mismatches < 5) ADD_FAILURE() << "receive trial " << trial << " " << want.reason;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(RowTimingAudit, WindowsOfRouteRowsMatchTheModel) {
  std::mt19937 rng(13);
  std::size_t mismatches = 0;
  std::vector<Row> rows;
  for (const std::uint32_t c : {1u, 10u, 51u, 52u, 53u, 100u, 4148u}) {
    // Receiver rows of multicast from logical 0 for counts on each side of the 51, 52 and 53 tail
    // branches and the 4148 maximum.
    for (const std::uint16_t r : {1, 2, 47, 200, 1000}) rows.push_back(multicast(board(), 0, {r}, c, 0)->receivers[0]);
  }
  for (const std::uint32_t c : {64u, 200u, 4148u}) {
    // Paired rows of both the early and the late tile.
    const auto plan = paired_multicast(board(), 0, {46, 47}, c);
    rows.push_back(plan->receivers[0]);
    rows.push_back(plan->receivers[1]);
  }
  // Route rows with one word replaced, and free-form rows.
  const std::size_t route_rows = rows.size();
  for (int i = 0; i < 20000; ++i) {
    Row row = rows[rng() % route_rows];
    // Route rows always hold ret past sync, so end - 1 is positive and target falls between sync
    // and ret.
    const std::size_t end = static_cast<std::size_t>(std::find(row.begin(), row.end(), model::ret) - row.begin());
    const Row donor = random_row(rng);
    const std::size_t target = 1 + rng() % (end - 1);
    // The replacement is taken from the donor's slots 1 to 3.
    row[target] = donor[1 + rng() % 3];
    rows.push_back(row);
    rows.push_back(random_row(rng));
  }
  for (const Row& row : rows) {
    if (!same_outcome(receive_row_timing(row, 0), model::receive_timing(row, 0)) && ++mismatches < 5) {
      ADD_FAILURE() << "receive row timing";
    }
    const auto base = receive_row_timing(row, 0);
    // Windows are compared only for rows the real timing accepts.
    if (!base) continue;
    for (int k = 0; k < 20; ++k) {
      const std::uint32_t offset = rng() % 4 == 0 ? 0xFFFFFFFFu - rng() % 10000 : rng() % 5000;
      // One item count in eight lies near the 32-bit maximum to overflow the source and payload
      // ends.
      const std::uint32_t n = rng() % 8 == 0 ? 0xFFFFFFFFu - rng() % 10000 : rng() % 200;
      std::optional<ReceiveStream> prev;
      if (rng() % 2) {
        prev = ReceiveStream{rng() % 2 ? ReceiveMode::Ordinary : ReceiveMode::Paired64, 0, 0, std::nullopt};
        // Half of these previous streams point at the base's own pointer address, which drops the
        // pointer control when both streams are ordinary.
        if (rng() % 3) prev->next_address = rng() % 2 ? base->pointer_address.value_or(0) : rng() % 0x100000;
      }
      if (!same_outcome(receive_row_timing_from_base(*base, offset), model::shift(*base, offset)) ||
          !same_outcome(scheduled_receive_window(*base, offset, n, prev), model::window(*base, offset, n, prev))) {
        if (++mismatches < 5) ADD_FAILURE() << "offset " << offset << " words " << n;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}


}  // namespace
}  // namespace orlo::target
