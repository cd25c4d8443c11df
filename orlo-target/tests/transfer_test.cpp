#include "orlo/target/exchange/transfer.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orlo::target {
namespace {

const Topology& board() {
  static const Topology topology = Topology::x612();
  return topology;
}

PhysicalTransfer word_transfer(std::uint16_t source, std::vector<TransferEndpoint> destinations, std::uint32_t words,
                               std::vector<std::uint32_t> source_addresses = {0x2000, 0x9000}) {
  return PhysicalTransfer{source, std::move(source_addresses), std::move(destinations), words, TransferWidth::Word32};
}

TEST(Transfer, ItemCountDependsOnTheWidth) {
  struct Case {
    TransferWidth width;
    std::uint32_t words;
    std::optional<std::uint32_t> items;
  };
  const Case cases[] = {
      {TransferWidth::Word32, 7, 7},           {TransferWidth::Paired64, 7, std::nullopt},
      {TransferWidth::Word32, 0, std::nullopt}, {TransferWidth::Paired64, 0, std::nullopt},
      {TransferWidth::Paired64, 128, 64},
  };
  for (const auto& c : cases) {
    PhysicalTransfer transfer{0, {0}, {}, c.words, c.width};
    EXPECT_EQ(transfer.item_count(), c.items) << c.words;
  }
}

TEST(Transfer, SingleDestinationAtItsIncomingBaseTakesThePointRoute) {
  // Logical 1 (physical 2) to logical 0 (physical 0), receiving at its base.
  const auto transfer = word_transfer(1, {{0, 0x3000}}, 10);
  const auto resolved = transfer.resolve(board(), 0x3000);
  ASSERT_TRUE(resolved.has_value());
  ResolvedTransfer expected;
  expected.source = 1;
  expected.receivers = {0};
  expected.words = 10;
  // Mux time -29: Delay(140); the send reads from word 0x800 (byte 0x2000).
  expected.plan.sender = {0x41800003, 0x40A0008C, 0x79204001, 0x43A00000, 0, 0, 0, 0, 0};
  // The patch index is gone and the source select listens to physical 2; the
  // pointer stays unpatched, since the tile receives at its base.
  expected.plan.receivers = {{0x41800003, 0x641C0002, 0x64024640, 0x61480000, 0x40A0000E, 0x43A00000, 0, 0, 0}};
  EXPECT_EQ(*resolved, expected);
}

TEST(Transfer, OtherWordTransfersTakeTheMulticastRoute) {
  // Without a matching base the same transfer is a one-receiver multicast
  // whose receive pointer is the destination (byte 0x3000 = word 0xC00).
  ResolvedTransfer expected;
  expected.source = 1;
  expected.receivers = {0};
  expected.words = 10;
  expected.plan.sender = {0x41800003, 0x40A0001C /* Delay(28) */, 0x79204001, 0x43A00000, 0, 0, 0, 0, 0};
  expected.plan.receivers = {{0x41800003, 0x64000002, 0x64024640, 0x61480C00, 0x40A0000E, 0x43A00000, 0, 0, 0}};
  const auto transfer = word_transfer(1, {{0, 0x3000}}, 10);
  for (const std::optional<std::uint32_t> base : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0x3004}}) {
    const auto resolved = transfer.resolve(board(), base);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, expected);
  }

  // Two destinations: multicast even when the base matches the first one;
  // each receiver row gets its own destination address.
  const auto pair = word_transfer(0, {{3, 0x3000}, {2, 0x5DC0C}}, 10);
  const auto resolved = pair.resolve(board(), 0x3000);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->receivers, (std::vector<std::uint16_t>{3, 2}));
  EXPECT_EQ(resolved->reserved_source, std::nullopt);
  ASSERT_EQ(resolved->plan.receivers.size(), 2u);
  EXPECT_EQ(resolved->plan.receivers[0][3], 0x61580C00u);  // PIC(43, 0, 0xC00)
  EXPECT_EQ(resolved->plan.receivers[1][3], 0x61597703u);  // PIC(43, 0, 0x17703)
  EXPECT_EQ(resolved->plan.sender[2], 0x79204003u);        // both directions
}

TEST(Transfer, PairedTransferReservesTheSourcePartner) {
  // 128 words = 64 items from logical 0 to the pair 2, 3.
  const PhysicalTransfer transfer{0, {0x1000}, {{2, 0x4000}, {3, 0x4008}}, 128, TransferWidth::Paired64};
  const auto resolved = transfer.resolve(board(), 0x4000);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->reserved_source, std::optional<std::uint16_t>{1});
  EXPECT_EQ(resolved->words, 64u);
  EXPECT_EQ(resolved->receivers, (std::vector<std::uint16_t>{2, 3}));
  // 64-bit send control 5, so the source field counts 8-byte units: 0x200.
  const Row sender = {0x41800003, 0x40A0001E, 0x7FE01005, 0x43A00000, 0, 0, 0, 0, 0};
  EXPECT_EQ(resolved->plan.sender, sender);
  ASSERT_EQ(resolved->plan.receivers.size(), 2u);
  // The pointer controls (after the early tile's source select and both
  // tiles' format start) carry the destinations in 32-bit words.
  EXPECT_EQ(resolved->plan.receivers[0][3], 0x60081000u);
  EXPECT_EQ(resolved->plan.receivers[1][2], 0x60081002u);
}

TEST(Transfer, ResolveErrors) {
  struct Case {
    const char* name;
    PhysicalTransfer transfer;
    std::optional<std::uint32_t> incoming_base;
    ExchangeError error;
  };
  const Case cases[] = {
      {"no source address, checked before the payload", {0, {}, {{1, 0}}, 0, TransferWidth::Word32}, std::nullopt,
       ExchangeError::schedule("missing transfer source address")},
      {"odd paired payload", {0, {0}, {{2, 0}, {3, 0}}, 7, TransferWidth::Paired64}, std::nullopt,
       ExchangeError::schedule("unaligned transfer payload")},
      {"empty payload", {0, {0}, {{1, 0}}, 0, TransferWidth::Word32}, std::nullopt,
       ExchangeError::schedule("unaligned transfer payload")},
      {"point route to the source itself", {4, {0}, {{4, 0x100}}, 8, TransferWidth::Word32}, 0x100,
       ExchangeError::duplicate_tile()},
      {"repeated destination", {0, {0}, {{2, 0}, {2, 4}}, 8, TransferWidth::Word32}, std::nullopt,
       ExchangeError::receiver_set()},
      {"paired source outside the topology", {1472, {0}, {{2, 0}, {3, 0}}, 128, TransferWidth::Paired64},
       std::nullopt, ExchangeError::tile(1472)},
      {"paired payload below 64 items", {0, {0}, {{2, 0}, {3, 0}}, 126, TransferWidth::Paired64}, std::nullopt,
       ExchangeError::count(63)},
      {"misaligned source", {0, {0x1002}, {{1, 0}}, 8, TransferWidth::Word32}, std::nullopt,
       ExchangeError::address(0x1002)},
      {"paired source not 8-byte aligned", {0, {0x1004}, {{2, 0}, {3, 0}}, 128, TransferWidth::Paired64},
       std::nullopt, ExchangeError::address(0x1004)},
      {"misaligned destination", {0, {0}, {{1, 0x3002}}, 8, TransferWidth::Word32}, std::nullopt,
       ExchangeError::address(0x3002)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = c.transfer.resolve(board(), c.incoming_base);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), c.error);
  }
}

}  // namespace
}  // namespace orlo::target
