/*
 * Tests the X612 logical-to-physical tile map, how custom tables and prefixes are checked when a
 * Topology is built, the partner lookup for paired tiles, and the route timing functions, using
 * both worked values and sweeps over the whole board. Most tests start from Topology::x612().
 * Calls that can fail return an expected-like result, and the tests compare its error with
 * ExchangeError values. The last test checks that the hardware exchange constants come back as one
 * shared object.
 */
#include "orlo/target/hardware.hpp"
#include "orlo/target/topology.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace orlo::target {
namespace {

// Each case is checked against both the free function and a Topology instance, so the two must
// agree. The samples show the map's shape: logical 0, 1, 2, 3 go to physical 0, 2, 64, 66, and
// logical 44 to 47 go to 1408, 1410, 1409, 1411.
TEST(Topology, X612MapsSampleTiles) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  const Case cases[] = {{0, 0},     {1, 2},     {2, 64},   {3, 66},   {44, 1408}, {45, 1410},
                        {46, 1409}, {47, 1411}, {91, 3},   {92, 4},   {93, 6},    {1471, 63}};
  const Topology topology = Topology::x612();
  for (const auto& c : cases) {
    EXPECT_EQ(x612_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
    const auto physical = topology.physical(c.logical);
    // ASSERT ends the test here, so an empty result is never dereferenced on the next line.
    ASSERT_TRUE(physical.has_value()) << "logical " << c.logical;
    EXPECT_EQ(*physical, c.physical) << "logical " << c.logical;
  }
}

TEST(Topology, X612IsABijectionOfItsTiles) {
  const Topology topology = Topology::x612();
  ASSERT_EQ(topology.tile_count(), 1472u);
  // Sorting the table and matching entry i to i proves that each physical number from 0 to 1471
  // appears exactly once.
  std::vector<std::uint16_t> sorted = topology.logical_to_physical();
  std::sort(sorted.begin(), sorted.end());
  for (std::uint16_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_EQ(HardwareTarget::topology(), topology);
}

TEST(Topology, ConstructionErrorsAndPrefixBounds) {
  // Empty tables and repeated entries are refused, including repeats that are not adjacent. A
  // value as high as 65535 is accepted and the order is kept, so create does not check entries
  // against a tile count.
  EXPECT_EQ(Topology::create({}).error(), ExchangeError::receiver_set());
  EXPECT_EQ(Topology::create({5, 5}).error(), ExchangeError::receiver_set());
  EXPECT_EQ(Topology::create({1, 9, 4, 9}).error(), ExchangeError::receiver_set());
  const auto custom = Topology::create({7, 3, 65535});
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->logical_to_physical(), (std::vector<std::uint16_t>{7, 3, 65535}));

  const Topology x612 = Topology::x612();
  // A zero-length prefix is an error, but a length beyond the tile count (2000 here) gives the
  // whole topology rather than failing.
  EXPECT_EQ(x612.prefix(0).error(), ExchangeError::receiver_set());
  const auto whole = x612.prefix(2000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, x612);
  const auto three = x612.prefix(3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->logical_to_physical(), (std::vector<std::uint16_t>{0, 2, 64}));

  // An out-of-range logical tile is reported by its own number, and a prefix counts only its own
  // tiles.
  EXPECT_EQ(x612.physical(1472).error(), ExchangeError::tile(1472));
  EXPECT_EQ(three->physical(3).error(), ExchangeError::tile(3));
}

TEST(Topology, PairedLogicalOnX612IsTheNeighbouringLogicalTile) {
  const Topology topology = Topology::x612();
  // Pairs are adjacent logical numbers, for example 44 and 45 (physical 1408 and 1410).
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    const auto partner = topology.paired_logical(logical);
    ASSERT_TRUE(partner.has_value()) << logical;
    ASSERT_EQ(*partner, logical ^ 1) << logical;
  }
  EXPECT_EQ(topology.paired_logical(1472).error(), ExchangeError::tile(1472));
  // Logical 3, the partner of 2, lies outside the 3-tile prefix.
  EXPECT_EQ(topology.prefix(3)->paired_logical(2).error(), ExchangeError::tile(2));
}

TEST(Topology, PairedLogicalSearchesTablesWithOtherOrders) {
  // Physical 2 pairs with physical 0 at index 2; physical 7 pairs with the
  // absent 5; physical 0x10 pairs with 0x12 at index 4.
  const auto topology = Topology::create({2, 7, 0, 9, 0x12, 0x10});
  ASSERT_TRUE(topology.has_value());
  // The lookup works both ways: logical 0 finds 2, and logical 2 finds 0.
  EXPECT_EQ(topology->paired_logical(0), 2);
  EXPECT_EQ(topology->paired_logical(2), 0);
  // When the partner physical tile is not in the table, the error names the logical tile that was
  // asked about.
  EXPECT_EQ(topology->paired_logical(1).error(), ExchangeError::tile(1));
  EXPECT_EQ(topology->paired_logical(5), 4);
}

// The cases show that time can be negative and is not symmetric: 0 to 64 gives -31 but 64 to 0
// gives -27. A negative displacement (-25) goes with direction 2 and the positive ones with
// direction 1. The paired time equals the time or exceeds it by one.
TEST(RouteTiming, WorkedValues) {
  struct Case {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t time;
    std::int32_t paired_time;
  };
  const Case cases[] = {
      {0, 2, 2, 1, -28, -28},    {0, 1, 5, 1, -25, -25},   {0, 4, 7, 1, -28, -27},    {0, 64, 1, 1, -31, -30},
      {64, 0, 1, 1, -27, -26},   {5, 40, 23, 1, -19, -19}, {40, 5, -25, 2, 31, 32},   {30, 33, 1, 1, -29, -28},
      {33, 30, 2, 1, -12, -12},  {1408, 63, 2, 1, 16, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.time);
    EXPECT_EQ(paired_time_to_mux(c.source, c.destination), c.paired_time);
  }
  // A tile's time to its own mux is not zero.
  EXPECT_EQ(time_to_mux(0, 0), -29);
}

TEST(RouteTiming, PairedReceiverIsEarlyWorkedValues) {
  struct Case {
    std::uint16_t receiver;
    std::uint16_t sender;
    bool early;
  };
  // From sender 2, receiver 0 is early and its partner 1 is not.
  const Case cases[] = {{0, 2, true}, {1, 2, false}, {2, 0, true}, {3, 0, false}, {1, 0, false}};
  const Topology topology = Topology::x612();
  for (const auto& c : cases) {
    const auto early = topology.paired_receiver_is_early(c.receiver, c.sender);
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(*early, c.early) << "receiver " << c.receiver << " sender " << c.sender;
  }
  // The receiver is checked first: when both tiles are out of range, the error names 2000.
  EXPECT_EQ(topology.paired_receiver_is_early(2000, 3000).error(), ExchangeError::tile(2000));
  EXPECT_EQ(topology.paired_receiver_is_early(0, 3000).error(), ExchangeError::tile(3000));
}

TEST(RouteTiming, BoundsAndPairOrderOverTheWholeBoard) {
  // Over every ordered pair of X612 tiles: the documented value ranges hold,
  // and of the two tiles of a receiving pair exactly one sees the data first.
  const Topology topology = Topology::x612();
  std::int32_t min_displacement = 0, max_displacement = 0, min_time = 0, max_time = 0;
  for (std::uint32_t source = 0; source < 1472; ++source) {
    for (std::uint32_t destination = 0; destination < 1472; ++destination) {
      const std::int32_t displacement = route_displacement(source, destination);
      const std::int32_t time = time_to_mux(source, destination);
      min_displacement = std::min(min_displacement, displacement);
      max_displacement = std::max(max_displacement, displacement);
      min_time = std::min(min_time, time);
      max_time = std::max(max_time, time);
      // Flipping bit 1 of the destination (destination ^ 2) must always change the time.
      ASSERT_NE(time, time_to_mux(source, destination ^ 2u)) << source << " -> " << destination;
    }
  }
  // The extremes over every ordered pair, so each range holds with equality.
  EXPECT_EQ(min_displacement, -47);
  EXPECT_EQ(max_displacement, 47);
  EXPECT_EQ(min_time, -78);
  EXPECT_EQ(max_time, 112);
  // Senders are sampled every 97 tiles. Receivers step by 2, so each pair (r, r+1) is visited
  // once, and exactly one tile of the pair must be early.
  for (std::uint16_t sender = 0; sender < 1472; sender += 97) {
    for (std::uint16_t receiver = 0; receiver < 1472; receiver += 2) {
      EXPECT_NE(*topology.paired_receiver_is_early(receiver, sender),
                *topology.paired_receiver_is_early(receiver + 1, sender));
    }
  }
}

TEST(HardwareTarget, ExchangeConstantsOfOrlo21) {
  const ExchangeConstants& constants = HardwareTarget::exchange();
  // Comparing addresses shows that the static call and the call through an instance return the
  // same object.
  EXPECT_EQ(&constants, &HardwareTarget{}.exchange());
  EXPECT_EQ(constants.maximum_transfer_words, 4148u);
  EXPECT_EQ(constants.plan_words, 9u);
  // The neutral incoming-mux selector and the receive-pointer placeholder
  // (in words) written into generated code.
  EXPECT_EQ(constants.tile_mux_exchange, 1600u);
  EXPECT_EQ(constants.window_base / 4, 0x14000u);
  EXPECT_EQ(constants.incoming_mux_pair, 0xA1);
  EXPECT_EQ(constants.host_to_tile_stream_end_bits, 0x0C000000u);
  EXPECT_EQ(constants.host_command_route_cycles, 73u);
}

}  // namespace
}  // namespace orlo::target
