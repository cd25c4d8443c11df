#pragma once

// Writing a snapshot as JSON in the object form, one transfer per line. The
// pieces can be written one phase at a time, so a large snapshot never has to
// be held in memory as a whole.

#include <cstdint>
#include <string>
#include <string_view>

#include "orlo/codegen/exchange/snapshot.hpp"

namespace orlo::synth {

// Appends the opening of the document: a "comment" (skipped by readers),
// "schema_version" 4, "tile_count" and the opening of "phases".
void append_snapshot_head(std::string& out, std::uint16_t tile_count, std::string_view comment);
// Appends one phase record; `first` is true for the first phase of the document.
void append_snapshot_phase(std::string& out, const codegen::ExchangeScheduleProblem& phase, bool first);
// Appends the closing of "phases" and of the document.
void append_snapshot_tail(std::string& out);

// The whole document for `snapshot` (its schema version is written as 4).
std::string snapshot_json(const codegen::ExchangeScheduleSnapshot& snapshot, std::string_view comment);

}  // namespace orlo::synth
