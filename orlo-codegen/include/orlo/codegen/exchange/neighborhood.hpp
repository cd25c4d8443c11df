#pragma once

// The scheduler's optimiser. It starts from the greedy schedule and tries to
// shorten its horizon: once with the matching-wave order, then repeatedly
// with a critical-neighbourhood order. Every candidate order is materialised
// for real and replaces the incumbent only when its horizon is strictly
// smaller; the search stops at the first candidate that does not improve.
//
// A critical-neighbourhood order follows the chain of transfers that fixes
// the incumbent's length, marks the transfers near that chain on every tile's
// timeline, and re-derives a whole order with a fast list-scheduling
// simulation (one cycle per item) that keeps the incumbent's order in coarse
// blocks (epochs) and favours contiguous receives and then the marked
// transfers among otherwise equal choices.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/codegen/exchange/materialized.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::codegen {

// Strategy labels of the final schedule.
// The greedy list-scheduled schedule, each tile's send and receive side booked independently.
inline constexpr std::string_view full_duplex_kind = "full-duplex";
inline constexpr std::string_view matching_waves_kind = "matching-waves";
inline constexpr std::string_view critical_neighborhood_kind = "critical-neighborhood";

// The optimiser's result.
struct OptimizedSchedule {
  // The best schedule found.
  MaterializedSchedule schedule;
  // Horizon of the greedy schedule.
  std::uint32_t initial_horizon = 0;
  // The phase's endpoint-work lower bound; reported only.
  std::uint32_t endpoint_lower_bound = 0;
  // One of the three labels above.
  std::string selected_kind{full_duplex_kind};
  // Critical-neighbourhood candidates accepted.
  std::size_t neighborhood_improvements = 0;
};

// Priority of a ready transfer in the repair simulation. "Greater" means
// "pops first": the smaller simulated start, the smaller epoch, more
// destinations continuing their tile's receive stream, membership in the
// neighbourhood, the larger remaining word pressure, the earlier incumbent
// position, the lower index.
struct RepairReady {
  std::uint32_t earliest_start = 0;
  std::size_t epoch = 0;
  std::size_t contiguous_receivers = 0;
  bool in_neighborhood = false;
  std::uint64_t endpoint_pressure = 0;
  std::size_t incumbent_rank = 0;
  TransferIndex index = 0;

  friend bool operator==(const RepairReady&, const RepairReady&) = default;
  friend std::strong_ordering operator<=>(const RepairReady& left, const RepairReady& right) {
    if (left.earliest_start != right.earliest_start) return right.earliest_start <=> left.earliest_start;
    if (left.epoch != right.epoch) return right.epoch <=> left.epoch;
    if (left.contiguous_receivers != right.contiguous_receivers) {
      return left.contiguous_receivers <=> right.contiguous_receivers;
    }
    if (left.in_neighborhood != right.in_neighborhood) return left.in_neighborhood <=> right.in_neighborhood;
    if (left.endpoint_pressure != right.endpoint_pressure) return left.endpoint_pressure <=> right.endpoint_pressure;
    if (left.incumbent_rank != right.incumbent_rank) return right.incumbent_rank <=> left.incumbent_rank;
    return right.index <=> left.index;
  }
};

// Builds the greedy schedule and improves it. Fails only when the greedy
// materialisation fails.
LoweringResult<OptimizedSchedule> optimize_pending_schedule(const target::Topology& topology,
                                                            std::span<const PendingTransfer> pending,
                                                            std::span<const std::optional<std::uint32_t>> incoming_bases,
                                                            std::uint16_t tile_count);

// Improves `schedule` (the first incumbent, labelled `initial_kind`).
// Candidates that fail to materialise are dropped; this never fails.
OptimizedSchedule improve_pending_schedule(const target::Topology& topology, std::span<const PendingTransfer> pending,
                                           std::span<const std::optional<std::uint32_t>> incoming_bases,
                                           std::uint16_t tile_count, MaterializedSchedule schedule,
                                           std::string_view initial_kind);

// A complete order (every transfer once, dependencies first) re-derived
// around the incumbent's critical chain; equal to `incumbent.order` when no
// useful candidate exists. Reads only the incumbent's order and dependencies.
std::vector<TransferIndex> critical_neighborhood_order(std::span<const PendingTransfer> pending,
                                                       std::uint16_t tile_count,
                                                       const MaterializedSchedule& incumbent);

// Per transfer, whether it lies on the incumbent's critical chain: starting
// from the transfer with the latest payload completion (the higher index
// among equals), follow each placed transfer's predecessor until there is
// none or the chain meets itself.
std::vector<bool> critical_chain(const MaterializedSchedule& incumbent);

// Per transfer, whether it lies in the critical neighbourhood: on every tile's
// timeline (the transfers occupying the tile, in incumbent order), each
// critical transfer marks the transfers up to max(1, isqrt(length)) positions
// before and after it, itself included.
std::vector<bool> critical_neighborhood(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                                        std::span<const TransferIndex> incumbent_order,
                                        const std::vector<bool>& critical);

// The repair priority of transfer `index` under the current simulation state:
// `availability` and `next_receive_address` per tile (the byte address just
// past each tile's last simulated receive), `word_pressure` per tile, `rank`
// (incumbent position) and `neighborhood` per transfer.
RepairReady repair_ready(TransferIndex index, std::span<const PendingTransfer> pending,
                         std::span<const TileAvailability> availability,
                         std::span<const std::optional<std::uint32_t>> next_receive_address,
                         std::span<const std::uint64_t> word_pressure, std::span<const std::size_t> rank,
                         std::size_t epoch_width, const std::vector<bool>& neighborhood);

}  // namespace orlo::codegen
