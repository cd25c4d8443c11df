/*
 * Checks that ExchangeScheduleSnapshot::validate accepts schema version 4, a tile count from 1 to
 * 1472 and distinct phase numbers, and that it reports only the first problem as an
 * InvalidSnapshot error. It pins the kind, display text and formatted text of each
 * ExchangeLoweringError variant built here. It also checks how an ExchangeError converts into one
 * and stays reachable through exchange_error, and the names printed for ExchangeActivityKind.
 * Finally, it checks that copies of PhysicalExchangePhase and ExchangeScheduleRun are independent
 * and compared field by field.
 */
#include "orlo/codegen/exchange/snapshot.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/codegen/exchange/phase.hpp"

namespace orlo::codegen {
namespace {

using target::ExchangeError;

// Builds a snapshot whose phases carry the given numbers in order and have no transfers, so only
// the version, tile count and phase numbers vary.
ExchangeScheduleSnapshot snapshot_with(std::uint32_t version, std::uint16_t tiles, std::vector<std::uint32_t> phases) {
  ExchangeScheduleSnapshot snapshot{.schema_version = version, .tile_count = tiles, .phases = {}};
  for (const std::uint32_t phase : phases) snapshot.phases.push_back({.phase = phase, .transfers = {}});
  return snapshot;
}

TEST(SnapshotValidate, AcceptsVersionFourWithinTheTopologyAndDistinctPhases) {
  // 1472 is the largest tile count accepted, and phase numbers need not be sorted.
  EXPECT_TRUE(snapshot_with(4, 1472, {}).validate());
  EXPECT_TRUE(snapshot_with(4, 1, {7, 2, 9}).validate());
}

// The case order shows the checks run version first, then tile count, then repeated phases.
// Version 5 with 0 tiles and a repeated 1 reports only the version, and 0 tiles with a repeated 1
// reports only the tile count. {7, 2, 7, 2} names 7, the first number seen twice.
TEST(SnapshotValidate, ReportsTheFirstProblem) {
  struct Case {
    ExchangeScheduleSnapshot snapshot;
    std::string message;
  };
  const Case cases[] = {
      {snapshot_with(3, 4, {}), "invalid exchange-schedule snapshot: unsupported schema version 3 (expected 4)"},
      {snapshot_with(5, 0, {1, 1}), "invalid exchange-schedule snapshot: unsupported schema version 5 (expected 4)"},
      {snapshot_with(4, 0, {1, 1}), "invalid exchange-schedule snapshot: tile count 0 is outside the X612 topology"},
      {snapshot_with(4, 1473, {}), "invalid exchange-schedule snapshot: tile count 1473 is outside the X612 topology"},
      {snapshot_with(4, 65535, {}), "invalid exchange-schedule snapshot: tile count 65535 is outside the X612 topology"},
      {snapshot_with(4, 16, {7, 2, 7, 2}), "invalid exchange-schedule snapshot: duplicate phase 7"},
  };
  for (const auto& [snapshot, message] : cases) {
    const auto result = snapshot.validate();
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().kind(), ExchangeLoweringErrorKind::InvalidSnapshot);
    EXPECT_EQ(result.error().display(), message);
  }
}

// fmt::format must give the same string as display. Where a factory takes a detail, the detail
// follows a prefix fixed by the kind.
TEST(ExchangeLoweringError, DisplaysEveryVariant) {
  struct Case {
    ExchangeLoweringError error;
    ExchangeLoweringErrorKind kind;
    std::string display;
  };
  const Case cases[] = {
      {ExchangeError::tile(5), ExchangeLoweringErrorKind::Exchange, "logical tile 5 is out of range"},
      {ExchangeError::schedule("plan delay order"), ExchangeLoweringErrorKind::Exchange,
       "exchange schedule is not encodable: plan delay order"},
      {ExchangeLoweringError::invalid_destination(), ExchangeLoweringErrorKind::InvalidDestination,
       "exchange destination is not writable"},
      {ExchangeLoweringError::unaligned_payload(), ExchangeLoweringErrorKind::UnalignedPayload,
       "exchange payload is not a nonempty whole number of words"},
      {ExchangeLoweringError::overflow(), ExchangeLoweringErrorKind::Overflow,
       "exchange address arithmetic overflowed"},
      {ExchangeLoweringError::invalid_snapshot("duplicate phase 7"), ExchangeLoweringErrorKind::InvalidSnapshot,
       "invalid exchange-schedule snapshot: duplicate phase 7"},
      {ExchangeLoweringError::invariant("phase horizon"), ExchangeLoweringErrorKind::Invariant,
       "exchange-schedule invariant failed: phase horizon"},
  };
  for (const auto& [error, kind, display] : cases) {
    EXPECT_EQ(error.kind(), kind) << display;
    EXPECT_EQ(error.display(), display);
    EXPECT_EQ(fmt::format("{}", error), display);
    // No variant carries an underlying cause: a wrapped ExchangeError has none.
    EXPECT_EQ(error.cause(), std::nullopt) << display;
  }
}

TEST(ExchangeLoweringError, ConvertsFromTheTargetErrorAndKeepsIt) {
  // lower turns the target's std::unexpected<ExchangeError> into a LoweringResult, which needs
  // ExchangeLoweringError to be constructible from ExchangeError. The result has the exchange kind
  // and equals exchange() of the same error.
  const auto lower = []() -> LoweringResult<int> {
    const target::ExchangeResult<int> failed = std::unexpected(ExchangeError::count(0));
    if (!failed) return std::unexpected(failed.error());
    return *failed;
  };
  const auto result = lower();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ExchangeLoweringError::exchange(ExchangeError::count(0)));
  ASSERT_NE(result.error().exchange_error(), nullptr);
  EXPECT_EQ(*result.error().exchange_error(), ExchangeError::count(0));
  // Equality compares the wrapped error, so count(0) and count(1) differ.
  EXPECT_NE(result.error(), ExchangeLoweringError(ExchangeError::count(1)));

  // text() is the detail alone, without the display prefix, and a non-exchange variant gives a
  // null exchange_error. The kind takes part in equality even when the text is the same.
  EXPECT_EQ(ExchangeLoweringError::invalid_snapshot("x").text(), "x");
  EXPECT_EQ(ExchangeLoweringError::invalid_snapshot("x").exchange_error(), nullptr);
  EXPECT_NE(ExchangeLoweringError::invalid_snapshot("x"), ExchangeLoweringError::invariant("x"));
}

TEST(ExchangeActivityKind, DisplaysTheVariantName) {
  // display and the fmt formatter both print the enumerator name unchanged.
  EXPECT_EQ(display(ExchangeActivityKind::Send), "Send");
  EXPECT_EQ(display(ExchangeActivityKind::Receive), "Receive");
  EXPECT_EQ(fmt::format("{}", ExchangeActivityKind::PartnerBusy), "PartnerBusy");
}

// A two-tile phase whose per-tile lists hold one entry per tile and whose nested fields all hold
// data, so each change below has something to alter.
PhysicalExchangePhase two_tile_phase() {
  return PhysicalExchangePhase{
      .id = ExchangePhaseId::from_index(3),
      .active = {true, true},
      .programs = {{0x1, 0x2, 0x3}, {0x4}},
      .incoming_bases = {0, 0x40000},
      .tile_event_cycles = {20, 31},
      .event_cycles = 31,
      .activities = {{ExchangeActivity{.transfer = 0,
                                       .kind = ExchangeActivityKind::Send,
                                       .start_cycle = 4,
                                       .end_cycle = 6,
                                       .memory_end_cycle = 6,
                                       .address = 4096,
                                       .words = 2}},
                     {ExchangeActivity{.transfer = 0,
                                       .kind = ExchangeActivityKind::Receive,
                                       .start_cycle = 25,
                                       .end_cycle = 27,
                                       .memory_end_cycle = 28,
                                       .address = 8192,
                                       .words = 2}}},
      .repeat_patches = {{ExchangeRowPatch{.word_offset = 1, .values = {7, 8}}}, {}},
  };
}

// Each change edits one field of a fresh copy. The copy must then differ, which shows equality
// reaches that field. The original must still equal a new two_tile_phase(), which shows the copy
// shares no nested storage with it.
TEST(PhysicalExchangePhase, CopiesDeeplyAndComparesEveryNestedField) {
  const PhysicalExchangePhase original = two_tile_phase();
  const std::vector<void (*)(PhysicalExchangePhase&)> changes = {
      [](PhysicalExchangePhase& phase) { phase.id = ExchangePhaseId::from_index(4); },
      [](PhysicalExchangePhase& phase) { phase.active[1] = false; },
      [](PhysicalExchangePhase& phase) { phase.programs[0][2] = 0x9; },
      [](PhysicalExchangePhase& phase) { phase.incoming_bases[0] = 4; },
      [](PhysicalExchangePhase& phase) { phase.tile_event_cycles[1] = 30; },
      [](PhysicalExchangePhase& phase) { phase.event_cycles = 30; },
      [](PhysicalExchangePhase& phase) { phase.activities[1][0].kind = ExchangeActivityKind::PartnerBusy; },
      [](PhysicalExchangePhase& phase) { phase.activities[1][0].memory_end_cycle = 27; },
      [](PhysicalExchangePhase& phase) { phase.activities[0].push_back(phase.activities[0][0]); },
      [](PhysicalExchangePhase& phase) { phase.repeat_patches[0][0].values[1] = 9; },
      [](PhysicalExchangePhase& phase) { phase.repeat_patches[0][0].word_offset = 2; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    PhysicalExchangePhase copy = original;
    ASSERT_EQ(copy, original);
    changes[i](copy);
    EXPECT_NE(copy, original) << "change " << i;
    EXPECT_EQ(original, two_tile_phase()) << "change " << i << " reached the original";
  }

  // Copies of ExchangeScheduleRun compare equal, and its counters take part in equality.
  ExchangeScheduleRun run{.phase = original, .initial_horizon = 40, .endpoint_lower_bound = 20, .neighborhood_improvements = 1};
  ExchangeScheduleRun other = run;
  EXPECT_EQ(run, other);
  other.neighborhood_improvements = 2;
  EXPECT_NE(run, other);
}

}  // namespace
}  // namespace orlo::codegen
