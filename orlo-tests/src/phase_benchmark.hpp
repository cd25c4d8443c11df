#pragma once

// The per-phase benchmark of phase_replay: untimed warm-ups, timed scheduling
// runs, validation of every result, the determinism check, the optional tile
// dump and the metrics line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "error_report.hpp"
#include "orlo/codegen/exchange/phase.hpp"
#include "orlo/codegen/exchange/snapshot.hpp"

namespace orlo::replay {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Nearest rank on `samples`, which must be non-empty and sorted ascending:
// the sample at rank ceil(n * percentile / 100), the rank clamped to 1..n.
Duration percentile(std::span<const Duration> samples, std::uint32_t percentile);

// The duration in milliseconds: its seconds as a double times 1000.
double milliseconds(Duration duration);

// An empty list with room for `count` entries, so that appending up to `count`
// durations never allocates. A count the allocator cannot serve is an error.
std::expected<std::vector<Duration>, ErrorReport> reserved_durations(std::uint64_t count);

// The metrics line of `problem` from its last timed `run`, without the line end.
// Both duration lists must be non-empty and sorted ascending.
std::string metrics_line(const codegen::ExchangeScheduleProblem& problem, const codegen::ExchangeScheduleRun& run,
                         std::span<const Duration> durations, std::span<const Duration> validation_durations);

// The dump of logical tile `tile` of a scheduled phase: one line per activity,
// then "phase={} logicalTile={}" and the tile's decoded program. Every line
// ends with a line end, and the dump ends with one more (after the program).
std::expected<std::string, ErrorReport> tile_dump(std::uint32_t phase_number,
                                                  const codegen::PhysicalExchangePhase& phase, std::uint64_t tile);

// The determinism check of the timed runs: the first call keeps a deep copy of
// `phase` as the baseline; every later call fails when `phase` differs from it
// in any field.
std::expected<void, ErrorReport> check_determinism(std::optional<codegen::PhysicalExchangePhase>& baseline,
                                                   const codegen::PhysicalExchangePhase& phase,
                                                   std::uint32_t phase_number);

// Benchmarks one phase as configured by `arguments` (warmup, iterations,
// dump_tile) and prints its dump and metrics line on standard output. The
// first failure ends the phase; lines printed before it stay printed.
std::expected<void, ErrorReport> benchmark_phase(const codegen::ExchangeScheduleProblem& problem,
                                                 std::uint16_t tile_count, const Arguments& arguments);

}  // namespace orlo::replay
