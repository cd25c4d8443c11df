/*
 * Tests TransferScheduler, a list scheduler built from the PendingTransfer list of one phase. Each
 * test repeatedly calls next with the per-tile availability to get a transfer index and its start
 * cycle, then reports that transfer's end cycle through complete. This goes on until next returns
 * nullopt and is_complete holds. The cases pin down the ranking: earliest start, then endpoint
 * pressure, fanout, items, source tile and index. They also cover re-queuing an entry whose start
 * has gone stale, waiting on memory dependencies, bounding a paired start by the partner tile,
 * busy sources and destinations, and an empty phase.
 */
#include "orlo/codegen/exchange/list_scheduler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace orlo::codegen {
namespace {

using target::PhysicalTransfer;
using target::TransferEndpoint;
using target::TransferWidth;

// Point-to-point and multicast transfers default to the Word32 width; only the paired cases pass
// Paired64.
PhysicalTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                          std::vector<TransferEndpoint> destinations, std::uint32_t words,
                          TransferWidth width = TransferWidth::Word32) {
  return PhysicalTransfer{source, std::move(source_addresses), std::move(destinations), words, width};
}

std::vector<PendingTransfer> pending_of(std::uint16_t tile_count, std::vector<PhysicalTransfer> transfers) {
  // Every test uses phase 1. A failed conversion records a test failure and yields an empty list,
  // so the test still runs to its end.
  auto pending = pending_from_problem(tile_count, ExchangeScheduleProblem{1, std::move(transfers)});
  EXPECT_TRUE(pending.has_value()) << pending.error().display();
  return pending ? std::move(*pending) : std::vector<PendingTransfer>{};
}

using Next = std::optional<std::pair<TransferIndex, std::uint32_t>>;

// Every case runs with all tiles free and completes each transfer at cycle 0, so every start is 0
// and the order reflects only the ranking keys.
TEST(TransferSchedulerTest, IndependentTransfersGoByPressureFanoutItemsSourceIndex) {
  struct Case {
    const char* name;
    std::vector<PhysicalTransfer> transfers;
    std::vector<TransferIndex> expected;
  };
  const std::vector<Case> cases = {
      // Pressures: t0 = 4 + 4 = 8, t1 = 2 + 6 = 8, t2 = 6 + 4 = 10.
      {"pressure, then items",
       {transfer(0, {0}, {{1, 0}}, 4), transfer(2, {0}, {{3, 0}}, 2), transfer(3, {0x100}, {{4, 0}}, 4)},
       {2, 0, 1}},
      // Both 12: the multicast has more destinations.
      {"fanout", {transfer(3, {0}, {{4, 0}}, 6), transfer(0, {0}, {{1, 0}, {2, 0}}, 4)}, {1, 0}},
      {"lower source", {transfer(3, {0}, {{4, 0}}, 4), transfer(1, {0}, {{2, 0}}, 4)}, {1, 0}},
      {"lower index", {transfer(0, {0}, {{1, 0}}, 4), transfer(0, {0x100}, {{2, 0}}, 4)}, {0, 1}},
      // A paired transfer weighs 64 items (not 128 words) on each of its four
      // tiles, its partner included: 256 beats 2 x 110 but not 2 x 150.
      {"paired partner counts",
       {transfer(6, {0}, {{7, 0}}, 110), transfer(0, {0}, {{2, 0}, {3, 0}}, 128, TransferWidth::Paired64)},
       {1, 0}},
      {"paired items, not words",
       {transfer(6, {0}, {{7, 0}}, 150), transfer(0, {0}, {{2, 0}, {3, 0}}, 128, TransferWidth::Paired64)},
       {0, 1}},
  };
  const std::vector<TileAvailability> free(8);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto pending = pending_of(8, test.transfers);
    auto scheduler = TransferScheduler::create(pending, 8);
    std::vector<TransferIndex> order;
    // The loop drains the scheduler. Each picked transfer is completed at once, so the next pick
    // can depend on it.
    while (const Next next = scheduler.next(free)) {
      EXPECT_EQ(next->second, 0u);
      order.push_back(next->first);
      scheduler.complete(next->first, 0);
    }
    EXPECT_EQ(order, test.expected);
    EXPECT_TRUE(scheduler.is_complete());
  }
}

// Trace: transfer 0 starts at 0 and completes at 40, leaving tiles 1 and 2 receiving until 40.
// Transfer 1 targets tile 2, so its queued start of 0 is now stale. Transfer 2 at 0 wins, and
// transfer 1 is re-queued at 40.
TEST(TransferSchedulerTest, StaleEntryIsRequeuedWithCurrentStartAndPressure) {
  // Pressures: tile 0: 8, 1: 8, 2: 8 + 4, 3: 4, 4: 2, 5: 2.
  const auto pending = pending_of(6, {
                                         transfer(0, {0}, {{1, 0}, {2, 0}}, 8),  // 28
                                         transfer(3, {0}, {{2, 0x40}}, 4),       // 16
                                         transfer(4, {0}, {{5, 0}}, 2),          // 4
                                     });
  auto scheduler = TransferScheduler::create(pending, 6);
  std::vector<TileAvailability> availability(6);
  EXPECT_EQ(scheduler.next(availability), Next({0, 0}));
  availability[0].send = 20;
  availability[1].receive = availability[2].receive = 40;
  scheduler.complete(0, 40);

  // Transfer 1 was queued at 0 but its destination is busy until 40, so the
  // lighter transfer 2 goes first; transfer 1 waits with a refreshed pressure
  // (tile 3: 4, tile 2: 12 - 8).
  EXPECT_EQ(scheduler.next(availability), Next({2, 0}));
  // The ready queue is inspected directly. After transfer 2 is taken, only the re-queued transfer
  // 1 remains.
  ASSERT_EQ(scheduler.ready.size(), 1u);
  EXPECT_EQ(scheduler.ready.top(), (ReadyTransfer{.earliest_start = 40,
                                                  .endpoint_pressure = 8,
                                                  .fanout = 1,
                                                  .words = 4,
                                                  .source = 3,
                                                  .index = 1}));
  // The availability vector is not updated for transfer 2. Transfer 1 still starts at 40, from
  // tile 2's receive time.
  scheduler.complete(2, 30);
  EXPECT_EQ(scheduler.next(availability), Next({1, 40}));
  scheduler.complete(1, 60);
  EXPECT_EQ(scheduler.next(availability), std::nullopt);
  EXPECT_TRUE(scheduler.is_complete());
}

// Transfer 2 becomes ready only after both of its dependencies complete. Its start is the later
// completion, 70, not the most recent one, 50.
TEST(TransferSchedulerTest, DependentIsQueuedAfterItsLastDependencyAtTheLatestCompletion) {
  // Transfers 0 and 1 write tile 5; transfer 2 reads both ranges.
  const auto pending = pending_of(8, {
                                         transfer(0, {0}, {{5, 0x000}}, 16),
                                         transfer(1, {0}, {{5, 0x040}}, 16),
                                         transfer(5, {0}, {{6, 0}}, 32),
                                     });
  auto scheduler = TransferScheduler::create(pending, 8);
  const std::vector<TileAvailability> free(8);
  EXPECT_EQ(scheduler.next(free), Next({0, 0}));
  scheduler.complete(0, 70);
  EXPECT_EQ(scheduler.next(free), Next({1, 0}));
  // Transfer 2 is still pending here, so the scheduler is not yet complete.
  EXPECT_FALSE(scheduler.is_complete());
  scheduler.complete(1, 50);
  EXPECT_EQ(scheduler.next(free), Next({2, 70}));
  scheduler.complete(2, 90);
  EXPECT_EQ(scheduler.next(free), std::nullopt);
  EXPECT_TRUE(scheduler.is_complete());
}

// Tile 1 is given as the partner's availability. In both cases the start is the larger of its two
// values, 30 or 35, whichever field holds it.
TEST(TransferSchedulerTest, PartnerSendAndReceiveBothBoundAPairedStart) {
  const auto pending = pending_of(4, {transfer(0, {0}, {{2, 0}, {3, 0}}, 128, TransferWidth::Paired64)});
  for (const auto& [partner, expected] : std::vector<std::pair<TileAvailability, std::uint32_t>>{
           {{10, 30}, 30}, {{35, 5}, 35}}) {
    auto scheduler = TransferScheduler::create(pending, 4);
    std::vector<TileAvailability> availability(4);
    availability[1] = partner;
    EXPECT_EQ(scheduler.next(availability), Next({0, expected}));
  }
}

// Trace: transfer 0 runs from 0 to 10. The light transfer 3 fits at 0. Transfer 1 waits for tile 4
// until 10. Transfer 2 then takes max(tile 4 receive 20, tile 2 send 25) = 25.
TEST(TransferSchedulerTest, PointToPointTransfersWaitForABusyDestinationOrSource) {
  // Three transfers into tile 4 (pressure 8 + 24 each, ranked by source) and a
  // light one into tile 5.
  const auto pending = pending_of(6, {transfer(0, {0}, {{4, 0x000}}, 8), transfer(1, {0}, {{4, 0x100}}, 8),
                                      transfer(2, {0}, {{4, 0x200}}, 8), transfer(3, {0}, {{5, 0}}, 2)});
  auto scheduler = TransferScheduler::create(pending, 6);
  std::vector<TileAvailability> availability(6);
  EXPECT_EQ(scheduler.next(availability), Next({0, 0}));
  availability[0].send = availability[4].receive = 10;
  scheduler.complete(0, 10);
  // Tile 4 is busy until 10: the light transfer goes first.
  EXPECT_EQ(scheduler.next(availability), Next({3, 0}));
  availability[3].send = availability[5].receive = 2;
  scheduler.complete(3, 2);
  EXPECT_EQ(scheduler.next(availability), Next({1, 10}));
  availability[1].send = availability[4].receive = 20;
  // The last one's source is busy longer than its destination.
  availability[2].send = 25;
  scheduler.complete(1, 20);
  EXPECT_EQ(scheduler.next(availability), Next({2, 25}));
  scheduler.complete(2, 35);
  EXPECT_EQ(scheduler.next(availability), std::nullopt);
  EXPECT_TRUE(scheduler.is_complete());
}

// With nothing pending, the first next already returns nullopt and the scheduler reports complete.
TEST(TransferSchedulerTest, EmptyPhaseIsCompleteAtOnce) {
  const std::vector<PendingTransfer> pending;
  auto scheduler = TransferScheduler::create(pending, 4);
  EXPECT_EQ(scheduler.next(std::vector<TileAvailability>(4)), std::nullopt);
  EXPECT_TRUE(scheduler.is_complete());
}

}  // namespace
}  // namespace orlo::codegen
