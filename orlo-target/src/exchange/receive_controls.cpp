/*
 * Turns timed receive controls into a stream of delay and send-control instruction words.
 * append_receive_events walks the events in groups of equal cycle. For each group,
 * append_receive_group either sets the advance of one timed delay or emits a two-word SENDPICP,
 * and plain delays bridge any gaps before the stream is padded to the horizon. The event_cycles
 * counter, passed by reference, is the shared cursor: each append moves it to the cycle its last
 * emitted word reaches, so events must arrive in nondecreasing cycle order. plan_event_cycles
 * measures an existing stream the same way, and the encoders pack counts, selectors and values
 * into the words.
 */
#include "orlo/target/exchange/receive_controls.hpp"

#include <algorithm>

#include "orlo/target/instruction.hpp"

namespace orlo::target {

// Sums the advance of each instruction word, failing on 32-bit overflow rather than wrapping.
ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  std::size_t index = 0;
  while (index < words.size()) {
    const std::uint32_t word = words[index];
    if (__builtin_add_overflow(total, instruction_advance(word), &total)) {
      return schedule_error("plan event horizon overflow");
    }
    // A send-control pair spans two words; stepping by two keeps its second word, which holds
    // payload rather than an instruction, out of the sum.
    index += is_send_control_pair(word) ? 2 : 1;
  }
  return total;
}

ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) return schedule_error("zero event advance");
  // The field stores the advance minus one, so an advance of 5 is written as 4; a zero advance has
  // no encoding and is rejected above.
  const std::uint32_t immediate = advance - 1;
  // Only the three delay kinds carry an advance field; each is checked against its own limit
  // before its field is cleared and rewritten, leaving the other bits unchanged.
  if (is_delay(instruction)) {
    if (immediate > delay_advance_mask) return schedule_error("delay advance overflow");
    instruction = (instruction & ~delay_advance_mask) | immediate;
    return {};
  }
  if (is_delay_pic(instruction)) {
    if (immediate >= maximum_delay_pic_cycles) return schedule_error("PIC delay advance overflow");
    instruction = (instruction & ~delay_pic_advance_mask) | (immediate << delay_pic_advance_shift);
    return {};
  }
  if (is_delay_xpic(instruction)) {
    if (immediate >= maximum_delay_xpic_cycles) return schedule_error("XPIC delay advance overflow");
    instruction = (instruction & ~delay_xpic_advance_mask) | (immediate << delay_xpic_advance_shift);
    return {};
  }
  // Changing a send's count would cut its payload short, so sends are refused with their own
  // message.
  if (is_payload_send(instruction) || is_send_control(instruction)) {
    return schedule_error("scheduled offset truncates a send");
  }
  return schedule_error("first scheduled event is not a delay");
}

ExchangeResult<void> append_plain_delay(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                        std::uint32_t target_cycles) {
  // Zero distance emits nothing; a target behind the cursor is an ordering error, not a negative
  // delay.
  if (target_cycles < event_cycles) return schedule_error("plan delay order");
  std::uint32_t remaining = target_cycles - event_cycles;
  while (remaining > 0) {
    // Greedy split: each word takes at most maximum_delay_cycles, so a distance of 2·max + 3
    // becomes chunks max, max, 3.
    const std::uint32_t chunk = std::min(remaining, maximum_delay_cycles);
    words.push_back(delay(chunk - 1));
    event_cycles += chunk;
    remaining -= chunk;
  }
  return {};
}

ExchangeResult<void> append_plain_delay_aligned(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                                std::uint32_t target_cycles, std::uint32_t word_parity) {
  // Like append_plain_delay, but after it returns, words.size() has the parity given, so the next
  // word lands at the required even or odd position.
  if (target_cycles < event_cycles) return schedule_error("plan delay order");
  const std::uint32_t parity = word_parity & 1;
  const std::uint32_t distance = target_cycles - event_cycles;
  if (distance == 0) {
    if ((words.size() & 1) == parity) return {};
    return schedule_error("SENDPICP instruction alignment");
  }
  // Ceiling of distance over the largest delay: the fewest words that can cover the distance.
  const std::uint32_t minimum_words = distance / maximum_delay_cycles + (distance % maximum_delay_cycles != 0 ? 1 : 0);
  // One extra word flips the parity when the minimum count would leave it wrong. Example: size 4,
  // parity 0, distance 3 gives one minimum word, (4+1)&1 is 1, so two words are used.
  const std::uint32_t delay_words = minimum_words + (((words.size() + minimum_words) & 1) != parity ? 1 : 0);
  // Every delay word spends at least one cycle, so more words than cycles cannot be placed.
  if (delay_words > distance) return schedule_error("SENDPICP instruction alignment");

  // Each word takes as many cycles as it can while leaving one cycle for every
  // word still to come.
  std::uint32_t remaining = distance;
  for (std::uint32_t k = delay_words; k >= 1; --k) {
    // Continuing the example: k=2 leaves spare 2, chunk 2; k=1 takes the last cycle, so the
    // distance of 3 is used exactly.
    const std::uint32_t spare = remaining > k - 1 ? remaining - (k - 1) : 0;
    const std::uint32_t chunk = std::min(spare, maximum_delay_cycles);
    words.push_back(delay(chunk - 1));
    event_cycles += chunk;
    remaining -= chunk;
  }
  return {};
}

// Expects events sorted by cycle, so equal cycles sit next to each other. It accepts a lone event
// or a compatible pair at one cycle and rejects three or more.
ExchangeResult<void> validate_receive_events(std::span<const ReceiveEvent> events) {
  std::size_t begin = 0;
  while (begin < events.size()) {
    std::size_t end = begin + 1;
    while (end < events.size() && events[end].cycles == events[begin].cycles) ++end;
    const std::size_t group = end - begin;
    if (group > 2 || (group == 2 && !receive_events_can_share_instruction(events[begin], events[begin + 1]))) {
      return schedule_error("incompatible simultaneous receive controls");
    }
    begin = end;
  }
  return {};
}

namespace {

// One event at `event.cycles`: a PIC or XPIC delay whose completion issues the
// control, preceded by plain delays when the gap exceeds the word's reach.
ExchangeResult<void> append_timed_event(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                        const ReceiveEvent& event) {
  // An event behind the cursor, or at it, cannot be reached by a word whose advance is at least
  // one.
  if (event.cycles < event_cycles) return schedule_error("receive event order");
  const std::uint32_t advance = event.cycles - event_cycles;
  if (advance == 0) return schedule_error("receive control issue interval");
  // No maximum means the instruction is not a timed kind.
  const std::optional<std::uint32_t> maximum = maximum_timed_instruction_advance(event.instruction);
  if (!maximum) return schedule_error("receive timed event");
  // When the gap exceeds the word's reach, plain delays first move the cursor to event.cycles −
  // maximum, so the timed word covers exactly its maximum. With cursor 10, event 100 and maximum
  // 40, delays reach 60 and the word advances 40.
  if (advance > *maximum) {
    if (auto delayed = append_plain_delay(words, event_cycles, event.cycles - *maximum); !delayed) return delayed;
  }
  std::uint32_t instruction = event.instruction;
  if (auto set = set_instruction_advance(instruction, event.cycles - event_cycles); !set) return set;
  words.push_back(instruction);
  event_cycles = event.cycles;
  return {};
}

// A PIC and an XPIC event at one cycle: a dummy SENDPICP (no payload source,
// no direction) starting one cycle earlier, running until the next event's
// issue cycle or the horizon, at most 64 cycles.
ExchangeResult<void> append_control_pair(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                         std::span<const ReceiveEvent> pair, std::uint32_t next_start,
                                         bool align_control_pairs) {
  const std::uint32_t cycles = pair[0].cycles;
  // Starting one cycle early would underflow at cycle 0.
  if (cycles == 0) return schedule_error("receive control at phase entry");
  const std::uint32_t start = cycles - 1;
  auto reached = align_control_pairs ? append_plain_delay_aligned(words, event_cycles, start, 0)
                                     : append_plain_delay(words, event_cycles, start);
  if (!reached) return reached;
  if (next_start < event_cycles) return schedule_error("receive control order");
  // The SENDPICP runs until the next group's start, capped at 64. With cursor 20 and next_start
  // 100 it runs 64 cycles, and the following group's plain delays cover the rest.
  const std::uint32_t count = std::min<std::uint32_t>(next_start - event_cycles, 64);
  if (count == 0) return schedule_error("empty SENDPICP interval");
  auto encoded = encode_send_control_pair(count - 1, 0, 0, pair);
  if (!encoded) return std::unexpected(encoded.error());
  words.push_back(encoded->first);
  words.push_back(encoded->second);
  // The cursor advances by the run length, which may stop short of the next event.
  event_cycles += count;
  return {};
}

}  // namespace

ExchangeResult<void> append_receive_group(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                          std::span<const ReceiveEvent> group, std::uint32_t next_start,
                                          bool align_control_pairs) {
  // A group's size selects between one timed word and a two-word SENDPICP.
  if (group.size() == 1) return append_timed_event(words, event_cycles, group[0]);
  if (group.size() == 2) return append_control_pair(words, event_cycles, group, next_start, align_control_pairs);
  // No instruction issues three controls at one cycle.
  return schedule_error("incompatible simultaneous receive controls");
}

ExchangeResult<void> append_receive_events(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                           std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles,
                                           bool align_control_pairs) {
  std::size_t begin = 0;
  while (begin < events.size()) {
    std::size_t end = begin + 1;
    while (end < events.size() && events[end].cycles == events[begin].cycles) ++end;
    // The next group's cycle minus one is where a following SENDPICP would start. Groups at 10 and
    // 30 give next_start 29 for the first; the last group runs to the horizon.
    const std::uint32_t next_start =
        end < events.size() ? (events[end].cycles > 0 ? events[end].cycles - 1 : 0) : horizon_cycles;
    if (auto issued = append_receive_group(words, event_cycles, events.subspan(begin, end - begin), next_start,
                                           align_control_pairs);
        !issued) {
      return issued;
    }
    begin = end;
  }
  // Pads the stream out to the horizon after the last group.
  return append_plain_delay(words, event_cycles, horizon_cycles);
}

ExchangeResult<std::uint32_t> encode_send_control(std::uint32_t count_minus_one, const ReceiveEvent& event) {
  // The count field holds count − 1 and must stay below maximum_send_words.
  if (count_minus_one >= maximum_send_words) return schedule_error("SENDPIC count");
  // Selector 0/1: an XPIC control with that paired flag; 2/3: a PIC control
  // with format flag selector - 2.
  std::uint32_t selector;
  std::uint32_t value;
  if (is_xpic(event.kind)) {
    selector = (event.instruction & xpic_paired_flag) != 0 ? 1 : 0;
    value = event.instruction & xpic_selector_mask;
  } else {
    selector = (event.instruction & pic_format_flag) != 0 ? 3 : 2;
    value = event.instruction & pic_data_mask;
  }
  // Layout: count − 1 from bit 21, the two-bit selector at bit 18, the control's value in the low
  // bits.
  return send_control_pattern | (count_minus_one << 21) | (selector << 18) | value;
}

ExchangeResult<std::pair<std::uint32_t, std::uint32_t>> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events) {
  // Both operands are range-checked and exactly two events are needed before any packing.
  if (count_minus_one >= maximum_send_words || source_word_address > maximum_send_source_word ||
      send_control > send_control_bits_mask || events.size() != 2) {
    return schedule_error("SENDPICP operand");
  }
  const auto pic = std::ranges::find_if(events, [](const ReceiveEvent& e) { return is_pic(e.kind); });
  if (pic == events.end()) return schedule_error("SENDPICP PIC control");
  // If both events have the same kind, one of these searches fails, so a pair must mix one PIC and
  // one XPIC.
  const auto xpic = std::ranges::find_if(events, [](const ReceiveEvent& e) { return is_xpic(e.kind); });
  if (xpic == events.end()) return schedule_error("SENDPICP XPIC control");
  if (pic->cycles != xpic->cycles) return schedule_error("SENDPICP event time");
  // The PIC's format flag is moved into the first word's own format bit.
  const std::uint32_t format = (pic->instruction & pic_format_flag) != 0 ? send_control_pair_format_flag : 0;
  const std::uint32_t first = send_control_pair_pattern | format | (count_minus_one << 21) |
                              ((source_word_address << send_source_shift) & send_source_mask) | send_control;
  // The second word carries the XPIC value from bit 18 and the PIC data in the low bits.
  const std::uint32_t payload = ((xpic->instruction & xpic_value_mask) << 18) | (pic->instruction & pic_data_mask);
  return std::pair{first, payload};
}

}  // namespace orlo::target
