/*
 * Tests the whole exchange scheduler: the program of an inactive tile, rejection of bad tile
 * counts and transfers, the layout of a single point-to-point phase, and a seeded randomized
 * property test. The randomized test runs the stages in order (pending_from_problem,
 * incoming_bases, then optimize_pending_schedule over a topology prefix). It checks that the order
 * is a permutation that respects memory dependencies. It also checks that
 * schedule_exchange_problem is deterministic, matches the optimized horizon, and passes
 * validate_exchange_schedule.
 */
#include "orlo/codegen/exchange/schedule.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/codegen/exchange/neighborhood.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/codegen/exchange/validator.hpp"
#include "orlo/target/hardware.hpp"

namespace orlo::codegen {
namespace {

using target::PhysicalTransfer;
using target::TransferWidth;

// The single word expected as an inactive tile's whole program.
constexpr std::uint32_t return_instruction = 0x43A00000;

TEST(InactiveExchangeProgram, IsTheReturnWord) {
  EXPECT_EQ(inactive_exchange_program(), std::vector<std::uint32_t>{return_instruction});
}

// With no transfers, every tile keeps the return-only program, a zero base, zero cycles, and no
// activities or patches.
TEST(ScheduleExchangeProblem, EmptyPhaseLeavesEveryTileInactive) {
  const auto run = schedule_exchange_problem(5, ExchangeScheduleProblem{.phase = 9, .transfers = {}});
  ASSERT_TRUE(run.has_value()) << run.error().display();
  const PhysicalExchangePhase& phase = run->phase;
  EXPECT_EQ(phase.id, ExchangePhaseId::from_index(9));
  EXPECT_EQ(phase.active, std::vector<bool>(5, false));
  EXPECT_EQ(phase.programs, std::vector<std::vector<std::uint32_t>>(5, {return_instruction}));
  EXPECT_EQ(phase.incoming_bases, std::vector<std::uint32_t>(5, 0));
  EXPECT_EQ(phase.tile_event_cycles, std::vector<std::uint32_t>(5, 0));
  EXPECT_EQ(phase.event_cycles, 0u);
  EXPECT_EQ(phase.activities, std::vector<std::vector<ExchangeActivity>>(5));
  EXPECT_EQ(phase.repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(5));
  EXPECT_EQ(run->initial_horizon, 0u);
  EXPECT_EQ(run->endpoint_lower_bound, 0u);
  EXPECT_EQ(run->neighborhood_improvements, 0u);
}

TEST(ScheduleExchangeProblem, RejectsTileCountOutsideTheBoard) {
  // Tile counts 1..1472 are accepted; 0, 1473 and the 16-bit maximum are refused with the same
  // message format.
  for (const std::uint16_t tile_count : {std::uint16_t{0}, std::uint16_t{1473}, std::uint16_t{65535}}) {
    const auto run = schedule_exchange_problem(tile_count, ExchangeScheduleProblem{});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().display(), "invalid exchange-schedule snapshot: tile count " + std::to_string(tile_count) +
                                         " is outside the X612 topology");
  }
  EXPECT_TRUE(schedule_exchange_problem(1472, ExchangeScheduleProblem{}).has_value());
}

// The error text matches pending_from_problem's format, and the index is 0 because the faulty
// transfer is the first one.
TEST(ScheduleExchangeProblem, TransferErrorsComeFromValidation) {
  const ExchangeScheduleProblem problem{
      .phase = 4,
      .transfers = {PhysicalTransfer{.source = 0, .source_addresses = {0}, .destinations = {}, .words = 1}}};
  const auto run = schedule_exchange_problem(3, problem);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().display(), "invalid exchange-schedule snapshot: phase 4 transfer 0 has no destinations");
}

// Only tiles taking part become active. Tile 1's single point-to-point receive gives it base
// 0x1000, and tiles without a base report 0. The endpoint lower bound equals the 16 words moved.
TEST(ScheduleExchangeProblem, PointToPointTransfer) {
  // Tile 2 sends 16 words to tile 1; tile 0 takes no part.
  const ExchangeScheduleProblem problem{
      .phase = 3,
      .transfers = {PhysicalTransfer{
          .source = 2, .source_addresses = {0x200}, .destinations = {{1, 0x1000}}, .words = 16}}};
  const auto run = schedule_exchange_problem(3, problem);
  ASSERT_TRUE(run.has_value()) << run.error().display();
  const PhysicalExchangePhase& phase = run->phase;
  EXPECT_EQ(phase.active, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(phase.programs[0], inactive_exchange_program());
  EXPECT_GT(phase.programs[1].size(), 1u);
  EXPECT_GT(phase.programs[2].size(), 1u);
  EXPECT_EQ(phase.incoming_bases, (std::vector<std::uint32_t>{0, 0x1000, 0}));
  EXPECT_EQ(phase.tile_event_cycles[0], 0u);
  EXPECT_EQ(phase.event_cycles, std::max(phase.tile_event_cycles[1], phase.tile_event_cycles[2]));
  EXPECT_EQ(run->initial_horizon, phase.event_cycles);
  EXPECT_EQ(run->endpoint_lower_bound, 16u);

  ASSERT_EQ(phase.activities[2].size(), 1u);
  const ExchangeActivity& send = phase.activities[2][0];
  EXPECT_EQ(send.kind, ExchangeActivityKind::Send);
  EXPECT_EQ(send.address, 0x200u);
  EXPECT_EQ(send.words, 16u);
  ASSERT_EQ(phase.activities[1].size(), 1u);
  const ExchangeActivity& receive = phase.activities[1][0];
  EXPECT_EQ(receive.kind, ExchangeActivityKind::Receive);
  EXPECT_EQ(receive.address, 0x1000u);
  // A receive's data ends no later than its memory write, which ends no later than the tile's
  // final event cycle.
  EXPECT_LE(receive.end_cycle, receive.memory_end_cycle);
  EXPECT_LE(receive.memory_end_cycle, phase.tile_event_cycles[1]);
}

// A random valid phase mixing point-to-point, multicast and paired transfers,
// with several Repeat iterations and addresses drawn from a small pool so
// that reads and writes overlap on shared tiles.
ExchangeScheduleProblem random_phase(std::mt19937& random, std::uint16_t tile_count) {
  // Both bounds are inclusive, as in std::uniform_int_distribution.
  const auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  // Pool of 8-byte aligned addresses spanning three standard memory elements.
  const auto address = [&] { return pick(0, 3) * 0x4000 + pick(0, 15) * 0x40; };
  ExchangeScheduleProblem problem{.phase = pick(0, 100), .transfers = {}};
  const std::uint32_t transfer_count = pick(1, 24);
  while (problem.transfers.size() < transfer_count) {
    PhysicalTransfer transfer;
    transfer.source = static_cast<std::uint16_t>(pick(0, tile_count - 1));
    // One kind in six is paired, one in six is a 2–4 tile multicast, and the rest have a single
    // destination.
    const std::uint32_t kind = pick(0, 5);
    std::uint32_t destination_count = 1;
    if (kind == 0) {
      transfer.width = TransferWidth::Paired64;
      // Above 75 items the receive controls of tiles in the first rows never
      // coincide.
      transfer.words = 160 + 2 * pick(0, 40);
      // A paired transfer gets 2 or 4 destinations, that is, one or two whole pairs.
      destination_count = 2 * pick(1, 2);
    } else {
      transfer.width = TransferWidth::Word32;
      transfer.words = pick(1, 48);
      if (kind == 1) destination_count = pick(2, 4);
    }
    // Each iteration adds one source address, giving a Repeat count of 1–3.
    const std::uint32_t iterations = pick(1, 3);
    for (std::uint32_t iteration = 0; iteration < iterations; ++iteration) {
      transfer.source_addresses.push_back(address());
    }
    // A paired transfer reaches whole tile pairs (2k, 2k + 1) other than the
    // sender's own pair.
    const bool paired = transfer.width == TransferWidth::Paired64;
    std::vector<bool> used(tile_count, false);
    used[transfer.source] = true;
    // The sender's partner (source ^ 1) is reserved, so it can never be chosen as a destination.
    if (paired) used[transfer.source ^ 1u] = true;
    // At most 8 draws are made, so a transfer may end with fewer destinations than requested.
    // Masking with 0xFFFE rounds a paired pick down to the even tile of its pair.
    for (std::uint32_t attempt = 0; attempt < 8 && transfer.destinations.size() < destination_count; ++attempt) {
      auto tile = static_cast<std::uint16_t>(pick(0, tile_count - 1));
      if (paired) tile &= 0xFFFE;
      if (used[tile]) continue;
      used[tile] = true;
      transfer.destinations.push_back({tile, address()});
      if (paired) transfer.destinations.push_back({static_cast<std::uint16_t>(tile + 1), address()});
    }
    // A transfer that found no destination is discarded, and the loop draws another until
    // transfer_count is reached.
    if (!transfer.destinations.empty()) problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

TEST(ScheduleExchangeProblem, RandomPhasesAreCompleteOrderedAndDeterministic) {
  // A fixed seed makes every round reproducible.
  std::mt19937 random(20240611);
  for (int round = 0; round < 120; ++round) {
    // Even tile counts give every paired sender its partner.
    const auto tile_count = static_cast<std::uint16_t>(2 * std::uniform_int_distribution<int>(2, 12)(random));
    const ExchangeScheduleProblem problem = random_phase(random, tile_count);
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t count = problem.transfers.size();

    const auto pending = pending_from_problem(tile_count, problem);
    ASSERT_TRUE(pending.has_value()) << pending.error().display();
    const auto bases = incoming_bases(*pending, tile_count);
    ASSERT_TRUE(bases.has_value());
    // The scheduler is given the hardware topology restricted to the first tile_count tiles.
    const target::Topology topology = *target::HardwareTarget::topology().prefix(tile_count);
    const auto optimized = optimize_pending_schedule(topology, *pending, *bases, tile_count);
    ASSERT_TRUE(optimized.has_value()) << optimized.error().display();

    // Every transfer once, each after the transfers it depends on.
    const std::vector<TransferIndex>& order = optimized->schedule.order;
    ASSERT_EQ(order.size(), count);
    // count acts as the "not yet placed" sentinel, so a second placement of the same transfer is
    // detected.
    std::vector<std::size_t> position(count, count);
    for (std::size_t place = 0; place < count; ++place) {
      ASSERT_LT(order[place], count);
      ASSERT_EQ(position[order[place]], count) << "transfer " << order[place] << " placed twice";
      position[order[place]] = place;
    }
    for (const auto& [before, after] : memory_dependencies(*pending, tile_count)) {
      EXPECT_LT(position[before], position[after]) << before << " before " << after;
    }
    // Optimization may only keep or shorten the horizon of the initial schedule.
    EXPECT_LE(optimized->schedule.horizon, optimized->initial_horizon);

    const auto first = schedule_exchange_problem(tile_count, problem);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // A second run on the same input must give an identical result, phase included.
    const auto second = schedule_exchange_problem(tile_count, problem);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->phase, second->phase);
    EXPECT_EQ(*first, *second);
    // The public entry point ends at the same horizon as the separately run optimizer.
    EXPECT_EQ(first->phase.event_cycles, optimized->schedule.horizon);
    const auto valid = validate_exchange_schedule(tile_count, problem, first->phase);
    EXPECT_TRUE(valid.has_value()) << valid.error().display();

    const PhysicalExchangePhase& phase = first->phase;
    ASSERT_EQ(phase.active.size(), tile_count);
    ASSERT_EQ(phase.tile_event_cycles.size(), tile_count);
    std::size_t sends = 0;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      // A tile is active exactly when its event cycle count is nonzero.
      EXPECT_EQ(phase.active[tile], phase.tile_event_cycles[tile] != 0) << "tile " << tile;
      for (const ExchangeActivity& activity : phase.activities[tile]) sends += activity.kind == ExchangeActivityKind::Send;
    }
    // Each transfer yields exactly one Send activity across all tiles, whatever its iteration
    // count.
    EXPECT_EQ(sends, count);
    EXPECT_EQ(phase.event_cycles, *std::max_element(phase.tile_event_cycles.begin(), phase.tile_event_cycles.end()));
  }
}

}  // namespace
}  // namespace orlo::codegen
