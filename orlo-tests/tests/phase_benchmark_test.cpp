/*
 * Unit tests for the replay benchmarking helpers: percentile selection, duration-buffer
 * reservation, the one-line metrics summary, per-tile dumps and the determinism check. Small
 * builders make sorted samples, scheduling problems with chosen destination counts and a two-tile
 * phase, and each test calls one helper directly and compares its value or its rendered error
 * text. check_determinism keeps its baseline in an optional the caller owns across calls, so its
 * test calls it in order and changes the phase between calls.
 */
#include "phase_benchmark.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orlo::replay {
namespace {

using std::chrono::nanoseconds;
using ::testing::HasSubstr;

// Durations of 1, 2, ..., n nanoseconds, sorted ascending.
std::vector<Duration> ascending(std::size_t count) {
  std::vector<Duration> samples;
  for (std::size_t value = 1; value <= count; ++value) samples.push_back(nanoseconds(value));
  return samples;
}

TEST(Percentile, NearestRankOnTheSortedSamples) {
  struct Case {
    std::size_t count;
    std::uint32_t percentile;
    std::int64_t expected_ns;
  };
  // Each expected value is the sample at nearest rank ceil(p*n/100), clamped to 1..n. For example,
  // n=10 and p=95 give ceil(9.5)=10, n=250 and p=95 give ceil(237.5)=238, n=101 and p=50 give
  // ceil(50.5)=51, and n=7 and p=0 give rank 0, which is raised to 1.
  const Case cases[] = {
      {1, 0, 1},    {1, 50, 1},    {1, 100, 1},  // one sample answers every percentile
      {2, 50, 1},   {2, 95, 2},                  // median the smaller, p95 the larger
      {4, 50, 2},                                // median the second smallest
      {20, 95, 19}, {10, 95, 10},                // rank rounds up
      {7, 0, 1},    {7, 100, 7},                 // rank clamped to 1..n
      {250, 50, 125}, {250, 95, 238}, {101, 50, 51},
  };
  for (const Case& test : cases) {
    // The samples are 1..n nanoseconds, so the expected nanosecond count equals the rank that was
    // picked.
    const auto samples = ascending(test.count);
    EXPECT_EQ(percentile(samples, test.percentile), nanoseconds(test.expected_ns))
        << "n=" << test.count << " p=" << test.percentile;
  }
}

TEST(ReservedDurations, ReservesOrReportsAnImpossibleCount) {
  const auto small = reserved_durations(1000);
  ASSERT_TRUE(small.has_value());
  EXPECT_TRUE(small->empty());
  EXPECT_GE(small->capacity(), 1000u);

  // The largest 64-bit count cannot be reserved, so the result is an error value rather than a
  // vector, and its message gives the count in decimal.
  const auto huge = reserved_durations(std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().render(), "Error: cannot reserve room for 18446744073709551615 timed runs\n");
}

// Builds a problem with one transfer per entry of `counts`, each holding that many default
// destinations, because metrics_line only counts them.
codegen::ExchangeScheduleProblem problem_with_destinations(std::uint32_t phase, std::vector<std::size_t> counts) {
  codegen::ExchangeScheduleProblem problem{phase, {}};
  for (const std::size_t count : counts) {
    target::PhysicalTransfer transfer;
    transfer.destinations.resize(count);
    problem.transfers.push_back(transfer);
  }
  return problem;
}

TEST(MetricsLine, FillsEveryKeyFromTheRunAndTheSortedDurations) {
  // destinations=6 in the expected line is 1+3+2 summed over the three transfers.
  const auto problem = problem_with_destinations(12, {1, 3, 2});
  codegen::ExchangeScheduleRun run;
  // rowWords=11 is the summed program lengths 3+1+7, and maximumRowWords=7 is the longest one.
  run.phase.programs = {{1, 2, 3}, {0x43A00000}, {1, 2, 3, 4, 5, 6, 7}};
  run.phase.event_cycles = 400;
  run.initial_horizon = 450;
  run.endpoint_lower_bound = 128;
  run.neighborhood_improvements = 3;
  // Timings print as milliseconds with three decimals. Min 1,234,567 ns gives 1.235, the median at
  // rank ceil(0.5*4)=2 gives 2.000, p95 at rank ceil(3.8)=4 and max both give 9.999, and the
  // validation median at rank 2 of 3 is 1,600 ns, so 0.002. lowerBoundGapCycles is 400-128=272.
  const std::vector<Duration> durations = {nanoseconds(1'234'567), nanoseconds(2'000'000), nanoseconds(2'500'499),
                                           nanoseconds(9'999'400)};
  const std::vector<Duration> validation = {nanoseconds(400), nanoseconds(1'600), nanoseconds(70'000)};
  EXPECT_EQ(metrics_line(problem, run, durations, validation),
            "phase=12 transfers=3 destinations=6 initialHorizonCycles=450 horizonCycles=400 "
            "endpointLowerBoundCycles=128 lowerBoundGapCycles=272 neighborhoodImprovements=3 rowWords=11 "
            "maximumRowWords=7 scheduleCodegenMinMs=1.235 scheduleCodegenMedianMs=2.000 scheduleCodegenP95Ms=9.999 "
            "scheduleCodegenMaxMs=9.999 validationMedianMs=0.002 invariants=PASS");
}

TEST(MetricsLine, GapIsZeroBelowTheBoundAndNoTilesMeansNoWords) {
  const auto problem = problem_with_destinations(0, {});
  codegen::ExchangeScheduleRun run;
  // The horizon of 90 lies below the bound of 100, so the expected gap is 0 and does not wrap
  // around.
  run.phase.event_cycles = 90;
  run.endpoint_lower_bound = 100;
  const std::vector<Duration> one = {nanoseconds(0)};
  EXPECT_EQ(metrics_line(problem, run, one, one),
            "phase=0 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=90 endpointLowerBoundCycles=100 "
            "lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=0 maximumRowWords=0 "
            "scheduleCodegenMinMs=0.000 scheduleCodegenMedianMs=0.000 scheduleCodegenP95Ms=0.000 "
            "scheduleCodegenMaxMs=0.000 validationMedianMs=0.000 invariants=PASS");
}

// Two tiles: tile 0 idle, tile 1 with a receive and a partner-busy interval
// around a delay and an explicit send.
codegen::PhysicalExchangePhase two_tile_phase() {
  codegen::PhysicalExchangePhase phase;
  phase.programs = {{0x43A00000}, {0x40A00009, 0x78200808, 0x43A00000}};
  // The fields of each activity appear in the dump in this order: transfer, kind, first cycle,
  // last cycle, memoryEnd, address and words.
  phase.activities = {
      {},
      {{4, codegen::ExchangeActivityKind::Receive, 10, 12, 17, 0xABC0, 2},
       {7, codegen::ExchangeActivityKind::PartnerBusy, 0, 9, 9, 0, 130}},
  };
  return phase;
}

TEST(TileDump, ActivitiesThenTheDecodedProgram) {
  const auto phase = two_tile_phase();
  const auto dump = tile_dump(5, phase, 1);
  ASSERT_TRUE(dump.has_value()) << dump.error().render();
  // Activity lines come first, then a bare header line, then one line per decoded word with its
  // cycle span, then a blank line. Addresses print in lowercase hex.
  EXPECT_EQ(*dump,
            "phase=5 logicalTile=1 transfer=4 Receive cycles=10..12 memoryEnd=17 address=0xabc0 words=2\n"
            "phase=5 logicalTile=1 transfer=7 PartnerBusy cycles=0..9 memoryEnd=9 address=0x0 words=130\n"
            "phase=5 logicalTile=1\n"
            "word+0 cycles=0..10 Delay\n"
            "word+1 cycles=10..12 Send { encoding: Explicit, words: 2, raw_operand: 257, send_control: Some(0), "
            "controls: [] }\n"
            "word+2 cycles=12..12 Return\n"
            "\n");

  // A tile with no activities gets only the header, its decoded program and the blank line.
  const auto idle = tile_dump(5, phase, 0);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle, "phase=5 logicalTile=0\nword+0 cycles=0..0 Return\n\n");
}

TEST(TileDump, FailsOutsideThePhaseOrOnAnUndecodableProgram) {
  auto phase = two_tile_phase();
  // Both the first index past the two tiles and the largest 64-bit value give the same
  // out-of-range message.
  for (const std::uint64_t tile : {std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto dump = tile_dump(5, phase, tile);
    ASSERT_FALSE(dump.has_value());
    EXPECT_EQ(dump.error().render(), "Error: logical tile " + std::to_string(tile) + " is out of range\n");
  }

  phase.programs[1] = {0x40A00009, 0xF0000000};  // a SENDPICP first word with no payload word
  const auto truncated = tile_dump(5, phase, 1);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().render(), "Error: exchange schedule is not encodable: truncated SENDPICP payload\n");
}

TEST(Determinism, KeepsAnIndependentCopyOfTheFirstRun) {
  std::optional<codegen::PhysicalExchangePhase> baseline;
  auto phase = two_tile_phase();
  // The first call, with an empty baseline, stores the phase and succeeds. The second identical
  // call compares against it.
  ASSERT_TRUE(check_determinism(baseline, phase, 9).has_value());
  ASSERT_TRUE(baseline.has_value());
  EXPECT_TRUE(check_determinism(baseline, phase, 9).has_value());

  // The baseline is a copy: changing the run it came from changes nothing.
  phase.activities[1][0].end_cycle += 1;
  const auto changed = check_determinism(baseline, phase, 9);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().render(), "Error: phase 9 scheduler/codegen output changed between identical runs\n");

  // Starts again from a fresh phase so that only the extra program word differs from the baseline.
  phase = two_tile_phase();
  phase.programs[0].push_back(0);
  EXPECT_FALSE(check_determinism(baseline, phase, 9).has_value());
}

}  // namespace
}  // namespace orlo::replay
