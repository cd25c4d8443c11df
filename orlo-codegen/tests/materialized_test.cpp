/*
 * Tests for the exchange materialisers, from the memory-window index and the element-sharing rule,
 * through hazard offsets and placing one transfer, to whole greedy and ordered schedules. The
 * Phase helper turns a list of physical transfers into pending transfers and per-tile incoming
 * bases on a prefix of the x612 topology, and every materialiser call takes those three together.
 * Expected cycles are mostly not written out: they come from timing_at, which places the transfer
 * alone on a fresh builder, so a test states only by how much a hazard should shift it. Random
 * tests use fixed seeds and are therefore reproducible.
 */
#include "orlo/codegen/exchange/materialized.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orlo/target/log.hpp"

namespace orlo::codegen {
namespace {

using target::MemoryElement;
using target::PhaseTransferTiming;
using target::PhysicalTransfer;
using target::TransferEndpoint;
using target::TransferWidth;

// Builds a PhysicalTransfer in field order: source tile, source addresses, destinations, word
// count, width (32-bit words unless given).
PhysicalTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                          std::vector<TransferEndpoint> destinations, std::uint32_t words,
                          TransferWidth width = TransferWidth::Word32) {
  return PhysicalTransfer{source, std::move(source_addresses), std::move(destinations), words, width};
}

// A validated phase with everything the materialisers take.
struct Phase {
  std::uint16_t tile_count = 0;
  target::Topology topology;
  std::vector<PendingTransfer> pending;
  // One optional base per tile, indexed by tile number; resolved looks up the base of the first
  // destination's tile.
  std::vector<std::optional<std::uint32_t>> bases;

  // A failed conversion is reported but the phase is still returned, with no pending transfers, so
  // the test goes on and fails on later checks. The error() in the streamed message runs only when
  // the expectation fails, so it is never called on a value.
  static Phase of(std::uint16_t tile_count, std::vector<PhysicalTransfer> transfers) {
    auto pending = pending_from_problem(tile_count, ExchangeScheduleProblem{3, std::move(transfers)});
    EXPECT_TRUE(pending.has_value()) << pending.error().display();
    Phase phase{tile_count, target::Topology::x612().prefix(tile_count).value(),
                pending ? std::move(*pending) : std::vector<PendingTransfer>{}, {}};
    auto bases = incoming_bases(phase.pending, tile_count);
    EXPECT_TRUE(bases.has_value());
    if (bases) phase.bases = std::move(*bases);
    return phase;
  }

  target::ResolvedTransfer resolved(TransferIndex index) const {
    const PhysicalTransfer& physical = pending[index].physical;
    // Resolution uses only the first destination's base, so multicast tests rely on incoming_bases
    // giving each destination tile its own entry.
    auto resolved = physical.resolve(topology, bases[physical.destinations.front().tile]);
    return resolved.value();
  }

  // The transfer's timing at `offset` in an empty phase.
  PhaseTransferTiming timing_at(TransferIndex index, std::uint32_t offset) const {
    // A fresh builder for every call means no other transfer shifts this timing; tests compare
    // what the materialisers committed against it.
    auto timing = target::PhaseProgramBuilder::create(tile_count).transfer_timing_at(resolved(index), offset);
    return timing.value();
  }

  LoweringResult<MaterializedSchedule> greedy() const {
    return materialize_greedy_schedule(topology, pending, bases, tile_count);
  }
};

// Copies the element range into a vector so it can be stored in windows and compared with ==.
std::vector<MemoryElement> elements_of(std::uint32_t address, std::uint32_t words) {
  std::vector<MemoryElement> elements;
  for (const MemoryElement element : target::memory_elements_for_words(address, words)) elements.push_back(element);
  return elements;
}

// The validator's memory rule over a schedule's activities: on every tile, a
// send and a receive whose memory windows overlap touch no common element,
// for any source address of the send.
std::vector<std::string> send_receive_memory_clashes(const Phase& phase, const MaterializedSchedule& schedule) {
  // Empty result means the schedule keeps the rule; one message is added per clashing source
  // address, so a pair can appear more than once.
  std::vector<std::string> clashes;
  for (std::size_t tile = 0; tile < schedule.activities.size(); ++tile) {
    for (const ExchangeActivity& send : schedule.activities[tile]) {
      if (send.kind != ExchangeActivityKind::Send) continue;
      for (const ExchangeActivity& receive : schedule.activities[tile]) {
        if (receive.kind != ExchangeActivityKind::Receive) continue;
        // Half-open overlap: a send whose window starts exactly at a receive's memory end, or ends
        // where it starts, does not clash.
        if (!(send.start_cycle < receive.memory_end_cycle && receive.start_cycle < send.memory_end_cycle)) continue;
        // A send may read from several source addresses, and each is checked against the receive's
        // span.
        for (const std::uint32_t address : phase.pending[send.transfer].physical.source_addresses) {
          if (spans_share_effective_memory_element(address, send.words, receive.address, receive.words)) {
            clashes.push_back("tile " + std::to_string(tile) + ": send " + std::to_string(send.transfer) +
                              " / receive " + std::to_string(receive.transfer));
          }
        }
      }
    }
  }
  return clashes;
}

// Checks the index against a brute-force scan of every recorded window, after each insertion, with
// the same half-open overlap rule and the latest end taken over windows that share an element.
TEST(MemoryWindowIndexTest, FindsTheLatestEndOfExactlyTheOverlappingWindowsOnSharedElements) {
  std::mt19937 random(5);
  // The bool marks the interleaved region (see the cases below): three standard elements and two
  // interleaved ones, with indices 0 and 1 in both regions.
  const std::vector<MemoryElement> universe = {{false, 0}, {false, 1}, {false, 2}, {true, 0}, {true, 1}};
  const auto some_elements = [&] {
    std::vector<MemoryElement> chosen;
    for (const MemoryElement element : universe) {
      // Each element is kept with chance about one in three, so empty element lists occur and must
      // never match.
      if (random() % 3 == 0) chosen.push_back(element);
    }
    return chosen;
  };
  for (int round = 0; round < 50; ++round) {
    MemoryWindowIndex index;
    std::vector<MemoryAccess> recorded;
    for (int step = 0; step < 40; ++step) {
      const std::uint32_t start = random() % 200;
      MemoryAccess access{start, start + static_cast<std::uint32_t>(random() % 30), some_elements()};
      index.insert(access);
      recorded.push_back(access);

      // Queries may start past 200, later than any window start, so a query matching nothing (an
      // absent result) is exercised.
      const std::uint32_t query_start = random() % 220;
      const std::uint32_t query_end = query_start + static_cast<std::uint32_t>(random() % 30);
      const std::vector<MemoryElement> query = some_elements();
      std::optional<std::uint32_t> expected;
      for (const MemoryAccess& window : recorded) {
        const bool overlaps = window.start < query_end && query_start < window.end;
        const bool shares = std::any_of(window.elements.begin(), window.elements.end(), [&](MemoryElement element) {
          return std::find(query.begin(), query.end(), element) != query.end();
        });
        // value_or(0) is harmless because any matching window's end is at least 0.
        if (overlaps && shares) expected = std::max(expected.value_or(0), window.end);
      }
      ASSERT_EQ(index.latest_overlapping_end(query_start, query_end, query), expected);
    }
    // Every insert is counted, including windows identical to earlier ones.
    EXPECT_EQ(index.size(), recorded.size());
  }
}

TEST(SpansShareEffectiveMemoryElementTest, ComparesWholeElementsOfOneRegion) {
  struct Case {
    std::uint32_t left_address, left_words, right_address, right_words;
    bool expected;
  };
  const std::vector<Case> cases = {
      {0x3FF0, 4, 0x0000, 1, true},      // both in standard element 0
      {0x3FF0, 4, 0x4000, 1, false},     // ends where standard element 1 begins
      {0x3FF0, 5, 0x7FFC, 1, true},      // spills into standard element 1
      {0x0000, 1, 0x80000, 1, false},    // standard 0 and interleaved 0 differ
      {0x7C000, 0x2000, 0x87FFC, 1, true},  // crosses into interleaved 0
      {0x1000, 0, 0x1000, 4, false},     // an empty span touches nothing
  };
  for (const Case& test : cases) {
    EXPECT_EQ(spans_share_effective_memory_element(test.left_address, test.left_words, test.right_address,
                                                   test.right_words),
              test.expected)
        << std::hex << test.left_address << " " << test.right_address;
    // The same case with the two spans swapped must give the same answer.
    EXPECT_EQ(spans_share_effective_memory_element(test.right_address, test.right_words, test.left_address,
                                                   test.left_words),
              test.expected);
  }
}

TEST(MemorySafeTransferOffsetTest, DelaysByTheLargestOverlapHazard) {
  // Tile 0 sends 4 words from 0x100 (standard 0) to tile 1 at 0x4100 (standard 1).
  const PhysicalTransfer physical = transfer(0, {0x100}, {{1, 0x4100}}, 4);
  const std::vector<MemoryElement> source = elements_of(0x100, 4);
  // The send reads during payload 120..124 with its horizon at 130; the destination receives
  // during 80..100.
  PhaseTransferTiming timing;
  timing.payload_start = 120;
  timing.payload_end = 124;
  timing.sender_horizon = 130;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> receive_window = {{80, 100}};

  struct Recorded {
    std::uint16_t tile;
    bool send;
    MemoryAccess access;
  };
  struct Case {
    const char* name;
    std::vector<Recorded> recorded;
    std::uint32_t offset;
    std::optional<std::uint32_t> expected;  // absent: Overflow
  };
  const std::vector<Case> cases = {
      {"receive on the source writes its element during 100..140", {{0, false, {100, 140, {{false, 0}}}}}, 7, 27},
      {"send on the destination reads its element until 90", {{1, true, {60, 90, {{false, 1}}}}}, 7, 17},
      {"both: the larger delay", {{0, false, {100, 140, {{false, 0}}}}, {1, true, {60, 95, {{false, 1}}}}}, 7, 27},
      {"the latest of two clashing receives", {{0, false, {100, 140, {{false, 0}}}}, {0, false, {90, 150, {{false, 0}}}}},
       0, 30},
      {"same index, other region", {{0, false, {100, 140, {{true, 0}}}}, {1, true, {60, 90, {{true, 1}}}}}, 7, 7},
      {"other element", {{0, false, {100, 140, {{false, 1}}}}}, 7, 7},
      {"window ends as the send starts", {{0, false, {100, 120, {{false, 0}}}}}, 7, 7},
      {"window starts as the receive ends", {{1, true, {100, 130, {{false, 1}}}}}, 7, 7},
      {"send on the source, receive on the destination", {{0, true, {100, 140, {{false, 0}}}},
                                                          {1, false, {60, 90, {{false, 1}}}}}, 7, 7},
      {"past 32 bits", {{0, false, {100, 140, {{false, 0}}}}}, 0xFFFFFFF0u, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<TileMemoryWindows> memory(2);
    for (const Recorded& entry : test.recorded) {
      (entry.send ? memory[entry.tile].sends : memory[entry.tile].receives).insert(entry.access);
    }
    const auto moved = memory_safe_transfer_offset(memory, physical, source, timing, receive_window, test.offset);
    if (test.expected) {
      ASSERT_TRUE(moved.has_value()) << moved.error().display();
      EXPECT_EQ(*moved, *test.expected);
    } else {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error(), ExchangeLoweringError::overflow());
    }
  }
}

TEST(AppendTransferTest, MovesPastMemoryHazardsAndCommitsWhereBuilderAndCheckAgree) {
  // A point-to-point transfer, tile 0 (0x100) to tile 2 (0x200), both in
  // standard element 0. On an empty builder its timing shifts with the offset.
  const Phase phase = Phase::of(4, {transfer(0, {0x100}, {{2, 0x200}}, 16)});
  const PendingTransfer& pending = phase.pending[0];
  const PhaseTransferTiming at_zero = phase.timing_at(0, 0);
  // read and write are the send's payload start on tile 0 and the receive's payload start on tile
  // 2, both at offset 0.
  const std::uint32_t read = at_zero.payload_start;
  const std::uint32_t write = at_zero.receiver_payload_starts[0];
  const std::uint32_t write_end = at_zero.receiver_payload_ends[0];
  // Guards the windows built below: write − 30 must not wrap below zero, and write_end + 2 must
  // still fall before the receive's horizon, or the third case would have no hazard.
  ASSERT_GE(write, 30u);
  ASSERT_LT(write_end + 2, at_zero.receiver_horizons[0]);
  // The destination span, 16 words at 0x200, lies in standard element 0, the same element as the
  // source span at 0x100, so one element list serves both tiles.
  const std::vector<MemoryElement> element = elements_of(0x200, 16);

  struct Case {
    const char* name;
    std::uint16_t tile;
    bool send;
    std::uint32_t start, end;
    std::uint32_t placed;  // offset, when asked for 0
  };
  const std::vector<Case> cases = {
      // As a receive writing the element during 100..140 against a send reading from 120.
      {"element written until 20 cycles into the send", 0, false, read - 20, read + 20, 20},
      // As a send reading the element until 90 against a receive writing from 80.
      {"element read until 10 cycles into the receive", 2, true, write - 30, write + 10, 10},
      // The receive's payload is over before this send begins, but its
      // element stays busy up to its horizon, so it still has to move.
      {"send inside the receive's memory window", 2, true, write_end + 1, write_end + 2, write_end + 2 - write},
      {"no hazard", 2, true, write - 30, write, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<TileMemoryWindows> memory(4);
    (test.send ? memory[test.tile].sends : memory[test.tile].receives).insert(test.start, test.end, element);
    auto builder = target::PhaseProgramBuilder::create(4);
    const auto timing = append_transfer(memory, pending.physical, phase.resolved(0), pending.source_elements, 0,
                                        builder, false);
    ASSERT_TRUE(timing.has_value()) << timing.error().display();
    // The committed timing must equal a lone placement at the expected offset: the transfer moved
    // by exactly the hazard and nothing else.
    EXPECT_EQ(*timing, phase.timing_at(0, test.placed));
    // The builder's event cycles equal the returned horizon, which shows the transfer was
    // committed to this builder.
    EXPECT_EQ(builder.event_cycles(), timing->horizon);
  }
}

// An empty source-element list is refused as an unaligned payload.
TEST(AppendTransferTest, RefusesAnEmptyPayload) {
  const Phase phase = Phase::of(4, {transfer(0, {0x100}, {{2, 0x200}}, 16)});
  auto builder = target::PhaseProgramBuilder::create(4);
  const std::vector<TileMemoryWindows> memory(4);
  EXPECT_EQ(append_transfer(memory, phase.pending[0].physical, phase.resolved(0), {}, 0, builder, false).error(),
            ExchangeLoweringError::unaligned_payload());
  // The refused call leaves the builder equal to a fresh one, so nothing was partly committed.
  EXPECT_EQ(builder, target::PhaseProgramBuilder::create(4));
}

TEST(MaterializedScheduleAppendTest, BoundingTileAndPredecessor) {
  // Transfer 0: tile 0 to tiles 7 and 3; transfer 1: tile 4 to tile 2;
  // transfer 2: tile 0, partner 1, to tiles 2 and 3 (paired).
  const Phase phase = Phase::of(8, {transfer(0, {0x100}, {{7, 0x200}, {3, 0x200}}, 16),
                                    transfer(4, {0x100}, {{2, 0x200}}, 16),
                                    transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 128, TransferWidth::Paired64)});
  // Availability pairs read as {free to send, free to receive} per tile; the start is the lowest
  // cycle every endpoint and the dependency allow, and the blocking tile is the one that set it.
  struct Case {
    const char* name;
    TransferIndex index;
    std::vector<std::pair<std::uint16_t, TileAvailability>> availability;
    std::uint32_t dependency_ready;
    std::uint32_t start;
    std::uint16_t blocking_tile;
    std::optional<TransferIndex> predecessor;
  };
  // last_transfer below: tile t sent 10 + t and received 20 + t.
  const std::vector<Case> cases = {
      {"equal destinations: the lower tile", 0, {{0, {10, 0}}, {3, {0, 50}}, {7, {0, 50}}}, 50, 50, 3, 23},
      {"dependency above every endpoint: the source", 0, {{0, {10, 0}}, {3, {0, 50}}, {7, {0, 50}}}, 60, 60, 0, 10},
      {"tie of source and destination: the lower tile", 1, {{4, {50, 0}}, {2, {0, 50}}}, 0, 50, 2, 22},
      {"source alone", 1, {{4, {50, 0}}, {2, {0, 49}}}, 0, 50, 4, 14},
      {"partner busier receiving", 2, {{1, {30, 70}}, {2, {0, 60}}}, 0, 70, 1, 21},
      {"partner busier sending", 2, {{1, {70, 30}}, {2, {0, 60}}}, 0, 70, 1, 11},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto schedule = MaterializedSchedule::create(8, 3, false);
    // Only the listed tiles get availability; every other tile keeps what create gave it.
    for (const auto& [tile, availability] : test.availability) schedule.tile_availability[tile] = availability;
    std::vector<TilePredecessor> last_transfer(8);
    // Distinct predecessor numbers per tile and direction make it plain which tile and side was
    // blamed.
    for (std::uint16_t tile = 0; tile < 8; ++tile) last_transfer[tile] = {10u + tile, 20u + tile};

    const auto completion =
        schedule.append(phase.topology, phase.pending, phase.bases, test.index, test.dependency_ready, last_transfer);
    ASSERT_TRUE(completion.has_value()) << completion.error().display();
    const PhaseTransferTiming expected = phase.timing_at(test.index, test.start);
    // append returns the payload completion of the placement at the expected start.
    EXPECT_EQ(*completion, expected.payload_completion());
    EXPECT_EQ(schedule.dependencies[test.index],
              (ScheduleDependency{test.predecessor, expected.payload_completion(), test.blocking_tile}));
    EXPECT_EQ(schedule.order, std::vector<TransferIndex>{test.index});
    EXPECT_EQ(schedule.activities[phase.pending[test.index].physical.source].front().start_cycle,
              expected.payload_start);
  }
}

TEST(MaterializedScheduleAppendTest, RecordsActivitiesAvailabilityAndMemoryOfAPairedTransfer) {
  const Phase phase = Phase::of(4, {transfer(0, {0x1000, 0x9000}, {{2, 0x2000}, {3, 0x2400}}, 128,
                                             TransferWidth::Paired64)});
  auto schedule = MaterializedSchedule::create(4, 1, false);
  std::vector<TilePredecessor> last_transfer(4);
  // Tile 0 sends to tiles 2 and 3; tile 1 shows up only as the partner, from the activities below.
  ASSERT_TRUE(schedule.append(phase.topology, phase.pending, phase.bases, 0, 0, last_transfer).has_value());
  const PhaseTransferTiming t = phase.timing_at(0, 0);

  using Kind = ExchangeActivityKind;
  const std::vector<std::vector<ExchangeActivity>> activities = {
      {{0, Kind::Send, t.payload_start, t.payload_end, t.sender_horizon, 0x1000, 128}},
      {{0, Kind::PartnerBusy, t.payload_start, t.sender_horizon, t.sender_horizon, 0x1000, 128}},
      {{0, Kind::Receive, t.receiver_payload_starts[0], t.receiver_payload_ends[0], t.receiver_horizons[0], 0x2000,
        128}},
      {{0, Kind::Receive, t.receiver_payload_starts[1], t.receiver_payload_ends[1], t.receiver_horizons[1], 0x2400,
        128}},
  };
  EXPECT_EQ(schedule.activities, activities);
  // Source frees its send side at payload end, the partner both sides at the horizon, and each
  // destination its receive side at its own payload end.
  EXPECT_EQ(schedule.tile_availability,
            (std::vector<TileAvailability>{{t.payload_end, 0},
                                           {t.sender_horizon, t.sender_horizon},
                                           {0, t.receiver_payload_ends[0]},
                                           {0, t.receiver_payload_ends[1]}}));
  // Each endpoint now records transfer 0 as its last send and/or receive; the partner records it
  // on both sides.
  EXPECT_EQ(last_transfer, (std::vector<TilePredecessor>{{0, std::nullopt}, {0, 0}, {std::nullopt, 0},
                                                         {std::nullopt, 0}}));
  EXPECT_EQ(schedule.scheduled_sends[0], (std::vector<ScheduledSend>{{LowShardId::from_index(0), 0}}));
  // Memory windows: the send on tile 0 (both iterations' elements), a receive
  // on each destination, nothing on the partner.
  const std::vector<std::size_t> sends = {1, 0, 0, 0};
  const std::vector<std::size_t> receives = {0, 0, 1, 1};
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    EXPECT_EQ(schedule.memory_accesses[tile].sends.size(), sends[tile]);
    EXPECT_EQ(schedule.memory_accesses[tile].receives.size(), receives[tile]);
  }
  // 0x9000 / 0x4000 = 2, so the second source address lies in standard element 2, and the send
  // window on tile 0 must cover it up to the sender's horizon.
  const std::vector<MemoryElement> second_iteration = {{false, 2}};
  EXPECT_EQ(schedule.memory_accesses[0].sends.latest_overlapping_end(0, 1000, second_iteration), t.sender_horizon);
}

TEST(EndpointWorkLowerBoundTest, LargestPerTileSendOrReceiveTotalInItems) {
  struct Case {
    const char* name;
    std::uint16_t tile_count;
    std::vector<PhysicalTransfer> transfers;
    std::uint32_t expected;
  };
  // Paired widths count items of two words: 256 words is 128 items, charged to source, partner and
  // destination alike.
  const std::vector<Case> cases = {
      {"paired: 128 items on source, partner and destination", 4,
       {transfer(0, {0}, {{2, 0}}, 256, TransferWidth::Paired64)}, 128},
      {"receive totals add up", 4, {transfer(0, {0}, {{2, 0}}, 30), transfer(1, {0}, {{2, 0x100}, {3, 0}}, 40)}, 70},
      {"send totals add up", 4, {transfer(0, {0}, {{2, 0}}, 30), transfer(0, {0x100}, {{1, 0}, {3, 0}}, 40)}, 70},
      {"no transfers", 4, {}, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Phase phase = Phase::of(test.tile_count, test.transfers);
    EXPECT_EQ(endpoint_work_lower_bound(phase.pending, test.tile_count), test.expected);
  }
}

// Five tiles whose greedy schedule, placed with deferred validation, needs a
// SENDPICP at an odd word position.
Phase misaligned_phase() {
  // Fixed data that reaches the failing encoding; the assertions below depend on it exactly.
  return Phase::of(5, {transfer(2, {208}, {{4, 0x10c4}}, 67), transfer(4, {220}, {{3, 0x1054}}, 49),
                       transfer(4, {72}, {{3, 0x10a4}, {1, 0x10cc}}, 56), transfer(0, {200}, {{4, 0x1044}}, 56)});
}

std::size_t retry_events(const orlo::log::CapturingSink& sink) {
  // Counts only events with this exact message, so other log output does not count as a retry.
  return std::count_if(sink.events().begin(), sink.events().end(), [](const orlo::log::Event& event) {
    return event.message == "retrying exchange schedule with incremental instruction-alignment validation";
  });
}

TEST(MaterializeGreedyScheduleTest, RetriesOnceWithIncrementalValidationWhenDeferredEncodingFails) {
  const Phase phase = misaligned_phase();
  // The last argument set to false gives the deferred placement, whose encoding the first check
  // shows to be invalid for this phase.
  const auto deferred = materialize_greedy_schedule_impl(phase.topology, phase.pending, phase.bases, 5, false);
  ASSERT_TRUE(deferred.has_value());
  EXPECT_EQ(schedule_encoding_is_valid(*deferred), false);

  orlo::log::CapturingSink sink;
  const auto schedule = phase.greedy();
  ASSERT_TRUE(schedule.has_value()) << schedule.error().display();
  ASSERT_EQ(retry_events(sink), 1u);
  const auto event = std::find_if(sink.events().begin(), sink.events().end(), [](const orlo::log::Event& e) {
    return e.message.starts_with("retrying");
  });
  EXPECT_EQ(event->target, "orlo_codegen::exchange");
  // The event reports how many transfers were in the phase being rescheduled.
  EXPECT_EQ(event->fields, (std::vector<orlo::log::Field>{{"transfers", "4"}}));

  EXPECT_TRUE(schedule->validate_encoding);
  EXPECT_EQ(schedule_encoding_is_valid(*schedule), true);
  // The retried schedule must equal a direct run with incremental validation, so the retry adds
  // nothing beyond that flag.
  EXPECT_EQ(*schedule, materialize_greedy_schedule_impl(phase.topology, phase.pending, phase.bases, 5, true).value());

  // The same failing order, imposed, is refused.
  const auto alignment =
      ExchangeLoweringError::exchange(target::ExchangeError::schedule("SENDPICP instruction alignment"));
  const auto ordered = materialize_schedule_order(phase.topology, phase.pending, phase.bases, 5, deferred->order);
  ASSERT_FALSE(ordered.has_value());
  EXPECT_EQ(ordered.error(), alignment);
  // Unless the caller keeps only schedules with a shorter horizon: then it
  // gets the schedule back unchecked, since it drops it either way.
  PhasePlacementCache cache;
  // A bound equal to the deferred horizon means this schedule is not shorter, so it comes back
  // without the alignment check.
  const auto unkept = materialize_schedule_order(phase.topology, phase.pending, phase.bases, 5, deferred->order,
                                                 cache, deferred->horizon);
  ASSERT_TRUE(unkept.has_value()) << unkept.error().display();
  EXPECT_EQ(unkept->horizon, deferred->horizon);
  // One cycle more and the schedule could be kept, so it is checked and refused again.
  EXPECT_EQ(materialize_schedule_order(phase.topology, phase.pending, phase.bases, 5, deferred->order, cache,
                                       deferred->horizon + 1)
                .error(),
            alignment);
}

TEST(MaterializeGreedyScheduleTest, KeepsTheDeferredScheduleWhenItEncodes) {
  // Transfer 1 reads what transfer 0 writes on tile 2; transfer 2 is independent.
  const Phase phase = Phase::of(6, {transfer(0, {0x100}, {{2, 0x200}}, 16), transfer(2, {0x200}, {{3, 0x300}}, 16),
                                    transfer(4, {0x100}, {{5, 0x100}, {1, 0x100}}, 8)});
  orlo::log::CapturingSink sink;
  const auto schedule = phase.greedy();
  ASSERT_TRUE(schedule.has_value()) << schedule.error().display();
  EXPECT_EQ(retry_events(sink), 0u);
  EXPECT_FALSE(schedule->validate_encoding);
  // The horizon is the builder's event cycles, and the score of a deferred schedule is that
  // horizon.
  EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());
  EXPECT_EQ(schedule_score(*schedule), schedule->horizon);
  EXPECT_GT(schedule->horizon, 0u);
  const auto order = schedule->order;
  // Transfer 1 reads tile 2 memory that transfer 0 writes, so 0 must come first in the order.
  EXPECT_LT(std::find(order.begin(), order.end(), 0), std::find(order.begin(), order.end(), 1));
  // The last activity on tile 2 is transfer 1's send, which may start only once transfer 0's
  // payload has completed.
  EXPECT_GE(schedule->activities[2].back().start_cycle, schedule->dependencies[0]->completion);
}

TEST(MaterializeScheduleOrderTest, ReplayingTheGreedyOrderGivesTheGreedySchedule) {
  const Phase phase = Phase::of(6, {transfer(0, {0x100}, {{2, 0x200}}, 16), transfer(2, {0x200}, {{3, 0x300}}, 16),
                                    transfer(4, {0x100}, {{5, 0x100}, {1, 0x100}}, 8),
                                    transfer(1, {0x100}, {{3, 0x100}}, 24)});
  const auto greedy = phase.greedy();
  ASSERT_TRUE(greedy.has_value());
  const auto replayed = materialize_schedule_order(phase.topology, phase.pending, phase.bases, 6, greedy->order);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().display();
  // Replaying the greedy order yields the whole greedy schedule unchanged, activities and builder
  // included.
  EXPECT_EQ(*replayed, *greedy);

  // Transfer 1 goes first in this order but still waits for transfer 0's data.
  const std::vector<TransferIndex> reversed = {3, 2, 0, 1};
  const auto ordered = materialize_schedule_order(phase.topology, phase.pending, phase.bases, 6, reversed);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->order, reversed);
  // Transfer 1 is bounded by tile 2, where transfer 0's data arrives.
  EXPECT_EQ(ordered->dependencies[1]->blocking_tile, 2);
  EXPECT_GE(ordered->activities[2].back().start_cycle, ordered->dependencies[0]->completion);

  // An order that leaves out a transfer, or repeats one, is refused with the overflow error.
  for (const std::vector<TransferIndex>& wrong : std::vector<std::vector<TransferIndex>>{{0, 1, 2}, {0, 1, 2, 3, 3}}) {
    EXPECT_EQ(materialize_schedule_order(phase.topology, phase.pending, phase.bases, 6, wrong).error(),
              ExchangeLoweringError::overflow());
  }
}

TEST(MaterializeGreedyScheduleTest, NoSendShareAnElementWithAReceiveStillHoldingIt) {
  // Tile 0 sends from 0x5dc0c and receives at 0x5e330, both in standard
  // element 23; a receive that ends its payload before the send starts still
  // holds the element until its horizon.
  const Phase phase = Phase::of(39, {transfer(0, {384012}, {{26, 404524}}, 1), transfer(25, {196608}, {{0, 385840}}, 1),
                                     transfer(12, {557056}, {{0, 16380}}, 1), transfer(13, {459180}, {{26, 1004284}}, 1),
                                     transfer(25, {196608}, {{23, 446072}}, 1),
                                     transfer(26, {1004284}, {{10, 410340}}, 1)});
  const auto schedule = phase.greedy();
  ASSERT_TRUE(schedule.has_value()) << schedule.error().display();
  // The schedule keeps the validator's memory rule on all 39 tiles.
  EXPECT_EQ(send_receive_memory_clashes(phase, *schedule), std::vector<std::string>{});
}

TEST(MaterializeGreedyScheduleTest, RandomPhasesPlaceEveryTransferOnceSafelyAndDeterministically) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    // Tile counts are 4, 6, 8 or 10, always even, so each paired destination pair lies inside the
    // phase.
    const std::uint16_t tile_count = 4 + 2 * (random() % 4);
    std::vector<PhysicalTransfer> transfers;
    const int count = 2 + random() % 10;
    for (int made = 0; made < count; ++made) {
      // Few, nearby addresses, so that accesses overlap in bytes and elements.
      const auto address = [&] { return 0x3F00 + 0x40 * static_cast<std::uint32_t>(random() % 16); };
      PhysicalTransfer next;
      if (random() % 5 == 0) {
        const std::uint16_t source = random() % tile_count;
        // An even tile, 0 up to tile_count − 2, whose odd neighbour makes the second destination.
        const std::uint16_t pair = 2 * (random() % (tile_count / 2));
        // A source inside the destination pair (for example source 3 with pair 2) is skipped
        // instead of placed.
        if (pair / 2 == source / 2) continue;
        next = transfer(source, {address()}, {{pair, address()}, {static_cast<std::uint16_t>(pair + 1), address()}},
                        128, TransferWidth::Paired64);
      } else {
        next.source = random() % tile_count;
        next.words = 1 + random() % 40;
        next.source_addresses = {address()};
        if (random() % 4 == 0) next.source_addresses.push_back(address());
        for (int wanted = 1 + random() % 3; wanted > 0; --wanted) {
          const std::uint16_t tile = random() % tile_count;
          // The source and tiles already chosen are dropped, so destinations are distinct and
          // never the source; a transfer left with none is skipped.
          const bool taken = tile == next.source || std::any_of(next.destinations.begin(), next.destinations.end(),
                                                                [&](const TransferEndpoint& e) { return e.tile == tile; });
          if (!taken) next.destinations.push_back({tile, address()});
        }
        if (next.destinations.empty()) continue;
      }
      transfers.push_back(next);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const Phase phase = Phase::of(tile_count, transfers);
    const auto schedule = phase.greedy();
    ASSERT_TRUE(schedule.has_value()) << schedule.error().display();

    std::vector<TransferIndex> sorted = schedule->order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<TransferIndex> every(phase.pending.size());
    for (TransferIndex index = 0; index < every.size(); ++index) every[index] = index;
    // The order must be a permutation of all transfer indices: each placed exactly once.
    EXPECT_EQ(sorted, every);
    std::vector<std::size_t> position(phase.pending.size());
    for (std::size_t at = 0; at < schedule->order.size(); ++at) position[schedule->order[at]] = at;
    // Every memory dependency must place its writer before its reader.
    for (const auto& [before, after] : memory_dependencies(phase.pending, tile_count)) {
      EXPECT_LT(position[before], position[after]);
    }
    for (const auto& dependency : schedule->dependencies) EXPECT_TRUE(dependency.has_value());
    EXPECT_EQ(send_receive_memory_clashes(phase, *schedule), std::vector<std::string>{});
    // A second greedy run on the same phase must give an identical schedule.
    EXPECT_EQ(*schedule, phase.greedy().value());
  }
}

}  // namespace
}  // namespace orlo::codegen
