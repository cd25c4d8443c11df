/*
 * Pins the row timing functions to hand-checked cycle numbers on the X612 board. Each test builds
 * a real route, most often the 10-item multicast from logical 0 to logical 1, checks the exact
 * words the route writes, then traces them through sender_row_timing, receive_row_timing and
 * scheduled_receive_window. The from_base variants are checked against timing the same row at an
 * offset. Tables of malformed rows and overflowing offsets or item counts pin each failure to its
 * schedule reason.
 */
#include "orlo/target/exchange/row_timing.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/target/exchange/patching.hpp"
#include "orlo/target/exchange/routes.hpp"
#include "orlo/target/instruction.hpp"

namespace orlo::target {
namespace {

// Largest cycle value; overflow cases sit one past the last offset or count that still fits.
constexpr std::uint32_t max_cycles = std::numeric_limits<std::uint32_t>::max();

const Topology& board() {
  static const Topology topology = Topology::x612();
  return topology;
}

// The multicast route from logical 0 (physical 0) to logical 1 (physical 2), 10 words.
MulticastPlan multicast_0_to_1(std::uint32_t count = 10) {
  auto plan = multicast(board(), 0, {1}, count, 0);
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

// Builds a Row from a prefix of words, leaving the other slots 0.
Row row_of(std::vector<std::uint32_t> words) {
  Row row{};
  for (std::size_t i = 0; i < words.size(); ++i) row[i] = words[i];
  return row;
}

std::string_view reason_of(const ExchangeError& error) { return error.reason(); }

// Sender trace: delay(27) fills 28 cycles, then the 10-item send runs to cycle 38, which also ends
// the row; an offset adds to all three values. Point-to-point starts its payload at 112 - ttm, and
// the audit model's ttm of -28 for these tiles gives 140.
TEST(SenderRowTiming, MulticastAndPointToPointWorkedExamples) {
  const MulticastPlan plan = multicast_0_to_1();
  EXPECT_EQ(plan.sender, row_of({sync_word, delay(27), *encode_send(9, 1, 0), return_word}));
  EXPECT_EQ(sender_row_timing(plan.sender, 0), (SenderRowTiming{28, 38, 38}));
  EXPECT_EQ(sender_row_timing(plan.sender, 100), (SenderRowTiming{128, 138, 138}));
  EXPECT_EQ(scheduled_sender_timing(plan.sender, 100), (ScheduledSenderTiming{128, 138, 138}));

  const auto point = point_to_point(board(), 0, 1, 10);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(sender_row_timing(point->sender, 0), (SenderRowTiming{140, 150, 150}));
}

TEST(SenderRowTiming, ShortRowsArePaddedToSixCyclesAndLongOnesSpanTheOffsetSend) {
  // Receivers whose mux time is not negative give start cycle 0 and a trailing delay.
  const Row short_row = row_of({sync_word, *encode_send(2, 1, 0), delay(2), return_word});
  // send(2) covers 3 cycles and delay(2) 3 more, so the horizon is 6.
  EXPECT_EQ(sender_row_timing(short_row, 0), (SenderRowTiming{0, 3, 6}));
  // 100 words: an explicit send of 64 and an offset send of 36.
  const Row long_row = row_of({sync_word, delay(27), *encode_send(63, 1, 0), send_off(35, 1, 0), return_word});
  // 28 cycles of delay, 64 items in the first send and 35 + 1 in the offset send end at 128.
  EXPECT_EQ(sender_row_timing(long_row, 0), (SenderRowTiming{28, 128, 128}));
}

TEST(SenderRowTiming, FromBaseMatchesTimingAtTheOffset) {
  const Row row = multicast_0_to_1(100).sender;
  const auto base = sender_row_timing(row, 0);
  ASSERT_TRUE(base.has_value());
  // The 100-item row's horizon is 128, so max - 128 is the last offset that fits and max - 127
  // overflows.
  for (const std::uint32_t offset : {0u, 1u, 977u, max_cycles - 128u}) {
    EXPECT_EQ(sender_row_timing_from_base(*base, offset), sender_row_timing(row, offset)) << offset;
  }
  EXPECT_EQ(sender_row_timing_from_base(*base, max_cycles - 127).error(),
            ExchangeError::schedule("sender event horizon overflow"));
}

TEST(SenderRowTiming, MalformedRowsAndOverflowFail) {
  const Row good = multicast_0_to_1().sender;
  Row not_sync = good;
  // Any word other than the sync word fails the entry check.
  not_sync[0] = 0x41800004;
  Row no_return = good;
  // The ret sat at index 3; with delay(0) there, no ret is left among the nine words.
  no_return[3] = delay(0);
  const struct {
    Row row;
    std::uint32_t offset;
    std::string_view reason;
  } cases[] = {
      {not_sync, 0, "sender row entry"},
      {no_return, 0, "sender row return"},
      {row_of({sync_word, delay(5), return_word}), 0, "sender payload"},
      {row_of({sync_word, return_word}), 0, "sender payload"},
      {good, max_cycles - 37, "sender event horizon overflow"},
  };
  for (const auto& c : cases) {
    const auto timing = sender_row_timing(c.row, c.offset);
    ASSERT_FALSE(timing.has_value()) << c.reason;
    EXPECT_EQ(timing.error(), ExchangeError::schedule(c.reason));
  }
  // Horizon 38 at offset max - 38 reaches the maximum exactly and still succeeds.
  EXPECT_TRUE(sender_row_timing(good, max_cycles - 38).has_value());
}

TEST(ReceiveRowTiming, MulticastWorkedExample) {
  const Row row = multicast_0_to_1().receivers.at(0);
  // Cycle trace: xpic(0) puts the source at 1, xpic(9) the neutral 10 later at 11, pic(41) the
  // pointer 42 later at 53, and delay(14) adds 15 to reach horizon 68; the pointer address is 4 ×
  // 0x14000.
  EXPECT_EQ(row, row_of({sync_word, delay_xpic(0, 0, 0), delay_xpic(9, 0, 1600), delay_pic(41, 0, 0x14000), delay(14),
                         return_word}));
  const auto timing = receive_row_timing(row, 0);
  ASSERT_TRUE(timing.has_value());
  const ReceiveRowTiming expected{
      .mode = ReceiveMode::Ordinary,
      .events = {{1, delay_xpic(0, 0, 0), ReceiveEventKind::OrdinarySource},
                 {11, delay_xpic(9, 0, 1600), ReceiveEventKind::OrdinaryNeutral},
                 {53, delay_pic(41, 0, 0x14000), ReceiveEventKind::Pointer}},
      .neutral_cycles = 11,
      .source_cycles = 1,
      .format_start_cycles = std::nullopt,
      .format_end_cycles = std::nullopt,
      .pointer_cycles = 53,
      .horizon_cycles = 68,
      .pointer_address = 0x50000,
  };
  EXPECT_EQ(*timing, expected);

  // Shifting the base equals timing the row at the offset.
  EXPECT_EQ(receive_row_timing_from_base(*timing, 1000), receive_row_timing(row, 1000));
}

TEST(ReceiveRowTiming, PointToPointWorkedExample) {
  const auto plan = point_to_point(board(), 0, 1, 10);
  ASSERT_TRUE(plan.has_value());
  // The point receiver row carries a word ahead of sync, so it goes through
  // finalize_point_receiver with 0 first. Its source lands at 113 from an xpic advance of 113; the
  // tail then adds 10, 42 and 15 cycles as in the multicast row, and the pointer field is 0.
  const auto row = finalize_point_receiver(plan->receivers.at(0), 0);
  ASSERT_TRUE(row.has_value());
  const auto timing = receive_row_timing(*row, 0);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->mode, ReceiveMode::Ordinary);
  EXPECT_EQ(timing->source_cycles, 113u);
  EXPECT_EQ(timing->neutral_cycles, 123u);
  EXPECT_EQ(timing->pointer_cycles, 165u);
  EXPECT_EQ(timing->pointer_address, 0u);
  EXPECT_EQ(timing->horizon_cycles, 180u);
}

TEST(ReceiveRowTiming, PairedRowsOfTheEarlyAndTheLateTile) {
  // 64 items from logical 0 to the pair 2, 3: logical 2 is early.
  const auto plan = paired_multicast(board(), 0, {2, 3}, 64);
  ASSERT_TRUE(plan.has_value());
  const auto early = receive_row_timing(plan->receivers.at(0), 0);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->mode, ReceiveMode::Paired64);
  EXPECT_EQ(early->source_cycles, 1u);
  // Early tile: source at 1, neutral 64 items later at 65, format start at 54, pointer 2 later at
  // 56, format end 64 later at 118, and the horizon 7 after that at 125.
  EXPECT_EQ(early->neutral_cycles, 65u);
  EXPECT_EQ(early->format_start_cycles, 54u);
  EXPECT_EQ(early->pointer_cycles, 56u);
  EXPECT_EQ(early->format_end_cycles, 118u);
  EXPECT_EQ(early->horizon_cycles, 125u);

  const auto late = receive_row_timing(plan->receivers.at(1), 0);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->mode, ReceiveMode::Paired64);
  // Only the early tile carries the paired source and neutral; the late row holds just the format
  // and pointer controls.
  EXPECT_EQ(late->source_cycles, std::nullopt);
  EXPECT_EQ(late->neutral_cycles, std::nullopt);
  EXPECT_EQ(late->format_start_cycles, 54u);
  EXPECT_EQ(late->format_end_cycles, 118u);

  for (std::size_t i = 0; i < 2; ++i) {
    const auto base = i == 0 ? early : late;
    EXPECT_EQ(receive_row_timing_from_base(*base, 777), receive_row_timing(plan->receivers[i], 777)) << i;
  }
}

TEST(ReceiveRowTiming, SendControlPairIssuesBothControlsOneCycleAfterItStarts) {
  // A 4-word SENDPICP selecting source 5 and pointing at word 0x40, then the neutral control.
  const std::uint32_t first = 0xF0000000 | (3u << 21);
  // Bits from 18 up select source 5 with the paired flag clear; the low bits give pointer field
  // 0x40, address 0x100.
  const std::uint32_t payload = (5u << 18) | 0x40;
  const Row row = row_of({sync_word, delay(9), first, payload, delay_xpic(9, 0, 1600), return_word});
  const auto timing = receive_row_timing(row, 0);
  ASSERT_TRUE(timing.has_value());
  const std::vector<ReceiveEvent> events = {
      {11, delay_xpic(0, 0, 5), ReceiveEventKind::OrdinarySource},
      {11, delay_pic(0, 0, 0x40), ReceiveEventKind::Pointer},
      {24, delay_xpic(9, 0, 1600), ReceiveEventKind::OrdinaryNeutral},
  };
  EXPECT_EQ(timing->events, events);
  EXPECT_EQ(timing->pointer_address, 0x100u);
  EXPECT_EQ(timing->horizon_cycles, 24u);
  EXPECT_EQ(receive_row_timing_from_base(*timing, 50), receive_row_timing(row, 50));
}

TEST(ReceiveRowTiming, MalformedRowsFail) {
  const Row good = multicast_0_to_1().receivers.at(0);
  Row no_return = good;
  // Index 5 held the ret.
  no_return[5] = delay(0);
  const std::uint32_t source = delay_xpic(0, 0, 0);
  const std::uint32_t neutral = delay_xpic(0, 0, 1600);
  const std::uint32_t pointer = delay_pic(0, 0, 0x40);
  const std::uint32_t format_start = delay_pic(0, 1, 1);
  const std::uint32_t format_end = delay_pic(0, 1, 0);
  // Each row trips exactly one check: source then pointer lacks a neutral, a paired-flagged source
  // followed only by a format end is paired mode with no start, and format value 3 is neither a
  // start nor an end.
  const struct {
    Row row;
    std::uint32_t offset;
    std::string_view reason;
  } cases[] = {
      {row_of({delay(0), source, neutral, return_word}), 0, "receive row entry"},
      {no_return, 0, "receive row return"},
      {good, max_cycles - 67, "receive event horizon overflow"},
      {row_of({sync_word, source, pointer, return_word}), 0, "incomplete ordinary receive mux"},
      {row_of({sync_word, format_start, pointer, return_word}), 0, "incomplete paired receive format"},
      {row_of({sync_word, delay_xpic(0, 1, 0), format_end, return_word}), 0, "incomplete paired receive format"},
      {row_of({sync_word, delay_pic(0, 1, 3), return_word}), 0, "paired receive format value"},
      {row_of({sync_word, source, source, neutral, return_word}), 0, "multiple receive sources"},
      {row_of({sync_word, source, neutral, neutral, return_word}), 0, "multiple receive teardowns"},
      {row_of({sync_word, source, pointer, pointer, neutral, return_word}), 0, "multiple receive pointers"},
      {row_of({sync_word, format_start, delay_pic(0, 1, 2), format_end, return_word}), 0,
       "multiple paired format starts"},
      {row_of({sync_word, format_start, format_end, format_end, return_word}), 0, "multiple paired format ends"},
  };
  for (const auto& c : cases) {
    const auto timing = receive_row_timing(c.row, c.offset);
    ASSERT_FALSE(timing.has_value()) << c.reason;
    EXPECT_EQ(reason_of(timing.error()), c.reason);
  }
  // The good row's horizon is 68, so max - 68 still fits and max - 67 overflows, both here and in
  // the from-base shift.
  EXPECT_TRUE(receive_row_timing(good, max_cycles - 68).has_value());

  const auto base = receive_row_timing(good, 0);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(receive_row_timing_from_base(*base, max_cycles - 67).error(),
            ExchangeError::schedule("receive offset overflow"));
}

TEST(ScheduledReceiveWindow, MulticastWorkedExample) {
  const auto base = receive_row_timing(multicast_0_to_1().receivers.at(0), 0);
  ASSERT_TRUE(base.has_value());

  const auto window = scheduled_receive_window(*base, 0, 10, std::nullopt);
  ASSERT_TRUE(window.has_value());
  // Source 1..11, payload 53..63 and a guard of 5 cycles after the payload.
  const ScheduledReceiverWindow expected{base->events, 0x50000, 1, 11, 53, 63, 68};
  EXPECT_EQ(*window, expected);

  // An offset moves every cycle by the same amount; the guard comes from the unshifted base and
  // stays 5.
  ScheduledReceiverWindow moved = expected;
  for (ReceiveEvent& event : moved.events) event.cycles += 100;
  moved.source_start += 100;
  moved.source_end += 100;
  moved.payload_start += 100;
  moved.payload_end += 100;
  moved.horizon += 100;
  EXPECT_EQ(scheduled_receive_window(*base, 100, 10, std::nullopt), moved);
}

TEST(ScheduledReceiveWindow, ContinuedOrdinaryStreamDropsThePointerControl) {
  const auto base = receive_row_timing(multicast_0_to_1().receivers.at(0), 0);
  ASSERT_TRUE(base.has_value());
  const std::vector<ReceiveEvent> all = base->events;
  // Events sort as source, neutral, pointer, so the first two leave out the pointer.
  const std::vector<ReceiveEvent> without_pointer(all.begin(), all.begin() + 2);

  // Only the first case drops the pointer: an ordinary previous stream whose next address equals
  // 0x50000. A different address, no address, or a Paired64 previous stream keep it.
  const struct {
    ReceiveStream previous;
    std::vector<ReceiveEvent> events;
  } cases[] = {
      {{ReceiveMode::Ordinary, 0, 0, 0x50000}, without_pointer},
      {{ReceiveMode::Ordinary, 0, 0, 0x50004}, all},
      {{ReceiveMode::Ordinary, 0, 0, std::nullopt}, all},
      {{ReceiveMode::Paired64, 0, 0, 0x50000}, all},
  };
  for (const auto& c : cases) {
    const auto window = scheduled_receive_window(*base, 0, 10, c.previous);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->events, c.events);
    // The payload still lands from the pointer control's cycle.
    EXPECT_EQ(window->payload_start, 53u);
    EXPECT_EQ(window->pointer_address, 0x50000u);
  }
}

TEST(ScheduledReceiveWindow, OrdinaryMuxServesExactlyTheReceivedItems) {
  // Whatever the row's own neutral control said, the neutral moves to source + items.
  const auto base = receive_row_timing(multicast_0_to_1().receivers.at(0), 0);
  ASSERT_TRUE(base.has_value());
  // 60 items move the neutral to 1 + 60 = 61, past the pointer at 53, so the sorted events put the
  // pointer second.
  const auto window = scheduled_receive_window(*base, 0, 60, std::nullopt);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->source_end, 61u);
  // Payload end is the pointer's 53 plus 60 items.
  EXPECT_EQ(window->payload_end, 113u);
  // The guard is measured with the same item count: 68 - max(61, 113) is negative.
  EXPECT_EQ(window->horizon, 113u);
  const std::vector<ReceiveEvent> events = {
      {1, delay_xpic(0, 0, 0), ReceiveEventKind::OrdinarySource},
      {53, delay_pic(41, 0, 0x14000), ReceiveEventKind::Pointer},
      {61, delay_xpic(9, 0, 1600), ReceiveEventKind::OrdinaryNeutral},
  };
  EXPECT_EQ(window->events, events);
}

TEST(ScheduledReceiveWindow, PairedWindowSpansSourceToFormatEnd) {
  const auto plan = paired_multicast(board(), 0, {2, 3}, 64);
  ASSERT_TRUE(plan.has_value());
  const auto early = receive_row_timing(plan->receivers.at(0), 0);
  const auto late = receive_row_timing(plan->receivers.at(1), 0);
  ASSERT_TRUE(early.has_value() && late.has_value());

  // At offset 10 the early row has source 11, neutral 75, format start 64, pointer 66 and format
  // end 128. The window spans 11 to max(75, 128) and the payload 66 to 130; the base guard 125 -
  // max(118, 120) = 5 gives horizon 135.
  const auto early_window = scheduled_receive_window(*early, 10, 64, std::nullopt);
  ASSERT_TRUE(early_window.has_value());
  EXPECT_EQ(early_window->source_start, 11u);
  EXPECT_EQ(early_window->source_end, 128u);
  EXPECT_EQ(early_window->payload_start, 66u);
  EXPECT_EQ(early_window->payload_end, 130u);
  EXPECT_EQ(early_window->horizon, 135u);
  // Source, neutral, format start, pointer and format end, none sharing a cycle.
  EXPECT_EQ(early_window->events.size(), 5u);

  // The late tile has no source control: its window opens at the format start.
  const auto late_window = scheduled_receive_window(*late, 10, 64, std::nullopt);
  ASSERT_TRUE(late_window.has_value());
  EXPECT_EQ(late_window->source_start, 64u);
  EXPECT_EQ(late_window->source_end, 128u);
  EXPECT_EQ(late_window->horizon, 135u);
}

TEST(ScheduledReceiveWindow, ErrorsInStepOrder) {
  const auto ordinary = receive_row_timing(multicast_0_to_1().receivers.at(0), 0);
  // Each base breaks one step, and the table lists them in the order scheduled_receive_window
  // checks: shift, paired format, source, source overflow, pointer, payload overflow, then
  // simultaneous controls.
  ASSERT_TRUE(ordinary.has_value());
  ReceiveRowTiming paired_without_format = *ordinary;
  paired_without_format.mode = ReceiveMode::Paired64;
  ReceiveRowTiming paired_without_end = paired_without_format;
  paired_without_end.format_start_cycles = 5;
  ReceiveRowTiming without_source = *ordinary;
  without_source.source_cycles.reset();
  ReceiveRowTiming without_pointer = *ordinary;
  without_pointer.pointer_cycles.reset();
  // Bases whose latest cycle is not the horizon: the shift must check them all.
  ReceiveRowTiming event_past_horizon = *ordinary;
  // The pointer event moves near the maximum while the horizon stays 68, so only a shift that
  // checks every event catches it.
  event_past_horizon.events[2].cycles = max_cycles - 5;
  ReceiveRowTiming format_end_past_horizon = *ordinary;
  format_end_past_horizon.format_end_cycles = max_cycles - 5;

  const struct {
    const ReceiveRowTiming* base;
    std::uint32_t offset;
    std::uint32_t words;
    std::string_view reason;
  } cases[] = {
      {&*ordinary, max_cycles - 67, 10, "receive offset overflow"},
      {&event_past_horizon, 10, 10, "receive offset overflow"},
      {&format_end_past_horizon, 10, 10, "receive offset overflow"},
      {&paired_without_format, 0, 10, "paired receive format start"},
      {&paired_without_end, 0, 10, "paired receive format end"},
      {&without_source, 0, 10, "receive source timing"},
      {&*ordinary, 0, max_cycles, "receive source timing overflow"},
      {&without_pointer, 0, 10, "receive pointer event"},
      {&*ordinary, 0, max_cycles - 10, "receive payload timing overflow"},
      // No items: the moved neutral lands on the source control's cycle.
      {&*ordinary, 0, 0, "incompatible simultaneous receive controls"},
  };
  // With max_cycles items the source end 1 + max overflows first; with max - 10 items the source
  // end fits but the payload end 53 + max - 10 does not.
  for (const auto& c : cases) {
    const auto window = scheduled_receive_window(*c.base, c.offset, c.words, std::nullopt);
    ASSERT_FALSE(window.has_value()) << c.reason;
    EXPECT_EQ(reason_of(window.error()), c.reason);
  }
}

}  // namespace
}  // namespace orlo::target
