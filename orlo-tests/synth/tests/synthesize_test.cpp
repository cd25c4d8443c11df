/*
 * Tests synthesize_snapshot and transfer_is_routable against the real scheduler and validator.
 * Every pattern's output must pass the snapshot checks and schedule into a phase the validator
 * accepts, and the output must depend on the request alone. Each pattern must also show its shape:
 * grid neighbours for halo, a few sources with sorted destination groups for broadcast,
 * consecutive receives for gather, permutation rounds for alltoall, overlapping reads and writes
 * for repeat, and a mix with gapped phase numbers for model. The helpers report a failed synthesis
 * without stopping the test, and flatten a snapshot's transfers into a list of pointers.
 */
#include "synthesize.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/codegen/exchange/schedule.hpp"
#include "orlo/codegen/exchange/validator.hpp"
#include "orlo/target/hardware.hpp"
#include "orlo/target/memory.hpp"

namespace orlo::synth {
namespace {

using codegen::ExchangeScheduleProblem;
using codegen::ExchangeScheduleSnapshot;
using target::PhysicalTransfer;
using target::TransferWidth;

constexpr std::array<Pattern, 7> all_patterns{Pattern::Halo,   Pattern::Broadcast, Pattern::Gather, Pattern::Alltoall,
                                              Pattern::Paired, Pattern::Repeat,    Pattern::Model};

// Reports a failed synthesis as a non-fatal failure and returns an empty snapshot, so the caller
// continues and its own checks fail on the empty data.
ExchangeScheduleSnapshot synthesize_or_fail(const SynthRequest& request) {
  auto snapshot = synthesize_snapshot(request);
  EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
  return snapshot.value_or(ExchangeScheduleSnapshot{});
}

// The snapshot passes the snapshot checks, and every phase schedules and its
// result passes the schedule validator.
void expect_replays(const ExchangeScheduleSnapshot& snapshot) {
  // An ASSERT inside a helper returns only from the helper; the calling test goes on.
  auto valid = snapshot.validate();
  ASSERT_TRUE(valid.has_value()) << valid.error().display();
  for (const ExchangeScheduleProblem& phase : snapshot.phases) {
    auto run = codegen::schedule_exchange_problem(snapshot.tile_count, phase);
    ASSERT_TRUE(run.has_value()) << "phase " << phase.phase << ": " << run.error().display();
    auto checked = codegen::validate_exchange_schedule(snapshot.tile_count, phase, run->phase);
    EXPECT_TRUE(checked.has_value()) << "phase " << phase.phase << ": " << checked.error().display();
  }
}

// The pointers point into the snapshot's phase vectors and stay valid only while that snapshot is
// alive and unchanged.
std::vector<const PhysicalTransfer*> all_transfers(const ExchangeScheduleSnapshot& snapshot) {
  std::vector<const PhysicalTransfer*> transfers;
  for (const auto& phase : snapshot.phases) {
    for (const auto& transfer : phase.transfers) transfers.push_back(&transfer);
  }
  return transfers;
}

TEST(SynthesizeTest, EveryPatternWritesSnapshotsThatReplay) {
  // 37 tiles: an odd count, so the last tile has no partner, and a halo grid
  // that leaves a tile out.
  for (const Pattern pattern : all_patterns) {
    SCOPED_TRACE(std::string(pattern_name(pattern)));
    const ExchangeScheduleSnapshot snapshot =
        synthesize_or_fail({.pattern = pattern, .tile_count = 37, .phases = 3, .seed = 11});
    EXPECT_EQ(snapshot.schema_version, 4u);
    EXPECT_EQ(snapshot.tile_count, 37u);
    ASSERT_EQ(snapshot.phases.size(), 3u);
    EXPECT_FALSE(all_transfers(snapshot).empty());
    expect_replays(snapshot);
  }
}

TEST(SynthesizeTest, FullBoardPhasesReplay) {
  for (const Pattern pattern : all_patterns) {
    SCOPED_TRACE(std::string(pattern_name(pattern)));
    // The full 1472-tile board with 400 transfers per phase takes routes across the whole
    // topology; only replay is checked.
    expect_replays(
        synthesize_or_fail({.pattern = pattern, .tile_count = 1472, .phases = 1, .transfers = 400, .seed = 5}));
  }
}

TEST(SynthesizeTest, OutputDependsOnlyOnTheRequest) {
  const SynthRequest request{.pattern = Pattern::Model, .tile_count = 48, .phases = 4, .seed = 3};
  const ExchangeScheduleSnapshot first = synthesize_or_fail(request);
  // The same request twice gives equal output, and changing only the seed changes it.
  EXPECT_EQ(synthesize_or_fail(request), first);

  SynthRequest reseeded = request;
  reseeded.seed = 4;
  EXPECT_NE(synthesize_or_fail(reseeded), first);

  // A phase does not depend on how many phases follow it.
  SynthRequest shorter = request;
  shorter.phases = 2;
  // Cutting the phases from 4 to 2 must leave phases 0 and 1 identical, phase numbers included.
  const ExchangeScheduleSnapshot prefix = synthesize_or_fail(shorter);
  ASSERT_EQ(prefix.phases.size(), 2u);
  EXPECT_EQ(prefix.phases[0], first.phases[0]);
  EXPECT_EQ(prefix.phases[1], first.phases[1]);
}

TEST(SynthesizeTest, TransfersAndPayloadOptionsShapeEveryPhase) {
  struct Case {
    Pattern pattern;
    std::uint16_t tiles;
    std::uint32_t transfers;
    std::uint32_t minimum_words;
    std::uint32_t maximum_words;
  };
  // 16 tiles make a 4 x 4 halo grid of 48 neighbour exchanges, so 100
  // transfers take three fields; 240 is every alltoall pair of 16 tiles.
  const Case cases[] = {
      {Pattern::Halo, 16, 100, 3, 9},         {Pattern::Broadcast, 16, 7, 4000, 4148},
      {Pattern::Gather, 16, 40, 1, 1},        {Pattern::Alltoall, 16, 240, 64, 64},
      {Pattern::Paired, 16, 9, 127, 133},     {Pattern::Repeat, 16, 35, 10, 20},
      {Pattern::Model, 16, 33, 200, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pattern_name(c.pattern)));
    const ExchangeScheduleSnapshot snapshot = synthesize_or_fail({.pattern = c.pattern,
                                                                  .tile_count = c.tiles,
                                                                  .phases = 2,
                                                                  .transfers = c.transfers,
                                                                  .minimum_words = c.minimum_words,
                                                                  .maximum_words = c.maximum_words,
                                                                  .seed = 2});
    // The per-phase count is exact even above a pattern's natural count, e.g. 100 halo transfers
    // on a grid of 48 exchanges.
    for (const auto& phase : snapshot.phases) EXPECT_EQ(phase.transfers.size(), c.transfers);
    for (const PhysicalTransfer* transfer : all_transfers(snapshot)) {
      // Both payload bounds are inclusive.
      EXPECT_GE(transfer->words, c.minimum_words);
      EXPECT_LE(transfer->words, c.maximum_words);
      // Paired payloads must be even; with 127..133 requested, paired draws fall within 128..132.
      if (transfer->width == TransferWidth::Paired64) {
        EXPECT_EQ(transfer->words % 2, 0u);
      }
    }
    expect_replays(snapshot);
  }
}

TEST(SynthesizeTest, HaloExchangesStripsBetweenGridNeighbours) {
  // 30 tiles: a 5 x 6 grid, 2 x (6 x 4 + 5 x 5) = 98 neighbour exchanges.
  const ExchangeScheduleSnapshot snapshot =
      synthesize_or_fail({.pattern = Pattern::Halo, .tile_count = 30, .phases = 1, .seed = 9});
  const auto& transfers = snapshot.phases.at(0).transfers;
  ASSERT_EQ(transfers.size(), 98u);
  std::set<std::pair<int, int>> pairs;
  for (const PhysicalTransfer& transfer : transfers) {
    ASSERT_EQ(transfer.destinations.size(), 1u);
    EXPECT_EQ(transfer.width, TransferWidth::Word32);
    const int from = transfer.source;
    const int to = transfer.destinations[0].tile;
    // Tile t sits in row t / 5 of a 5-wide grid, so a row neighbour differs by 1 in the same row
    // and a column neighbour by 5. For example, 4 -> 5 differs by 1 but crosses from row 0 to row
    // 1, so it fails.
    const bool same_row = from / 5 == to / 5 && std::abs(from - to) == 1;
    EXPECT_TRUE(same_row || std::abs(from - to) == 5) << from << " -> " << to;
    // Each ordered pair appears once, so the 98 transfers are exactly the directed neighbour
    // edges.
    EXPECT_TRUE(pairs.insert({from, to}).second);
  }
}

TEST(SynthesizeTest, BroadcastSendsFromFewTilesToGroups) {
  const ExchangeScheduleSnapshot snapshot =
      synthesize_or_fail({.pattern = Pattern::Broadcast, .tile_count = 1472, .phases = 2, .seed = 4});
  for (const auto& phase : snapshot.phases) {
    std::set<int> sources;
    for (const PhysicalTransfer& transfer : phase.transfers) {
      sources.insert(transfer.source);
      // Every broadcast reaches between 2 and 48 destinations listed by increasing tile, and a
      // phase uses at most 8 distinct sources.
      EXPECT_GE(transfer.destinations.size(), 2u);
      EXPECT_LE(transfer.destinations.size(), 48u);
      EXPECT_TRUE(std::is_sorted(transfer.destinations.begin(), transfer.destinations.end(),
                                 [](const auto& a, const auto& b) { return a.tile < b.tile; }));
    }
    EXPECT_LE(sources.size(), 8u);
  }
}

TEST(SynthesizeTest, GatherFillsFewHotReceiversContiguously) {
  const ExchangeScheduleSnapshot snapshot =
      synthesize_or_fail({.pattern = Pattern::Gather, .tile_count = 400, .phases = 2, .seed = 8});
  for (const auto& phase : snapshot.phases) {
    std::map<int, std::vector<std::uint32_t>> receives;
    for (const PhysicalTransfer& transfer : phase.transfers) {
      ASSERT_EQ(transfer.destinations.size(), 1u);
      // Collects each receiving tile's destination addresses in phase order, to check that its
      // receives follow one another.
      auto& addresses = receives[transfer.destinations[0].tile];
      if (!addresses.empty()) {
        const std::uint32_t next = addresses.back() + transfer.words * 4;
        // Contiguous, or wrapped around to the start of tile memory.
        EXPECT_TRUE(transfer.destinations[0].address == next ||
                    transfer.destinations[0].address == tile_memory_begin);
      }
      addresses.push_back(transfer.destinations[0].address);
    }
    EXPECT_EQ(receives.size(), 2u);  // 400 / 184 hot receivers
  }
}

// Alltoall on 50 tiles comes as 4 rounds of 50 transfers; within a round each tile sends once and
// receives once, and no ordered pair repeats in any round.
TEST(SynthesizeTest, AlltoallRoundsAreBalancedPermutations) {
  constexpr std::uint16_t tiles = 50;
  const ExchangeScheduleSnapshot snapshot =
      synthesize_or_fail({.pattern = Pattern::Alltoall, .tile_count = tiles, .phases = 1, .seed = 6});
  const auto& transfers = snapshot.phases.at(0).transfers;
  ASSERT_EQ(transfers.size(), 4u * tiles);
  std::set<std::pair<int, int>> pairs;
  for (std::size_t round = 0; round < 4; ++round) {
    std::vector<int> sends(tiles, 0);
    std::vector<int> receives(tiles, 0);
    // Rounds are taken as consecutive blocks of the transfer list, so they must be emitted round
    // by round.
    for (std::size_t index = round * tiles; index < (round + 1) * tiles; ++index) {
      const PhysicalTransfer& transfer = transfers[index];
      ++sends[transfer.source];
      ++receives[transfer.destinations.at(0).tile];
      EXPECT_TRUE(pairs.insert({transfer.source, transfer.destinations[0].tile}).second);
    }
    EXPECT_EQ(sends, std::vector<int>(tiles, 1));
    EXPECT_EQ(receives, std::vector<int>(tiles, 1));
  }
}

TEST(SynthesizeTest, RepeatLoopsCreateMemoryDependenciesAndElementHazards) {
  const ExchangeScheduleSnapshot snapshot =
      synthesize_or_fail({.pattern = Pattern::Repeat, .tile_count = 64, .phases = 2, .seed = 12});
  for (const auto& phase : snapshot.phases) {
    // Expands the phase into pending transfers with their memory elements; a non-empty
    // memory_dependencies result shows that some repeat transfers depend on others through memory.
    auto pending = codegen::pending_from_problem(snapshot.tile_count, phase);
    ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(codegen::memory_dependencies(*pending, snapshot.tile_count).empty());

    // Elements each tile sends from, over every Repeat iteration.
    std::map<int, std::set<target::MemoryElement>> sent;
    for (const auto& transfer : *pending) {
      // Each repeat transfer reads from 2 to 4 source addresses.
      EXPECT_GE(transfer.physical.source_addresses.size(), 2u);
      EXPECT_LE(transfer.physical.source_addresses.size(), 4u);
      sent[transfer.physical.source].insert(transfer.source_elements.begin(), transfer.source_elements.end());
    }
    // Counts destination elements that the receiving tile also sends from in this phase; a
    // positive total means some receive overlaps memory that a send reads.
    std::size_t hazards = 0;
    for (const auto& transfer : phase.transfers) {
      for (const auto& destination : transfer.destinations) {
        for (const target::MemoryElement element :
             target::memory_elements_for_words(destination.address, transfer.words)) {
          hazards += sent[destination.tile].count(element);
        }
      }
    }
    EXPECT_GT(hazards, 0u);
  }
}

TEST(SynthesizeTest, ModelMixesPatternsOverGappedPhaseNumbers) {
  // 24 phases on 64 tiles: phase numbers must strictly increase, and the check after the loop
  // requires a gap, since the last number must exceed 23.
  const ExchangeScheduleSnapshot snapshot =
      synthesize_or_fail({.pattern = Pattern::Model, .tile_count = 64, .phases = 24, .seed = 1});
  std::set<std::size_t> sizes;
  bool paired = false;
  bool repeated = false;
  bool multicast = false;
  for (std::size_t index = 0; index < snapshot.phases.size(); ++index) {
    if (index > 0) {
      EXPECT_GT(snapshot.phases[index].phase, snapshot.phases[index - 1].phase);
    }
    sizes.insert(snapshot.phases[index].transfers.size());
    for (const PhysicalTransfer& transfer : snapshot.phases[index].transfers) {
      paired |= transfer.width == TransferWidth::Paired64;
      repeated |= transfer.source_addresses.size() > 1;
      // Only more than 2 destinations counts as multicast, so a paired transfer to a single
      // destination pair is not counted here.
      multicast |= transfer.destinations.size() > 2;
    }
  }
  EXPECT_GT(snapshot.phases.back().phase, snapshot.phases.size() - 1);
  // More than 5 distinct transfer counts shows that phase sizes vary across the mix.
  EXPECT_GT(sizes.size(), 5u);
  EXPECT_TRUE(paired && repeated && multicast);
}

TEST(SynthesizeTest, RoutabilityFollowsTheRouteBuilder) {
  const target::Topology board = target::HardwareTarget::topology();
  // From tile 0 to the pair 12, 13, 65 items put the early tile's neutral
  // control on the cycle of its format control; 64 items do not.
  const PhysicalTransfer coincident{0, {0x8000}, {{12, 0x9000}, {13, 0x9000}}, 130, TransferWidth::Paired64};
  // Asserting resolve's refusal first makes the next expectation test agreement with the route
  // builder, rather than a routability check that always says no.
  ASSERT_FALSE(coincident.resolve(board, std::nullopt).has_value());
  EXPECT_FALSE(transfer_is_routable(board, coincident));
  PhysicalTransfer shorter = coincident;
  shorter.words = 128;
  EXPECT_TRUE(transfer_is_routable(board, shorter));

  // A one-word 32-bit transfer to a single tile must pass both the multicast and the
  // point-to-point attempt.
  const PhysicalTransfer copy{5, {0x4000}, {{9, 0x6000}}, 1, TransferWidth::Word32};
  EXPECT_TRUE(transfer_is_routable(board, copy));
}

TEST(SynthesizeTest, PairedPayloadsSteerClearOfRefusedItemCounts) {
  // Short paired payloads on the full board: many of the candidate item
  // counts are refused for some destination pair.
  const ExchangeScheduleSnapshot snapshot = synthesize_or_fail({.pattern = Pattern::Paired,
                                                                .tile_count = 1472,
                                                                .phases = 2,
                                                                .minimum_words = 128,
                                                                .maximum_words = 200,
                                                                .seed = 21});
  const target::Topology board = target::HardwareTarget::topology();
  std::size_t steered = 0;
  for (const PhysicalTransfer* transfer : all_transfers(snapshot)) {
    // Every draw of this request is paired, and each one must resolve exactly as written.
    ASSERT_EQ(transfer->width, TransferWidth::Paired64);
    ASSERT_TRUE(transfer->resolve(board, std::nullopt).has_value());
    // Destinations are complete pairs, without the source's own pair.
    ASSERT_EQ(transfer->destinations.size() % 2, 0u);
    // Destinations come as pairs (2k, 2k+1) and never include the source's own pair; for example,
    // source 7 belongs to pair 3, so tiles 6 and 7 are excluded.
    for (std::size_t index = 0; index < transfer->destinations.size(); index += 2) {
      EXPECT_EQ(transfer->destinations[index].tile % 2, 0);
      EXPECT_EQ(transfer->destinations[index + 1].tile, transfer->destinations[index].tile + 1);
      EXPECT_NE(transfer->destinations[index].tile / 2, transfer->source / 2);
    }
    // Tries every even payload from 128 to 200 on the same endpoints; the transfer counts as
    // steered if some count in that range is refused, meaning the synthesiser avoided a count it
    // could have drawn.
    PhysicalTransfer other = *transfer;
    for (other.words = 128; other.words <= 200; other.words += 2) {
      if (!other.resolve(board, std::nullopt)) {
        ++steered;
        break;
      }
    }
  }
  // At least one transfer must be steered, so the test really exercises the redrawing of refused
  // candidates.
  EXPECT_GT(steered, 0u);
  expect_replays(snapshot);
}

}  // namespace
}  // namespace orlo::synth
