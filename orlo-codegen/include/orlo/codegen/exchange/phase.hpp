#pragma once

// The scheduled phase: the result of scheduling one exchange phase, with the
// per-tile programs, horizons and bus activities.

#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orlo/codegen/low.hpp"

namespace orlo::codegen {

// What a tile does during one activity. The order is shared with the package
// library and must not change.
enum class ExchangeActivityKind : std::uint8_t {
  // The tile sends the transfer's payload.
  Send,
  // The tile receives it.
  Receive,
  // The tile is the reserved partner of a paired 64-bit sender; its bus is
  // occupied by that send.
  PartnerBusy,
};

// "Send", "Receive" or "PartnerBusy".
std::string_view display(ExchangeActivityKind kind);

// One interval of use of a tile's exchange bus by one transfer. Cycles count
// from phase entry; intervals are half-open.
struct ExchangeActivity {
  // Transfer index within the phase.
  std::uint32_t transfer = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  // End of the interval in which the activity's SRAM words may still be
  // accessed; never before end_cycle.
  std::uint32_t memory_end_cycle = 0;
  // Byte address on this tile: the first source address for Send and
  // PartnerBusy, the destination address for Receive.
  std::uint32_t address = 0;
  // Payload length in 32-bit words.
  std::uint32_t words = 0;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

// Words to overwrite in a tile's program. Never created by this system; the
// validator rejects a phase that carries one.
struct ExchangeRowPatch {
  std::uint32_t word_offset = 0;
  std::vector<std::uint32_t> values;

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

// The complete result for one phase. Every per-tile list has one entry per
// logical tile of the snapshot.
struct PhysicalExchangePhase {
  ExchangePhaseId id;
  // True when the tile has an exchange program of its own.
  std::vector<bool> active;
  // Each tile's exchange program; inactive tiles carry the one-word inactive program.
  std::vector<std::vector<std::uint32_t>> programs;
  // Each tile's incoming base address, 0 when it has none.
  std::vector<std::uint32_t> incoming_bases;
  // Each tile's exchange horizon; 0 for an inactive tile.
  std::vector<std::uint32_t> tile_event_cycles;
  // The phase horizon: the largest tile horizon.
  std::uint32_t event_cycles = 0;
  // Each tile's activities, in placement order.
  std::vector<std::vector<ExchangeActivity>> activities;
  // Each tile's row patches; empty for every tile of a standalone phase.
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

// The result of one scheduling run.
struct ExchangeScheduleRun {
  PhysicalExchangePhase phase;
  // Horizon of the first (greedy) schedule, before improvement.
  std::uint32_t initial_horizon = 0;
  // Lower bound on the horizon from the per-tile endpoint work.
  std::uint32_t endpoint_lower_bound = 0;
  // Improvements accepted by the optimiser.
  std::uint64_t neighborhood_improvements = 0;

  friend bool operator==(const ExchangeScheduleRun&, const ExchangeScheduleRun&) = default;
};

}  // namespace orlo::codegen

// `{}` formats an ExchangeActivityKind with its variant name.
template <>
struct fmt::formatter<orlo::codegen::ExchangeActivityKind> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(orlo::codegen::ExchangeActivityKind kind, Context& context) const {
    return fmt::formatter<std::string_view>::format(orlo::codegen::display(kind), context);
  }
};
