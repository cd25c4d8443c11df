#pragma once

// The main procedure of phase_replay: command line, snapshot loading and
// validation, phase selection, the run header, the per-phase runs and the total
// time.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "arguments.hpp"
#include "error_report.hpp"
#include "orlo/codegen/exchange/snapshot.hpp"

namespace orlo::replay {

// Runs phase_replay with the process's arguments and returns its exit status:
// 0 on success, 1 after an error report, 2 after a usage error.
int run(int argc, char** argv);

// Everything after parsing: loads and validates the snapshot, selects the
// phases, prints the header, runs each selected phase and prints the total time.
std::expected<void, ErrorReport> replay(const Arguments& arguments);

// Cuts every transfer's source addresses down to the first Repeat iteration.
void keep_first_iteration_only(codegen::ExchangeScheduleSnapshot& snapshot);

// The snapshot's phases whose number is in `phases`, in snapshot order; every
// phase when `phases` is empty. Fails on a repeated phase ID and on an ID that
// no phase has (the smallest such ID is reported).
std::expected<std::vector<const codegen::ExchangeScheduleProblem*>, ErrorReport> select_phases(
    const codegen::ExchangeScheduleSnapshot& snapshot, std::span<const std::uint32_t> phases);

}  // namespace orlo::replay
