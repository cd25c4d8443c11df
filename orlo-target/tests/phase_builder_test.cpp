/*
 * Checks PhaseProgramBuilder, which places resolved transfers into one schedule per tile for a
 * single exchange phase. It searches for the earliest usable offset, with or without an encoding
 * check, predicts timings, tests encodability, appends transfers and finishes into per-tile
 * programs. Worked examples fix exact cycle counts. Error cases check that a refused append leaves
 * the builder equal to its earlier copy and that out-of-range tiles are reported. PlainBuilder
 * redoes every operation by copying tile schedules, and the builder is compared with it across
 * random phases.
 */
#include "orlo/target/exchange/phase_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/target/exchange/parse.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::target {
namespace {

// Logical tiles 0..3 of the board: physical 0, 2, 64, 66 (0 and 1 form a pair).
Topology four_tiles() { return *Topology::x612().prefix(4); }

// Builds a 32-bit-word transfer with one source address and resolves it on the four-tile topology;
// incoming_base goes straight to resolve, and the point-to-point example passes the destination
// address there.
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
  // 128 words at Paired64 width are the 64 items; both tiles of the destination pair receive at
  // 0x400, and resolve is expected to reserve tile 1 as the source's partner.
  const PhysicalTransfer transfer{0, {0}, {{2, 0x400}, {3, 0x400}}, 128, TransferWidth::Paired64};
  auto resolved = transfer.resolve(four_tiles(), std::nullopt);
  EXPECT_TRUE(resolved.has_value());
  return *resolved;
}

// Renders an error through debug() so that a failed assertion prints it.
std::string text_of(const ExchangeError& error) { return error.debug(); }

// With no tiles, finish yields empty program and cycle lists; with three untouched tiles each tile
// has no program (nullopt) and 0 event cycles.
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

  // On an empty builder nothing is busy, so both searches return the requested offset unchanged.
  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 0), 0u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 0), 0u);
  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 100), 100u);

  // Field order is payload_start, payload_end, sender_horizon, receiver payload starts, receiver
  // payload ends, receiver horizons, overall horizon; the receiver payload starts 25 cycles after
  // the sender's (28 to 53) and its horizon is 5 cycles past its payload end (63 to 68).
  const PhaseTransferTiming at_zero{28, 38, 38, {53}, {63}, {68}, 68};
  EXPECT_EQ(builder.transfer_timing_at(transfer, 0), at_zero);
  // With no tile busy, every field simply shifts by the offset: 28 becomes 128, 68 becomes 168,
  // and so on.
  EXPECT_EQ(builder.transfer_timing_at(transfer, 100), (PhaseTransferTiming{128, 138, 138, {153}, {163}, {168}, 168}));
  // The data arrives when the receiver's payload ends, after the sender is done.
  EXPECT_EQ(at_zero.payload_completion(), 63u);

  // The append returns the timing that transfer_timing_at predicted, and the builder's event
  // cycles become the overall horizon of 68.
  EXPECT_EQ(builder.append_transfer_at(transfer, 0), at_zero);
  EXPECT_EQ(builder.event_cycles(), 68u);

  const auto phase = std::move(builder).finish();
  ASSERT_TRUE(phase.has_value()) << text_of(phase.error());
  // Each tile keeps its own horizon: the sender stops at 38, the receiver at 68, and the untouched
  // tiles 2 and 3 stay at 0 with no program.
  EXPECT_EQ(phase->tile_event_cycles, (std::vector<std::uint32_t>{38, 68, 0, 0}));
  EXPECT_EQ(phase->event_cycles, 68u);
  ASSERT_EQ(phase->programs.size(), 4u);
  EXPECT_FALSE(phase->programs[2].has_value());
  EXPECT_FALSE(phase->programs[3].has_value());
  for (std::size_t tile : {0u, 1u}) {
    ASSERT_TRUE(phase->programs[tile].has_value());
    // Decoding each emitted program must reproduce the tile's horizon, and the program must end
    // with return_word.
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
  // Same 25-cycle gap and 5-cycle horizon margin as the multicast case, 140 to 165 and 175 to 180,
  // but the sender payload starts at 140 instead of 28.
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

// Covers the search's iteration: moving for the receiver can land the offset on a busy sender
// slot, so the source must be asked again until neither tile moves it.
TEST(PhaseProgramBuilder, ReceiverThatPushesLaterMakesEveryTileAskedAgain) {
  auto builder = PhaseProgramBuilder::create(4);
  // Tile 1 is receiving from tile 2, so a new receive on it has to wait.
  ASSERT_TRUE(builder.append_transfer_at(word_transfer(2, {{1, 0x100}}, 40), 0));
  const auto transfer = word_transfer(0, {{1, 0x800}}, 10);
  // Arguments are the receiver row, the word count and the requested offset.
  const auto receiver_bound = builder.tile_states[1].earliest_receiver_offset(transfer.plan.receivers[0], 10, 0);
  ASSERT_TRUE(receiver_bound.has_value());
  ASSERT_GT(*receiver_bound, 0u);
  // Tile 0 sends to tile 3 exactly where the receiver bound would put the new
  // sender, so the source must move again after the receiver moved it.
  ASSERT_TRUE(builder.append_transfer_at(word_transfer(0, {{3, 0x100}}, 10), *receiver_bound));

  // Both search variants must end at a fixed point where each tile's own search returns the offset
  // unchanged, and appending there must succeed.
  for (const bool validate : {false, true}) {
    const auto offset = validate ? builder.earliest_transfer_offset(transfer, 0)
                                 : builder.earliest_transfer_offset_deferred(transfer, 0);
    ASSERT_TRUE(offset.has_value());
    EXPECT_GT(*offset, *receiver_bound);
    EXPECT_EQ(builder.tile_states[0].earliest_sender_offset(transfer.plan.sender, *offset), *offset);
    EXPECT_EQ(builder.tile_states[1].earliest_receiver_offset(transfer.plan.receivers[0], 10, *offset), *offset);
    // Appends on a copy, so the second pass of the loop searches the unchanged builder.
    auto placed = builder;
    EXPECT_TRUE(placed.append_transfer_at(transfer, *offset).has_value());
  }
}

// A 52-word receive that continues a 10-word stream's address puts its
// pointer one cycle earlier relative to its source than the open stream did;
// the offset found must still be one the append accepts.
TEST(PhaseProgramBuilder, ContinuedStreamOfFiftyTwoWordsIsPlacedWhereTheAppendAcceptsIt) {
  // The first receive fills 0x100 to 0x128 (10 words of 4 bytes), so the second one at 0x128
  // continues the same stream in memory.
  auto builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(word_transfer(0, {{1, 0x100}}, 10), 0));
  const auto transfer = word_transfer(2, {{1, 0x128}}, 52);

  // Both searches agree on 11 here; the point is that an offset found for a continued stream is
  // one the append and check_finish still accept.
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 0), 11u);
  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 0), 11u);
  EXPECT_TRUE(builder.append_transfer_at(transfer, 11).has_value());
  EXPECT_TRUE(builder.check_finish().has_value());
}

// The partner tile is made busy until cycle 500 without any sender or receive event, so only its
// event cycles hold the transfer back.
TEST(PhaseProgramBuilder, PairedTransferWaitsForItsPartnerAndKeepsItBusy) {
  auto builder = PhaseProgramBuilder::create(4);
  builder.tile_states[1].raise_event_cycles(500);
  const auto transfer = paired_transfer();
  ASSERT_EQ(transfer.reserved_source, std::optional<std::uint16_t>{1});

  // The search raises the offset to the partner's event cycles (500) even though the source tile
  // itself is idle.
  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 0), 500u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 0), 500u);

  const auto timing = builder.append_transfer_at(transfer, 500);
  ASSERT_TRUE(timing.has_value());
  EXPECT_GT(timing->sender_horizon, 500u);
  // The append raises the partner to the sender's horizon but records no send or receive on it, so
  // it is kept busy only by time.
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
  // Tile 3 already sends 16 words from 0x3000 at offset 44; the new 54-word transfer from tile 2
  // to tile 3 uses the same source address.
  auto builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(word_transfer(3, {{0, 0x200}}, 16, 0x3000), 44));
  const auto transfer = word_transfer(2, {{3, 0x200}}, 54, 0x3000);

  // The deferred search ignores encoding and returns 33; the validating search hits the retryable
  // alignment error at 33 and moves one cycle to 34.
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(transfer, 33), 33u);
  EXPECT_EQ(builder.earliest_transfer_offset(transfer, 33), 34u);
  EXPECT_EQ(builder.transfer_is_encodable_at(transfer, 33),
            std::unexpected(ExchangeError::schedule(sendpicp_alignment_reason)));
  EXPECT_TRUE(builder.transfer_is_encodable_at(transfer, 34).has_value());

  // Placed at the deferred offset, the failure shows up when the phase is finished.
  auto deferred = builder;
  // The append itself does no encoding check, so it accepts offset 33; the error appears only when
  // the phase is checked or finished.
  ASSERT_TRUE(deferred.append_transfer_at(transfer, 33).has_value());
  EXPECT_EQ(deferred.check_finish(), std::unexpected(ExchangeError::schedule(sendpicp_alignment_reason)));
  EXPECT_EQ(std::move(deferred).finish(), std::unexpected(ExchangeError::schedule(sendpicp_alignment_reason)));

  ASSERT_TRUE(builder.append_transfer_at(transfer, 34).has_value());
  EXPECT_TRUE(builder.check_finish().has_value());
  EXPECT_TRUE(std::move(builder).finish().has_value());
}

// Each case starts from a builder with 0 -> 1 already placed at offset 0, tries a conflicting
// append and requires the builder to equal its copy from before the call.
TEST(PhaseProgramBuilder, FailedAppendChangesNothing) {
  auto with_partner_out_of_range = paired_transfer();
  // Tile 9 is beyond the four tiles; at offset 1000 the source and receivers are free, so only the
  // partner check can fail.
  with_partner_out_of_range.reserved_source = 9;
  struct Case {
    const char* name;
    ResolvedTransfer transfer;
    std::uint32_t offset;
    ExchangeError error;
  };
  // Case two's source tile 2 has no sends, so the error must come from tile 1's receive stream,
  // which the first transfer holds open.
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

// Only the index fields are corrupted, the plan rows are left intact; 4 is already out of range
// because valid tiles are 0 to 3.
TEST(PhaseProgramBuilder, TilesOutOfRangeAreReportedByEveryOperation) {
  auto bad_source = word_transfer(0, {{1, 0x100}}, 10);
  bad_source.source = 4;
  auto bad_second_receiver = word_transfer(0, {{1, 0x100}, {2, 0x100}}, 10);
  bad_second_receiver.receivers[1] = 7;
  auto bad_partner = paired_transfer();
  bad_partner.reserved_source = 5;

  auto builder = PhaseProgramBuilder::create(4);
  // A default-constructed ExchangeResult<void> holds success, so it stands for "no error" in the
  // partner case.
  const ExchangeResult<void> ok;
  // The partner is only visited by the offset search and the append.
  struct Case {
    const char* name;
    // A reference member is enough because the three transfers live for the whole loop.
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
    // The searches and the append visit the partner, so all three report its index; timing and
    // encoding look only at the source and receivers, so the partner case succeeds there.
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
  // None of the failed calls changed the builder.
  EXPECT_EQ(builder, PhaseProgramBuilder::create(4));
}

// Each update of an append is built from the tile's state before the call; a
// tile named twice keeps the later update, so it receives the row once.
TEST(PhaseProgramBuilder, TileNamedTwiceReceivesOnce) {
  // The duplicate goes into both receivers and plan.receivers, because receiver rows are looked up
  // by the same index as receiver tiles.
  auto twice = word_transfer(0, {{1, 0x100}}, 10);
  twice.receivers.push_back(1);
  twice.plan.receivers.push_back(twice.plan.receivers[0]);

  auto builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(twice, 0).has_value());
  auto once = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(once.append_transfer_at(word_transfer(0, {{1, 0x100}}, 10), 0).has_value());
  EXPECT_EQ(builder, once);
}

// The builder's operations done the plain way: every tile test on a copy of
// its schedule with the row-based searches and appends, every encoding test a
// full emission, no precomputed timings and no check/apply split.
struct PlainBuilder {
  // One schedule per tile, indexed by tile number; every operation works on copies or commits
  // whole copies.
  std::vector<TileProgramSchedule> tiles;

  // Appends the sender to a copy of the source schedule and emits it, then does the same for each
  // receiver in order; the first error wins and the copies are thrown away, so nothing changes.
  ExchangeResult<void> encodable_at(const ResolvedTransfer& transfer, std::uint32_t offset) const {
    if (transfer.source >= tiles.size()) return std::unexpected(ExchangeError::tile(transfer.source));
    TileProgramSchedule source = tiles[transfer.source];
    if (auto sent = source.append_sender_at(transfer.plan.sender, offset); !sent) return sent;
    if (auto program = source.finish(); !program) return std::unexpected(program.error());
    for (std::size_t index = 0; index < transfer.receivers.size(); ++index) {
      const std::uint16_t tile = transfer.receivers[index];
      if (tile >= tiles.size()) return std::unexpected(ExchangeError::tile(tile));
      TileProgramSchedule copy = tiles[tile];
      if (auto received = copy.append_receiver_at(transfer.plan.receivers[index], offset, transfer.words); !received) {
        return std::unexpected(received.error());
      }
      if (auto program = copy.finish(); !program) return std::unexpected(program.error());
    }
    return {};
  }

  // Repeats the source search, the partner floor and each receiver search in turn until a full
  // pass leaves the offset where it started. With validation, a retryable alignment error moves
  // the offset on by one cycle and the fixed point is searched again; any other encoding error is
  // returned.
  ExchangeResult<std::uint32_t> earliest(const ResolvedTransfer& transfer, std::uint32_t requested,
                                         bool validate_encoding) const {
    if (transfer.source >= tiles.size()) return std::unexpected(ExchangeError::tile(transfer.source));
    std::uint32_t offset = requested;
    for (;;) {
      // Reset each pass; the inner loop stops only when the offset survives a whole pass
      // unchanged.
      std::uint32_t previous = 0;
      do {
        previous = offset;
        auto sender = tiles[transfer.source].earliest_sender_offset(transfer.plan.sender, offset);
        if (!sender) return sender;
        offset = *sender;
        // A paired send also occupies its partner, so it cannot start before the partner's event
        // cycles end.
        if (transfer.reserved_source) {
          if (*transfer.reserved_source >= tiles.size()) {
            return std::unexpected(ExchangeError::tile(*transfer.reserved_source));
          }
          offset = std::max(offset, tiles[*transfer.reserved_source].event_cycles());
        }
        for (std::size_t index = 0; index < transfer.receivers.size(); ++index) {
          const std::uint16_t tile = transfer.receivers[index];
          if (tile >= tiles.size()) return std::unexpected(ExchangeError::tile(tile));
          auto receiver = tiles[tile].earliest_receiver_offset(transfer.plan.receivers[index], transfer.words, offset);
          if (!receiver) return receiver;
          offset = *receiver;
        }
      } while (offset != previous);
      if (!validate_encoding) return offset;
      const auto encodable = encodable_at(transfer, offset);
      if (encodable) return offset;
      if (!encodable.error().is_retryable_alignment()) return std::unexpected(encodable.error());
      // Guards the increment below against wrapping past UINT32_MAX back to 0.
      if (offset == UINT32_MAX) return schedule_error("receive offset overflow");
      ++offset;
    }
  }

  // The sender timing depends only on the offset; each receiver window is computed from its row at
  // offset 0 and then placed against the tile's open receive stream. The overall horizon is the
  // largest of the sender's and all receivers' horizons, and the partner is not consulted.
  ExchangeResult<PhaseTransferTiming> timing_at(const ResolvedTransfer& transfer, std::uint32_t offset) const {
    if (transfer.source >= tiles.size()) return std::unexpected(ExchangeError::tile(transfer.source));
    const auto sender = scheduled_sender_timing(transfer.plan.sender, offset);
    if (!sender) return std::unexpected(sender.error());
    PhaseTransferTiming timing{sender->payload_start, sender->payload_end, sender->horizon, {}, {}, {}, sender->horizon};
    for (std::size_t index = 0; index < transfer.receivers.size(); ++index) {
      const std::uint16_t tile = transfer.receivers[index];
      if (tile >= tiles.size()) return std::unexpected(ExchangeError::tile(tile));
      // Row timing at offset 0 gives the relative base that scheduled_receive_window shifts to the
      // requested offset.
      const auto base = receive_row_timing(transfer.plan.receivers[index], 0);
      if (!base) return std::unexpected(base.error());
      const auto window = scheduled_receive_window(*base, offset, transfer.words, tiles[tile].receive_stream());
      if (!window) return std::unexpected(window.error());
      timing.receiver_payload_starts.push_back(window->payload_start);
      timing.receiver_payload_ends.push_back(window->payload_end);
      timing.receiver_horizons.push_back(window->horizon);
      timing.horizon = std::max(timing.horizon, window->horizon);
    }
    return timing;
  }

  // Calls timing_at first, so out-of-range source and receiver indices are reported before tiles[]
  // is indexed. Every update is made from a tile's state before the call and written back only
  // after all succeed, so a failure changes nothing. A tile named twice is committed last by its
  // later entry.
  ExchangeResult<PhaseTransferTiming> append(const ResolvedTransfer& transfer, std::uint32_t offset) {
    auto timing = timing_at(transfer, offset);
    if (!timing) return timing;
    std::vector<std::pair<std::uint16_t, TileProgramSchedule>> updates;
    updates.emplace_back(transfer.source, tiles[transfer.source]);
    if (auto sent = updates.back().second.append_sender_at(transfer.plan.sender, offset); !sent) {
      return std::unexpected(sent.error());
    }
    if (transfer.reserved_source) {
      if (*transfer.reserved_source >= tiles.size()) {
        return std::unexpected(ExchangeError::tile(*transfer.reserved_source));
      }
      updates.emplace_back(*transfer.reserved_source, tiles[*transfer.reserved_source]);
      // The partner's only change is to wait until the sender's horizon.
      updates.back().second.raise_event_cycles(timing->sender_horizon);
    }
    for (std::size_t index = 0; index < transfer.receivers.size(); ++index) {
      updates.emplace_back(transfer.receivers[index], tiles[transfer.receivers[index]]);
      if (auto received =
              updates.back().second.append_receiver_at(transfer.plan.receivers[index], offset, transfer.words);
          !received) {
        return std::unexpected(received.error());
      }
    }
    // Commit step: later entries overwrite earlier ones for the same tile.
    for (auto& [tile, schedule] : updates) tiles[tile] = std::move(schedule);
    return timing;
  }

  // Tiles with 0 event cycles get no program; every other tile is emitted and then checked with
  // validate_tile_program, and the first failure is returned.
  ExchangeResult<PhasePrograms> finish() const {
    PhasePrograms result;
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
      result.tile_event_cycles.push_back(tiles[tile].event_cycles());
      result.event_cycles = std::max(result.event_cycles, tiles[tile].event_cycles());
      if (tiles[tile].event_cycles() == 0) {
        result.programs.emplace_back();
        continue;
      }
      auto program = tiles[tile].finish();
      if (!program) return std::unexpected(program.error());
      if (auto checked = validate_tile_program(tile, tiles[tile], *program); !checked) {
        return std::unexpected(checked.error());
      }
      result.programs.emplace_back(std::move(*program));
    }
    return result;
  }
};

// Random phases on six tiles (point-to-point, multicast, paired; receives
// that continue the previous stream's address; offsets that collide): the
// builder's searches, encoding tests, timings, appends (failed ones too) and
// finished programs equal those of the plain procedure, errors included.
TEST(PhaseProgramBuilder, AgreesWithPlainCopyAndAppendOnRandomPhases) {
  // Fixed seed 23 makes the 60 rounds of 14 steps reproducible.
  const Topology topology = *Topology::x612().prefix(6);
  std::mt19937 random(23);
  // Uniform-ish pick in [0, count) by modulo.
  const auto pick = [&](std::uint32_t count) { return static_cast<std::uint32_t>(random() % count); };
  std::size_t realigned = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto builder = PhaseProgramBuilder::create(6);
    PlainBuilder plain{std::vector<TileProgramSchedule>(6)};
    // Destination addresses from a short list, so that receives often
    // continue where the tile's previous receive ended.
    std::vector<std::uint32_t> next_address(6, 0x1000);
    std::uint32_t clock = 0;
    for (int step = 0; step < 14; ++step) {
      const auto source = static_cast<std::uint16_t>(pick(6));
      const auto address = [&](std::uint16_t tile, std::uint32_t words) {
        // Half the time a destination continues where the tile's previous receive ended; otherwise
        // it is a word address from 0x1000 to 0x10FC (4 * 63 = 0xFC).
        const std::uint32_t chosen = pick(2) == 0 ? next_address[tile] : 0x1000 + 4 * pick(64);
        next_address[tile] = chosen + 4 * words;
        return chosen;
      };
      // Eight-byte aligned so that a paired (64-bit) send can use it as well.
      PhysicalTransfer physical{source, {8 * pick(128)}, {}, 0, TransferWidth::Word32};
      std::optional<std::uint32_t> incoming_base;
      if (pick(5) == 0) {
        // source / 2 is the source's pair (0 to 2); adding 1 or 2 modulo 3 picks another pair, and
        // doubling gives its first tile. For source 3 this yields pair 2 or 0, that is tiles 4,5
        // or 0,1.
        const auto pair = static_cast<std::uint16_t>(2 * ((source / 2 + 1 + pick(2)) % 3));
        physical.width = TransferWidth::Paired64;
        // Even word counts 128..206, i.e. 64..103 paired items.
        physical.words = 2 * (64 + pick(40));
        physical.destinations = {{pair, address(pair, physical.words)},
                                 {static_cast<std::uint16_t>(pair + 1), address(pair + 1, physical.words)}};
      } else {
        // 1 to 70 words to one or two distinct tiles, never the source and never the same tile
        // twice.
        physical.words = 1 + pick(70);
        for (std::uint32_t wanted = 1 + pick(2); physical.destinations.size() < wanted;) {
          const auto tile = static_cast<std::uint16_t>(pick(6));
          if (tile == source || (!physical.destinations.empty() && physical.destinations[0].tile == tile)) continue;
          physical.destinations.push_back({tile, address(tile, physical.words)});
        }
        // Half of the single-destination transfers use the destination as incoming base, the
        // point-to-point case.
        if (physical.destinations.size() == 1 && pick(2) == 0) incoming_base = physical.destinations[0].address;
      }
      const auto resolved = physical.resolve(topology, incoming_base);
      ASSERT_TRUE(resolved.has_value()) << resolved.error().debug();
      const ResolvedTransfer& transfer = *resolved;

      // requested may fall up to 59 cycles behind the running clock, so it often collides with
      // transfers already placed.
      clock += pick(40);
      const std::uint32_t requested = clock > 60 ? clock - pick(60) : 0;
      const auto deferred = builder.earliest_transfer_offset_deferred(transfer, requested);
      const auto validated = builder.earliest_transfer_offset(transfer, requested);
      ASSERT_EQ(deferred, plain.earliest(transfer, requested, false));
      ASSERT_EQ(validated, plain.earliest(transfer, requested, true));
      // An arbitrary offset up to 79 past the request, not necessarily a search result, checks
      // encodability and timing away from the search.
      const std::uint32_t probe = requested + pick(80);
      ASSERT_EQ(builder.transfer_is_encodable_at(transfer, probe), plain.encodable_at(transfer, probe));
      ASSERT_EQ(builder.transfer_timing_at(transfer, probe), plain.timing_at(transfer, probe));
      // Search errors were already compared; without an offset there is nothing to append.
      if (!deferred || !validated) continue;
      // Counts steps where the encoding check moved the offset past the deferred one.
      if (*validated != *deferred) ++realigned;

      // Now and then an append at an offset no search returned, which may fail.
      std::uint32_t offset = pick(2) == 0 ? *validated : *deferred;
      // One step in six appends at the probe, which may collide and be refused.
      if (pick(6) == 0) offset = probe;
      const auto appended = builder.append_transfer_at(transfer, offset);
      ASSERT_EQ(appended, plain.append(transfer, offset));
      if (!appended) ++refused;
      // Tile states must match after refused appends too, which checks that nothing changed.
      ASSERT_EQ(builder.tile_states, plain.tiles);
      std::uint32_t horizon = 0;
      for (const TileProgramSchedule& tile : plain.tiles) horizon = std::max(horizon, tile.event_cycles());
      ASSERT_EQ(builder.event_cycles(), horizon);
    }
    // The finished phase, or its first error, must be identical in both.
    const auto expected = plain.finish();
    ASSERT_EQ(builder.check_finish().has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(builder.check_finish().error(), expected.error());
    }
    EXPECT_EQ(std::move(builder).finish(), expected);
  }
  // The phases exercise the alignment retry and refused appends.
  EXPECT_GT(realigned, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace orlo::target
