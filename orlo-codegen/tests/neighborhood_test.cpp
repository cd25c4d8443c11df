#include "orlo/codegen/exchange/neighborhood.hpp"

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/codegen/exchange/matching_wave.hpp"
#include "orlo/codegen/exchange/materialized.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/target/hardware.hpp"

namespace orlo::codegen {
namespace {

// A one-destination Word32 transfer.
struct PointTransfer {
  std::uint16_t source;
  std::uint32_t source_address;
  std::uint16_t destination;
  std::uint32_t destination_address;
  std::uint32_t words;
};

struct Phase {
  std::uint16_t tile_count;
  std::vector<PendingTransfer> pending;
  std::vector<std::optional<std::uint32_t>> bases;
  target::Topology topology;
};

Phase make_phase(std::uint16_t tile_count, const std::vector<PointTransfer>& transfers) {
  ExchangeScheduleProblem problem{.phase = 1, .transfers = {}};
  for (const PointTransfer& transfer : transfers) {
    problem.transfers.push_back(target::PhysicalTransfer{
        .source = transfer.source,
        .source_addresses = {transfer.source_address},
        .destinations = {{transfer.destination, transfer.destination_address}},
        .words = transfer.words,
        .width = target::TransferWidth::Word32,
    });
  }
  auto pending = pending_from_problem(tile_count, problem);
  EXPECT_TRUE(pending.has_value());
  auto bases = incoming_bases(*pending, tile_count);
  EXPECT_TRUE(bases.has_value());
  return Phase{tile_count, std::move(*pending), std::move(*bases),
               *target::HardwareTarget::topology().prefix(tile_count)};
}

// An incumbent with the given placement order whose only recorded
// dependencies are `dependencies` (transfer, predecessor, completion).
struct Placed {
  TransferIndex transfer;
  std::optional<TransferIndex> predecessor;
  std::uint32_t completion;
};

MaterializedSchedule make_incumbent(std::uint16_t tile_count, std::size_t transfer_count,
                                    std::vector<TransferIndex> order, const std::vector<Placed>& placed) {
  MaterializedSchedule schedule = MaterializedSchedule::create(tile_count, transfer_count, false);
  schedule.order = std::move(order);
  for (const Placed& entry : placed) {
    schedule.dependencies[entry.transfer] =
        ScheduleDependency{.predecessor = entry.predecessor, .completion = entry.completion, .blocking_tile = 0};
  }
  return schedule;
}

std::vector<TransferIndex> identity_order(std::size_t count) {
  std::vector<TransferIndex> order(count);
  std::iota(order.begin(), order.end(), TransferIndex{0});
  return order;
}

std::vector<TransferIndex> marked(const std::vector<bool>& marks) {
  std::vector<TransferIndex> indices;
  for (TransferIndex index = 0; index < marks.size(); ++index) {
    if (marks[index]) indices.push_back(index);
  }
  return indices;
}

TEST(CriticalChain, StartsAtTheLatestCompletionAndFollowsPredecessors) {
  struct Case {
    const char* name;
    std::vector<Placed> placed;
    std::vector<TransferIndex> expected;
  };
  const std::vector<Case> cases = {
      {"tie on the last completion goes to the higher index",
       {{0, std::nullopt, 10}, {1, 0, 20}, {2, 1, 50}, {3, std::nullopt, 50}},
       {3}},
      {"predecessors are followed to the chain's start",
       {{0, std::nullopt, 10}, {1, 0, 20}, {2, 1, 50}, {3, std::nullopt, 40}},
       {0, 1, 2}},
      {"a chain that meets itself stops",
       {{0, 2, 10}, {1, 0, 20}, {2, 1, 50}, {3, std::nullopt, 40}},
       {0, 1, 2}},
      {"transfers without a dependency are ignored", {{1, std::nullopt, 5}}, {1}},
  };
  for (const Case& test : cases) {
    const MaterializedSchedule incumbent = make_incumbent(4, 4, identity_order(4), test.placed);
    EXPECT_EQ(marked(critical_chain(incumbent)), test.expected) << test.name;
  }
}

TEST(CriticalNeighborhood, RadiusIsTheSquareRootOfTheTileTimeline) {
  // Tile 0 sends `length` one-word transfers, one to each of tiles 1..length,
  // so tile 0's timeline holds them all and every other tile holds one.
  struct Case {
    std::size_t length;
    TransferIndex critical;
    std::vector<TransferIndex> expected;
  };
  const std::vector<Case> cases = {
      {9, 4, {1, 2, 3, 4, 5, 6, 7}},   // radius 3
      {9, 0, {0, 1, 2, 3}},            // clipped at the start
      {16, 15, {11, 12, 13, 14, 15}},  // radius 4, clipped at the end
      {3, 1, {0, 1, 2}},               // radius 1
      {3, 0, {0, 1}},
      {1, 0, {0}},
  };
  for (const Case& test : cases) {
    std::vector<PointTransfer> transfers;
    for (std::size_t index = 0; index < test.length; ++index) {
      transfers.push_back({0, static_cast<std::uint32_t>(0x100 * index), static_cast<std::uint16_t>(index + 1),
                           0x8000, 1});
    }
    const Phase phase = make_phase(static_cast<std::uint16_t>(test.length + 1), transfers);
    std::vector<bool> critical(test.length, false);
    critical[test.critical] = true;
    EXPECT_EQ(marked(critical_neighborhood(phase.pending, phase.tile_count, identity_order(test.length), critical)),
              test.expected)
        << "length " << test.length << " critical " << test.critical;
  }
}

TEST(CriticalNeighborhood, MarksFollowTheIncumbentOrderOnEveryTile) {
  // Transfers 0..3 from tile 0 (a timeline of 4, radius 2); transfer 4 from
  // tile 5 to tile 4, the destination of transfer 3 (a timeline of 2).
  const Phase phase = make_phase(7, {{0, 0x000, 1, 0x8000, 1},
                                     {0, 0x100, 2, 0x8000, 1},
                                     {0, 0x200, 3, 0x8000, 1},
                                     {0, 0x300, 4, 0x8000, 1},
                                     {5, 0x000, 4, 0x9000, 1}});
  struct Case {
    TransferIndex critical;
    std::vector<TransferIndex> order;
    std::vector<TransferIndex> expected;
  };
  const std::vector<Case> cases = {
      {4, {0, 1, 2, 3, 4}, {3, 4}},     // its neighbour on tile 4 only
      {0, {0, 1, 2, 3, 4}, {0, 1, 2}},  // first on tile 0
      {0, {1, 2, 3, 0, 4}, {0, 2, 3}},  // last on tile 0
  };
  for (const Case& test : cases) {
    std::vector<bool> critical(5, false);
    critical[test.critical] = true;
    EXPECT_EQ(marked(critical_neighborhood(phase.pending, 7, test.order, critical)), test.expected)
        << "critical " << test.critical;
  }
}

TEST(RepairReady, ComparisonKeysInOrder) {
  const RepairReady base{.earliest_start = 10,
                         .epoch = 2,
                         .contiguous_receivers = 1,
                         .in_neighborhood = false,
                         .endpoint_pressure = 100,
                         .incumbent_rank = 5,
                         .index = 7};
  // Each entry pops before `base` on its own key although every later key
  // favours `base`.
  struct Case {
    const char* name;
    RepairReady first;
  };
  const std::vector<Case> cases = {
      {"smaller start", {9, 3, 0, false, 0, 9, 9}},
      {"smaller epoch", {10, 1, 0, false, 0, 9, 9}},
      {"more contiguous receivers", {10, 2, 2, false, 0, 9, 9}},
      {"in the neighbourhood", {10, 2, 1, true, 0, 9, 9}},
      {"larger pressure", {10, 2, 1, false, 101, 9, 9}},
      {"earlier incumbent rank", {10, 2, 1, false, 100, 4, 9}},
      {"lower index", {10, 2, 1, false, 100, 5, 6}},
  };
  for (const Case& test : cases) {
    EXPECT_GT(test.first, base) << test.name;
    EXPECT_LT(base, test.first) << test.name;
  }
}

TEST(CriticalNeighborhoodOrder, ContiguousReceiveGoesBeforeNeighbourhood) {
  // Four transfers, epoch width 2: transfers 0 and 1 form epoch 0, 2 and 3
  // epoch 1. Transfer 2 is critical, so tile 0's timeline (0, 2) puts 0 and 2
  // in the neighbourhood. Transfers 2 and 3 both become free at simulated
  // cycle 4 (tile 0 busy with transfer 0, tile 3 with transfer 1). When
  // transfer 3's destination continues transfer 1's receive on tile 3, it
  // goes first although transfer 2 is in the neighbourhood and ranked
  // earlier.
  struct Case {
    std::uint32_t third_destination;
    std::vector<TransferIndex> expected;
  };
  const std::vector<Case> cases = {
      {0x2010, {0, 1, 3, 2}},  // continues 0x2000 + 4 words
      {0x2020, {0, 1, 2, 3}},  // does not: neighbourhood, then rank decide
  };
  for (const Case& test : cases) {
    const Phase phase = make_phase(8, {{0, 0x000, 1, 0x1000, 4},
                                       {2, 0x000, 3, 0x2000, 4},
                                       {0, 0x100, 5, 0x3000, 4},
                                       {6, 0x000, 3, test.third_destination, 4}});
    const MaterializedSchedule incumbent = make_incumbent(
        8, 4, identity_order(4), {{0, std::nullopt, 4}, {1, std::nullopt, 4}, {2, std::nullopt, 100}, {3, 1, 8}});
    EXPECT_EQ(critical_neighborhood_order(phase.pending, 8, incumbent), test.expected)
        << "destination " << test.third_destination;
  }
}

TEST(CriticalNeighborhoodOrder, DependentWaitsForItsDependency) {
  // Transfers 0 and 1 both send from tile 0, so transfer 1 starts at
  // simulated cycle 8. Transfer 2 overwrites the tile-0 bytes that transfer 1
  // reads: on its own tiles it could start at 0, but it becomes ready only
  // once transfer 1 is placed.
  const Phase phase = make_phase(5, {{0, 0x000, 1, 0x1000, 8}, {0, 0x100, 2, 0x1000, 8}, {3, 0x000, 0, 0x100, 8}});
  const MaterializedSchedule incumbent =
      make_incumbent(5, 3, identity_order(3), {{0, std::nullopt, 50}, {1, 0, 60}, {2, 1, 90}});
  EXPECT_EQ(critical_neighborhood_order(phase.pending, 5, incumbent), (std::vector<TransferIndex>{0, 1, 2}));
}

TEST(CriticalNeighborhoodOrder, SmallNeighbourhoodKeepsTheIncumbentOrder) {
  // One transfer: no candidate at all.
  const Phase single = make_phase(2, {{0, 0, 1, 0x1000, 4}});
  EXPECT_EQ(critical_neighborhood_order(single.pending, 2, make_incumbent(2, 1, {0}, {{0, std::nullopt, 9}})),
            (std::vector<TransferIndex>{0}));
  // Two transfers on disjoint tiles: the critical transfer is alone in its
  // neighbourhood, so the incumbent order comes back even though the
  // simulation would prefer transfer 0 first.
  const Phase disjoint = make_phase(4, {{0, 0, 1, 0x1000, 4}, {2, 0, 3, 0x1000, 4}});
  const MaterializedSchedule incumbent =
      make_incumbent(4, 2, {1, 0}, {{0, std::nullopt, 9}, {1, std::nullopt, 5}});
  EXPECT_EQ(critical_neighborhood_order(disjoint.pending, 4, incumbent), (std::vector<TransferIndex>{1, 0}));
}

TEST(ImprovePendingSchedule, SingleTransferKeepsTheGreedySchedule) {
  const Phase phase = make_phase(2, {{0, 0, 1, 0x1000, 4}});
  auto optimized = optimize_pending_schedule(phase.topology, phase.pending, phase.bases, phase.tile_count);
  ASSERT_TRUE(optimized.has_value());
  EXPECT_EQ(optimized->selected_kind, full_duplex_kind);
  EXPECT_EQ(optimized->neighborhood_improvements, 0u);
  EXPECT_EQ(optimized->initial_horizon, optimized->schedule.horizon);
  EXPECT_EQ(optimized->endpoint_lower_bound, 4u);
}

TEST(ImprovePendingSchedule, MatchingWavesWithEqualHorizonAreNotTaken) {
  // Two transfers on disjoint tiles: the waves regroup the greedy order into
  // itself, and the critical transfer is alone in its neighbourhood.
  const Phase phase = make_phase(4, {{0, 0, 1, 0x1000, 4}, {2, 0, 3, 0x1000, 4}});
  auto greedy = materialize_greedy_schedule(phase.topology, phase.pending, phase.bases, phase.tile_count);
  ASSERT_TRUE(greedy.has_value());
  const auto waves = point_to_point_matching_wave_order(phase.pending, 4, greedy->order);
  ASSERT_TRUE(waves.has_value());
  auto candidate = materialize_schedule_order(phase.topology, phase.pending, phase.bases, 4, *waves);
  ASSERT_TRUE(candidate.has_value());
  ASSERT_EQ(schedule_score(*candidate), schedule_score(*greedy)) << "fixture no longer has an equal wave schedule";

  const OptimizedSchedule optimized =
      improve_pending_schedule(phase.topology, phase.pending, phase.bases, 4, *greedy, full_duplex_kind);
  EXPECT_EQ(optimized.selected_kind, full_duplex_kind);
  EXPECT_EQ(optimized.neighborhood_improvements, 0u);
  EXPECT_EQ(optimized.schedule.horizon, greedy->horizon);
}

TEST(ImprovePendingSchedule, CandidateWithEqualHorizonEndsTheDescent) {
  const Phase phase = make_phase(4, {{2, 0x100, 3, 0x1010, 3},
                                     {1, 0x0a0, 3, 0x1040, 7},
                                     {0, 0x0d0, 1, 0x10f0, 8},
                                     {3, 0x0d0, 1, 0x1020, 8}});
  auto greedy = materialize_greedy_schedule(phase.topology, phase.pending, phase.bases, phase.tile_count);
  ASSERT_TRUE(greedy.has_value());
  const std::vector<TransferIndex> candidate_order = critical_neighborhood_order(phase.pending, 4, *greedy);
  ASSERT_NE(candidate_order, greedy->order);
  auto candidate = materialize_schedule_order(phase.topology, phase.pending, phase.bases, 4, candidate_order);
  ASSERT_TRUE(candidate.has_value());
  ASSERT_EQ(schedule_score(*candidate), schedule_score(*greedy)) << "fixture no longer has an equal candidate";

  const OptimizedSchedule optimized =
      improve_pending_schedule(phase.topology, phase.pending, phase.bases, 4, *greedy, full_duplex_kind);
  EXPECT_EQ(optimized.neighborhood_improvements, 0u);
  EXPECT_EQ(optimized.selected_kind, full_duplex_kind);
  EXPECT_EQ(optimized.schedule.order, greedy->order);
  EXPECT_EQ(optimized.schedule.horizon, greedy->horizon);
  EXPECT_EQ(optimized.initial_horizon, greedy->horizon);
}

TEST(ImprovePendingSchedule, ShorterCandidateIsAcceptedAndCounted) {
  const Phase phase = make_phase(6, {{3, 0x070, 0, 0x1050, 7},
                                     {4, 0x0c0, 3, 0x1070, 5},
                                     {4, 0x040, 5, 0x1080, 4},
                                     {4, 0x0a0, 0, 0x10f0, 3}});
  auto greedy = materialize_greedy_schedule(phase.topology, phase.pending, phase.bases, phase.tile_count);
  ASSERT_TRUE(greedy.has_value());
  const std::vector<TransferIndex> first_candidate = critical_neighborhood_order(phase.pending, 6, *greedy);
  auto candidate = materialize_schedule_order(phase.topology, phase.pending, phase.bases, 6, first_candidate);
  ASSERT_TRUE(candidate.has_value());
  ASSERT_LT(schedule_score(*candidate), schedule_score(*greedy)) << "fixture no longer improves";

  const OptimizedSchedule optimized =
      improve_pending_schedule(phase.topology, phase.pending, phase.bases, 6, *greedy, full_duplex_kind);
  EXPECT_GE(optimized.neighborhood_improvements, 1u);
  EXPECT_EQ(optimized.selected_kind, critical_neighborhood_kind);
  EXPECT_LE(optimized.schedule.horizon, candidate->horizon);
  EXPECT_EQ(optimized.initial_horizon, greedy->horizon);
  // The descent stopped at a fixed point or at a candidate that was no shorter.
  const std::vector<TransferIndex> next = critical_neighborhood_order(phase.pending, 6, optimized.schedule);
  if (next != optimized.schedule.order) {
    auto last = materialize_schedule_order(phase.topology, phase.pending, phase.bases, 6, next);
    if (last) {
      EXPECT_GE(schedule_score(*last), optimized.schedule.horizon);
    }
  }
}

}  // namespace
}  // namespace orlo::codegen
