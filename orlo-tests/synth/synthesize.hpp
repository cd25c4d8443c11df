#pragma once

// The snapshot synthesiser: exchange phases shaped like those of a compiled
// application on the ORLO, built from a checked plan (request.hpp).
//
// Every transfer written passes the snapshot checks and resolves into routes
// (candidates that the route builder refuses, such as paired payloads whose
// receive controls would coincide, are drawn again). Each phase has its own
// random stream derived from the seed and its position, so a phase does not
// depend on the phases before it.

#include <cstdint>
#include <expected>
#include <string>

#include "orlo/codegen/exchange/snapshot.hpp"
#include "orlo/target/exchange/transfer.hpp"
#include "orlo/target/topology.hpp"
#include "request.hpp"

namespace orlo::synth {

// Tile memory that synthesised transfers read and write: [begin, end), both
// the standard and the interleaved SRAM regions.
inline constexpr std::uint32_t tile_memory_begin = 0x4000;
inline constexpr std::uint32_t tile_memory_end = 0x9C000;

// The phase at position `index` (0-based) of the plan; its phase number
// increases with the position. Fails only when no routable transfer can be
// found for some draw, which the plan's checks make practically impossible.
std::expected<codegen::ExchangeScheduleProblem, std::string> synthesize_phase(const SynthPlan& plan,
                                                                              std::uint32_t index);

// The whole snapshot (schema version 4): plan_request, then every phase.
std::expected<codegen::ExchangeScheduleSnapshot, std::string> synthesize_snapshot(const SynthRequest& request);

// Whether the route builder accepts the transfer on `topology` whichever
// route the scheduler picks for it: a single-destination 32-bit transfer is
// tried both as a multicast and as a point-to-point transfer.
bool transfer_is_routable(const target::Topology& topology, const target::PhysicalTransfer& transfer);

}  // namespace orlo::synth
