/*
 * Tests turning an exchange-schedule problem into pending transfer records, and the two results
 * built from those records: per-tile incoming base addresses and ordering dependencies between
 * transfers. Small helpers build transfers and wrap them in phase 9, so every expected error
 * message names that phase. pending_of runs pending_from_problem and fails the test if the
 * conversion is refused; its output is the input that incoming_bases and memory_dependencies take
 * here. The dependency tests route every access through one shared tile, so only that tile's reads
 * and writes can order transfers.
 */
#include "orlo/codegen/exchange/pending.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orlo::codegen {
namespace {

using target::MemoryElement;
using target::PhysicalTransfer;
using target::TransferEndpoint;
using target::TransferWidth;

// Builds a transfer whose width defaults to Word32; source_addresses holds one address per repeat
// iteration.
PhysicalTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                          std::vector<TransferEndpoint> destinations, std::uint32_t words,
                          TransferWidth width = TransferWidth::Word32) {
  return PhysicalTransfer{source, std::move(source_addresses), std::move(destinations), words, width};
}

ExchangeScheduleProblem phase(std::vector<PhysicalTransfer> transfers) {
  // Phase 9 is fixed so the "phase 9" prefix in every expected message comes from here.
  return ExchangeScheduleProblem{9, std::move(transfers)};
}

std::vector<PendingTransfer> pending_of(std::uint16_t tile_count, std::vector<PhysicalTransfer> transfers) {
  auto pending = pending_from_problem(tile_count, phase(std::move(transfers)));
  // EXPECT rather than ASSERT because the helper returns a value; gtest evaluates the streamed
  // error only when the check fails, so a successful result is never asked for its error.
  EXPECT_TRUE(pending.has_value()) << pending.error().display();
  // On failure an empty vector is returned, so later size assertions fail instead of dereferencing
  // an empty result.
  return pending ? std::move(*pending) : std::vector<PendingTransfer>{};
}

constexpr auto Paired = TransferWidth::Paired64;

struct CheckCase {
  const char* name;
  std::uint16_t tile_count;
  PhysicalTransfer bad;
  // Expected InvalidSnapshot text; empty for the Overflow error; nullptr when accepted.
  const char* message;
};

// Worked limits from the cases: 4148 words pass and 4149 fail at either width. A paired payload
// must also be even and at least 128, so 126 and 129 fail and 128 passes. The source end
// 0xFFFFFFF0 + 4 words × 4 bytes reaches 2^32 and is an Overflow, while 3 words stop at 0xFFFFFFFC
// and pass. Likewise 0xFFFFFFFC + 8 bytes overflows for a destination. Paired sources need 8-byte
// alignment, so 0x1004 passes only as Word32.
TEST(PendingFromProblemTest, ChecksEveryTransferFieldWithItsMessage) {
  // The range text "0..4" for four tiles excludes its upper bound. A paired sender reserves its
  // partner tile (2 → 3), which must also lie inside the tile count. The last two cases show that
  // an unaligned destination is reported before the partner check, and that an invalid source is
  // reported before any of that transfer's other faults.
  const std::vector<CheckCase> cases = {
      {"source outside", 4, transfer(4, {0}, {{1, 0}}, 1), "phase 9 transfer 1 has source tile 4 outside 0..4"},
      {"zero words", 4, transfer(0, {0}, {{1, 0}}, 0), "phase 9 transfer 1 has invalid word count 0"},
      {"too many words", 4, transfer(0, {0}, {{1, 0}}, 4149), "phase 9 transfer 1 has invalid word count 4149"},
      {"most words", 4, transfer(0, {0}, {{1, 0}}, 4148), nullptr},
      {"most paired words", 4, transfer(0, {0}, {{2, 0}}, 4148, Paired), nullptr},
      {"too many paired words", 4, transfer(0, {0}, {{2, 0}}, 4149, Paired),
       "phase 9 transfer 1 has invalid word count 4149"},
      {"short paired", 4, transfer(0, {0}, {{2, 0}}, 126, Paired),
       "phase 9 transfer 1 has invalid 126-word paired payload"},
      {"odd paired", 4, transfer(0, {0}, {{2, 0}}, 129, Paired),
       "phase 9 transfer 1 has invalid 129-word paired payload"},
      {"shortest paired", 4, transfer(0, {0}, {{2, 0}}, 128, Paired), nullptr},
      {"no source address", 4, transfer(0, {}, {{1, 0}}, 1), "phase 9 transfer 1 has no source addresses"},
      {"word-aligned source", 4, transfer(0, {0x1004}, {{1, 0}}, 1), nullptr},
      {"paired source not 8-aligned", 4, transfer(0, {0x1004}, {{2, 0}}, 128, Paired),
       "phase 9 transfer 1 has unaligned source address 0x1004"},
      {"later iteration unaligned", 4, transfer(0, {0x1000, 0x2002}, {{1, 0}}, 1),
       "phase 9 transfer 1 has unaligned source address 0x2002"},
      {"source end overflows", 4, transfer(0, {0xFFFFFFF0}, {{1, 0}}, 4), ""},
      {"source ends at the top", 4, transfer(0, {0xFFFFFFF0}, {{1, 0}}, 3), nullptr},
      {"no destination", 4, transfer(0, {0}, {}, 1), "phase 9 transfer 1 has no destinations"},
      {"destination outside", 4, transfer(0, {0}, {{4, 0}}, 1), "phase 9 transfer 1 has invalid destination tile 4"},
      {"destination is source", 4, transfer(0, {0}, {{1, 0}, {0, 0}}, 1),
       "phase 9 transfer 1 has invalid destination tile 0"},
      {"destination repeated", 4, transfer(0, {0}, {{2, 0}, {1, 0}, {2, 8}}, 1),
       "phase 9 transfer 1 has invalid destination tile 2"},
      {"unaligned destination", 4, transfer(0, {0}, {{1, 0x10}, {2, 0x22}}, 1),
       "phase 9 transfer 1 has unaligned destination address 0x22"},
      {"destination end overflows", 4, transfer(0, {0}, {{1, 0xFFFFFFFC}}, 2), ""},
      {"earliest check wins", 4, transfer(7, {}, {}, 0), "phase 9 transfer 1 has source tile 7 outside 0..4"},
      {"partner outside the phase", 3, transfer(2, {0}, {{0, 0}}, 128, Paired),
       "phase 9 transfer 1 has reserved partner tile 3 outside 0..3"},
      {"partner check comes last", 3, transfer(2, {0}, {{0, 4}}, 128, Paired),
       "phase 9 transfer 1 has unaligned destination address 0x4"},
  };
  for (const CheckCase& check : cases) {
    SCOPED_TRACE(check.name);
    // A valid transfer first: the error must name the failing transfer's index.
    const auto result = pending_from_problem(check.tile_count, phase({transfer(1, {0}, {{0, 0}}, 1), check.bad}));
    if (check.message == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      // Accepted input yields one record per transfer, the valid prefix transfer included.
      EXPECT_EQ(result->size(), 2u);
    } else if (std::string(check.message).empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ExchangeLoweringError::overflow());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ExchangeLoweringError::invalid_snapshot(check.message));
    }
  }
}

// Transfer 2 also has an invalid source tile 9, but validation stops at transfer 1, the first
// transfer that fails.
TEST(PendingFromProblemTest, FirstFailingTransferEndsTheCall) {
  const auto result = pending_from_problem(
      4, phase({transfer(0, {0}, {{1, 0}}, 1), transfer(0, {0}, {}, 1), transfer(9, {0}, {{1, 0}}, 1)}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "invalid exchange-schedule snapshot: phase 9 transfer 1 has no destinations");
}

TEST(PendingFromProblemTest, BuildsRecordsWithPartnerShardAndElements) {
  // Source reads over four iterations: 0x2000.. spans standard 0 and 1,
  // 0x7E000.. crosses into the interleaved region, 0x88000 is interleaved 1
  // and 0x4000 repeats standard 1.
  const PhysicalTransfer paired = transfer(4, {0x88000, 0x2000, 0x7E000, 0x4000}, {{6, 0x100}, {7, 0x100}}, 4096, Paired);
  const PhysicalTransfer word = transfer(2, {0x10}, {{3, 0}}, 3);
  // Records keep the input order: the word transfer comes first.
  const auto pending = pending_of(8, {word, paired});
  ASSERT_EQ(pending.size(), 2u);

  EXPECT_EQ(pending[0].physical, word);
  EXPECT_EQ(pending[0].source_shard, LowShardId::from_index(0));
  EXPECT_EQ(pending[0].reserved_source, std::nullopt);
  // A single Word32 read at 0x10 touches only standard element 0, and a Word32 transfer reserves
  // no partner.
  EXPECT_EQ(pending[0].source_elements, (std::vector<MemoryElement>{{false, 0}}));

  const PendingTransfer& record = pending[1];
  EXPECT_EQ(record.physical, paired);
  EXPECT_EQ(record.source_shard, LowShardId::from_index(1));
  EXPECT_EQ(record.source_offset, 0u);
  // Source 4 is paired, so its partner 4 ^ 1 = 5 is reserved.
  EXPECT_EQ(record.reserved_source, std::optional<std::uint16_t>(5));
  // Elements come out sorted standard-before-interleaved, each once, even though 0x4000 repeats
  // standard 1.
  EXPECT_EQ(record.source_elements,
            (std::vector<MemoryElement>{{false, 0}, {false, 1}, {false, 31}, {true, 0}, {true, 1}}));
  // Paired items are two words each: 4096 / 2 = 2048.
  EXPECT_EQ(record.item_count(), 2048u);
  // tiles() lists source, reserved partner, then destinations, so a paired record names four tiles
  // and the word record two.
  EXPECT_EQ(std::vector<std::uint16_t>(record.tiles().begin(), record.tiles().end()),
            (std::vector<std::uint16_t>{4, 5, 6, 7}));
  EXPECT_EQ(std::vector<std::uint16_t>(pending[0].tiles().begin(), pending[0].tiles().end()),
            (std::vector<std::uint16_t>{2, 3}));

  // After first-iteration truncation the element set covers one address only.
  PendingTransfer truncated = record;
  // source_elements is a stored field, so after editing source_addresses the test must call
  // refresh_source_elements to recompute it.
  truncated.physical.source_addresses.resize(1);
  truncated.refresh_source_elements();
  EXPECT_EQ(truncated.source_elements, (std::vector<MemoryElement>{{true, 1}}));
}

// incoming_bases gives a base only to a tile that receives exactly once, and only from a
// single-destination transfer. Here that is tile 1, at 0x400. Tiles 2 and 3 are multicast targets,
// tile 4 receives twice, and tiles 0 and 5 never receive, so all of them get nullopt.
TEST(IncomingBasesTest, OnlySingleReceivesFromPointToPointTransfersGetABase) {
  const auto pending = pending_of(6, {
                                         transfer(0, {0}, {{1, 0x400}}, 1),             // tile 1: once, point
                                         transfer(0, {0}, {{2, 0x500}, {3, 0x600}}, 1),  // tiles 2, 3: multicast
                                         transfer(0, {0}, {{4, 0x700}}, 1),             // tile 4: twice
                                         transfer(1, {0}, {{4, 0x800}}, 1),
                                     });
  const auto bases = incoming_bases(pending, 6);
  ASSERT_TRUE(bases.has_value());
  EXPECT_EQ(*bases, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 0x400, std::nullopt, std::nullopt,
                                                               std::nullopt, std::nullopt}));
}

// The destination is corrupted after validation so that the bounds check inside incoming_bases
// itself is reached; tile 6 equals the tile count.
TEST(IncomingBasesTest, DestinationOutsideTheTilesIsRefused) {
  auto pending = pending_of(6, {transfer(0, {0}, {{1, 0}}, 1)});
  pending[0].physical.destinations[0].tile = 6;
  const auto bases = incoming_bases(pending, 6);
  ASSERT_FALSE(bases.has_value());
  EXPECT_EQ(bases.error(), ExchangeLoweringError::invalid_destination());
}

// One access on the shared tile 5; the other end of every transfer is a tile
// of its own, so only tile 5 can produce dependencies.
struct Access {
  bool write;
  std::uint32_t address;
  std::uint32_t words;
};

// Access i becomes transfer i: a write sends from tile 10 + i into tile 5, and a read sends from
// tile 5 to tile 10 + i. Dependency pairs therefore name access indices. The 32 tiles allow up to
// 22 accesses.
std::vector<PendingTransfer> accesses_on_tile5(const std::vector<Access>& accesses) {
  std::vector<PhysicalTransfer> transfers;
  for (std::size_t index = 0; index < accesses.size(); ++index) {
    const auto own = static_cast<std::uint16_t>(10 + index);
    const Access& access = accesses[index];
    transfers.push_back(access.write ? transfer(own, {0}, {{5, access.address}}, access.words)
                                     : transfer(5, {access.address}, {{own, 0}}, access.words));
  }
  return pending_of(32, std::move(transfers));
}

// Pairs are (before, after) and listed in ascending order. Ranges end exclusively at address + 4 ×
// words. For example, the first write covers 0x100..0x200, and the last covers 0x1F0 + 0x110 =
// 0x300. In "older writes are implied" there is no (0, 2), because 2 already follows 1, which
// follows 0. In "touching ranges" 0..0x40, 0x40..0x80 and 0x80..0x84 share only endpoints.
TEST(MemoryDependenciesTest, ReplaysAccessesInProgramOrder) {
  struct Case {
    const char* name;
    std::vector<Access> accesses;
    std::vector<MemoryDependency> expected;
  };
  constexpr bool W = true;
  constexpr bool R = false;
  const std::vector<Case> cases = {
      // Writes 0x100..0x200, reads 0x180..0x280, writes 0x1F0..0x300.
      {"read after write, write after both", {{W, 0x100, 64}, {R, 0x180, 64}, {W, 0x1F0, 68}}, {{0, 1}, {0, 2}, {1, 2}}},
      {"reads never depend on reads", {{R, 0x100, 64}, {R, 0x100, 64}}, {}},
      {"older writes are implied", {{W, 0, 16}, {W, 0, 16}, {W, 0, 16}}, {{0, 1}, {1, 2}}},
      {"write after every read since the last write", {{R, 0, 16}, {R, 0x20, 16}, {W, 0, 32}}, {{0, 2}, {1, 2}}},
      {"a write hides the reads before it", {{R, 0, 16}, {W, 0, 16}, {W, 0, 16}}, {{0, 1}, {1, 2}}},
      {"touching ranges do not overlap", {{W, 0, 16}, {R, 0x40, 16}, {W, 0x80, 4}}, {}},
      {"partial overlaps", {{W, 0, 16}, {W, 0x20, 16}, {R, 0, 32}}, {{0, 1}, {0, 2}, {1, 2}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(memory_dependencies(accesses_on_tile5(test.accesses), 32), test.expected);
  }
}

// Transfer 0 writes 0x1000..0x1010; only the second iteration's read overlaps it, so dropping that
// iteration removes the dependency.
TEST(MemoryDependenciesTest, EveryRepeatIterationReads) {
  // Transfer 0 writes tile 5 at 0x1000; transfer 1 reads tile 5 at 0 in its
  // first iteration and at 0x1000 in its second.
  auto pending = pending_of(8, {transfer(0, {0}, {{5, 0x1000}}, 4), transfer(5, {0, 0x1000}, {{6, 0}}, 4)});
  EXPECT_EQ(memory_dependencies(pending, 8), (std::vector<MemoryDependency>{{0, 1}}));

  pending[1].physical.source_addresses.resize(1);
  EXPECT_TRUE(memory_dependencies(pending, 8).empty());
}

TEST(MemoryDependenciesTest, MulticastWritesAndPartnersOnlyTouchTheirOwnTiles) {
  // Transfer 0 multicasts into tiles 2 and 3; transfer 1 is paired from tile 4,
  // whose partner 5 gets no access; transfer 2 reads tile 3 and writes tile 5.
  const auto pending = pending_of(8, {
                                         transfer(0, {0}, {{2, 0x100}, {3, 0x100}}, 4),
                                         transfer(4, {0}, {{6, 0}, {7, 0}}, 128, Paired),
                                         transfer(3, {0x100}, {{5, 0}}, 4),
                                     });
  // Transfer 2 reads tile 3 at 0x100..0x110, overlapping transfer 0's multicast write. Its write
  // to tile 5 at 0 creates no link to transfer 1, because partner tile 5 records no access.
  EXPECT_EQ(memory_dependencies(pending, 8), (std::vector<MemoryDependency>{{0, 2}}));
}

}  // namespace
}  // namespace orlo::codegen
