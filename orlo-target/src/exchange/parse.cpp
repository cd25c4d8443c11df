// g++ 12 reports a false -Wmaybe-uninitialized when a PlanOperation holding a
// Send is moved into the variant of a DecodedPlanInstruction in Release builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "orlo/target/exchange/parse.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <string_view>

#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/instruction.hpp"
#include "orlo/target/log.hpp"

namespace orlo::target {

namespace {

// These are fixed reasons handed to schedule_error. Each one names the single check below that
// rejects the input, so callers can tell failures apart by their text.
constexpr std::string_view truncated_pair_reason = "truncated SENDPICP payload";
constexpr std::string_view horizon_overflow_reason = "diagnostic event horizon overflow";
constexpr std::string_view address_overflow_reason = "diagnostic row address overflow";
constexpr std::string_view horizon_mismatch_reason = "encoded tile horizon mismatch";
constexpr std::string_view unknown_instruction_reason = "unknown encoded exchange instruction";
constexpr std::string_view control_mismatch_reason = "encoded incoming-control mismatch";
constexpr std::string_view sender_interval_reason = "encoded sender interval mismatch";
constexpr std::string_view outgoing_interval_reason = "unexpected encoded outgoing interval";

// This is the target under which log_control_mismatch reports its ORLO_DEBUG event.
constexpr std::string_view log_target = "orlo_target::exchange::parse";

// Builds the result for any operation encoded in a single program word. `advance` is the number of
// event cycles the operation occupies. Only the SENDPICP branch builds its two-word result
// directly.
DecodedOperation simple(PlanOperation operation, std::uint32_t advance) {
  return DecodedOperation{std::move(operation), advance, 1};
}

}  // namespace

// Classifies the word at `offset` by testing the encodings in a fixed order and taking the first
// match. A word that satisfies several predicates therefore decodes as the earliest one, and
// reordering the tests can change the result. The caller must keep `offset` in range; the assert
// checks this only in debug builds. The only failure is a SENDPICP whose payload word lies past
// the end. A word that no test accepts becomes Unknown with zero advance, and
// validate_tile_program rejects it later.
ExchangeResult<DecodedOperation> decode_operation(std::span<const std::uint32_t> words, std::size_t offset) {
  assert(offset < words.size());
  const std::uint32_t w = words[offset];
  // Return and Sync take no event cycles, so their start and end cycles are equal in the
  // diagnostic.
  if (w == return_word) return simple({PlanOperation::Return{}}, 0);
  if (is_delay(w)) return simple({PlanOperation::Delay{}}, delay_advance(w));
  // PIC and XPIC delays each carry one incoming control. Both its value and the advance come from
  // fields of the same word.
  if (is_delay_pic(w)) {
    return simple({PlanOperation::IncomingControl{{IncomingControlStream::Pic, delay_pic_value(w)}}},
                  delay_pic_advance(w));
  }
  if (is_delay_xpic(w)) {
    return simple({PlanOperation::IncomingControl{{IncomingControlStream::Xpic, delay_xpic_value(w)}}},
                  delay_xpic_advance(w));
  }
  // A SENDPICP spans two words. The first word gives the count, the source and the send control.
  // It also gives the PIC value, together with the payload word. The payload word alone gives the
  // XPIC value. The controls are listed XPIC first, then PIC.
  if (is_send_control_pair(w)) {
    // Fails when the pair's first word is the last word of the span, because the payload would
    // then be read past the end.
    if (offset + 1 >= words.size()) return schedule_error(truncated_pair_reason);
    const std::uint32_t payload = words[offset + 1];
    const std::uint32_t count = send_count(w);
    PlanOperation::Send send{SendEncoding::PicPair,
                             count,
                             send_source_word(w),
                             static_cast<std::uint8_t>(send_control_bits(w)),
                             {{IncomingControlStream::Xpic, send_control_pair_xpic_value(payload)},
                              {IncomingControlStream::Pic, send_control_pair_pic_value(w, payload)}}};
    // A width of 2 makes the caller step over the payload word. The advance is the send's word
    // count, so the send occupies `count` cycles.
    return DecodedOperation{{std::move(send)}, count, 2};
  }
  // A SENDPIC carries one control, on the stream its flag selects. Its operand is the bits under
  // pic_data_mask. It has no send-control field, which prints as None.
  if (is_send_control(w)) {
    const std::uint32_t count = send_count(w);
    const auto stream = send_control_is_pic(w) ? IncomingControlStream::Pic : IncomingControlStream::Xpic;
    PlanOperation::Send send{
        SendEncoding::Pic, count, w & pic_data_mask, std::nullopt, {{stream, send_control_value(w)}}};
    return simple({std::move(send)}, count);
  }
  // Explicit and offset sends carry no incoming controls and advance by their word count. They
  // differ only in where the count and operand are read from.
  if (is_send(w)) {
    const std::uint32_t count = send_count(w);
    return simple({PlanOperation::Send{SendEncoding::Explicit, count, send_source_word(w),
                                       static_cast<std::uint8_t>(send_control_bits(w)), {}}},
                  count);
  }
  // The offset form takes its operand from the 11 bits starting at bit 3 of the word, rather than
  // from send_source_word.
  if (is_send_off(w)) {
    const std::uint32_t count = send_off_count(w);
    return simple({PlanOperation::Send{SendEncoding::Offset, count, (w >> 3) & 0x7FF,
                                       static_cast<std::uint8_t>(send_control_bits(w)), {}}},
                  count);
  }
  // The sync number is the low byte of the word.
  if (is_sync(w)) return simple({PlanOperation::Sync{static_cast<std::uint8_t>(w & 0xFF)}}, 0);
  // Any other word decodes as Unknown with zero advance instead of failing, so diagnostics can
  // still list it.
  return simple({PlanOperation::Unknown{w}}, 0);
}

// Walks the program while keeping a running event cycle. Each decoded operation is recorded with
// its word offset, its optional byte address and the half-open cycle range it occupies. The cursor
// then moves on by the operation's width. For example, a delay advancing 5 followed by a send of 3
// words yields ranges 0..5 and 5..8, with event_cycles 8. The walk stops at the first decode
// failure, cycle overflow or address overflow. An empty span yields no instructions and zero
// cycles.
ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                            std::optional<std::uint32_t> base_address) {
  PlanProgramDiagnostic diagnostic;
  // Each operation consumes at least one word, so the word count is an upper bound on the number
  // of instructions.
  diagnostic.instructions.reserve(words.size());
  std::uint32_t cycle = 0;
  std::size_t offset = 0;
  while (offset < words.size()) {
    const std::uint32_t start = cycle;
    auto decoded = decode_operation(words, offset);
    if (!decoded) return std::unexpected(decoded.error());
    // The cycle counter is 32-bit. A program whose advances sum past that range is rejected rather
    // than allowed to wrap.
    if (__builtin_add_overflow(cycle, decoded->advance, &cycle)) return schedule_error(horizon_overflow_reason);
    std::optional<std::uint32_t> address;
    if (base_address) {
      std::uint32_t byte_offset = 0;
      std::uint32_t byte_address = 0;
      // Above 0x3FFFFFFF, the word offset times 4 no longer fits in 32 bits, and the bound also
      // keeps the narrowing cast exact. The byte address is the base plus 4 per word, with its own
      // overflow check: for example, base 0x1000 at word 3 gives 0x100C.
      if (offset > 0x3FFFFFFF || __builtin_mul_overflow(static_cast<std::uint32_t>(offset), 4u, &byte_offset) ||
          __builtin_add_overflow(*base_address, byte_offset, &byte_address)) {
        return schedule_error(address_overflow_reason);
      }
      address = byte_address;
    }
    diagnostic.instructions.push_back(DecodedPlanInstruction{static_cast<std::uint32_t>(offset), address, start,
                                                             cycle, std::move(decoded->operation)});
    // Stepping by the width keeps a SENDPICP payload word from being decoded as an instruction of
    // its own.
    offset += decoded->width;
  }
  // The horizon is the end cycle of the last instruction.
  diagnostic.event_cycles = cycle;
  diagnostic.row_words = static_cast<std::uint32_t>(words.size());
  return diagnostic;
}

// Prints one line per instruction. Each line starts with the byte address, zero-padded to at least
// five hex digits, or with "word+N" when no base address was given. It then shows the cycle range
// and the operation, e.g. "word+2 cycles=5..8 Delay".
std::string PlanProgramDiagnostic::render() const {
  std::string text;
  auto out = std::back_inserter(text);
  for (const auto& instruction : instructions) {
    if (instruction.address) {
      out = fmt::format_to(out, "0x{:05x}", *instruction.address);
    } else {
      out = fmt::format_to(out, "word+{}", instruction.word_offset);
    }
    out = fmt::format_to(out, " cycles={}..{} {}\n", instruction.start_cycle, instruction.end_cycle,
                         instruction.operation);
  }
  return text;
}

namespace {

// A control and the cycle at which it takes effect.
struct TimedControl {
  std::uint32_t cycle = 0;
  IncomingControl control;

  // The sorted actual and expected lists are compared with this equality on cycle and control,
  // element by element. Both the direct comparison and std::mismatch in log_control_mismatch rely
  // on it.
  friend constexpr bool operator==(const TimedControl&, const TimedControl&) = default;
};

// Orders by cycle, then by control_key within a cycle. Both lists are sorted with this order, so
// two lists holding the same timed controls compare equal whatever order the program listed them
// in.
constexpr bool timed_control_less(const TimedControl& left, const TimedControl& right) {
  if (left.cycle != right.cycle) return left.cycle < right.cycle;
  return control_key(left.control) < control_key(right.control);
}

// A message send of the program: [start, end).
struct SendInterval {
  // The half-open cycle range [start, end) of a send. It is also reused for scheduled sender
  // intervals.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Wraps a possibly null entry so the formatter can print None when a list is shorter than the
// mismatch index.
struct TimedControlText {
  const TimedControl* entry;
};

// Holds the consecutive entries around the first mismatch, printed as a bracketed list.
struct TimedControlWindow {
  std::span<const TimedControl> entries;
};

}  // namespace

}  // namespace orlo::target

// Structural text of the mismatch entries: "(21, IncomingControl { stream: Pic, value: 64 })",
// wrapped as Some(...) or None, and windows as [entry, entry].
template <>
struct fmt::formatter<orlo::target::TimedControl> {
  // Takes no format options. Prints the cycle and the control as a tuple, using the
  // IncomingControl formatter for the control.
  constexpr auto parse(format_parse_context& context) -> format_parse_context::iterator { return context.begin(); }
  auto format(const orlo::target::TimedControl& entry, format_context& context) const -> format_context::iterator {
    return fmt::format_to(context.out(), "({}, {})", entry.cycle, entry.control);
  }
};

// Prints Some(entry) or None, in the same way as an optional value.
template <>
struct fmt::formatter<orlo::target::TimedControlText> {
  constexpr auto parse(format_parse_context& context) -> format_parse_context::iterator { return context.begin(); }
  auto format(const orlo::target::TimedControlText& text, format_context& context) const
      -> format_context::iterator {
    if (text.entry == nullptr) return fmt::format_to(context.out(), "None");
    return fmt::format_to(context.out(), "Some({})", *text.entry);
  }
};

// Prints the entries comma-separated inside brackets. An empty window prints [].
template <>
struct fmt::formatter<orlo::target::TimedControlWindow> {
  constexpr auto parse(format_parse_context& context) -> format_parse_context::iterator { return context.begin(); }
  auto format(const orlo::target::TimedControlWindow& window, format_context& context) const
      -> format_context::iterator {
    auto out = context.out();
    *out++ = '[';
    for (std::size_t index = 0; index < window.entries.size(); ++index) {
      if (index > 0) out = fmt::format_to(out, ", ");
      out = fmt::format_to(out, "{}", window.entries[index]);
    }
    *out++ = ']';
    return out;
  }
};

namespace orlo::target {

namespace {

// Reports where two sorted control lists first diverge, with up to three entries before and three
// after that point from each list. The search covers only the common length, so when one list is a
// prefix of the other the mismatch index is the shorter length. For example, with 10 actual and 8
// expected entries that agree for the first 8: first is 8 and the window is 5..10. The actual
// window then holds entries 5 to 9, the expected window holds 5 to 7, and the expected entry
// prints None.
void log_control_mismatch(std::size_t tile, std::span<const TimedControl> actual,
                          std::span<const TimedControl> expected) {
  // std::mismatch reads the second range as far as the first. Bounding the first range by the
  // shorter length keeps both reads in range.
  const std::size_t common = std::min(actual.size(), expected.size());
  const std::size_t first = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first -
      actual.begin());
  const std::size_t window_start = first >= 3 ? first - 3 : 0;
  // The window end may reach past the shorter list. Each list clamps it again below.
  const std::size_t window_end = std::min(first + 4, std::max(actual.size(), expected.size()));
  auto entry_at = [first](std::span<const TimedControl> list) {
    return TimedControlText{first < list.size() ? &list[first] : nullptr};
  };
  auto window = [window_start, window_end](std::span<const TimedControl> list) {
    const std::size_t end = std::min(window_end, list.size());
    // Clamping the start to the end gives an empty window for a list shorter than window_start,
    // instead of a negative length.
    const std::size_t start = std::min(window_start, end);
    return TimedControlWindow{list.subspan(start, end - start)};
  };
  ORLO_DEBUG(log_target, "encoded incoming controls differ from the phase schedule", orlo::log::field("tile", tile),
             orlo::log::field("first_mismatch", first), orlo::log::field("actual_len", actual.size()),
             orlo::log::field("expected_len", expected.size()), orlo::log::field("actual", entry_at(actual)),
             orlo::log::field("expected", entry_at(expected)), orlo::log::field("actual_window", window(actual)),
             orlo::log::field("expected_window", window(expected)));
}

}  // namespace

// Re-decodes the emitted program without addresses and checks it against the schedule in three
// steps. First it compares the total event cycles. Next it compares the timed incoming controls as
// a multiset. Last it checks the send intervals against the scheduled senders in both directions.
// Unknown words are rejected before any comparison. On success the decoded program is returned;
// each failure has its own reason.
ExchangeResult<PlanProgramDiagnostic> validate_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                                            std::span<const std::uint32_t> words) {
  auto diagnostic = diagnose_plan_program(words, std::nullopt);
  if (!diagnostic) return diagnostic;
  if (diagnostic->event_cycles != schedule.event_cycles()) return schedule_error(horizon_mismatch_reason);

  // A first pass counts controls and sends so that both vectors below are reserved once.
  std::size_t control_count = 0;
  std::size_t send_count_total = 0;
  for (const auto& instruction : diagnostic->instructions) {
    switch (instruction.operation.kind()) {
      case PlanOperationKind::Unknown:
        return schedule_error(unknown_instruction_reason);
      case PlanOperationKind::IncomingControl:
        ++control_count;
        break;
      case PlanOperationKind::Send:
        // Depending on its encoding, a send carries zero, one or two controls.
        control_count += instruction.operation.get_if<PlanOperation::Send>()->controls.size();
        ++send_count_total;
        break;
      default:
        break;
    }
  }

  // Actual controls and message sends, in program order. A PIC or XPIC delay
  // writes its control when it completes; a SENDPIC or SENDPICP one cycle after
  // it starts. Sends with send control 0 are the dummy control-only pairs.
  std::vector<TimedControl> actual;
  actual.reserve(control_count);
  std::vector<SendInterval> sends;
  sends.reserve(send_count_total);
  for (const auto& instruction : diagnostic->instructions) {
    if (const auto* control = instruction.operation.get_if<PlanOperation::IncomingControl>()) {
      actual.push_back({instruction.end_cycle, control->control});
    } else if (const auto* send = instruction.operation.get_if<PlanOperation::Send>()) {
      for (const auto& carried : send->controls) actual.push_back({instruction.start_cycle + 1, carried});
      // A SENDPIC has no send control at all. An empty optional compares unequal to 0, so those
      // operations are recorded as sends.
      if (send->send_control != std::uint8_t{0}) sends.push_back({instruction.start_cycle, instruction.end_cycle});
    }
  }

  std::vector<TimedControl> expected;
  expected.reserve(schedule.receive_events().size());
  for (const auto& event : schedule.receive_events()) {
    // Expected values are masked to their stream's control-value width before the comparison.
    if (is_xpic(event.kind)) {
      expected.push_back({event.cycles, {IncomingControlStream::Xpic, event.instruction & xpic_value_mask}});
    } else {
      expected.push_back({event.cycles, {IncomingControlStream::Pic, event.instruction & pic_value_mask}});
    }
  }

  // Because both sides are sorted, only the (cycle, control) entries and their multiplicities must
  // match, not the order in which the program or the schedule lists them.
  std::sort(actual.begin(), actual.end(), timed_control_less);
  std::sort(expected.begin(), expected.end(), timed_control_less);
  if (actual != expected) {
    log_control_mismatch(tile, actual, expected);
    return schedule_error(control_mismatch_reason);
  }

  // Program time runs forward, so the sends are ordered by start and by end:
  // the sends overlapping [s, e) are the run from the first one ending after s
  // up to the last one starting before e.
  for (const auto& sender : schedule.senders()) {
    // Each scheduled sender [s, e) must be covered exactly by a contiguous run of sends. Take
    // sender [10, 20) and sends [4,10), [10,14), [14,20), [20,25). The first send ending after 10
    // is [10,14), and it starts at s. [14,20) starts where that one ended. [20,25) does not start
    // before 20, so the run stops. The last end, 20, equals e, so the check passes.
    const std::uint32_t s = sender.start_cycles;
    const std::uint32_t e = sender.end_cycles;
    auto first = std::partition_point(sends.begin(), sends.end(), [s](const SendInterval& send) {
      return send.end <= s;
    });
    // This is the case where no send overlaps the sender interval at all.
    if (first == sends.end() || !(first->start < e)) return schedule_error(sender_interval_reason);
    // The run must begin exactly at s. The loop below then requires each send to start where the
    // previous one ended, with no gap.
    if (first->start != s) return schedule_error(sender_interval_reason);
    auto last = first;
    for (auto next = first + 1; next != sends.end() && next->start < e; ++next) {
      if (next->start != last->end) return schedule_error(sender_interval_reason);
      last = next;
    }
    if (last->end != e) return schedule_error(sender_interval_reason);
  }

  // Every send must lie inside some sender interval. With the intervals sorted
  // by start, the running maximum of their ends tells whether any interval
  // starting at or before a send's start reaches its end.
  std::vector<SendInterval> intervals;
  intervals.reserve(schedule.senders().size());
  for (const auto& sender : schedule.senders()) intervals.push_back({sender.start_cycles, sender.end_cycles});
  std::sort(intervals.begin(), intervals.end(),
            [](const SendInterval& left, const SendInterval& right) { return left.start < right.start; });
  // Turns each end into the largest end among the intervals starting no later. For [0,10), [2,5),
  // [12,20) the ends become 10, 10, 20. A send [3,8) finds [2,5) as the last interval starting at
  // or before 3, and its end of 10 covers 8. A send [11,13) finds an end of 10, which is less than
  // 13, so it is rejected.
  for (std::size_t index = 1; index < intervals.size(); ++index) {
    intervals[index].end = std::max(intervals[index].end, intervals[index - 1].end);
  }
  for (const auto& send : sends) {
    auto after = std::upper_bound(intervals.begin(), intervals.end(), send.start,
                                  [](std::uint32_t start, const SendInterval& interval) {
                                    return start < interval.start;
                                  });
    // This fails either when no interval starts at or before the send, or when none of those
    // intervals reaches the send's end.
    if (after == intervals.begin() || std::prev(after)->end < send.end) {
      return schedule_error(outgoing_interval_reason);
    }
  }

  return diagnostic;
}

}  // namespace orlo::target

// Any value other than Pic prints as Xpic. The name goes through the string_view formatter's
// format, so a parsed spec such as a width applies to it.
auto fmt::formatter<orlo::target::IncomingControlStream>::format(orlo::target::IncomingControlStream stream,
                                                                 format_context& context) const
    -> format_context::iterator {
  const std::string_view name = stream == orlo::target::IncomingControlStream::Pic ? "Pic" : "Xpic";
  return fmt::formatter<std::string_view>::format(name, context);
}

auto fmt::formatter<orlo::target::SendEncoding>::format(orlo::target::SendEncoding encoding,
                                                        format_context& context) const -> format_context::iterator {
  // The switch has no default, so a value outside the listed encodings keeps the initial name
  // Explicit.
  std::string_view name = "Explicit";
  switch (encoding) {
    case orlo::target::SendEncoding::Explicit:
      name = "Explicit";
      break;
    case orlo::target::SendEncoding::Offset:
      name = "Offset";
      break;
    case orlo::target::SendEncoding::Pic:
      name = "Pic";
      break;
    case orlo::target::SendEncoding::PicPair:
      name = "PicPair";
      break;
  }
  return fmt::formatter<std::string_view>::format(name, context);
}

// Doubled braces print literal braces, giving for example "IncomingControl { stream: Pic, value:
// 64 }".
auto fmt::formatter<orlo::target::IncomingControl>::format(const orlo::target::IncomingControl& control,
                                                           format_context& context) const
    -> format_context::iterator {
  return fmt::format_to(context.out(), "IncomingControl {{ stream: {}, value: {} }}", control.stream,
                        control.value);
}

// Prints each operation kind in the structural form seen in mismatch logs and render output. A
// Send lists its encoding, word count, raw operand, optional send control and carried controls.
auto fmt::formatter<orlo::target::PlanOperation>::format(const orlo::target::PlanOperation& operation,
                                                         format_context& context) const -> format_context::iterator {
  using orlo::target::PlanOperation;
  auto out = context.out();
  switch (operation.kind()) {
    case orlo::target::PlanOperationKind::Delay:
      return fmt::format_to(out, "Delay");
    case orlo::target::PlanOperationKind::IncomingControl:
      return fmt::format_to(out, "IncomingControl({})",
                            operation.get_if<PlanOperation::IncomingControl>()->control);
    case orlo::target::PlanOperationKind::Send: {
      const auto& send = *operation.get_if<PlanOperation::Send>();
      out = fmt::format_to(out, "Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: ", send.encoding,
                           send.words, send.raw_operand);
      // Send control is optional: SENDPIC operations have none and print None.
      if (send.send_control) {
        out = fmt::format_to(out, "Some({})", *send.send_control);
      } else {
        out = fmt::format_to(out, "None");
      }
      out = fmt::format_to(out, ", controls: [");
      for (std::size_t index = 0; index < send.controls.size(); ++index) {
        if (index > 0) out = fmt::format_to(out, ", ");
        out = fmt::format_to(out, "{}", send.controls[index]);
      }
      return fmt::format_to(out, "] }}");
    }
    case orlo::target::PlanOperationKind::Sync:
      return fmt::format_to(out, "Sync({})", operation.get_if<PlanOperation::Sync>()->number);
    case orlo::target::PlanOperationKind::Return:
      return fmt::format_to(out, "Return");
    case orlo::target::PlanOperationKind::Unknown:
      return fmt::format_to(out, "Unknown({})", operation.get_if<PlanOperation::Unknown>()->word);
  }
  // This is reached only for a kind outside the enumerators, and nothing is written.
  return out;
}
