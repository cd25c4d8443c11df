#include "orlo/target/exchange/tile_schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/target/exchange/patching.hpp"
#include "orlo/target/exchange/routes.hpp"
#include "orlo/target/exchange/transfer.hpp"
#include "orlo/target/instruction.hpp"

namespace orlo::target {
namespace {

constexpr std::uint32_t max_cycles = std::numeric_limits<std::uint32_t>::max();

const Topology& board() {
  static const Topology topology = Topology::x612();
  return topology;
}

Row row_of(std::vector<std::uint32_t> words) {
  Row row{};
  for (std::size_t i = 0; i < words.size(); ++i) row[i] = words[i];
  return row;
}

// A sender row whose payload of `count` words (1..64) occupies [start, start + count).
Row sender_row(std::uint32_t start, std::uint32_t count) {
  return row_of({sync_word, delay(start - 1), *encode_send(count - 1, 1, 0), return_word});
}

// An ordinary receive row: source control at `source`, neutral at source + count,
// pointer (word address `word`) at `pointer` > source + count, horizon pointer + 5.
Row receive_row(std::uint32_t source, std::uint32_t count, std::uint32_t pointer, std::uint32_t word = 0x40) {
  return row_of({sync_word, delay_xpic(source - 1, 0, 7), delay_xpic(count - 1, 0, 1600),
                 delay_pic(pointer - source - count - 1, 0, word), delay(4), return_word});
}

// The multicast route from logical 0 to logical 1 (physical 0 to 2): receive
// row with source 1, neutral 1 + count, pointer at 53 (52 for count 52).
MulticastPlan multicast_0_to_1(std::uint32_t count) {
  auto plan = multicast(board(), 0, {1}, count, 0);
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

// 64 items from logical 0 to the pair 2, 3: receivers[0] is the early tile.
MulticastPlan paired_0_to_2_3() {
  auto plan = paired_multicast(board(), 0, {2, 3}, 64);
  EXPECT_TRUE(plan.has_value());
  return *plan;
}

ReceiveRowTiming base_of(const Row& row) {
  auto base = receive_row_timing(row, 0);
  EXPECT_TRUE(base.has_value());
  return *base;
}

TEST(TileProgramSchedule, EmptyScheduleAcceptsTheRequestedOffset) {
  const TileProgramSchedule schedule;
  const Row sender = multicast_0_to_1(10).sender;
  const Row receiver = multicast_0_to_1(10).receivers.at(0);
  for (const std::uint32_t requested : {0u, 7u, 100000u}) {
    EXPECT_EQ(schedule.earliest_sender_offset(sender, requested), requested);
    EXPECT_EQ(schedule.earliest_receiver_offset(receiver, 10, requested), requested);
  }
  EXPECT_EQ(schedule.event_cycles(), 0u);
  EXPECT_EQ(schedule.receive_stream(), std::nullopt);
}

TEST(TileProgramSchedule, SenderMovesPastOverlapsAndInitialControlCycles) {
  // A placed sender occupies [100, 110); a new 10-word message requested to
  // start at 105 moves to 110, then one cycle per receive event at its start
  // or the cycle after it.
  const struct {
    std::optional<std::uint32_t> event;
    std::uint32_t start;
  } cases[] = {{std::nullopt, 110}, {110, 111}, {111, 112}, {112, 110}};
  for (const auto& c : cases) {
    TileProgramSchedule schedule;
    ASSERT_TRUE(schedule.append_sender_at(sender_row(100, 10), 0).has_value());
    if (c.event) {
      // Events at event - 40 (source), event (neutral), event + 30 (pointer).
      ASSERT_TRUE(schedule.append_receiver_at(receive_row(*c.event - 40, 40, *c.event + 30), 0, 40).has_value());
    }
    EXPECT_EQ(schedule.earliest_sender_offset(sender_row(100, 10), 5), c.start - 100) << c.start;
  }
}

TEST(TileProgramSchedule, AppendSenderRejectsOverlapAndInitialControls) {
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_sender_at(sender_row(100, 10), 0).has_value());
  // Receive events at 41 (source), 81 (neutral) and 111 (pointer).
  ASSERT_TRUE(schedule.append_receiver_at(receive_row(41, 40, 111), 0, 40).has_value());

  const struct {
    std::uint32_t start;
    std::uint32_t count;
    std::optional<std::string_view> reason;
  } cases[] = {
      {110, 10, "unencodable initial send control"},  // touches the sender; event at start + 1
      {111, 10, "unencodable initial send control"},  // event at start
      {112, 10, std::nullopt},                        // event at start + 2 rides on the message
      {109, 10, "overlapping outgoing messages"},
      {90, 10, std::nullopt},  // ends where the placed sender starts
      {91, 10, "overlapping outgoing messages"},
      {80, 2, "unencodable initial send control"},  // neutral control at 81 = start + 1
      {81, 1, "unencodable initial send control"},
      {79, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    TileProgramSchedule copy = schedule;
    const auto appended = copy.append_sender_at(sender_row(c.start, c.count), 0);
    if (!c.reason) {
      EXPECT_TRUE(appended.has_value()) << c.start;
      EXPECT_EQ(copy.senders().size(), 2u);
      continue;
    }
    ASSERT_FALSE(appended.has_value()) << c.start;
    EXPECT_EQ(appended.error(), ExchangeError::schedule(*c.reason)) << c.start;
    EXPECT_EQ(copy, schedule) << "a failed append changed the schedule";
  }
}

TEST(TileProgramSchedule, ReceiverKeepsItsEventsOffSenderStarts) {
  // The multicast receive row has events at 1, 11 and 53; a sender starts at 53.
  const Row receiver = multicast_0_to_1(10).receivers.at(0);
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_sender_at(sender_row(53, 4), 0).has_value());
  // Offset 0 puts the pointer at the start, offset 1 at the cycle after it;
  // at offset 2 the control can ride on the message.
  EXPECT_EQ(schedule.earliest_receiver_offset(receiver, 10, 0), 2u);
  const auto window = schedule.append_receiver_at(receiver, 2, 10);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->payload_start, 55u);
  EXPECT_EQ(schedule.event_cycles(), 70u);
}

TEST(TileProgramSchedule, ContiguousOrdinaryReceiveReplacesTheNeutralControl) {
  const Row first = multicast_0_to_1(10).receivers.at(0);
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(first, 0, 10).has_value());
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{ReceiveMode::Ordinary, 11, 63, 0x50028}));

  // Source bound 11 - 1 and pointer bound 63 - 53 both give 10; the new source
  // at 11 takes the place of the neutral control at 11.
  EXPECT_EQ(schedule.earliest_receiver_offset(first, 10, 0), 10u);
  ASSERT_TRUE(schedule.append_receiver_at(first, 10, 10).has_value());
  const std::vector<ReceiveEvent> events = {
      {1, delay_xpic(0, 0, 0), ReceiveEventKind::OrdinarySource},
      {53, delay_pic(41, 0, 0x14000), ReceiveEventKind::Pointer},
      {11, delay_xpic(0, 0, 0), ReceiveEventKind::OrdinarySource},
      {21, delay_xpic(9, 0, 1600), ReceiveEventKind::OrdinaryNeutral},
      {63, delay_pic(41, 0, 0x14000), ReceiveEventKind::Pointer},
  };
  EXPECT_EQ(schedule.receive_events(), events);
  EXPECT_EQ(schedule.event_cycles(), 78u);
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{ReceiveMode::Ordinary, 21, 73, 0x50028}));
}

TEST(TileProgramSchedule, PairedReceiveNeitherReplacesNorSharesTheNeutralCycle) {
  const Row ordinary = multicast_0_to_1(10).receivers.at(0);
  const Row paired = paired_0_to_2_3().receivers.at(0);  // paired source at 1
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(ordinary, 0, 10).has_value());

  // At offset 10 the paired source would share cycle 11 with the ordinary
  // neutral: two mux controls at one cycle, so the search moves on.
  EXPECT_EQ(schedule.earliest_receiver_offset(paired, 64, 0), 11u);

  // Appending at 10 anyway keeps the neutral: only an ordinary source replaces it.
  TileProgramSchedule contiguous = schedule;
  ASSERT_TRUE(contiguous.append_receiver_at(paired, 10, 64).has_value());
  const auto neutral_at_11 = std::count_if(
      contiguous.receive_events().begin(), contiguous.receive_events().end(), [](const ReceiveEvent& event) {
        return event.cycles == 11 && event.kind == ReceiveEventKind::OrdinaryNeutral;
      });
  EXPECT_EQ(neutral_at_11, 1);
}

TEST(TileProgramSchedule, MuxAndPointerControlsShareACycle) {
  // Existing pointer control at 53. The new row's neutral (an XPIC control)
  // lands on 53 at offset 10 and may share it.
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(multicast_0_to_1(10).receivers.at(0), 0, 10).has_value());
  const Row sharing = receive_row(1, 42, 60);
  EXPECT_EQ(schedule.earliest_receiver_offset(sharing, 42, 0), 10u);
  const auto window = schedule.append_receiver_at(sharing, 10, 42);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->source_end, 53u);
}

TEST(TileProgramSchedule, LatePairedTileFormatStartWaitsForAFreeCycle) {
  // The late tile of a pair has no source control: its window opens with the
  // format start at 54, which lands on the open stream's format end at the
  // stream bound. Two PIC controls cannot share a cycle.
  const MulticastPlan plan = paired_0_to_2_3();
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(plan.receivers.at(1), 0, 64).has_value());
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{ReceiveMode::Paired64, 118, 120, 0x200}));
  // Source bound 118 - 54 = 64; the payload bound (120 - 56) agrees.
  EXPECT_EQ(schedule.earliest_receiver_offset(plan.receivers.at(1), 64, 0), 65u);
}

TEST(TileProgramSchedule, ContinuingReceiveOfFiftyTwoItemsIsAcceptedWhereTheSearchPutsIt) {
  // On the 4-tile prefix: 0 -> 1, 10 words to 0x100 at offset 0 (multicast
  // route), then 2 -> 1, 52 words to 0x128, continuing that stream. A 52-item
  // row puts its pointer one cycle earlier relative to its source (51 rather
  // than 52), so the payload bound, not the source bound, decides.
  const auto topology = Topology::x612().prefix(4);
  ASSERT_TRUE(topology.has_value());
  const PhysicalTransfer first{0, {0x1000}, {{1, 0x100}}, 10, TransferWidth::Word32};
  const PhysicalTransfer second{2, {0x2000}, {{1, 0x128}}, 52, TransferWidth::Word32};
  const auto first_resolved = first.resolve(*topology, std::nullopt);
  const auto second_resolved = second.resolve(*topology, std::nullopt);
  ASSERT_TRUE(first_resolved.has_value() && second_resolved.has_value());
  const Row& first_row = first_resolved->plan.receivers.at(0);
  const Row& second_row = second_resolved->plan.receivers.at(0);

  TileProgramSchedule tile;
  ASSERT_TRUE(tile.append_receiver_at(first_row, 0, 10).has_value());
  EXPECT_EQ(tile.receive_stream(), (ReceiveStream{ReceiveMode::Ordinary, 11, 63, 0x128}));

  const auto offset = tile.earliest_receiver_offset(second_row, 52, 0);
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, 11u);
  // The source bound alone (10) would start the payload at 62, inside the open stream's.
  TileProgramSchedule too_early = tile;
  EXPECT_EQ(too_early.append_receiver_at(second_row, 10, 52).error(),
            ExchangeError::schedule("overlapping receive streams"));
  EXPECT_EQ(too_early, tile);

  const auto window = tile.append_receiver_at(second_row, *offset, 52);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->source_start, 12u);
  EXPECT_EQ(window->payload_start, 63u);
  // The continued stream needs no pointer control of its own.
  EXPECT_EQ(window->events.size(), 2u);
  EXPECT_EQ(tile.receive_stream(), (ReceiveStream{ReceiveMode::Ordinary, 64, 115, 0x1F8}));
}

TEST(TileProgramSchedule, PartnerHorizonIsRaisedWithoutPlacingAnything) {
  TileProgramSchedule partner;
  partner.raise_event_cycles(500);
  partner.raise_event_cycles(20);
  EXPECT_EQ(partner.event_cycles(), 500u);
  EXPECT_TRUE(partner.senders().empty());
  EXPECT_TRUE(partner.receive_events().empty());
}

TEST(TileProgramSchedule, SearchAndAppendErrors) {
  const MulticastPlan plan = multicast_0_to_1(10);
  TileProgramSchedule open;
  ASSERT_TRUE(open.append_receiver_at(plan.receivers.at(0), 0, 10).has_value());
  TileProgramSchedule near_end;
  // A sender whose start blocks the pointer control of a receive requested at max - 68.
  ASSERT_TRUE(near_end.append_sender_at(sender_row(53, 4), max_cycles - 68).has_value());

  ReceiveRowTiming no_source = base_of(plan.receivers.at(0));
  no_source.source_cycles.reset();
  ReceiveRowTiming no_pointer = base_of(plan.receivers.at(0));
  no_pointer.pointer_cycles.reset();
  no_pointer.pointer_address.reset();
  ReceiveRowTiming high_pointer = base_of(plan.receivers.at(0));
  high_pointer.pointer_address = 0xFFFFFFF0;

  EXPECT_EQ(open.earliest_receiver_offset(no_source, 10, 0).error(), ExchangeError::schedule("receive source timing"));
  EXPECT_EQ(open.earliest_receiver_offset(no_pointer, 10, 0).error(), ExchangeError::schedule("receive pointer event"));
  EXPECT_EQ(near_end.earliest_receiver_offset(plan.receivers.at(0), 10, max_cycles - 68).error(),
            ExchangeError::schedule("receive offset overflow"));
  EXPECT_EQ(TileProgramSchedule{}.earliest_sender_offset(plan.sender, max_cycles - 37).error(),
            ExchangeError::schedule("send offset overflow"));
  EXPECT_EQ(TileProgramSchedule{}.check_receiver_at(high_pointer, 0, 10).error(),
            ExchangeError::schedule("receive address overflow"));
  // Row errors pass through unchanged.
  EXPECT_EQ(open.earliest_receiver_offset(plan.sender, 10, 0).error(),
            ExchangeError::schedule("incomplete ordinary receive mux"));
  EXPECT_EQ(open.earliest_sender_offset(plan.receivers.at(0), 0).error(), ExchangeError::schedule("sender payload"));
}

// The offset searches as plain loops over the public lists, without indexes.
std::uint32_t reference_sender_offset(const TileProgramSchedule& schedule, const SenderRowTiming& base,
                                      std::uint32_t offset) {
  for (;;) {
    const std::uint32_t start = base.start_cycles + offset;
    const std::uint32_t end = base.end_cycles + offset;
    const auto& senders = schedule.senders();
    const auto blocking = std::find_if(senders.begin(), senders.end(), [&](const ScheduledSenderRow& sender) {
      return sender.start_cycles < end && start < sender.end_cycles;
    });
    if (blocking != senders.end()) {
      offset = blocking->end_cycles - base.start_cycles;
      continue;
    }
    const bool control = std::any_of(schedule.receive_events().begin(), schedule.receive_events().end(),
                                     [&](const ReceiveEvent& event) {
                                       return event.cycles == start || event.cycles == start + 1;
                                     });
    if (!control) return offset;
    ++offset;
  }
}

std::uint32_t reference_receiver_offset(const TileProgramSchedule& schedule, const ReceiveRowTiming& base,
                                        std::uint32_t words, std::uint32_t offset) {
  const auto& stream = schedule.receive_stream();
  if (stream) {
    const std::uint32_t source = base.source_cycles ? *base.source_cycles : *base.format_start_cycles;
    if (stream->source_end_cycles > source) offset = std::max(offset, stream->source_end_cycles - source);
    if (stream->pointer_end_cycles > *base.pointer_cycles) {
      offset = std::max(offset, stream->pointer_end_cycles - *base.pointer_cycles);
    }
  }
  for (;; ++offset) {
    const auto window = scheduled_receive_window(base, offset, words, stream);
    EXPECT_TRUE(window.has_value());
    const bool replaces_neutral = stream && window->source_start == stream->source_end_cycles;
    bool blocked = false;
    for (const ReceiveEvent& added : window->events) {
      for (const ReceiveEvent& existing : schedule.receive_events()) {
        if (existing.cycles != added.cycles) continue;
        const bool replaces = replaces_neutral && added.kind == ReceiveEventKind::OrdinarySource &&
                              existing.kind == ReceiveEventKind::OrdinaryNeutral;
        if (!replaces && !receive_events_can_share_instruction(added, existing)) blocked = true;
      }
      for (const ScheduledSenderRow& sender : schedule.senders()) {
        if (added.cycles == sender.start_cycles || added.cycles == sender.start_cycles + 1) blocked = true;
      }
    }
    if (!blocked) return offset;
  }
}

TEST(TileProgramSchedule, RandomPlacementsMatchThePlainSearchAndAreAccepted) {
  // Rows of many shapes placed on one tile at the offsets the searches return:
  // the indexed searches agree with plain loops over everything placed, and
  // every returned offset is accepted by its append.
  std::vector<Row> senders;
  std::vector<std::pair<Row, std::uint32_t>> receivers;
  for (const std::uint32_t count : {1u, 5u, 10u, 51u, 52u, 53u, 64u, 65u, 100u}) {
    const MulticastPlan plan = multicast_0_to_1(count);
    senders.push_back(plan.sender);
    receivers.emplace_back(plan.receivers.at(0), count);
    const auto point = point_to_point(board(), 0, 1, count);
    ASSERT_TRUE(point.has_value());
    senders.push_back(point->sender);
    receivers.emplace_back(*finalize_point_receiver(point->receivers.at(0), 0), count);
  }
  const MulticastPlan paired = paired_0_to_2_3();
  senders.push_back(paired.sender);
  receivers.emplace_back(paired.receivers.at(0), 64);
  receivers.emplace_back(paired.receivers.at(1), 64);

  for (const unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    TileProgramSchedule schedule;
    for (int step = 0; step < 400; ++step) {
      const std::uint32_t requested = random() % (schedule.event_cycles() + 100);
      if (random() % 2 == 0) {
        const Row& row = senders[random() % senders.size()];
        const auto base = sender_row_timing(row, 0);
        ASSERT_TRUE(base.has_value());
        const auto offset = schedule.earliest_sender_offset(row, requested);
        ASSERT_TRUE(offset.has_value());
        ASSERT_EQ(*offset, reference_sender_offset(schedule, *base, requested)) << seed << " " << step;
        ASSERT_TRUE(schedule.append_sender_at(row, *offset).has_value()) << seed << " " << step;
      } else {
        auto [row, words] = receivers[random() % receivers.size()];
        // Half of the receives continue the open stream's address.
        const auto& stream = schedule.receive_stream();
        const std::uint32_t address = stream && stream->next_address && random() % 2 == 0
                                          ? *stream->next_address % 0x40000
                                          : 8 * (random() % 0x4000);
        ASSERT_TRUE(patch_receiver_address(row, address).has_value());
        const ReceiveRowTiming base = base_of(row);
        const auto offset = schedule.earliest_receiver_offset(row, words, requested);
        ASSERT_TRUE(offset.has_value());
        ASSERT_EQ(*offset, reference_receiver_offset(schedule, base, words, requested)) << seed << " " << step;
        ASSERT_TRUE(schedule.append_receiver_at(row, *offset, words).has_value()) << seed << " " << step;
      }
    }
  }
}

TEST(TileProgramSchedule, CheckThenApplyEqualsAppend) {
  const MulticastPlan plan = multicast_0_to_1(10);
  TileProgramSchedule appended;
  TileProgramSchedule applied;
  ASSERT_TRUE(appended.append_sender_at(plan.sender, 40).has_value());
  const auto sender_base = sender_row_timing(plan.sender, 0);
  ASSERT_TRUE(sender_base.has_value());
  const auto sender = applied.check_sender_at(plan.sender, *sender_base, 40);
  ASSERT_TRUE(sender.has_value());
  applied.apply_sender(*sender);

  const auto window = appended.append_receiver_at(plan.receivers.at(0), 3, 10);
  ASSERT_TRUE(window.has_value());
  const auto receiver = applied.check_receiver_at(base_of(plan.receivers.at(0)), 3, 10);
  ASSERT_TRUE(receiver.has_value());
  EXPECT_EQ(receiver->window, *window);
  applied.apply_receiver(*receiver);
  EXPECT_EQ(applied, appended);
  EXPECT_EQ(applied.event_cycles(), 78u);
}

}  // namespace
}  // namespace orlo::target
