/*
 * Derives cycle timings for exchange rows. sender_row_timing and receive_row_timing walk a row
 * from its leading sync word to its first return word, adding each instruction's advance to a
 * schedule offset and failing if a sum leaves 32 bits. A sender timing is the span of its payload
 * sends plus the row's end. A receive timing lists its delay-PIC and delay-XPIC events, sorts them
 * into source, neutral, pointer and format slots, and picks ordinary or paired-64 mode. The
 * *_from_base variants shift a timing computed at offset 0, so a row is walked once and placed at
 * many offsets; scheduled_receive_window_into turns a receive timing into listening and payload
 * windows and the cycle-sorted events to emit.
 */
#include "orlo/target/exchange/row_timing.hpp"

#include <algorithm>
#include <cassert>
#include <string_view>

#include "orlo/target/instruction.hpp"

namespace orlo::target {
namespace {

// `a + b`, or nothing when the sum leaves 32 bits.
std::optional<std::uint32_t> checked_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// Kind of an XPIC control by its paired flag and mux selector.
ReceiveEventKind xpic_event_kind(bool paired, std::uint32_t selector) {
  if (selector == neutral_mux_selector) {
    return paired ? ReceiveEventKind::PairedNeutral : ReceiveEventKind::OrdinaryNeutral;
  }
  return paired ? ReceiveEventKind::PairedSource : ReceiveEventKind::OrdinarySource;
}

// Kind of a PIC control by its format flag.
ReceiveEventKind pic_event_kind(bool format) {
  return format ? ReceiveEventKind::Format : ReceiveEventKind::Pointer;
}

// Index of the first return word, or row.size() when the row has none; callers treat the latter as
// a malformed row.
std::size_t first_return(const Row& row) {
  return static_cast<std::size_t>(std::find(row.begin(), row.end(), return_word) - row.begin());
}

// Sets `slot` to `cycles`, or fails with `reason` when it is already set.
ExchangeResult<void> set_once(std::optional<std::uint32_t>& slot, std::uint32_t cycles, std::string_view reason) {
  if (slot) return schedule_error(reason);
  slot = cycles;
  return {};
}

}  // namespace

// Payload starts at the cycle before the first payload send executes and ends after the last one's
// advance; the horizon is the count after every word before the return. Example: offset 10 with
// words advancing 2 (non-payload), 3 and 3 (payload) gives start 12, end 18, horizon 18. A row
// with no payload send fails.
ExchangeResult<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t schedule_offset) {
  if (row[0] != sync_word) return schedule_error("sender row entry");
  const std::size_t end = first_return(row);
  if (end == row.size()) return schedule_error("sender row return");

  std::uint32_t cycles = schedule_offset;
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> finish;
  // The walk starts after the sync word at position 1 and stops before the first return word,
  // whose advance is not counted.
  for (std::size_t position = 1; position < end; ++position) {
    const std::uint32_t word = row[position];
    const bool payload = is_payload_send(word);
    // Only the first payload send sets the start, while finish moves to the end of each later one,
    // so non-payload words between sends lie inside the interval.
    if (payload && !start) start = cycles;
    const auto next = checked_add(cycles, instruction_advance(word));
    if (!next) return schedule_error("sender event horizon overflow");
    cycles = *next;
    if (payload) finish = cycles;
  }
  if (!start || !finish) return schedule_error("sender payload");
  return SenderRowTiming{*start, *finish, cycles};
}

ExchangeResult<SenderRowTiming> sender_row_timing_from_base(const SenderRowTiming& base, std::uint32_t offset) {
  // Every cycle of a row lies at or below its horizon, so the horizon is the
  // one sum that can overflow.
  if (!checked_add(base.horizon_cycles, offset) || !checked_add(base.end_cycles, offset) ||
      !checked_add(base.start_cycles, offset)) {
    return schedule_error("sender event horizon overflow");
  }
  return SenderRowTiming{base.start_cycles + offset, base.end_cycles + offset, base.horizon_cycles + offset};
}

// Same walk as sender_row_timing; only the result type differs.
ExchangeResult<ScheduledSenderTiming> scheduled_sender_timing(const Row& row, std::uint32_t schedule_offset) {
  auto timing = sender_row_timing(row, schedule_offset);
  if (!timing) return std::unexpected(timing.error());
  return ScheduledSenderTiming{timing->start_cycles, timing->end_cycles, timing->horizon_cycles};
}

// Events come from two encodings: a send-control-pair word plus its payload word yields an XPIC
// and a PIC event, both one cycle past the current count, while a standalone delay-PIC or
// delay-XPIC word yields one event at the count after its own advance. A second pass sorts the
// events into slots, each allowed once, and chooses the mode.
ExchangeResult<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t schedule_offset) {
  if (row[0] != sync_word) return schedule_error("receive row entry");
  const std::size_t end = first_return(row);
  if (end == row.size()) return schedule_error("receive row return");

  constexpr std::string_view overflow = "receive event horizon overflow";
  ReceiveRowTiming timing;
  timing.events.reserve(end);
  std::uint32_t cycles = schedule_offset;
  std::size_t position = 1;
  while (position < end) {
    const std::uint32_t word = row[position];
    if (is_send_control_pair(word)) {
      // The pair needs its payload word inside the row.
      if (position + 1 >= row.size()) return schedule_error("truncated SENDPICP payload");
      const auto control_cycles = checked_add(cycles, 1);
      if (!control_cycles) return schedule_error(overflow);
      const std::uint32_t payload = row[position + 1];
      // The XPIC control sits in the payload's bits from 18 upward and the PIC data in the bits
      // under pic_data_mask.
      const std::uint32_t xpic = payload >> 18;
      const bool paired = (xpic & xpic_paired_flag) != 0;
      const std::uint32_t selector = xpic & xpic_selector_mask;
      timing.events.push_back(
          {*control_cycles, delay_xpic(0, paired ? 1 : 0, selector), xpic_event_kind(paired, selector)});
      const bool format = (word & send_control_pair_format_flag) != 0;
      timing.events.push_back({*control_cycles, delay_pic(0, format ? 1 : 0, payload & pic_data_mask),
                               pic_event_kind(format)});
      // Only the control word's advance is counted; the payload word it consumes adds no cycles of
      // its own, hence the skip of two positions.
      const auto next = checked_add(cycles, instruction_advance(word));
      if (!next) return schedule_error(overflow);
      cycles = *next;
      position += 2;
      continue;
    }
    const auto next = checked_add(cycles, instruction_advance(word));
    if (!next) return schedule_error(overflow);
    cycles = *next;
    // Standalone delay controls are timed after their advance, unlike the pair's controls above,
    // which take cycles + 1.
    if (is_delay_pic(word)) {
      timing.events.push_back({cycles, word, pic_event_kind((word & pic_format_flag) != 0)});
    } else if (is_delay_xpic(word)) {
      timing.events.push_back(
          {cycles, word, xpic_event_kind((word & xpic_paired_flag) != 0, word & xpic_selector_mask)});
    }
    position += 1;
  }

  std::optional<std::uint32_t> format_start;
  bool paired_mux = false;
  // Any paired source or neutral control marks the row as paired even without a format start, so
  // the check below then demands both format controls.
  for (const ReceiveEvent& event : timing.events) {
    ExchangeResult<void> classified;
    switch (event.kind) {
      case ReceiveEventKind::PairedSource:
        paired_mux = true;
        [[fallthrough]];
      case ReceiveEventKind::OrdinarySource:
        classified = set_once(timing.source_cycles, event.cycles, "multiple receive sources");
        break;
      case ReceiveEventKind::PairedNeutral:
        paired_mux = true;
        [[fallthrough]];
      case ReceiveEventKind::OrdinaryNeutral:
        classified = set_once(timing.neutral_cycles, event.cycles, "multiple receive teardowns");
        break;
      case ReceiveEventKind::Pointer:
        classified = set_once(timing.pointer_cycles, event.cycles, "multiple receive pointers");
        // The address is recorded only when the pointer slot was free; the PIC data is scaled by
        // 4.
        if (classified) timing.pointer_address = (event.instruction & pic_data_mask) * 4;
        break;
      case ReceiveEventKind::Format: {
        const std::uint32_t value = event.instruction & pic_data_mask;
        // Format data 1 or 2 opens the paired format, 0 closes it, and any other value fails.
        if (value == 1 || value == 2) {
          classified = set_once(timing.format_start_cycles, event.cycles, "multiple paired format starts");
        } else if (value == 0) {
          classified = set_once(timing.format_end_cycles, event.cycles, "multiple paired format ends");
        } else {
          classified = schedule_error("paired receive format value");
        }
        break;
      }
    }
    if (!classified) return std::unexpected(classified.error());
  }

  // Ordinary mode needs both source and neutral controls; paired-64 needs both format controls,
  // whatever sources or neutrals it has.
  if (!timing.format_start_cycles && !paired_mux) {
    timing.mode = ReceiveMode::Ordinary;
    if (!timing.source_cycles || !timing.neutral_cycles) return schedule_error("incomplete ordinary receive mux");
  } else {
    timing.mode = ReceiveMode::Paired64;
    if (!timing.format_start_cycles || !timing.format_end_cycles) {
      return schedule_error("incomplete paired receive format");
    }
  }
  timing.horizon_cycles = cycles;
  return timing;
}

// Shifts every event and every set slot by `offset`, keeping unset slots unset; mode and pointer
// address do not depend on time and are copied. One overflowing sum fails the whole shift.
ExchangeResult<ReceiveRowTiming> receive_row_timing_from_base(const ReceiveRowTiming& base, std::uint32_t offset) {
  constexpr std::string_view overflow = "receive offset overflow";
  ReceiveRowTiming shifted;
  shifted.mode = base.mode;
  shifted.pointer_address = base.pointer_address;
  shifted.events.reserve(base.events.size());
  for (const ReceiveEvent& event : base.events) {
    const auto cycles = checked_add(event.cycles, offset);
    if (!cycles) return schedule_error(overflow);
    shifted.events.push_back({*cycles, event.instruction, event.kind});
  }
  // Returns false only when a set slot overflows; `out` is then left empty.
  const auto shift = [offset](const std::optional<std::uint32_t>& cycles, std::optional<std::uint32_t>& out) {
    if (!cycles) return true;
    out = checked_add(*cycles, offset);
    return out.has_value();
  };
  if (!shift(base.neutral_cycles, shifted.neutral_cycles) || !shift(base.source_cycles, shifted.source_cycles) ||
      !shift(base.format_start_cycles, shifted.format_start_cycles) ||
      !shift(base.format_end_cycles, shifted.format_end_cycles) ||
      !shift(base.pointer_cycles, shifted.pointer_cycles)) {
    return schedule_error(overflow);
  }
  const auto horizon = checked_add(base.horizon_cycles, offset);
  if (!horizon) return schedule_error(overflow);
  shifted.horizon_cycles = *horizon;
  return shifted;
}

namespace {

// Where an ordinary receive stops listening (source + items) or a paired one
// (the later of its neutral and format-end controls), measured on `timing`.
struct SourceInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Paired-64 listens from the earlier of source and format start to the later of neutral and format
// end, and needs both format controls. Ordinary listens from the source for received_words cycles:
// source 40 with 8 words gives start 40, end 48.
ExchangeResult<SourceInterval> source_interval(ReceiveMode mode, const std::optional<std::uint32_t>& source,
                                               const std::optional<std::uint32_t>& neutral,
                                               const std::optional<std::uint32_t>& format_start,
                                               const std::optional<std::uint32_t>& format_end,
                                               std::uint32_t received_words) {
  if (mode == ReceiveMode::Paired64) {
    if (!format_start) return schedule_error("paired receive format start");
    if (!format_end) return schedule_error("paired receive format end");
    const std::uint32_t start = source ? std::min(*source, *format_start) : *format_start;
    const std::uint32_t end = std::max(neutral.value_or(*format_end), *format_end);
    return SourceInterval{start, end};
  }
  if (!source) return schedule_error("receive source timing");
  const auto end = checked_add(*source, received_words);
  if (!end) return schedule_error("receive source timing overflow");
  return SourceInterval{*source, *end};
}

// The payload occupies received_words cycles from the pointer control; a timing without one fails
// here.
ExchangeResult<std::uint32_t> payload_end(const std::optional<std::uint32_t>& pointer, std::uint32_t received_words) {
  if (!pointer) return schedule_error("receive pointer event");
  const auto end = checked_add(*pointer, received_words);
  if (!end) return schedule_error("receive payload timing overflow");
  return *end;
}

// Adds without a check: scheduled_receive_window_into first proves that the largest of these
// cycles plus the offset fits in 32 bits.
std::optional<std::uint32_t> shifted(const std::optional<std::uint32_t>& cycles, std::uint32_t offset) {
  if (!cycles) return std::nullopt;
  return *cycles + offset;
}

}  // namespace

ExchangeResult<ReceiveWindowBounds> scheduled_receive_window_into(const ReceiveRowTiming& base,
                                                                  std::uint32_t schedule_offset,
                                                                  std::uint32_t received_words,
                                                                  const std::optional<ReceiveStream>& previous,
                                                                  std::span<ReceiveEvent> events) {
  // The caller's span must hold every base event; at most that many are written, and event_count
  // in the result says how many.
  assert(events.size() >= base.events.size());

  // The row shifted to the offset: one overflow check covers every cycle.
  std::uint32_t latest = base.horizon_cycles;
  for (const ReceiveEvent& event : base.events) latest = std::max(latest, event.cycles);
  for (const auto* cycles : {&base.neutral_cycles, &base.source_cycles, &base.format_start_cycles,
                             &base.format_end_cycles, &base.pointer_cycles}) {
    if (*cycles) latest = std::max(latest, **cycles);
  }
  if (!checked_add(latest, schedule_offset)) return schedule_error("receive offset overflow");

  const auto source = source_interval(base.mode, shifted(base.source_cycles, schedule_offset),
                                      shifted(base.neutral_cycles, schedule_offset),
                                      shifted(base.format_start_cycles, schedule_offset),
                                      shifted(base.format_end_cycles, schedule_offset), received_words);
  if (!source) return std::unexpected(source.error());

  // A receive that continues the previous ordinary stream in memory needs no
  // pointer control of its own.
  const bool carries_pointer = base.mode == ReceiveMode::Ordinary && previous &&
                               previous->mode == ReceiveMode::Ordinary &&
                               previous->next_address == base.pointer_address;

  // The payload window is taken from the pointer control even when that control is dropped from
  // the emitted events below.
  const auto pointer_cycles = shifted(base.pointer_cycles, schedule_offset);
  const auto payload = payload_end(pointer_cycles, received_words);
  if (!payload) return std::unexpected(payload.error());

  // The row's tail beyond its windows, measured at offset 0, is kept after the
  // adapted windows.
  const auto base_source = source_interval(base.mode, base.source_cycles, base.neutral_cycles,
                                           base.format_start_cycles, base.format_end_cycles, received_words);
  if (!base_source) return std::unexpected(base_source.error());
  const auto base_payload = payload_end(base.pointer_cycles, received_words);
  if (!base_payload) return std::unexpected(base_payload.error());
  // Example: at offset 0 the source ends at 20, the payload at 24 and the horizon at 30, so guard
  // is 6; placed with source end 120 and payload end 124, the horizon becomes 130.
  const std::uint32_t busy = std::max(base_source->end, *base_payload);
  const std::uint32_t guard = base.horizon_cycles > busy ? base.horizon_cycles - busy : 0;

  const auto horizon = checked_add(std::max(source->end, *payload), guard);
  if (!horizon) return schedule_error("receive horizon overflow");

  // Events as emitted: the ordinary neutral control moves to the source end,
  // a continued stream's pointer is dropped; then a stable sort by cycles.
  std::size_t count = 0;
  for (const ReceiveEvent& event : base.events) {
    // This sum cannot overflow after the check on `latest` above.
    ReceiveEvent placed{event.cycles + schedule_offset, event.instruction, event.kind};
    if (event.kind == ReceiveEventKind::OrdinaryNeutral) {
      placed.cycles = source->end;
    } else if (event.kind == ReceiveEventKind::Pointer && carries_pointer) {
      continue;
    }
    // Insertion sort into the caller's span. The strict comparison leaves a new event after any
    // already placed at equal cycles, so equal cycles keep row order and the moved neutral control
    // lands in place.
    std::size_t position = count;
    while (position > 0 && events[position - 1].cycles > placed.cycles) {
      events[position] = events[position - 1];
      --position;
    }
    events[position] = placed;
    ++count;
  }
  // Only the events actually emitted are validated.
  if (auto valid = validate_receive_events(events.first(count)); !valid) return std::unexpected(valid.error());

  // pointer_cycles is set here, since payload_end fails without it.
  return ReceiveWindowBounds{base.pointer_address, source->start, source->end, *pointer_cycles,
                             *payload,            *horizon,      count};
}

// Owning variant: sizes a vector for every base event, fills it through
// scheduled_receive_window_into and trims it to the emitted count.
ExchangeResult<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& base,
                                                                 std::uint32_t schedule_offset,
                                                                 std::uint32_t received_words,
                                                                 const std::optional<ReceiveStream>& previous) {
  std::vector<ReceiveEvent> events(base.events.size());
  const auto bounds = scheduled_receive_window_into(base, schedule_offset, received_words, previous, events);
  if (!bounds) return std::unexpected(bounds.error());
  events.resize(bounds->event_count);
  return ScheduledReceiverWindow{std::move(events),     bounds->pointer_address, bounds->source_start,
                                 bounds->source_end,    bounds->payload_start,   bounds->payload_end,
                                 bounds->horizon};
}

}  // namespace orlo::target
