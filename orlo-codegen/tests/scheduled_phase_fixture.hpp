#pragma once

// Hand-built scheduled phases for the validator's tests: every tile runs one
// plain delay up to its horizon and returns.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orlo/codegen/exchange/phase.hpp"
#include "orlo/target/exchange/row.hpp"
#include "orlo/target/instruction.hpp"

namespace orlo::codegen::testing {

// A program that runs for `cycles` cycles (one plain delay) and returns.
inline std::vector<std::uint32_t> program_of(std::uint32_t cycles) {
  if (cycles == 0) return {target::return_word};
  return {target::delay(cycles - 1), target::return_word};
}

// Sets the per-tile lists of `phase` from the tile horizons; activities are
// sized, and filled by the caller.
inline void set_horizons(PhysicalExchangePhase& phase, const std::vector<std::uint32_t>& horizons) {
  phase.tile_event_cycles = horizons;
  phase.event_cycles = 0;
  phase.active.clear();
  phase.programs.clear();
  for (std::uint32_t cycles : horizons) {
    phase.event_cycles = std::max(phase.event_cycles, cycles);
    phase.active.push_back(cycles != 0);
    phase.programs.push_back(program_of(cycles));
  }
  phase.incoming_bases.assign(horizons.size(), 0);
  phase.activities.resize(horizons.size());
  phase.repeat_patches.resize(horizons.size());
}

}  // namespace orlo::codegen::testing
