#include "orlo/codegen/exchange/matching_wave.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace orlo::codegen {
namespace {

using target::PhysicalTransfer;
using target::TransferEndpoint;
using target::TransferWidth;

PhysicalTransfer transfer(std::uint16_t source, std::uint32_t source_address, std::vector<TransferEndpoint> destinations,
                          std::uint32_t words = 4) {
  return PhysicalTransfer{source, {source_address}, std::move(destinations), words, TransferWidth::Word32};
}

// Point-to-point transfers (source, destination) reading and writing address 0.
std::vector<PhysicalTransfer> point_transfers(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& pairs) {
  std::vector<PhysicalTransfer> transfers;
  for (const auto& [source, destination] : pairs) {
    // Distinct source addresses and destination addresses keep the
    // transfers free of memory dependencies.
    const auto offset = static_cast<std::uint32_t>(transfers.size() * 0x100);
    transfers.push_back(transfer(source, offset, {{destination, offset}}));
  }
  return transfers;
}

std::vector<PendingTransfer> pending_of(std::uint16_t tile_count, std::vector<PhysicalTransfer> transfers) {
  auto pending = pending_from_problem(tile_count, ExchangeScheduleProblem{1, std::move(transfers)});
  EXPECT_TRUE(pending.has_value()) << pending.error().display();
  return pending ? std::move(*pending) : std::vector<PendingTransfer>{};
}

std::vector<TransferIndex> identity(std::size_t count) {
  std::vector<TransferIndex> order(count);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

TEST(MatchingWaveTest, AugmentingPathReroutesTheFirstSource) {
  // 0: tile 1 -> 2, 1: tile 1 -> 3, 2: tile 4 -> 2. Greedy matching would give
  // tile 1 transfer 0 and leave tile 4 unmatched.
  const auto pending = pending_of(8, point_transfers({{1, 2}, {1, 3}, {4, 2}}));
  EXPECT_EQ(point_to_point_matching_wave_order(pending, 8, identity(3)), (std::vector<TransferIndex>{1, 2, 0}));
  // With the incumbent reversed, tile 4 is tried first and the waves keep it.
  EXPECT_EQ(point_to_point_matching_wave_order(pending, 8, std::vector<TransferIndex>{2, 1, 0}),
            (std::vector<TransferIndex>{2, 1, 0}));
}

TEST(MatchingWaveTest, DeclinesMulticastTinyAndUnbalancedPhases) {
  struct Case {
    const char* name;
    std::vector<PhysicalTransfer> transfers;
    bool ordered;
  };
  const std::vector<Case> cases = {
      {"one multicast", {transfer(0, 0, {{1, 0}, {2, 0}}), transfer(3, 0, {{4, 0}})}, false},
      {"single transfer", point_transfers({{0, 1}}), false},
      // Smaller active side 4 tiles, mean 3, 2 x 3 < 7.
      {"tile 0 sends seven",
       point_transfers({{0, 10}, {0, 11}, {0, 12}, {0, 13}, {0, 14}, {0, 15}, {0, 16}, {1, 17}, {2, 18}, {3, 19}}),
       false},
      // Smaller active side 5 tiles, mean 2, 2 x 2 < 6.
      {"tile 0 sends six",
       point_transfers({{0, 10}, {0, 11}, {0, 12}, {0, 13}, {0, 14}, {0, 15}, {1, 16}, {2, 17}, {3, 18}, {4, 19}}),
       false},
      // Mean 2 (ceil(10 / 5)), no tile with more than four roles.
      {"tile 0 sends four",
       point_transfers({{0, 10}, {0, 11}, {0, 12}, {0, 13}, {1, 14}, {1, 15}, {2, 16}, {2, 17}, {3, 18}, {4, 19}}),
       true},
      // Tile 10 receives all six: the one-tile side gives a mean of 6.
      {"many to one", point_transfers({{0, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 10}}), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto pending = pending_of(24, test.transfers);
    const auto order = point_to_point_matching_wave_order(pending, 24, identity(pending.size()));
    EXPECT_EQ(order.has_value(), test.ordered);
    if (order) {
      EXPECT_EQ(order->size(), pending.size());
    }
  }
}

TEST(MatchingWaveTest, DependentWaitsForALaterWaveEvenWithFreeTiles) {
  // Transfer 1 reads what transfer 0 writes on tile 1; its tiles are free in
  // the first wave, yet it follows the independent transfer 2.
  const auto pending = pending_of(8, {transfer(0, 0, {{1, 0x40}}), transfer(1, 0x40, {{2, 0}}), transfer(3, 0, {{4, 0}})});
  EXPECT_EQ(point_to_point_matching_wave_order(pending, 8, identity(3)), (std::vector<TransferIndex>{0, 2, 1}));
}

TEST(MatchingWaveTest, TransfersAbsentFromTheIncumbentFollowTheLaterKeys) {
  // An empty incumbent order leaves every rank equal, so the work-based keys
  // decide: which of a source's transfers is tried first, which source wins
  // a shared destination, and the order within a wave.
  struct Case {
    const char* name;
    std::vector<PhysicalTransfer> transfers;
    std::vector<TransferIndex> expected;
  };
  const std::vector<Case> cases = {
      // Transfer 2 overwrites what transfer 1 writes on tile 2, so it waits;
      // tile 2 still has 12 items to receive against tile 1's 8, so tile 0
      // sends transfer 1 first despite its smaller size and later index.
      {"destination with more to receive first",
       {transfer(0, 0x000, {{1, 0x100}}, 8), transfer(0, 0x100, {{2, 0x100}}, 4), transfer(3, 0x000, {{2, 0x100}}, 8)},
       {1, 0, 2}},
      // Both want tile 5; tile 1 has more to send and is matched first.
      {"source with more to send first", {transfer(0, 0x000, {{5, 0x100}}, 4), transfer(1, 0x000, {{5, 0x200}}, 8)},
       {1, 0}},
      {"larger transfer first within a wave", {transfer(0, 0x000, {{1, 0x100}}, 4), transfer(2, 0x000, {{3, 0x100}}, 8)},
       {1, 0}},
      {"then lower source tile", {transfer(2, 0x000, {{3, 0x100}}, 4), transfer(0, 0x000, {{1, 0x100}}, 4)}, {1, 0}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto pending = pending_of(8, test.transfers);
    EXPECT_EQ(point_to_point_matching_wave_order(pending, 8, {}), test.expected);
  }
}

TEST(MatchingWaveTest, MaximumMatchingFollowsAugmentingPathsOfSeveralSteps) {
  // Tile 0 offers destinations 1 and 2, tile 4 offers 2 and 3, tile 5 only 1.
  // Matching 5 -> 1 needs 0 to move to 2 and 4 to move to 3.
  const auto pending = pending_of(8, point_transfers({{0, 1}, {0, 2}, {4, 2}, {4, 3}, {5, 1}}));
  std::vector<std::vector<TransferIndex>> adjacency(8);
  adjacency[0] = {0, 1};
  adjacency[4] = {2, 3};
  adjacency[5] = {4};
  const std::vector<std::uint16_t> source_order = {0, 4, 5};
  EXPECT_EQ(maximum_ready_matching(pending, adjacency, source_order, 8), (std::vector<TransferIndex>{1, 3, 4}));
}

TEST(MatchingWaveTest, RandomPhasesGiveCompleteOrdersWithDependenciesFirst) {
  std::mt19937 random(7);
  std::size_t ordered = 0;
  for (int round = 0; round < 40; ++round) {
    const std::uint16_t tile_count = 6;
    std::vector<PhysicalTransfer> transfers;
    for (int index = 0; index < 12; ++index) {
      const auto source = static_cast<std::uint16_t>(random() % tile_count);
      const auto destination = static_cast<std::uint16_t>((source + 1 + random() % (tile_count - 1)) % tile_count);
      // Few addresses on few tiles: plenty of overlapping reads and writes.
      const auto source_address = static_cast<std::uint32_t>(random() % 4) * 0x20;
      const auto destination_address = static_cast<std::uint32_t>(random() % 4) * 0x20;
      transfers.push_back(transfer(source, source_address, {{destination, destination_address}}, 16));
    }
    const auto pending = pending_of(tile_count, transfers);
    std::vector<TransferIndex> incumbent = identity(pending.size());
    std::shuffle(incumbent.begin(), incumbent.end(), random);
    const auto order = point_to_point_matching_wave_order(pending, tile_count, incumbent);
    if (!order) continue;
    ++ordered;
    std::vector<std::size_t> position(pending.size(), pending.size());
    for (std::size_t place = 0; place < order->size(); ++place) position[(*order)[place]] = place;
    ASSERT_EQ(order->size(), pending.size());
    EXPECT_TRUE(std::find(position.begin(), position.end(), pending.size()) == position.end());
    for (const auto& [before, after] : memory_dependencies(pending, tile_count)) {
      EXPECT_LT(position[before], position[after]) << before << " before " << after;
    }
    EXPECT_EQ(point_to_point_matching_wave_order(pending, tile_count, incumbent), order);
  }
  EXPECT_GT(ordered, 20u);
}


// The waves computed literally: every ready transfer listed under its source
// and every list sorted by the full keys, rebuilt for each wave.
std::optional<std::vector<TransferIndex>> literal_waves(const std::vector<PendingTransfer>& pending,
                                                        std::uint16_t tile_count,
                                                        const std::vector<TransferIndex>& incumbent) {
  const std::size_t count = pending.size();
  const auto destination = [&](TransferIndex index) { return pending[index].physical.destinations.front().tile; };
  std::vector<std::size_t> rank(count, SIZE_MAX);
  for (std::size_t position = 0; position < incumbent.size(); ++position) rank[incumbent[position]] = position;
  std::vector<std::size_t> indegrees(count, 0);
  const auto pairs = memory_dependencies(pending, tile_count);
  for (const auto& [before, after] : pairs) ++indegrees[after];
  std::vector<std::uint64_t> send_words(tile_count, 0);
  std::vector<std::uint64_t> receive_words(tile_count, 0);
  for (TransferIndex index = 0; index < count; ++index) {
    send_words[pending[index].physical.source] += pending[index].item_count();
    receive_words[destination(index)] += pending[index].item_count();
  }
  std::vector<bool> scheduled(count, false);
  std::vector<TransferIndex> result;
  while (result.size() < count) {
    std::vector<std::vector<TransferIndex>> adjacency(tile_count);
    for (TransferIndex index = 0; index < count; ++index) {
      if (!scheduled[index] && indegrees[index] == 0) adjacency[pending[index].physical.source].push_back(index);
    }
    std::vector<std::uint16_t> sources;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      auto& list = adjacency[tile];
      if (list.empty()) continue;
      std::sort(list.begin(), list.end(), [&](TransferIndex left, TransferIndex right) {
        return std::tuple(rank[left], ~receive_words[destination(left)], ~std::uint64_t{pending[left].item_count()},
                          left) < std::tuple(rank[right], ~receive_words[destination(right)],
                                             ~std::uint64_t{pending[right].item_count()}, right);
      });
      sources.push_back(tile);
    }
    std::sort(sources.begin(), sources.end(), [&](std::uint16_t left, std::uint16_t right) {
      return std::tuple(rank[adjacency[left].front()], ~send_words[left], left) <
             std::tuple(rank[adjacency[right].front()], ~send_words[right], right);
    });
    std::vector<TransferIndex> wave = maximum_ready_matching(pending, adjacency, sources, tile_count);
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(), [&](TransferIndex left, TransferIndex right) {
      return std::tuple(rank[left], ~std::uint64_t{pending[left].item_count()}, pending[left].physical.source,
                        destination(left), left) < std::tuple(rank[right], ~std::uint64_t{pending[right].item_count()},
                                                              pending[right].physical.source, destination(right),
                                                              right);
    });
    for (const TransferIndex index : wave) {
      scheduled[index] = true;
      result.push_back(index);
      const std::uint64_t items = pending[index].item_count();
      auto& sent = send_words[pending[index].physical.source];
      sent = sent > items ? sent - items : 0;
      auto& received = receive_words[destination(index)];
      received = received > items ? received - items : 0;
      for (const auto& [before, after] : pairs) {
        if (before == index) --indegrees[after];
      }
    }
  }
  return result;
}

TEST(MatchingWaveTest, RandomPhasesGiveTheLiteralWaves) {
  // Repeated source/destination pairs, shared addresses (dependencies) and
  // incumbents complete, shuffled or partial.
  std::mt19937 random(11);
  std::size_t compared = 0;
  for (int round = 0; round < 300; ++round) {
    const auto tile_count = static_cast<std::uint16_t>(3 + random() % 8);
    const std::size_t transfer_count = 2 + random() % 60;
    std::vector<PhysicalTransfer> transfers;
    for (std::size_t index = 0; index < transfer_count; ++index) {
      const auto source = static_cast<std::uint16_t>(random() % tile_count);
      const auto destination = static_cast<std::uint16_t>((source + 1 + random() % (tile_count - 1)) % tile_count);
      const auto source_address = static_cast<std::uint32_t>(random() % 6) * 0x40;
      const auto destination_address = static_cast<std::uint32_t>(random() % 6) * 0x40;
      const auto words = static_cast<std::uint32_t>(4 * (1 + random() % 8));
      transfers.push_back(transfer(source, source_address, {{destination, destination_address}}, words));
    }
    const auto pending = pending_of(tile_count, transfers);
    std::vector<TransferIndex> incumbent = identity(pending.size());
    if (round % 3 != 0) std::shuffle(incumbent.begin(), incumbent.end(), random);
    if (round % 5 == 4) incumbent.resize(incumbent.size() / 2);
    const auto order = point_to_point_matching_wave_order(pending, tile_count, incumbent);
    if (!order) continue;
    ++compared;
    EXPECT_EQ(order, literal_waves(pending, tile_count, incumbent)) << "round " << round;
  }
  EXPECT_GT(compared, 150u);
}

}  // namespace
}  // namespace orlo::codegen
