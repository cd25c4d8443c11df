#pragma once

// The priority list scheduler behind the first, greedy schedule of a phase.
// It hands out ready transfers one at a time: the one that can start
// earliest, then the one whose tiles carry the most exchange work. A
// transfer is ready once every transfer it depends on has been placed.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "orlo/codegen/exchange/pending.hpp"

namespace orlo::codegen {

// One entry of the ready queue. "Greater" means "pops first": the smaller
// earliest start, then the larger endpoint pressure, more destinations, more
// items, the lower source tile, the lower transfer index.
struct ReadyTransfer {
  std::uint32_t earliest_start = 0;
  std::uint64_t endpoint_pressure = 0;
  std::size_t fanout = 0;
  std::uint32_t words = 0;
  std::uint16_t source = 0;
  TransferIndex index = 0;

  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
  friend std::strong_ordering operator<=>(const ReadyTransfer& left, const ReadyTransfer& right) {
    if (left.earliest_start != right.earliest_start) return right.earliest_start <=> left.earliest_start;
    if (left.endpoint_pressure != right.endpoint_pressure) return left.endpoint_pressure <=> right.endpoint_pressure;
    if (left.fanout != right.fanout) return left.fanout <=> right.fanout;
    if (left.words != right.words) return left.words <=> right.words;
    if (left.source != right.source) return right.source <=> left.source;
    return right.index <=> left.index;
  }
};

// Lives for one greedy materialisation. Calling order: create; then
// repeatedly next (with the availability of the schedule being built), place
// the returned transfer no earlier than the returned start, and complete it
// with its payload completion; stop when next returns nothing.
struct TransferScheduler {
  // The transfers being scheduled; transfer index = position.
  std::span<const PendingTransfer> transfers;
  // Items moved through each tile; shrinks as transfers complete only when
  // dynamic_word_pressure is set.
  std::vector<std::uint64_t> word_pressure;
  // Set when some transfer has more than one destination.
  bool dynamic_word_pressure = false;
  // The transfers that depend on transfer i, ascending, are
  // dependents[dependent_ranges[i].first .. dependent_ranges[i].second);
  // completing i empties its range.
  std::vector<TransferIndex> dependents;
  std::vector<std::pair<std::size_t, std::size_t>> dependent_ranges;
  // Dependencies of each transfer not yet completed.
  std::vector<std::size_t> indegrees;
  // Latest payload completion among each transfer's completed dependencies.
  std::vector<std::uint32_t> dependency_ready;
  // Ready transfers, possibly with stale keys (binary max-heap).
  std::priority_queue<ReadyTransfer> ready;
  std::size_t completed = 0;

  // A scheduler over `transfers` (which must outlive it) with every
  // dependency-free transfer queued at start 0.
  static TransferScheduler create(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);

  // Queues transfer `index` with the given start, computing the other keys
  // from the current word pressure.
  void push_ready(TransferIndex index, std::uint32_t earliest_start);

  // The next transfer to place and its earliest start, or nothing when every
  // ready transfer has been handed out. `tile_availability` has one entry per
  // tile.
  std::optional<std::pair<TransferIndex, std::uint32_t>> next(std::span<const TileAvailability> tile_availability);

  // Records that transfer `index` was placed and its payload completes at
  // `completion`; queues the dependents this frees.
  void complete(TransferIndex index, std::uint32_t completion);

  bool is_complete() const { return completed == transfers.size(); }
};

}  // namespace orlo::codegen
