/*
 * Lowers one phase's exchange problem into per-tile programs for a prefix of the hardware
 * topology. The problem is turned into pending transfers, each tile's incoming base is derived
 * from them, and both go to the optimizer together with the topology prefix. The optimized
 * schedule's builder then yields the programs, which must end at the scheduled horizon. They are
 * packed into a PhysicalExchangePhase and returned with the optimizer's statistics. Each failure
 * comes back as an unexpected LoweringResult instead of being thrown.
 */
#include "orlo/codegen/exchange/schedule.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "orlo/codegen/exchange/neighborhood.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/target/exchange/row.hpp"
#include "orlo/target/hardware.hpp"

namespace orlo::codegen {

LoweringResult<ExchangeScheduleRun> schedule_exchange_problem(std::uint16_t tile_count,
                                                              const ExchangeScheduleProblem& problem) {
  const target::Topology board = target::HardwareTarget::topology();
  // Zero tiles, or more tiles than the board has, is rejected before a prefix is taken.
  if (tile_count == 0 || tile_count > board.tile_count()) {
    return invalid_snapshot_error(fmt::format("tile count {} is outside the X612 topology", tile_count));
  }
  target::ExchangeResult<target::Topology> topology = board.prefix(tile_count);
  if (!topology) return std::unexpected(ExchangeLoweringError(topology.error()));

  LoweringResult<std::vector<PendingTransfer>> pending = pending_from_problem(tile_count, problem);
  if (!pending) return std::unexpected(std::move(pending.error()));
  LoweringResult<std::vector<std::optional<std::uint32_t>>> bases = incoming_bases(*pending, tile_count);
  if (!bases) return std::unexpected(std::move(bases.error()));

  LoweringResult<OptimizedSchedule> optimized = optimize_pending_schedule(*topology, *pending, *bases, tile_count);
  if (!optimized) return std::unexpected(std::move(optimized.error()));
  // schedule is a reference into optimized, so the moves below take their values out of the
  // optimizer's result.
  MaterializedSchedule& schedule = optimized->schedule;

  // A schedule whose encoding check succeeded kept the very programs finish
  // would emit (and self-check) again.
  target::ExchangeResult<target::PhasePrograms> programs =
      schedule.checked_programs.programs ? schedule.builder.finished_from(*schedule.checked_programs.programs)
                                         : std::move(schedule.builder).finish();
  if (!programs) return std::unexpected(ExchangeLoweringError(programs.error()));
  // The emitted rows must end exactly at the horizon the optimizer computed. A mismatch is
  // reported as an invariant error, not as bad input.
  if (programs->event_cycles != schedule.horizon) {
    return invariant_error(fmt::format("phase {} row horizon {} differs from scheduled horizon {}", problem.phase,
                                       programs->event_cycles, schedule.horizon));
  }

  PhysicalExchangePhase phase;
  phase.id = ExchangePhaseId::from_index(problem.phase);
  phase.active.resize(tile_count);
  phase.programs.resize(tile_count);
  phase.incoming_bases.resize(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    auto& program = programs->programs[tile];
    phase.active[tile] = program.has_value();
    // A tile without a program gets inactive_exchange_program, so every index is filled; active
    // records which tiles had a program of their own.
    phase.programs[tile] = program ? std::move(*program) : inactive_exchange_program();
    // A tile with no incoming base records 0.
    phase.incoming_bases[tile] = (*bases)[tile].value_or(0);
  }
  phase.tile_event_cycles = std::move(programs->tile_event_cycles);
  phase.event_cycles = schedule.horizon;
  phase.activities = std::move(schedule.activities);
  phase.repeat_patches.resize(tile_count);

  return ExchangeScheduleRun{
      .phase = std::move(phase),
      .initial_horizon = optimized->initial_horizon,
      .endpoint_lower_bound = optimized->endpoint_lower_bound,
      .neighborhood_improvements = optimized->neighborhood_improvements,
  };
}

// A program of a single return word, so an inactive tile ends at once.
std::vector<std::uint32_t> inactive_exchange_program() { return {target::return_word}; }

}  // namespace orlo::codegen
