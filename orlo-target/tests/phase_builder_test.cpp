#include "orlo/target/exchange/phase_builder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/target/exchange/parse.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::target {
namespace {

// Logical tiles 0..3 of the board: physical 0, 2, 64, 66 (0 and 1 form a pair).
Topology four_tiles() { return *Topology::x612().prefix(4); }

ResolvedTransfer word_transfer(std::uint16_t source, std::vector<TransferEndpoint> destinations, std::uint32_t words,
                               std::uint32_t source_address = 0,
                               std::optional<std::uint32_t> incoming_base = std::nullopt) {
  const PhysicalTransfer transfer{source, {source_address}, std::move(destinations), words, TransferWidth::Word32};
  auto resolved = transfer.resolve(four_tiles(), incoming_base);
  EXPECT_TRUE(resolved.has_value());
  return *resolved;
}

// 64 items from tile 0 (partner tile 1) to the pair of tiles 2 and 3.
ResolvedTransfer paired_transfer() {
  const PhysicalTransfer transfer{0, {0}, {{2, 0x400}, {3, 0x400}}, 128, TransferWidth::Paired64};
  auto resolved = transfer.resolve(four_tiles(), std::nullopt);
  EXPECT_TRUE(resolved.has_value());
  return *resolved;
}

std::string text_of(const ExchangeError& error) { return error.debug(); }

TEST(PhaseProgramBuilder, WithoutTilesIsEmptyAndFinishes) {
  auto empty = PhaseProgramBuilder::create(0);
  EXPECT_EQ(empty.event_cycles(), 0u);
  EXPECT_EQ(std::move(empty).finish(), (PhasePrograms{{}, {}, 0}));

  const auto idle = std::move(PhaseProgramBuilder::create(3)).finish();
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle, (PhasePrograms{{std::nullopt, std::nullopt, std::nullopt}, {0, 0, 0}, 0}));
}

// Multicast 0 -> 1 of 10 words: sender payload 28..38 (horizon 38), receive
// window payload 53..63 with horizon 68.
TEST(PhaseProgramBuilder, MulticastWorkedExample) {
  auto builder = PhaseProgramBuilder::create(4);
  const auto transfer = word_transfer(0, {{1, 0x100}}, 10);

  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 0), 0u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 0), 0u);
  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 100), 100u);

  const PhaseTransferTiming at_zero{28, 38, 38, {53}, {63}, {68}, 68};
  EXPECT_EQ(builder.transfer_timing_at(transfer, 0), at_zero);
  EXPECT_EQ(builder.transfer_timing_at(transfer, 100), (PhaseTransferTiming{128, 138, 138, {153}, {163}, {168}, 168}));
  // The data arrives when the receiver's payload ends, after the sender is done.
  EXPECT_EQ(at_zero.payload_completion(), 63u);

  EXPECT_EQ(builder.append_transfer_at(transfer, 0), at_zero);
  EXPECT_EQ(builder.event_cycles(), 68u);

  const auto phase = std::move(builder).finish();
  ASSERT_TRUE(phase.has_value()) << text_of(phase.error());
  EXPECT_EQ(phase->tile_event_cycles, (std::vector<std::uint32_t>{38, 68, 0, 0}));
  EXPECT_EQ(phase->event_cycles, 68u);
  ASSERT_EQ(phase->programs.size(), 4u);
  EXPECT_FALSE(phase->programs[2].has_value());
  EXPECT_FALSE(phase->programs[3].has_value());
  for (std::size_t tile : {0u, 1u}) {
    ASSERT_TRUE(phase->programs[tile].has_value());
    const auto decoded = diagnose_plan_program(*phase->programs[tile], std::nullopt);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->event_cycles, phase->tile_event_cycles[tile]);
    EXPECT_EQ(phase->programs[tile]->back(), return_word);
  }
}

// Point-to-point 0 -> 1 of 10 words into the tile's incoming base: sender
// payload 140..150, receive pointer at 165, receiver horizon 180.
TEST(PhaseProgramBuilder, PointToPointWorkedExample) {
  auto builder = PhaseProgramBuilder::create(4);
  const auto transfer = word_transfer(0, {{1, 0x200}}, 10, 0, 0x200);
  ASSERT_EQ(transfer.plan.receivers.size(), 1u);

  const auto timing = builder.transfer_timing_at(transfer, 0);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->payload_start, 140u);
  EXPECT_EQ(timing->payload_end, 150u);
  EXPECT_EQ(timing->receiver_payload_starts, std::vector<std::uint32_t>{165});
  EXPECT_EQ(timing->receiver_payload_ends, std::vector<std::uint32_t>{175});
  EXPECT_EQ(timing->receiver_horizons, std::vector<std::uint32_t>{180});
  EXPECT_EQ(timing->horizon, 180u);
}

TEST(PhaseProgramBuilder, ReceiverThatPushesLaterMakesEveryTileAskedAgain) {
  auto builder = PhaseProgramBuilder::create(4);
  // Tile 1 is receiving from tile 2, so a new receive on it has to wait.
  ASSERT_TRUE(builder.append_transfer_at(word_transfer(2, {{1, 0x100}}, 40), 0));
  const auto transfer = word_transfer(0, {{1, 0x800}}, 10);
  const auto receiver_bound = builder.tile_states[1].earliest_receiver_offset(transfer.plan.receivers[0], 10, 0);
  ASSERT_TRUE(receiver_bound.has_value());
  ASSERT_GT(*receiver_bound, 0u);
  // Tile 0 sends to tile 3 exactly where the receiver bound would put the new
  // sender, so the source must move again after the receiver moved it.
  ASSERT_TRUE(builder.append_transfer_at(word_transfer(0, {{3, 0x100}}, 10), *receiver_bound));

  for (const bool validate : {false, true}) {
    const auto offset = validate ? builder.earliest_transfer_offset(transfer, 0)
                                 : builder.earliest_transfer_offset_deferred(transfer, 0);
    ASSERT_TRUE(offset.has_value());
    EXPECT_GT(*offset, *receiver_bound);
    EXPECT_EQ(builder.tile_states[0].earliest_sender_offset(transfer.plan.sender, *offset), *offset);
    EXPECT_EQ(builder.tile_states[1].earliest_receiver_offset(transfer.plan.receivers[0], 10, *offset), *offset);
    auto placed = builder;
    EXPECT_TRUE(placed.append_transfer_at(transfer, *offset).has_value());
  }
}

// A 52-word receive that continues a 10-word stream's address puts its
// pointer one cycle earlier relative to its source than the open stream did;
// the offset found must still be one the append accepts.
TEST(PhaseProgramBuilder, ContinuedStreamOfFiftyTwoWordsIsPlacedWhereTheAppendAcceptsIt) {
  auto builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(word_transfer(0, {{1, 0x100}}, 10), 0));
  const auto transfer = word_transfer(2, {{1, 0x128}}, 52);

  EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 0), 11u);
  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 0), 11u);
  EXPECT_TRUE(builder.append_transfer_at(transfer, 11).has_value());
  EXPECT_TRUE(builder.check_finish().has_value());
}

TEST(PhaseProgramBuilder, PairedTransferWaitsForItsPartnerAndKeepsItBusy) {
  auto builder = PhaseProgramBuilder::create(4);
  builder.tile_states[1].raise_event_cycles(500);
  const auto transfer = paired_transfer();
  ASSERT_EQ(transfer.reserved_source, std::optional<std::uint16_t>{1});

  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 0), 500u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 0), 500u);

  const auto timing = builder.append_transfer_at(transfer, 500);
  ASSERT_TRUE(timing.has_value());
  EXPECT_GT(timing->sender_horizon, 500u);
  EXPECT_EQ(builder.tile_states[1].event_cycles(), timing->sender_horizon);
  EXPECT_TRUE(builder.tile_states[1].senders().empty());
  EXPECT_TRUE(builder.tile_states[1].receive_events().empty());

  const auto phase = std::move(builder).finish();
  ASSERT_TRUE(phase.has_value()) << text_of(phase.error());
  ASSERT_TRUE(phase->programs[1].has_value());
  // The partner's program only waits: plain delays up to its horizon, then Return.
  const auto decoded = diagnose_plan_program(*phase->programs[1], std::nullopt);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->event_cycles, timing->sender_horizon);
  ASSERT_FALSE(decoded->instructions.empty());
  for (std::size_t index = 0; index + 1 < decoded->instructions.size(); ++index) {
    EXPECT_EQ(decoded->instructions[index].operation.kind(), PlanOperationKind::Delay);
  }
  EXPECT_EQ(decoded->instructions.back().operation.kind(), PlanOperationKind::Return);
}

// Tile 3 sends 16 words at offset 44 (payload 71..87). A 54-word receive on
// tile 3 at offset 33 puts a pointer and a neutral control together at cycle
// 88, right after that message, where the pair's SENDPICP cannot be aligned.
TEST(PhaseProgramBuilder, ValidatingSearchSkipsAnOffsetThatCannotBeAligned) {
  auto builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(word_transfer(3, {{0, 0x200}}, 16, 0x3000), 44));
  const auto transfer = word_transfer(2, {{3, 0x200}}, 54, 0x3000);

  EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 33), 33u);
  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 33), 34u);
  EXPECT_EQ(builder.transfer_is_encodable_at(transfer, 33),
            std::unexpected(ExchangeError::schedule(sendpicp_alignment_reason)));
  EXPECT_TRUE(builder.transfer_is_encodable_at(transfer, 34).has_value());

  // Placed at the deferred offset, the failure shows up when the phase is finished.
  auto deferred = builder;
  ASSERT_TRUE(deferred.append_transfer_at(transfer, 33).has_value());
  EXPECT_EQ(deferred.check_finish(), std::unexpected(ExchangeError::schedule(sendpicp_alignment_reason)));
  EXPECT_EQ(std::move(deferred).finish(), std::unexpected(ExchangeError::schedule(sendpicp_alignment_reason)));

  ASSERT_TRUE(builder.append_transfer_at(transfer, 34).has_value());
  EXPECT_TRUE(builder.check_finish().has_value());
  EXPECT_TRUE(std::move(builder).finish().has_value());
}

TEST(PhaseProgramBuilder, FailedAppendChangesNothing) {
  auto with_partner_out_of_range = paired_transfer();
  with_partner_out_of_range.reserved_source = 9;
  struct Case {
    const char* name;
    ResolvedTransfer transfer;
    std::uint32_t offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {"sender overlaps a message of its tile", word_transfer(0, {{2, 0x100}}, 10), 0,
       ExchangeError::schedule("overlapping outgoing messages")},
      // The source tile 2 is free; only the receiver fails, after the source was checked.
      {"receive overlaps the open stream", word_transfer(2, {{1, 0x800}}, 10), 0,
       ExchangeError::schedule("overlapping receive streams")},
      {"partner out of range", with_partner_out_of_range, 1000, ExchangeError::tile(9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = PhaseProgramBuilder::create(4);
    ASSERT_TRUE(builder.append_transfer_at(word_transfer(0, {{1, 0x100}}, 10), 0));
    const auto before = builder;
    EXPECT_EQ(builder.append_transfer_at(c.transfer, c.offset), std::unexpected(c.error));
    EXPECT_EQ(builder, before);
  }
}

TEST(PhaseProgramBuilder, TilesOutOfRangeAreReportedByEveryOperation) {
  auto bad_source = word_transfer(0, {{1, 0x100}}, 10);
  bad_source.source = 4;
  auto bad_second_receiver = word_transfer(0, {{1, 0x100}, {2, 0x100}}, 10);
  bad_second_receiver.receivers[1] = 7;
  auto bad_partner = paired_transfer();
  bad_partner.reserved_source = 5;

  auto builder = PhaseProgramBuilder::create(4);
  const ExchangeResult<void> ok;
  // The partner is only visited by the offset search and the append.
  struct Case {
    const char* name;
    const ResolvedTransfer& transfer;
    ExchangeError search;
    ExchangeResult<void> timing_and_encoding;
  };
  const Case cases[] = {
      {"source", bad_source, ExchangeError::tile(4), std::unexpected(ExchangeError::tile(4))},
      {"second receiver", bad_second_receiver, ExchangeError::tile(7), std::unexpected(ExchangeError::tile(7))},
      {"partner", bad_partner, ExchangeError::tile(5), ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(builder.earliest_transfer_offset(c.transfer, 0), std::unexpected(c.search));
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(c.transfer, 0), std::unexpected(c.search));
    EXPECT_EQ(builder.append_transfer_at(c.transfer, 0), std::unexpected(c.search));
    const auto timing = builder.transfer_timing_at(c.transfer, 0);
    EXPECT_EQ(timing.has_value(), c.timing_and_encoding.has_value());
    if (!timing) {
      EXPECT_EQ(timing.error(), c.timing_and_encoding.error());
    }
    EXPECT_EQ(builder.transfer_is_encodable_at(c.transfer, 0), c.timing_and_encoding);
  }
  EXPECT_EQ(builder, PhaseProgramBuilder::create(4));
}

// Each update of an append is built from the tile's state before the call; a
// tile named twice keeps the later update, so it receives the row once.
TEST(PhaseProgramBuilder, TileNamedTwiceReceivesOnce) {
  auto twice = word_transfer(0, {{1, 0x100}}, 10);
  twice.receivers.push_back(1);
  twice.plan.receivers.push_back(twice.plan.receivers[0]);

  auto builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(twice, 0).has_value());
  auto once = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(once.append_transfer_at(word_transfer(0, {{1, 0x100}}, 10), 0).has_value());
  EXPECT_EQ(builder, once);
}

}  // namespace
}  // namespace orlo::target
