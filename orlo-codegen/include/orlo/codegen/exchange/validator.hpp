#pragma once

// The schedule validator: checks a scheduled phase against the snapshot phase
// it was made from, using only the phase's activity records and its programs
// decoded again, never the scheduler's internal state.

#include <cstdint>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/codegen/exchange/phase.hpp"
#include "orlo/codegen/exchange/snapshot.hpp"

namespace orlo::codegen {

// Returns the first violated invariant as an Invariant error; decoding and
// topology failures keep their own variants.
LoweringResult<void> validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& phase);

}  // namespace orlo::codegen
