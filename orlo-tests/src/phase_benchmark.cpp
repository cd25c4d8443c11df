/*
 * Times the exchange scheduler and its validator on one phase problem, checks that repeated runs
 * give identical output, can dump one tile's activities and decoded program, and prints one
 * metrics line per phase. benchmark_phase does the work: untimed warm-ups, reserving the sample
 * lists, then the timed loop. The loop feeds the sorted samples to percentile and milliseconds for
 * the metrics line. A failure at any step becomes an ErrorReport and ends the phase at once.
 */
#include "phase_benchmark.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "orlo/codegen/exchange/schedule.hpp"
#include "orlo/codegen/exchange/validator.hpp"
#include "orlo/target/exchange/parse.hpp"

namespace orlo::replay {
namespace {

std::unexpected<ErrorReport> fail(std::string message) {
  return std::unexpected(ErrorReport::create(std::move(message)));
}

std::unexpected<ErrorReport> fail(const codegen::ExchangeLoweringError& error) {
  return std::unexpected(lowering_error_report(error));
}

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

// Expects samples sorted ascending and not empty, and uses the nearest-rank method. With count 20
// and percentile 95: q = 0 and r = 20, so rank = (1900 + 99) / 100 = 19, which selects
// samples[18]. With count 1 and percentile 50, rank 1 selects the only sample.
Duration percentile(std::span<const Duration> samples, std::uint32_t percentile) {
  const std::size_t count = samples.size();
  // ceil(count * percentile / 100) without forming the product: with
  // count = 100 q + r it is q * percentile + ceil(r * percentile / 100).
  const std::size_t p = percentile;
  const std::size_t rank = (count / 100) * p + ((count % 100) * p + 99) / 100;
  // The clamp turns rank 0 (percentile 0) into the first sample and caps ranks above count at the
  // last one.
  return samples[std::clamp<std::size_t>(rank, 1, count) - 1];
}

double milliseconds(Duration duration) { return std::chrono::duration<double>(duration).count() * 1000.0; }

// Both failures give the same report: a count beyond the vector's maximum size throws
// length_error, and a count the allocator cannot meet throws bad_alloc.
std::expected<std::vector<Duration>, ErrorReport> reserved_durations(std::uint64_t count) {
  std::vector<Duration> durations;
  try {
    durations.reserve(count);
  } catch (const std::length_error&) {
    return fail(fmt::format("cannot reserve room for {} timed runs", count));
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("cannot reserve room for {} timed runs", count));
  }
  return durations;
}

std::string metrics_line(const codegen::ExchangeScheduleProblem& problem, const codegen::ExchangeScheduleRun& run,
                         std::span<const Duration> durations, std::span<const Duration> validation_durations) {
  // Counts destinations summed over all transfers, and the total and largest row sizes over all
  // tile programs.
  std::size_t destinations = 0;
  for (const auto& transfer : problem.transfers) destinations += transfer.destinations.size();
  std::size_t row_words = 0;
  std::size_t maximum_row_words = 0;
  for (const auto& program : run.phase.programs) {
    row_words += program.size();
    maximum_row_words = std::max(maximum_row_words, program.size());
  }
  const std::uint32_t horizon = run.phase.event_cycles;
  // Clamped to 0 when the horizon is not above the lower bound, so the unsigned subtraction cannot
  // wrap.
  const std::uint32_t gap = horizon > run.endpoint_lower_bound ? horizon - run.endpoint_lower_bound : 0;
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} endpointLowerBoundCycles={} "
      "lowerBoundGapCycles={} neighborhoodImprovements={} rowWords={} maximumRowWords={} scheduleCodegenMinMs={:.3f} "
      "scheduleCodegenMedianMs={:.3f} scheduleCodegenP95Ms={:.3f} scheduleCodegenMaxMs={:.3f} "
      "validationMedianMs={:.3f} invariants=PASS",
      problem.phase, problem.transfers.size(), destinations, run.initial_horizon, horizon, run.endpoint_lower_bound,
      gap, run.neighborhood_improvements, row_words, maximum_row_words, milliseconds(durations.front()),
      milliseconds(percentile(durations, 50)), milliseconds(percentile(durations, 95)),
      milliseconds(durations.back()), milliseconds(percentile(validation_durations, 50)));
}

std::expected<std::string, ErrorReport> tile_dump(std::uint32_t phase_number,
                                                  const codegen::PhysicalExchangePhase& phase, std::uint64_t tile) {
  // Both lists are indexed by the tile, so it is checked against each of them.
  if (tile >= phase.programs.size() || tile >= phase.activities.size()) {
    return fail(fmt::format("logical tile {} is out of range", tile));
  }
  const auto index = static_cast<std::size_t>(tile);
  std::string text;
  for (const codegen::ExchangeActivity& activity : phase.activities[index]) {
    fmt::format_to(std::back_inserter(text),
                   "phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} address=0x{:x} words={}\n",
                   phase_number, tile, activity.transfer, activity.kind, activity.start_cycle, activity.end_cycle,
                   activity.memory_end_cycle, activity.address, activity.words);
  }
  const auto decoded = target::diagnose_plan_program(phase.programs[index], std::nullopt);
  // A decode failure becomes the report's message, using the decoder's display text.
  if (!decoded) return fail(decoded.error().display());
  fmt::format_to(std::back_inserter(text), "phase={} logicalTile={}\n{}\n", phase_number, tile, decoded->render());
  return text;
}

// The first call stores a copy of the phase as the baseline; each later phase must compare equal
// to it.
std::expected<void, ErrorReport> check_determinism(std::optional<codegen::PhysicalExchangePhase>& baseline,
                                                   const codegen::PhysicalExchangePhase& phase,
                                                   std::uint32_t phase_number) {
  if (!baseline) {
    baseline = phase;
    return {};
  }
  if (*baseline != phase) {
    return fail(fmt::format("phase {} scheduler/codegen output changed between identical runs", phase_number));
  }
  return {};
}

std::expected<void, ErrorReport> benchmark_phase(const codegen::ExchangeScheduleProblem& problem,
                                                 std::uint16_t tile_count, const Arguments& arguments) {
  // Warm-ups do the work of a timed run, untimed and without the comparison.
  for (std::uint64_t round = 0; round < arguments.warmup; ++round) {
    auto run = codegen::schedule_exchange_problem(tile_count, problem);
    // DoNotOptimize keeps the compiler from discarding the result, so the untimed run does the
    // same work as a timed one.
    benchmark::DoNotOptimize(run);
    if (!run) return fail(run.error());
    if (auto valid = codegen::validate_exchange_schedule(tile_count, problem, run->phase); !valid) {
      return fail(valid.error());
    }
  }

  // Reserved up front, so that no list grows inside the timed loop.
  auto durations = reserved_durations(arguments.iterations);
  if (!durations) return std::unexpected(std::move(durations.error()));
  auto validation_durations = reserved_durations(arguments.iterations);
  if (!validation_durations) return std::unexpected(std::move(validation_durations.error()));

  std::optional<codegen::PhysicalExchangePhase> baseline;
  // With zero iterations the loop never runs, so no metrics line is printed and the call still
  // succeeds.
  for (std::uint64_t round = 0; round < arguments.iterations; ++round) {
    // Only the scheduling call and the hand-over of its result are timed.
    const auto schedule_start = Clock::now();
    auto run = codegen::schedule_exchange_problem(tile_count, problem);
    benchmark::DoNotOptimize(run);
    // The end time is taken before the error check, so a failed run is never recorded as a sample.
    const auto schedule_end = Clock::now();
    if (!run) return fail(run.error());
    durations->push_back(schedule_end - schedule_start);

    const auto validation_start = Clock::now();
    auto valid = codegen::validate_exchange_schedule(tile_count, problem, run->phase);
    benchmark::DoNotOptimize(valid);
    const auto validation_end = Clock::now();
    if (!valid) return fail(valid.error());
    validation_durations->push_back(validation_end - validation_start);

    if (auto same = check_determinism(baseline, run->phase, problem.phase); !same) {
      return std::unexpected(std::move(same.error()));
    }

    // Only the first round dumps, so the dump is printed once and before the metrics line.
    if (durations->size() == 1 && arguments.dump_tile) {
      auto dump = tile_dump(problem.phase, run->phase, *arguments.dump_tile);
      if (!dump) return std::unexpected(std::move(dump.error()));
      print(*dump);
    }

    // True only in the last round. Sorting then puts both lists in the order that percentile and
    // metrics_line expect.
    if (durations->size() == arguments.iterations) {
      std::ranges::sort(*durations);
      std::ranges::sort(*validation_durations);
      print(metrics_line(problem, *run, *durations, *validation_durations) + "\n");
    }
  }
  return {};
}

}  // namespace orlo::replay
