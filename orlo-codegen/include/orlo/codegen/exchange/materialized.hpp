#pragma once

// The materialised schedule: one complete placement of a phase's pending
// transfers into a phase program builder, with what the scheduler needs to
// judge and improve it (per-tile availability, the SRAM windows of every
// placed send and receive, per-tile activities, the placement order and, per
// transfer, the dependency that fixed its start).
//
// Placing a transfer: start at the earliest cycle its endpoints and
// dependencies allow, let the builder move it later until its rows fit, then
// move it later again until no send on a tile reads an SRAM element that a
// receive on the same tile writes in overlapping cycles; repeat until the
// builder and the memory check agree on one offset, then commit it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/codegen/exchange/phase.hpp"
#include "orlo/codegen/low.hpp"
#include "orlo/target/exchange/phase_builder.hpp"
#include "orlo/target/exchange/transfer.hpp"
#include "orlo/target/memory.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::codegen {

// The SRAM access windows recorded on one side (sends or receives) of one
// tile, filed under every memory element they touch. The entries are kept in
// one contiguous list sorted by element and then start, each carrying the
// running maximum of the ends of its element's entries so far; so the latest
// end among the windows that overlap a query window is found by one binary
// search per element, however many windows the tile holds.
class MemoryWindowIndex {
 public:
  // Records the window [start, end) touching `elements` (any range of
  // MemoryElement, e.g. a std::span or target::memory_elements_for_words).
  template <class Elements>
  void insert(std::uint32_t start, std::uint32_t end, const Elements& elements) {
    for (const target::MemoryElement& element : elements) insert_one(element, start, end);
    ++window_count_;
  }
  void insert(const MemoryAccess& access) { insert(access.start, access.end, access.elements); }

  // The largest end among the recorded windows that overlap [start, end)
  // (each starts before the other ends) and touch at least one of
  // `elements`; nothing when there is none.
  template <class Elements>
  std::optional<std::uint32_t> latest_overlapping_end(std::uint32_t start, std::uint32_t end,
                                                      const Elements& elements) const {
    // The latest end among the element's windows that start before `end`
    // overlaps [start, end) exactly when it lies after `start`.
    std::optional<std::uint32_t> latest;
    for (const target::MemoryElement& element : elements) {
      const std::optional<std::uint32_t> found = latest_end_starting_before(element, end);
      if (found && *found > start && (!latest || *found > *latest)) latest = found;
    }
    return latest;
  }

  // Makes room for `element_count` element entries (capacity only).
  void reserve(std::size_t element_count) { entries_.reserve(element_count); }
  // Forgets every window, keeping the storage.
  void clear() {
    entries_.clear();
    window_count_ = 0;
  }

  // Number of windows recorded.
  std::size_t size() const { return window_count_; }
  bool empty() const { return window_count_ == 0; }

  friend bool operator==(const MemoryWindowIndex&, const MemoryWindowIndex&) = default;

 private:
  struct Entry {
    target::MemoryElement element;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    // The largest end of this entry and of every entry of the same element
    // sorted before it.
    std::uint32_t running_end = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  void insert_one(target::MemoryElement element, std::uint32_t start, std::uint32_t end);
  // The largest end among the windows of `element` that start before `before`.
  std::optional<std::uint32_t> latest_end_starting_before(target::MemoryElement element,
                                                          std::uint32_t before) const;

  std::vector<Entry> entries_;  // ascending by element, then start
  std::size_t window_count_ = 0;
};

// The SRAM windows of the sends and receives placed on one tile so far.
struct TileMemoryWindows {
  MemoryWindowIndex sends;
  MemoryWindowIndex receives;

  friend bool operator==(const TileMemoryWindows&, const TileMemoryWindows&) = default;
};

struct MaterializedSchedule;

// A transfer's source shard and source offset, as recorded per sending tile.
using ScheduledSend = std::pair<LowShardId, std::uint32_t>;

// What every materialisation of one phase can share, filled as first needed:
// each transfer in resolved form (or its resolution error) and the phase's
// memory dependencies. Valid for one topology, pending list and set of
// incoming bases only.
class PhasePlacementCache {
 public:
  // The resolution of transfer `index` of `pending` with the incoming base of
  // its first destination tile.
  const target::ExchangeResult<target::ResolvedTransfer>& resolved(
      const target::Topology& topology, std::span<const PendingTransfer> pending,
      std::span<const std::optional<std::uint32_t>> incoming_bases, TransferIndex index);

  // prepare_transfer of that resolution (which must have succeeded).
  const target::ExchangeResult<target::PreparedTransfer>& prepared(
      const target::Topology& topology, std::span<const PendingTransfer> pending,
      std::span<const std::optional<std::uint32_t>> incoming_bases, TransferIndex index);

  // Asks the processor to start loading what placing transfer `index` will
  // read first (a hint only).
  void prefetch(std::span<const PendingTransfer> pending, TransferIndex index) const;

  // Makes room in a new schedule's per-tile lists for what the phase will
  // place on each tile (capacity only).
  void reserve_tiles(MaterializedSchedule& schedule, std::span<const PendingTransfer> pending);

  // An empty schedule, as MaterializedSchedule::create makes it, built in
  // the storage of a recycled schedule when one is at hand.
  MaterializedSchedule empty_schedule(std::uint16_t tile_count, std::size_t transfer_count, bool validate_encoding);
  // Keeps the storage of a schedule that is no longer needed for the next
  // empty_schedule of the phase.
  void recycle(MaterializedSchedule&& schedule);

  // A timing record for placements to fill, its lists kept between them.
  target::PhaseTransferTiming& timing_scratch() { return timing_scratch_; }

  // While the watch is on, a placement with encoding checks whose offset
  // search meets an offset that fails its check (where a placement without
  // checks would go another way) is not committed: append returns without
  // changing the schedule and diverged() turns true. Turning the watch on or
  // off clears diverged().
  void watch_divergence(bool on) {
    watching_ = on;
    diverged_ = false;
  }
  bool diverged() const { return diverged_; }
  // Where a watched placement reports its divergence; null when not watching.
  bool* divergence_flag() { return watching_ ? &diverged_ : nullptr; }

  // memory_dependencies(pending, tile_count).
  const std::vector<MemoryDependency>& dependencies(std::span<const PendingTransfer> pending,
                                                    std::uint16_t tile_count);

 private:
  std::vector<std::optional<target::ExchangeResult<target::ResolvedTransfer>>> resolved_;
  std::vector<std::optional<target::ExchangeResult<target::PreparedTransfer>>> prepared_;
  std::optional<std::vector<MemoryDependency>> dependencies_;
  // Per tile: transfers sent from it, received by it, and kept busy as a partner.
  struct TileLoad {
    std::uint32_t sends = 0;
    std::uint32_t receives = 0;
    std::uint32_t partnered = 0;
    // Memory elements touched by the sends and by the receives.
    std::size_t send_elements = 0;
    std::size_t receive_elements = 0;
  };
  std::vector<TileLoad> tile_loads_;
  // Per-tile lists of a dropped schedule, emptied when reused.
  struct SpareStorage {
    std::vector<TileMemoryWindows> memory_accesses;
    std::vector<std::vector<ExchangeActivity>> activities;
    std::vector<std::vector<ScheduledSend>> scheduled_sends;
    std::vector<TransferIndex> order;
    std::vector<std::optional<ScheduleDependency>> dependencies;
  };
  std::optional<SpareStorage> spare_;
  target::PhaseTransferTiming timing_scratch_;
  bool watching_ = false;
  bool diverged_ = false;
};

struct MaterializedSchedule {
  // The phase programs being built.
  target::PhaseProgramBuilder builder;
  // True: every placement checks at once that the tile programs stay
  // encodable; false: the check is left to the end.
  bool validate_encoding = false;
  // The phase length in cycles (the builder's event_cycles); set by
  // finish_horizon, 0 before.
  std::uint32_t horizon = 0;
  // Per tile: when its outgoing and incoming sides are free.
  std::vector<TileAvailability> tile_availability;
  // Per tile: the SRAM windows of the sends and receives placed on it.
  std::vector<TileMemoryWindows> memory_accesses;
  // Per tile: its activities in placement order.
  std::vector<std::vector<ExchangeActivity>> activities;
  // Per tile: source shard and source offset of every transfer it sends, in
  // placement order.
  std::vector<std::vector<ScheduledSend>> scheduled_sends;
  // The placement order.
  std::vector<TransferIndex> order;
  // Per transfer: why it could start no earlier; absent until it is placed.
  std::vector<std::optional<ScheduleDependency>> dependencies;
  // The programs emitted when the schedule's encoding was last checked with
  // success, so that finishing the builder unchanged need not emit them again.
  // A cache: it takes no part in comparisons.
  struct CheckedProgramsCache {
    std::optional<target::CheckedPrograms> programs;
    friend bool operator==(const CheckedProgramsCache&, const CheckedProgramsCache&) { return true; }
  };
  mutable CheckedProgramsCache checked_programs;

  // An empty schedule for `tile_count` tiles and `transfer_count` transfers.
  static MaterializedSchedule create(std::uint16_t tile_count, std::size_t transfer_count, bool validate_encoding);

  // Places transfer `index` of `pending` no earlier than `dependency_ready`
  // and every endpoint's availability, records its memory windows,
  // activities and dependency, and updates `last_transfer` (one entry per
  // tile: the last placed transfer on each side of each tile). Returns the
  // transfer's payload completion cycle. On error the schedule must be
  // dropped.
  LoweringResult<std::uint32_t> append(const target::Topology& topology, std::span<const PendingTransfer> pending,
                                       std::span<const std::optional<std::uint32_t>> incoming_bases,
                                       TransferIndex index, std::uint32_t dependency_ready,
                                       std::span<TilePredecessor> last_transfer);
  // The same, taking the transfer's resolution from `cache`.
  LoweringResult<std::uint32_t> append(const target::Topology& topology, std::span<const PendingTransfer> pending,
                                       std::span<const std::optional<std::uint32_t>> incoming_bases,
                                       TransferIndex index, std::uint32_t dependency_ready,
                                       std::span<TilePredecessor> last_transfer, PhasePlacementCache& cache);

  // Sets `horizon` to the builder's event_cycles.
  void finish_horizon();

  friend bool operator==(const MaterializedSchedule&, const MaterializedSchedule&) = default;
};

// Finds the offset, not below `requested_offset`, that both the builder and
// the memory check accept unchanged, and commits the transfer there. Fails
// with UnalignedPayload for an empty payload or element set; builder errors
// come back as Exchange.
LoweringResult<target::PhaseTransferTiming> append_transfer(std::span<const TileMemoryWindows> memory_accesses,
                                                            const target::PhysicalTransfer& physical,
                                                            const target::ResolvedTransfer& resolved,
                                                            std::span<const target::MemoryElement> source_elements,
                                                            std::uint32_t requested_offset,
                                                            target::PhaseProgramBuilder& builder,
                                                            bool validate_encoding);

// append_transfer with the rows' offset-0 timings of `resolved` already at
// hand (`prepared`, from prepare_transfer; null to compute them here).
LoweringResult<target::PhaseTransferTiming> append_transfer(std::span<const TileMemoryWindows> memory_accesses,
                                                            const target::PhysicalTransfer& physical,
                                                            const target::ResolvedTransfer& resolved,
                                                            const target::PreparedTransfer* prepared,
                                                            std::span<const target::MemoryElement> source_elements,
                                                            std::uint32_t requested_offset,
                                                            target::PhaseProgramBuilder& builder,
                                                            bool validate_encoding);

// `schedule_offset` moved later by the largest delay that the overlap
// hazards of `timing` call for: the new send's window [payload_start,
// sender_horizon) against recorded receives of the source tile on a shared
// element, and each destination's receive window (from `receiver_intervals`,
// in destination order) against recorded sends of that tile. Unchanged when
// nothing clashes; Overflow past 32 bits.
LoweringResult<std::uint32_t> memory_safe_transfer_offset(
    std::span<const TileMemoryWindows> memory_accesses, const target::PhysicalTransfer& transfer,
    std::span<const target::MemoryElement> source_elements, const target::PhaseTransferTiming& timing,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> receiver_intervals, std::uint32_t schedule_offset);

// Whether the byte ranges [address, address + 4 * words) of the two spans
// touch a common SRAM memory element.
bool spans_share_effective_memory_element(std::uint32_t left_address, std::uint32_t left_words,
                                          std::uint32_t right_address, std::uint32_t right_words);

// The greedy schedule, placed in the list scheduler's order.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count, bool validate_encoding);

// The same three materialisers sharing `cache` with other materialisations of
// the phase.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count, bool validate_encoding,
    PhasePlacementCache& cache);
LoweringResult<MaterializedSchedule> materialize_greedy_schedule(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    PhasePlacementCache& cache);
LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    std::span<const TransferIndex> order, PhasePlacementCache& cache);
// The same for a caller that keeps the schedule only if its horizon is below
// `kept_below`: a schedule whose horizon is not is returned without the
// encoding check, since the caller drops it whether it encodes or not.
LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    std::span<const TransferIndex> order, PhasePlacementCache& cache, std::uint32_t kept_below);

// The greedy schedule with encoding checked at the end; if that finds an
// instruction-alignment failure, built once more with the check made at
// every placement.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count);

// The schedule that places the transfers in `order` (every transfer once,
// dependencies first), each no earlier than the completion of the transfers
// it depends on. Fails with Overflow for an order of the wrong length and
// with the instruction-alignment error when the result does not encode.
LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    std::span<const TransferIndex> order);

// Whether the schedule's programs emit: true on success, false on the
// instruction-alignment failure, any other emission error as Exchange. The
// builder is checked in place, not consumed.
LoweringResult<bool> schedule_encoding_is_valid(const MaterializedSchedule& schedule);

// The schedule's score: its horizon; lower is better.
std::uint32_t schedule_score(const MaterializedSchedule& schedule);

// A lower bound on the horizon at one item per cycle per direction: the
// largest per-tile send or receive total in items, capped at 32 bits.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> pending, std::uint16_t tile_count);

}  // namespace orlo::codegen
