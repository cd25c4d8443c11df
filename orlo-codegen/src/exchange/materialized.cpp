/*
 * Places a phase's transfers onto a phase program builder and records what each placement holds.
 * For each transfer, MaterializedSchedule::append finds the earliest start its tiles and
 * dependencies allow. append_transfer then moves that offset forward until the builder's fit and
 * the recorded memory windows agree on it. Each placement updates the per-tile availability,
 * memory windows, activities and last-transfer tables that later placements read.
 * PhasePlacementCache memoises each transfer's resolution and preparation, the dependency pairs
 * and recycled storage across runs. The greedy and ordered materialisers drive these placements
 * and check the finished encoding, and endpoint_work_lower_bound gives a per-tile work bound.
 */
#include "orlo/codegen/exchange/materialized.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "orlo/codegen/exchange/list_scheduler.hpp"
#include "orlo/target/log.hpp"

namespace orlo::codegen {

namespace {

// Wraps a target exchange error as the lowering error type, already in the unexpected form that
// the LoweringResult returns need.
std::unexpected<ExchangeLoweringError> exchange_failure(target::ExchangeError error) {
  return std::unexpected(ExchangeLoweringError::exchange(error));
}

// Declared ahead so that MaterializedSchedule::append can use it before its definition further
// down. A null `diverged` means encoding divergence is not watched, so an encoding rejection is
// returned as an ordinary error.
LoweringResult<void> append_prepared_transfer(std::span<const TileMemoryWindows> memory_accesses,
                                              const target::PhysicalTransfer& physical,
                                              const target::ResolvedTransfer& resolved,
                                              const target::PreparedTransfer& prepared,
                                              std::span<const target::MemoryElement> source_elements,
                                              std::uint32_t requested_offset, target::PhaseProgramBuilder& builder,
                                              bool validate_encoding, target::PhaseTransferTiming& timing,
                                              bool* diverged = nullptr);

}  // namespace

// ---------------------------------------------------------------------------
// MemoryWindowIndex

void MemoryWindowIndex::insert_one(target::MemoryElement element, std::uint32_t start, std::uint32_t end) {
  // After every entry of the element with the same or an earlier start, so
  // that windows placed in time order go to the back of their element.
  const auto position = std::upper_bound(entries_.begin(), entries_.end(), std::pair(element, start),
                                         [](const std::pair<target::MemoryElement, std::uint32_t>& key,
                                            const Entry& entry) {
                                           // Orders by element, then by start. A key equal in both
                                           // compares false, so upper_bound lands after every
                                           // entry with the same element and start.
                                           return key.first < entry.element ||
                                                  (key.first == entry.element && key.second < entry.start);
                                         });
  // Only an entry of the same element carries a running maximum to inherit. An entry at the front,
  // or after another element's entries, starts from 0.
  const bool follows = position != entries_.begin() && std::prev(position)->element == element;
  const std::uint32_t before = follows ? std::prev(position)->running_end : 0;
  // running_end is the largest end over this element's entries up to and including this one, in
  // start order. For example, entries (start 0, end 10) and (5, 7) carry 10 and 10. Inserting (3,
  // 20) gives it max(10, 20) = 20, and the loop below lifts (5, 7) to 20.
  const auto inserted = entries_.insert(position, Entry{element, start, end, std::max(before, end)});
  // Later running maxima of the element grow to `end` until one already
  // reaches it; from there on they are all at least `end`.
  for (auto later = std::next(inserted);
       later != entries_.end() && later->element == element && later->running_end < end; ++later) {
    // The running maxima never decrease along an element, so the loop stops at the first one
    // already at least `end`. Nothing past it can need raising.
    later->running_end = end;
  }
}

// Returns the largest end among the element's windows that start strictly before `before`, or
// nothing if none does. For example, with entries (0,10), (3,20) and (5,7), running ends 10, 20
// and 20, and before = 4, the result is 20.
std::optional<std::uint32_t> MemoryWindowIndex::latest_end_starting_before(target::MemoryElement element,
                                                                          std::uint32_t before) const {
  // The predicate holds for a prefix of entries_ because entries_ is sorted by element and then by
  // start. This lets partition_point binary-search it.
  const auto past = std::partition_point(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.element < element || (entry.element == element && entry.start < before);
  });
  // Either no entry precedes the split, or the one just before it belongs to a smaller element: no
  // window of this element starts before `before`.
  if (past == entries_.begin() || std::prev(past)->element != element) return std::nullopt;
  return std::prev(past)->running_end;
}

// ---------------------------------------------------------------------------
// MaterializedSchedule

MaterializedSchedule MaterializedSchedule::create(std::uint16_t tile_count, std::size_t transfer_count,
                                                  bool validate_encoding) {
  // Every per-tile table gets one slot per tile, and `dependencies` gets one empty slot per
  // transfer. append fills a transfer's slot when it places it, and materialize_ordered relies on
  // that to detect repeats.
  MaterializedSchedule schedule{
      .builder = target::PhaseProgramBuilder::create(tile_count),
      .validate_encoding = validate_encoding,
      .horizon = 0,
      .tile_availability = std::vector<TileAvailability>(tile_count),
      .memory_accesses = std::vector<TileMemoryWindows>(tile_count),
      .activities = std::vector<std::vector<ExchangeActivity>>(tile_count),
      .scheduled_sends = std::vector<std::vector<ScheduledSend>>(tile_count),
      .order = {},
      .dependencies = std::vector<std::optional<ScheduleDependency>>(transfer_count),
      .checked_programs = {},
  };
  schedule.order.reserve(transfer_count);
  return schedule;
}

// ---------------------------------------------------------------------------
// PhasePlacementCache

const target::ExchangeResult<target::ResolvedTransfer>& PhasePlacementCache::resolved(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, TransferIndex index) {
  // The slot table grows to the pending count on first use. Each slot memoises the whole result,
  // failures included, so a transfer is resolved at most once per cache.
  if (resolved_.size() < pending.size()) resolved_.resize(pending.size());
  auto& slot = resolved_[index];
  if (!slot) {
    const target::PhysicalTransfer& physical = pending[index].physical;
    std::optional<std::uint32_t> incoming_base;
    if (!physical.destinations.empty()) {
      const std::uint16_t first_tile = physical.destinations.front().tile;
      // The incoming base comes from the first destination's tile. It stays empty when there is no
      // destination or the tile lies outside `incoming_bases`.
      if (first_tile < incoming_bases.size()) incoming_base = incoming_bases[first_tile];
    }
    slot = physical.resolve(topology, incoming_base);
  }
  return *slot;
}

const target::ExchangeResult<target::PreparedTransfer>& PhasePlacementCache::prepared(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, TransferIndex index) {
  if (prepared_.size() < pending.size()) prepared_.resize(pending.size());
  auto& slot = prepared_[index];
  // Builds on the memoised resolution. A failed preparation is memoised too, and append then takes
  // the unprepared placement path rather than failing.
  if (!slot) slot = target::prepare_transfer(*resolved(topology, pending, incoming_bases, index));
  return *slot;
}

// Only issues cache hints: the transfer record, its destination and element lists, and any
// memoised slots that exist. Indices out of range are ignored.
void PhasePlacementCache::prefetch(std::span<const PendingTransfer> pending, TransferIndex index) const {
  if (index >= pending.size()) return;
  const PendingTransfer& transfer = pending[index];
  __builtin_prefetch(&transfer);
  __builtin_prefetch(transfer.physical.destinations.data());
  __builtin_prefetch(transfer.source_elements.data());
  if (index < resolved_.size()) __builtin_prefetch(&resolved_[index]);
  if (index < prepared_.size()) __builtin_prefetch(&prepared_[index]);
}

// Per-tile loads are counted when the tile count differs from the stored table, and are reused
// otherwise. They then size each tile's tables before placement, so appends do not reallocate.
void PhasePlacementCache::reserve_tiles(MaterializedSchedule& schedule, std::span<const PendingTransfer> pending) {
  const std::size_t tile_count = schedule.activities.size();
  if (tile_loads_.size() != tile_count) {
    tile_loads_.assign(tile_count, TileLoad{});
    for (const PendingTransfer& transfer : pending) {
      if (transfer.physical.source < tile_count) {
        TileLoad& load = tile_loads_[transfer.physical.source];
        ++load.sends;
        load.send_elements += transfer.source_elements.size();
      }
      if (transfer.reserved_source && *transfer.reserved_source < tile_count) {
        ++tile_loads_[*transfer.reserved_source].partnered;
      }
      for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
        if (destination.tile >= tile_count) continue;
        TileLoad& load = tile_loads_[destination.tile];
        ++load.receives;
        // Counts one receive window entry per memory element the destination's words touch. This
        // matches the entries append records per receive.
        for ([[maybe_unused]] const target::MemoryElement element :
             target::memory_elements_for_words(destination.address, transfer.physical.words)) {
          ++load.receive_elements;
        }
      }
    }
  }
  // A receive row issues a few controls; four per receive covers the rows of
  // this target without holding much spare.
  constexpr std::size_t events_per_receive = 4;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const TileLoad& load = tile_loads_[tile];
    // A tile with no role in any transfer keeps its tables untouched.
    if (load.sends + load.receives + load.partnered == 0) continue;
    // append pushes one activity per send, receive and partner-busy role, so their sum is exactly
    // the activities the tile will hold.
    schedule.activities[tile].reserve(std::size_t{load.sends} + load.receives + load.partnered);
    if (load.sends > 0) schedule.scheduled_sends[tile].reserve(load.sends);
    // The memory windows of the tile, one entry per element each touches.
    if (load.send_elements > 0) schedule.memory_accesses[tile].sends.reserve(load.send_elements);
    if (load.receive_elements > 0) schedule.memory_accesses[tile].receives.reserve(load.receive_elements);
    // The builder's tile states are reserved only where the builder has a state for the tile.
    if (tile < schedule.builder.tile_states.size()) {
      schedule.builder.tile_states[tile].reserve(load.sends, events_per_receive * load.receives);
    }
  }
}

// Reuses the recycled storage only when it was built for the same tile count, and drops it
// otherwise. The lists are cleared but keep their capacity. The builder, horizon and tile
// availability always start fresh, and `dependencies` is reset to one empty slot per transfer.
MaterializedSchedule PhasePlacementCache::empty_schedule(std::uint16_t tile_count, std::size_t transfer_count,
                                                        bool validate_encoding) {
  if (!spare_ || spare_->activities.size() != tile_count) {
    spare_.reset();
    return MaterializedSchedule::create(tile_count, transfer_count, validate_encoding);
  }
  SpareStorage storage = std::move(*spare_);
  spare_.reset();
  for (TileMemoryWindows& windows : storage.memory_accesses) {
    windows.sends.clear();
    windows.receives.clear();
  }
  for (auto& list : storage.activities) list.clear();
  for (auto& list : storage.scheduled_sends) list.clear();
  storage.order.clear();
  storage.order.reserve(transfer_count);
  storage.dependencies.assign(transfer_count, std::nullopt);
  return MaterializedSchedule{
      .builder = target::PhaseProgramBuilder::create(tile_count),
      .validate_encoding = validate_encoding,
      .horizon = 0,
      .tile_availability = std::vector<TileAvailability>(tile_count),
      .memory_accesses = std::move(storage.memory_accesses),
      .activities = std::move(storage.activities),
      .scheduled_sends = std::move(storage.scheduled_sends),
      .order = std::move(storage.order),
      .dependencies = std::move(storage.dependencies),
      .checked_programs = {},
  };
}

// Keeps the storage only when its three per-tile tables agree in size. empty_schedule later
// compares the activities size with the tile count before reusing it.
void PhasePlacementCache::recycle(MaterializedSchedule&& schedule) {
  if (schedule.memory_accesses.size() != schedule.activities.size() ||
      schedule.scheduled_sends.size() != schedule.activities.size()) {
    return;
  }
  spare_ = SpareStorage{
      .memory_accesses = std::move(schedule.memory_accesses),
      .activities = std::move(schedule.activities),
      .scheduled_sends = std::move(schedule.scheduled_sends),
      .order = std::move(schedule.order),
      .dependencies = std::move(schedule.dependencies),
  };
}

// Computed from the first `pending` passed and then returned for every later call, so one cache
// serves one set of pending transfers.
const std::vector<MemoryDependency>& PhasePlacementCache::dependencies(std::span<const PendingTransfer> pending,
                                                                       std::uint16_t tile_count) {
  if (!dependencies_) dependencies_ = memory_dependencies(pending, tile_count);
  return *dependencies_;
}

// A fresh cache per call: nothing is memoised between placements made this way.
LoweringResult<std::uint32_t> MaterializedSchedule::append(const target::Topology& topology,
                                                           std::span<const PendingTransfer> pending,
                                                           std::span<const std::optional<std::uint32_t>> incoming_bases,
                                                           TransferIndex index, std::uint32_t dependency_ready,
                                                           std::span<TilePredecessor> last_transfer) {
  PhasePlacementCache cache;
  return append(topology, pending, incoming_bases, index, dependency_ready, last_transfer, cache);
}

// Places transfer `index` no earlier than `dependency_ready` or the moment all its endpoints are
// free. It then records its windows, activities, availability and predecessor, and returns its
// payload completion. With a cache watching divergence, it may instead return 0 without placing
// anything.
LoweringResult<std::uint32_t> MaterializedSchedule::append(const target::Topology& topology,
                                                           std::span<const PendingTransfer> pending,
                                                           std::span<const std::optional<std::uint32_t>> incoming_bases,
                                                           TransferIndex index, std::uint32_t dependency_ready,
                                                           std::span<TilePredecessor> last_transfer,
                                                           PhasePlacementCache& cache) {
  const PendingTransfer& transfer = pending[index];
  const target::PhysicalTransfer& physical = transfer.physical;
  const std::uint16_t source = physical.source;
  const std::optional<std::uint16_t> partner = transfer.reserved_source;
  // Pending transfers name only tiles of the phase; refuse anything else
  // before any per-tile table is touched.
  for (const std::uint16_t tile : transfer.tiles()) {
    // Covers every tile the transfer names, source, partner and destinations, before any per-tile
    // table is indexed.
    if (tile >= tile_availability.size()) return exchange_failure(target::ExchangeError::tile(tile));
  }

  // The endpoint that frees up last bounds the start; the lowest tile wins a tie.
  std::uint16_t blocking_tile = source;
  // The source's send side is the first candidate, so the source wins unless another endpoint
  // frees later or ties with a lower tile number.
  std::uint32_t latest_availability = tile_availability[source].send;
  const auto consider = [&](std::uint16_t tile, std::uint32_t availability) {
    if (availability > latest_availability || (availability == latest_availability && tile < blocking_tile)) {
      blocking_tile = tile;
      latest_availability = availability;
    }
  };
  if (partner) {
    const TileAvailability& partner_availability = tile_availability[*partner];
    // A partner tile is taken whole by the transfer, so it must be free on both its send and
    // receive sides.
    consider(*partner, std::max(partner_availability.send, partner_availability.receive));
  }
  for (const target::TransferEndpoint& destination : physical.destinations) {
    consider(destination.tile, tile_availability[destination.tile].receive);
  }

  std::uint32_t start = latest_availability;
  // A later dependency time overrides the endpoints, and the source is then named as the blocking
  // tile. For example, with source send free at 10, a destination receive free at 15 and
  // dependency_ready 20, the start is 20 and the blocking tile is the source.
  if (dependency_ready > latest_availability) {
    start = dependency_ready;
    blocking_tile = source;
  }

  // The predecessor is the last transfer that held the blocking side of the blocking tile. That
  // side is send for the source and receive for a destination. For a partner it is the side that
  // frees later, with ties going to send.
  std::optional<TransferIndex> predecessor;
  if (blocking_tile == source) {
    predecessor = last_transfer[blocking_tile].send;
  } else if (partner && blocking_tile == *partner) {
    const TileAvailability& partner_availability = tile_availability[*partner];
    predecessor = partner_availability.send < partner_availability.receive ? last_transfer[blocking_tile].receive
                                                                           : last_transfer[blocking_tile].send;
  } else {
    predecessor = last_transfer[blocking_tile].receive;
  }

  const auto& resolved = cache.resolved(topology, pending, incoming_bases, index);
  // Resolution failure ends the placement, unlike a failed preparation.
  if (!resolved) return exchange_failure(resolved.error());

  const auto& prepared = cache.prepared(topology, pending, incoming_bases, index);
  // The timing goes into the cache's scratch record, whose lists serve every
  // placement of the phase.
  target::PhaseTransferTiming& timing = cache.timing_scratch();
  // The prepared path needs a prepared transfer, a non-empty payload and source elements.
  // Everything else goes through append_transfer, which itself rejects an empty payload or element
  // list as unaligned.
  if (prepared && physical.words != 0 && !transfer.source_elements.empty()) {
    // Divergence is reported only while encoding checks are on. Without checks, no offset can be
    // rejected by them.
    bool* const diverged = validate_encoding ? cache.divergence_flag() : nullptr;
    auto placed = append_prepared_transfer(memory_accesses, physical, *resolved, *prepared, transfer.source_elements,
                                           start, builder, validate_encoding, timing, diverged);
    if (!placed) return std::unexpected(std::move(placed.error()));
    // Not placed: the caller goes on without checks from here.
    if (diverged != nullptr && *diverged) return std::uint32_t{0};
  } else {
    auto placed = append_transfer(memory_accesses, physical, *resolved, nullptr, transfer.source_elements, start,
                                  builder, validate_encoding);
    if (!placed) return std::unexpected(std::move(placed.error()));
    // The slow path returns a fresh timing, which is moved into the scratch record so the code
    // below reads one place either way.
    timing = std::move(*placed);
  }

  // Activities store the transfer number in 32 bits, so larger indices are refused.
  if (index > std::numeric_limits<std::uint32_t>::max()) return overflow_error();
  const auto transfer_number = static_cast<std::uint32_t>(index);

  // The send holds its source elements from payload start to the sender horizon. Each receive
  // holds its destination elements from its payload start to its own horizon.
  // memory_safe_transfer_offset checks later placements against these windows.
  memory_accesses[source].sends.insert(timing.payload_start, timing.sender_horizon,
                                       std::span<const target::MemoryElement>(transfer.source_elements));
  for (std::size_t position = 0; position < physical.destinations.size(); ++position) {
    const target::TransferEndpoint& destination = physical.destinations[position];
    memory_accesses[destination.tile].receives.insert(timing.receiver_payload_starts[position],
                                                      timing.receiver_horizons[position],
                                                      target::memory_elements_for_words(destination.address,
                                                                                        physical.words));
  }

  // Records the shard and offset the send reads, in placement order per source tile.
  scheduled_sends[source].emplace_back(transfer.source_shard, transfer.source_offset);

  const std::uint32_t first_source_address = physical.source_address();
  // The partner is marked busy from the payload start to the sender horizon: the whole time the
  // transfer holds it.
  activities[source].push_back(ExchangeActivity{transfer_number, ExchangeActivityKind::Send, timing.payload_start,
                                                timing.payload_end, timing.sender_horizon, first_source_address,
                                                physical.words});
  if (partner) {
    activities[*partner].push_back(ExchangeActivity{transfer_number, ExchangeActivityKind::PartnerBusy,
                                                    timing.payload_start, timing.sender_horizon,
                                                    timing.sender_horizon, first_source_address, physical.words});
  }
  for (std::size_t position = 0; position < physical.destinations.size(); ++position) {
    const target::TransferEndpoint& destination = physical.destinations[position];
    activities[destination.tile].push_back(ExchangeActivity{
        transfer_number, ExchangeActivityKind::Receive, timing.receiver_payload_starts[position],
        timing.receiver_payload_ends[position], timing.receiver_horizons[position], destination.address,
        physical.words});
  }

  // The source may send again once its payload ends, whereas the partner stays blocked on both
  // sides until the sender horizon. Each destination may receive again once its payload ends.
  tile_availability[source].send = timing.payload_end;
  if (partner) {
    tile_availability[*partner].send = timing.sender_horizon;
    tile_availability[*partner].receive = timing.sender_horizon;
  }
  for (std::size_t position = 0; position < physical.destinations.size(); ++position) {
    tile_availability[physical.destinations[position].tile].receive = timing.receiver_payload_ends[position];
  }

  // These mirror the availability updates, so the predecessor chosen for a later transfer is the
  // one that last held that side.
  if (partner) {
    last_transfer[*partner].send = index;
    last_transfer[*partner].receive = index;
  }
  last_transfer[source].send = index;
  for (const target::TransferEndpoint& destination : physical.destinations) {
    last_transfer[destination.tile].receive = index;
  }

  // This completion is what dependents wait for: callers pass it back as their `dependency_ready`.
  const std::uint32_t completion = timing.payload_completion();
  order.push_back(index);
  dependencies[index] = ScheduleDependency{predecessor, completion, blocking_tile};
  return completion;
}

// The schedule's length is the builder's event cycle count after all placements.
void MaterializedSchedule::finish_horizon() { horizon = builder.event_cycles(); }

// ---------------------------------------------------------------------------
// Placement of one transfer

LoweringResult<target::PhaseTransferTiming> append_transfer(std::span<const TileMemoryWindows> memory_accesses,
                                                            const target::PhysicalTransfer& physical,
                                                            const target::ResolvedTransfer& resolved,
                                                            std::span<const target::MemoryElement> source_elements,
                                                            std::uint32_t requested_offset,
                                                            target::PhaseProgramBuilder& builder,
                                                            bool validate_encoding) {
  // A failed preparation is passed on as null, which selects the unprepared loop.
  const auto prepared = target::prepare_transfer(resolved);
  return append_transfer(memory_accesses, physical, resolved, prepared ? &*prepared : nullptr, source_elements,
                         requested_offset, builder, validate_encoding);
}

LoweringResult<target::PhaseTransferTiming> append_transfer(std::span<const TileMemoryWindows> memory_accesses,
                                                            const target::PhysicalTransfer& physical,
                                                            const target::ResolvedTransfer& resolved,
                                                            const target::PreparedTransfer* prepared,
                                                            std::span<const target::MemoryElement> source_elements,
                                                            std::uint32_t requested_offset,
                                                            target::PhaseProgramBuilder& builder,
                                                            bool validate_encoding) {
  // The prepared path fills its own timing record and reports only success or failure. It is
  // wrapped here to return the timing.
  if (prepared != nullptr && physical.words != 0 && !source_elements.empty()) {
    target::PhaseTransferTiming timing;
    auto placed = append_prepared_transfer(memory_accesses, physical, resolved, *prepared, source_elements,
                                           requested_offset, builder, validate_encoding, timing);
    if (!placed) return std::unexpected(std::move(placed.error()));
    return timing;
  }
  // Neither path handles an empty payload or a transfer without source elements.
  if (physical.words == 0 || source_elements.empty()) {
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  }

  // Per destination, the window a receive holds its SRAM element: from its
  // payload start to its horizon, as recorded receives are held and as the
  // schedule validator checks them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> receiver_intervals;

  // Alternates between the builder's earliest fitting offset and the memory-safe offset until one
  // round moves neither. Offsets only grow. For example, with requested 0, the builder fits 4 and
  // memory clashes push it to 9. The next round starts at 9, and if the builder and memory both
  // accept 9 it is committed.
  std::uint32_t offset = requested_offset;
  while (true) {
    const std::uint32_t previous = offset;
    // With checks, the builder rejects offsets whose encoding fails as it searches. The deferred
    // variant leaves that to the final schedule check.
    auto fitted = validate_encoding ? builder.earliest_transfer_offset(resolved, previous)
                                    : builder.earliest_transfer_offset_deferred(resolved, previous);
    if (!fitted) return exchange_failure(fitted.error());
    offset = *fitted;

    auto timing = builder.transfer_timing_at(resolved, offset);
    if (!timing) return exchange_failure(timing.error());

    receiver_intervals.clear();
    for (std::size_t position = 0; position < timing->receiver_payload_starts.size(); ++position) {
      receiver_intervals.emplace_back(timing->receiver_payload_starts[position], timing->receiver_horizons[position]);
    }

    auto safe = memory_safe_transfer_offset(memory_accesses, physical, source_elements, *timing, receiver_intervals,
                                            offset);
    if (!safe) return std::unexpected(std::move(safe.error()));
    // The memory step can only delay, never pull the offset earlier than the builder's fit.
    offset = std::max(offset, *safe);

    // Stable only when this round's fit and memory check both returned the offset it began with.
    // Only then is the transfer committed at that offset.
    if (offset == previous) {
      auto committed = builder.append_transfer_at(resolved, offset);
      if (!committed) return exchange_failure(committed.error());
      return std::move(*committed);
    }
  }
}

namespace {

// append_transfer from the rows' offset-0 timings, filling `timing` (whose
// lists are reused) with the committed transfer's timing.
LoweringResult<void> append_prepared_transfer(std::span<const TileMemoryWindows> memory_accesses,
                                              const target::PhysicalTransfer& physical,
                                              const target::ResolvedTransfer& resolved,
                                              const target::PreparedTransfer& prepared,
                                              std::span<const target::MemoryElement> source_elements,
                                              std::uint32_t requested_offset, target::PhaseProgramBuilder& builder,
                                              bool validate_encoding, target::PhaseTransferTiming& timing,
                                              bool* diverged) {
  // Per destination, the window a receive holds its SRAM element: from its
  // payload start to its horizon, as recorded receives are held and as the
  // schedule validator checks them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> receiver_intervals;
  // Receive windows, in a list of their own only for wide multicasts.
  std::array<std::pair<std::uint32_t, std::uint32_t>, 8> inline_intervals{};
  // The number of destinations whose receive windows are checked in the current round.
  std::size_t interval_count = 0;
  std::uint32_t offset = requested_offset;
  while (true) {
    const std::uint32_t previous = offset;
    bool encoding_failed = false;
    // The builder reports an encoding rejection through the flag only when divergence is watched.
    // Otherwise it comes back as an ordinary error.
    auto fitted = builder.earliest_transfer_offset(resolved, prepared, previous, validate_encoding,
                                                   diverged != nullptr ? &encoding_failed : nullptr);
    // The transfer is left unplaced, yet success is returned: append sees the flag, returns 0, and
    // place_greedily stops there.
    if (encoding_failed) {
      *diverged = true;
      return {};
    }
    if (!fitted) return exchange_failure(fitted.error());
    offset = *fitted;

    // The timing is written into the caller's record in place, reusing its lists.
    if (auto timed = builder.transfer_timing_at(resolved, prepared, offset, timing); !timed) {
      return exchange_failure(timed.error());
    }

    std::span<const std::pair<std::uint32_t, std::uint32_t>> intervals;
    interval_count = timing.receiver_payload_starts.size();
    // Up to eight destinations use the stack array. Wider multicasts fall back to the heap vector.
    if (interval_count <= inline_intervals.size()) {
      for (std::size_t position = 0; position < interval_count; ++position) {
        inline_intervals[position] = {timing.receiver_payload_starts[position], timing.receiver_horizons[position]};
      }
      intervals = std::span(inline_intervals.data(), interval_count);
    } else {
      receiver_intervals.clear();
      for (std::size_t position = 0; position < interval_count; ++position) {
        receiver_intervals.emplace_back(timing.receiver_payload_starts[position], timing.receiver_horizons[position]);
      }
      intervals = receiver_intervals;
    }

    auto safe = memory_safe_transfer_offset(memory_accesses, physical, source_elements, timing, intervals, offset);
    if (!safe) return std::unexpected(std::move(safe.error()));
    offset = std::max(offset, *safe);

    // Same stability rule as the unprepared loop: commit only after a round that moved the offset
    // nowhere.
    if (offset == previous) {
      // `timing` is the transfer's timing at this offset on the builder as
      // it stands.
      if (auto committed = builder.append_transfer_at(resolved, prepared, offset, timing); !committed) {
        return exchange_failure(committed.error());
      }
      return {};
    }
  }
}

}  // namespace

// Returns `schedule_offset` plus the smallest delay that clears the latest-ending conflicting
// window. Conflicts are the new send against receives already recorded on its source tile over the
// source elements, and each new receive against sends recorded on its tile over its elements.
LoweringResult<std::uint32_t> memory_safe_transfer_offset(
    std::span<const TileMemoryWindows> memory_accesses, const target::PhysicalTransfer& transfer,
    std::span<const target::MemoryElement> source_elements, const target::PhaseTransferTiming& timing,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> receiver_intervals, std::uint32_t schedule_offset) {
  std::optional<std::uint32_t> delay;

  // The new send against receives already recorded on its source tile.
  std::optional<std::uint32_t> source_clash;
  if (transfer.source < memory_accesses.size()) {
    source_clash = memory_accesses[transfer.source].receives.latest_overlapping_end(
        timing.payload_start, timing.sender_horizon, source_elements);
  }
  // The delay is how far the clashing window's end lies past the send's payload start, and 0 if it
  // does not. For example, a send starting at 12 against a receive ending at 17 needs 5.
  if (source_clash) delay = *source_clash > timing.payload_start ? *source_clash - timing.payload_start : 0;

  // Each new receive against sends already recorded on its tile.
  const std::size_t receivers = std::min(receiver_intervals.size(), transfer.destinations.size());
  for (std::size_t position = 0; position < receivers; ++position) {
    const target::TransferEndpoint& destination = transfer.destinations[position];
    // A destination outside the memory tables has no recorded windows to clash with.
    if (destination.tile >= memory_accesses.size()) continue;
    const auto [start, end] = receiver_intervals[position];
    const std::optional<std::uint32_t> clash = memory_accesses[destination.tile].sends.latest_overlapping_end(
        start, end, target::memory_elements_for_words(destination.address, transfer.words));
    if (!clash) continue;
    const std::uint32_t receiver_delay = *clash > start ? *clash - start : 0;
    // The largest delay wins. For example, a source delay of 5 and a receiver delay of 3 give 5,
    // so offset 8 becomes 13.
    if (!delay || receiver_delay > *delay) delay = receiver_delay;
  }

  // No clash on any side leaves the offset where it is.
  if (!delay) return schedule_offset;
  std::uint32_t moved = 0;
  // A delay pushing the offset past 32 bits is reported as overflow rather than wrapping.
  if (__builtin_add_overflow(schedule_offset, *delay, &moved)) return overflow_error();
  return moved;
}

// Whether two word spans touch a common memory element.
bool spans_share_effective_memory_element(std::uint32_t left_address, std::uint32_t left_words,
                                          std::uint32_t right_address, std::uint32_t right_words) {
  // Both sequences ascend in element order: one merge pass.
  target::MemoryElements left = target::memory_elements_for_words(left_address, left_words);
  target::MemoryElements right = target::memory_elements_for_words(right_address, right_words);
  std::optional<target::MemoryElement> a = left.next();
  std::optional<target::MemoryElement> b = right.next();
  // Advances whichever sequence is behind. Any shared element must show up as equal heads, since
  // both ascend.
  while (a && b) {
    if (*a == *b) return true;
    if (*a < *b) {
      a = left.next();
    } else {
      b = right.next();
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Materialisers

LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count, bool validate_encoding) {
  // A fresh cache, so nothing from earlier runs is reused.
  PhasePlacementCache cache;
  return materialize_greedy_schedule_impl(topology, pending, incoming_bases, tile_count, validate_encoding, cache);
}

namespace {

// What a greedy run is placing: its schedule, its list scheduler and the last
// transfer on each side of each tile.
struct GreedyRun {
  // The schedule this run builds; placements accumulate into it.
  MaterializedSchedule schedule;
  // Hands out ready transfers with their earliest start and learns each completion, which releases
  // dependents.
  TransferScheduler scheduler;
  // Per tile, the last transfer on its send and receive sides. append reads it to choose
  // predecessors and updates it.
  std::vector<TilePredecessor> last_transfer;
};

using ScheduledNext = std::pair<TransferIndex, std::uint32_t>;

// Places transfers in the order the list scheduler hands them out, starting
// with `first` (already handed out) when given, up to the last one
// (returning nothing) or, while the cache watches for divergence, up to the
// first one whose encoding checks diverge, which is returned unplaced.
LoweringResult<std::optional<ScheduledNext>> place_greedily(
    GreedyRun& run, std::optional<ScheduledNext> first, const target::Topology& topology,
    std::span<const PendingTransfer> pending, std::span<const std::optional<std::uint32_t>> incoming_bases,
    PhasePlacementCache& cache) {
  MaterializedSchedule& schedule = run.schedule;
  // A transfer handed out earlier but left unplaced is placed first. Otherwise the scheduler picks
  // the next one against the current availability.
  std::optional<ScheduledNext> next = first ? first : run.scheduler.next(schedule.tile_availability);
  while (next) {
    const auto [index, earliest_start] = *next;
    // The transfer now at the top of the queue is likely placed next: ask for
    // its data while this one is placed.
    if (const auto upcoming = run.scheduler.peek()) {
      cache.prefetch(pending, *upcoming);
      if (*upcoming < schedule.dependencies.size()) __builtin_prefetch(&schedule.dependencies[*upcoming]);
    }
    auto completion =
        schedule.append(topology, pending, incoming_bases, index, earliest_start, run.last_transfer, cache);
    if (!completion) return std::unexpected(std::move(completion.error()));
    // The diverging transfer is returned without completing it in the scheduler, so a run resumed
    // with it places it as if it had just been handed out.
    if (cache.diverged()) return next;
    // The completion goes back to the scheduler before the next request, so dependents become
    // ready with the right time.
    run.scheduler.complete(index, *completion);
    next = run.scheduler.next(schedule.tile_availability);
  }
  // The horizon is set only once every transfer has been placed.
  schedule.finish_horizon();
  return std::nullopt;
}

// The schedule reuses the cache's spare storage when the tile count matches. The scheduler is
// built from the cache's dependency pairs, and every tile starts with no predecessor.
GreedyRun start_greedy_run(std::span<const PendingTransfer> pending, std::uint16_t tile_count, bool validate_encoding,
                           PhasePlacementCache& cache) {
  MaterializedSchedule schedule = cache.empty_schedule(tile_count, pending.size(), validate_encoding);
  cache.reserve_tiles(schedule, pending);
  TransferScheduler scheduler = TransferScheduler::create(pending, tile_count, cache.dependencies(pending, tile_count));
  return GreedyRun{std::move(schedule), std::move(scheduler), std::vector<TilePredecessor>(tile_count)};
}

// Debug log noting that the phase falls back to placement with per-placement encoding checks.
void log_retry(std::size_t transfers) {
  ORLO_DEBUG("orlo_codegen::exchange", "retrying exchange schedule with incremental instruction-alignment validation",
             orlo::log::field("transfers", transfers));
}

}  // namespace

// One run under the given encoding flag, with no divergence splitting of its own.
LoweringResult<MaterializedSchedule> materialize_greedy_schedule_impl(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count, bool validate_encoding,
    PhasePlacementCache& cache) {
  GreedyRun run = start_greedy_run(pending, tile_count, validate_encoding, cache);
  if (auto placed = place_greedily(run, std::nullopt, topology, pending, incoming_bases, cache); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return std::move(run.schedule);
}

LoweringResult<MaterializedSchedule> materialize_greedy_schedule(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count) {
  PhasePlacementCache cache;
  return materialize_greedy_schedule(topology, pending, incoming_bases, tile_count, cache);
}

LoweringResult<MaterializedSchedule> materialize_greedy_schedule(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    PhasePlacementCache& cache) {
  // The run without encoding checks and the run with them (built when the
  // first one does not encode) place every transfer alike up to the first
  // placement whose checks reject an offset. So one run with checks goes up
  // to that placement; the run without checks continues from a copy of it,
  // and the run with checks resumes only if the other does not encode. Most
  // phases have no such placement, and one run serves as both.
  GreedyRun run = start_greedy_run(pending, tile_count, true, cache);
  // While watched, the first placement whose checks reject an offset stops the run, leaving that
  // transfer unplaced.
  cache.watch_divergence(true);
  auto stopped = place_greedily(run, std::nullopt, topology, pending, incoming_bases, cache);
  // Later resumes run to the end, whichever run they continue.
  cache.watch_divergence(false);
  // An error before any check rejected an offset is the run without checks' error too.
  if (!stopped) return std::unexpected(std::move(stopped.error()));

  // No placement was rejected, so the schedule was built without any check changing an offset.
  if (!*stopped) {
    // This is the schedule the run without checks builds, and also the one
    // the run with checks would rebuild if it did not encode.
    auto valid = schedule_encoding_is_valid(run.schedule);
    if (!valid) return std::unexpected(std::move(valid.error()));
    // A valid encoding is kept as the unchecked run's result. An invalid one keeps its flag set
    // and stands as the checked run's result, which the same placements would have rebuilt.
    if (*valid) {
      run.schedule.validate_encoding = false;
    } else {
      log_retry(pending.size());
    }
    return std::move(run.schedule);
  }

  // A full copy of the schedule, scheduler and last-transfer table, so the unchecked run continues
  // while `run` stays at the stopping point.
  GreedyRun deferred = run;
  // Without checks, append passes no divergence flag and the builder defers encoding checks to the
  // final check.
  deferred.schedule.validate_encoding = false;
  if (auto placed = place_greedily(deferred, *stopped, topology, pending, incoming_bases, cache); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  // The unchecked run is kept only if its finished encoding checks out.
  auto valid = schedule_encoding_is_valid(deferred.schedule);
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (*valid) return std::move(deferred.schedule);

  log_retry(pending.size());
  // The failed run's storage goes back to the cache for later schedules.
  cache.recycle(std::move(deferred.schedule));
  // The checked run resumes from the transfer it stopped at. With watching off, it runs to the
  // end, applying checks at each placement.
  if (auto placed = place_greedily(run, *stopped, topology, pending, incoming_bases, cache); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return std::move(run.schedule);
}

LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    std::span<const TransferIndex> order) {
  PhasePlacementCache cache;
  return materialize_schedule_order(topology, pending, incoming_bases, tile_count, order, cache);
}

namespace {

// Places transfers in exactly the given order, each waiting for its dependencies already placed.
// When `kept_below` is given and the horizon reaches it, the encoding check is skipped. Orders of
// the wrong length, or with repeats or out-of-range indices, are refused with overflow_error.
LoweringResult<MaterializedSchedule> materialize_ordered(const target::Topology& topology,
                                                         std::span<const PendingTransfer> pending,
                                                         std::span<const std::optional<std::uint32_t>> incoming_bases,
                                                         std::uint16_t tile_count, std::span<const TransferIndex> order,
                                                         PhasePlacementCache& cache,
                                                         std::optional<std::uint32_t> kept_below) {
  if (order.size() != pending.size()) return overflow_error();

  // Placed without per-placement checks: the encoding is checked once, at the end.
  MaterializedSchedule schedule = cache.empty_schedule(tile_count, pending.size(), false);
  cache.reserve_tiles(schedule, pending);
  std::vector<TilePredecessor> last_transfer(tile_count);

  // Each transfer's dependencies, gathered by `after` (the pairs come sorted by `before`).
  const std::vector<MemoryDependency>& pairs = cache.dependencies(pending, tile_count);
  // Groups the pairs by `after` with a counting sort, so each transfer's befores sit in its own
  // slot range. For example, with four transfers and pairs (0,2), (1,2), (0,3), the counts give
  // [0,0,0,2,1] and the prefix sums [0,0,0,2,3]. Transfer 2's slots 0..2 then hold 0 and 1, and
  // transfer 3's slot 2 holds 0.
  std::vector<std::size_t> first_dependency(pending.size() + 1, 0);
  for (const auto& [before, after] : pairs) ++first_dependency[after + 1];
  for (std::size_t index = 0; index < pending.size(); ++index) first_dependency[index + 1] += first_dependency[index];
  std::vector<TransferIndex> dependency_list(pairs.size());
  {
    // Write cursors, one per transfer, starting at its first slot.
    std::vector<std::size_t> fill(first_dependency.begin(), first_dependency.end() - 1);
    for (const auto& [before, after] : pairs) dependency_list[fill[after]++] = before;
  }
  // Entries stay 0 until a transfer is placed. So only dependencies placed earlier in the order
  // delay a transfer.
  std::vector<std::uint32_t> completion(pending.size(), 0);

  // Transfers are placed in an order unrelated to where they are stored: ask
  // for each one's data a few placements ahead.
  constexpr std::size_t prefetch_distance = 4;
  // The first few transfers are requested before the loop, so the look-ahead below already runs
  // that far ahead.
  for (std::size_t ahead = 0; ahead < std::min(prefetch_distance, order.size()); ++ahead) {
    cache.prefetch(pending, order[ahead]);
  }
  for (std::size_t position = 0; position < order.size(); ++position) {
    const TransferIndex index = order[position];
    if (position + prefetch_distance < order.size()) {
      const TransferIndex upcoming = order[position + prefetch_distance];
      cache.prefetch(pending, upcoming);
      if (upcoming < schedule.dependencies.size()) __builtin_prefetch(&schedule.dependencies[upcoming]);
    }
    // Every transfer exactly once: anything else is an order of the wrong shape.
    if (index >= pending.size() || schedule.dependencies[index]) return overflow_error();
    std::uint32_t dependency_ready = 0;
    for (std::size_t slot = first_dependency[index]; slot < first_dependency[index + 1]; ++slot) {
      // The transfer can start no earlier than the latest completion among its dependencies.
      dependency_ready = std::max(dependency_ready, completion[dependency_list[slot]]);
    }
    auto placed = schedule.append(topology, pending, incoming_bases, index, dependency_ready, last_transfer, cache);
    if (!placed) return std::unexpected(std::move(placed.error()));
    completion[index] = *placed;
  }

  schedule.finish_horizon();
  // Not kept whatever its encoding: the check would decide nothing.
  if (kept_below && schedule.horizon >= *kept_below) return schedule;
  // Only alignment failures the builder marks retryable become the alignment schedule error. Any
  // other check error is returned as it is.
  auto valid = schedule_encoding_is_valid(schedule);
  if (!valid) return std::unexpected(std::move(valid.error()));
  if (!*valid) return exchange_failure(target::ExchangeError::schedule(target::sendpicp_alignment_reason));
  return schedule;
}

}  // namespace

// No bound: the encoding is always checked.
LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    std::span<const TransferIndex> order, PhasePlacementCache& cache) {
  return materialize_ordered(topology, pending, incoming_bases, tile_count, order, cache, std::nullopt);
}

// A schedule whose horizon reaches `kept_below` is returned unchecked.
LoweringResult<MaterializedSchedule> materialize_schedule_order(
    const target::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
    std::span<const TransferIndex> order, PhasePlacementCache& cache, std::uint32_t kept_below) {
  return materialize_ordered(topology, pending, incoming_bases, tile_count, order, cache, kept_below);
}

// On success, the checked programs are stored in the schedule. A retryable alignment failure
// yields false, and any other failure is an error.
LoweringResult<bool> schedule_encoding_is_valid(const MaterializedSchedule& schedule) {
  target::CheckedPrograms programs;
  const auto checked = schedule.builder.check_finish(programs);
  if (checked) {
    schedule.checked_programs.programs = std::move(programs);
    return true;
  }
  if (checked.error().is_retryable_alignment()) return false;
  return exchange_failure(checked.error());
}

// Schedules are scored by their horizon alone.
std::uint32_t schedule_score(const MaterializedSchedule& schedule) { return schedule.horizon; }

// The most items any single tile sends or receives. A partner counts on both sides, and each
// multicast destination receives the full count. For example, tile 0 sending 5 items to tile 1 and
// 3 to tile 2 gives sends of 8 on tile 0, so the bound is 8.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  const auto add = [tile_count](std::vector<std::uint64_t>& totals, std::uint16_t tile, std::uint64_t items) {
    // Tiles outside the tile count are ignored.
    if (tile < tile_count) totals[tile] += items;
  };
  for (const PendingTransfer& transfer : pending) {
    const std::uint64_t items = transfer.item_count();
    add(sends, transfer.physical.source, items);
    if (transfer.reserved_source) {
      add(sends, *transfer.reserved_source, items);
      add(receives, *transfer.reserved_source, items);
    }
    for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
      add(receives, destination.tile, items);
    }
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) bound = std::max({bound, sends[tile], receives[tile]});
  // Totals are kept in 64 bits and clamped to the largest 32-bit value on return.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace orlo::codegen
