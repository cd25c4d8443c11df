/*
 * Validates a parsed exchange snapshot before any phase is scheduled. The schema version must
 * match, the tile count must lie within the hardware topology, phase numbers must be unique, and
 * each phase's transfers must convert to pending transfers. Checks run in that order and stop at
 * the first failure.
 */
#include "orlo/codegen/exchange/snapshot.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/target/hardware.hpp"

namespace orlo::codegen {

namespace {

// Checks the transfers of one phase: endpoints, alignment and sizes against
// the snapshot's tile count. The pending list is discarded; only its error matters.
LoweringResult<void> validate_phase_transfers(std::uint16_t tile_count, const ExchangeScheduleProblem& phase) {
  auto pending = pending_from_problem(tile_count, phase);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return {};
}

}  // namespace

LoweringResult<void> ExchangeScheduleSnapshot::validate() const {
  if (schema_version != exchange_snapshot_schema_version) {
    return invalid_snapshot_error(
        fmt::format("unsupported schema version {} (expected {})", schema_version, exchange_snapshot_schema_version));
  }
  // Zero tiles, or more tiles than the topology has, is rejected.
  if (tile_count == 0 || tile_count > target::HardwareTarget::topology().tile_count()) {
    return invalid_snapshot_error(fmt::format("tile count {} is outside the X612 topology", tile_count));
  }
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(phases.size());
  for (const ExchangeScheduleProblem& phase : phases) {
    // Phases are checked in document order, so the second occurrence of a phase number is the one
    // reported.
    if (!seen.insert(phase.phase).second) {
      return invalid_snapshot_error(fmt::format("duplicate phase {}", phase.phase));
    }
    // A phase's duplicate check comes before its transfer check.
    if (auto checked = validate_phase_transfers(tile_count, phase); !checked) return checked;
  }
  return {};
}

}  // namespace orlo::codegen
