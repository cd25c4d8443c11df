#pragma once

// The entry point that schedules one exchange phase: it validates the
// transfers, optimises their placement, finishes every tile's exchange
// program and assembles the scheduled phase. Every call starts from scratch
// and shares nothing with earlier calls.

#include <cstdint>
#include <vector>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/codegen/exchange/phase.hpp"
#include "orlo/codegen/exchange/snapshot.hpp"

namespace orlo::codegen {

// Schedules `problem` on the first `tile_count` logical tiles of the X612
// topology. Tiles that take no part get the inactive program.
LoweringResult<ExchangeScheduleRun> schedule_exchange_problem(std::uint16_t tile_count,
                                                              const ExchangeScheduleProblem& problem);

// The program of a tile that takes no part in a phase: the single Return word.
std::vector<std::uint32_t> inactive_exchange_program();

}  // namespace orlo::codegen
