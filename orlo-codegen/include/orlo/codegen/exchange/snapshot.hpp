#pragma once

// The exchange-schedule snapshot: the physical exchange phases of one compiled
// application, as read from its JSON file (see snapshot_reader.hpp).

#include <cstdint>
#include <vector>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/target/exchange/transfer.hpp"

namespace orlo::codegen {

// The only snapshot format version that validate() accepts.
inline constexpr std::uint32_t exchange_snapshot_schema_version = 4;

// One physical exchange phase: its ID and its transfers, each identified by its
// index in `transfers`.
struct ExchangeScheduleProblem {
  std::uint32_t phase = 0;
  std::vector<target::PhysicalTransfer> transfers;

  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

struct ExchangeScheduleSnapshot {
  std::uint32_t schema_version = 0;
  // Logical tiles 0 .. tile_count - 1 are used by the phases.
  std::uint16_t tile_count = 0;
  // In snapshot order.
  std::vector<ExchangeScheduleProblem> phases;

  // The whole-snapshot check made right after reading: the schema version, the
  // tile count against the X612 topology, distinct phase numbers and every
  // phase's transfers. The first failure is returned; nothing is modified.
  LoweringResult<void> validate() const;

  friend bool operator==(const ExchangeScheduleSnapshot&, const ExchangeScheduleSnapshot&) = default;
};

}  // namespace orlo::codegen
