/*
 * Orders one phase's transfers for placement by list scheduling. create sums each tile's word
 * pressure, indexes the memory dependencies as per-transfer ranges of dependents with indegrees,
 * packs endpoint records and queues every transfer without predecessors at start 0. next returns
 * the queued transfer whose start, checked against the given tile availability, is best; complete
 * lowers pressures when they are dynamic and queues each dependent whose last predecessor has
 * completed. ReadyQueue is the general heap; DestinationQueue serves phases of static pressure
 * with one destination per transfer, grouping ranks by destination tile.
 */
#include "orlo/codegen/exchange/list_scheduler.hpp"

#include "heap_top.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace orlo::codegen {

// Derives the hazard pairs from the transfers; the overload below takes them ready-made.
TransferScheduler TransferScheduler::create(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  return create(transfers, tile_count, memory_dependencies(transfers, tile_count));
}

TransferScheduler TransferScheduler::create(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                            std::span<const MemoryDependency> pairs) {
  TransferScheduler scheduler;
  scheduler.transfers = transfers;
  const std::size_t count = transfers.size();

  // A tile's pressure is the sum of the item counts of the transfers that name it as source,
  // reserved partner or destination, counted once per listing. Example: transfers of 8 and 4 items
  // both sending from tile 2 give tile 2 a pressure of 12.
  scheduler.word_pressure.assign(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    const std::uint64_t items = transfer.item_count();
    for (const std::uint16_t tile : transfer.tiles()) scheduler.word_pressure[tile] += items;
    // One multicast makes pressure dynamic: complete then subtracts finished work and stale
    // entries are re-keyed with a fresh pressure.
    if (transfer.physical.destinations.size() > 1) scheduler.dynamic_word_pressure = true;
  }

  // The pairs come sorted by (before, after), so each transfer's dependents
  // are already contiguous and ascending: index them in place.
  scheduler.dependents.reserve(pairs.size());
  scheduler.dependent_ranges.assign(count, {0, 0});
  scheduler.indegrees.assign(count, 0);
  // This pass counts each transfer's dependents in the second field; the prefix sum below turns
  // the counts into [first, last) offsets into dependents. Example: pairs (0,2), (0,3), (1,3) over
  // four transfers give counts 2, 1, 0, 0, ranges [0,2), [2,3), [3,3), [3,3) and indegrees 0, 0,
  // 1, 2.
  for (const auto& [before, after] : pairs) {
    ++scheduler.dependent_ranges[before].second;
    scheduler.dependents.push_back(after);
    ++scheduler.indegrees[after];
  }
  std::size_t offset = 0;
  for (auto& [first, last] : scheduler.dependent_ranges) {
    const std::size_t length = last;
    first = offset;
    offset += length;
    last = offset;
  }

  scheduler.dependency_ready.assign(count, 0);
  scheduler.endpoints.resize(count);
  {
    std::size_t destinations = 0;
    for (const PendingTransfer& transfer : transfers) destinations += transfer.physical.destinations.size();
    scheduler.destination_tiles.reserve(destinations);
  }
  for (TransferIndex index = 0; index < count; ++index) {
    const PendingTransfer& transfer = transfers[index];
    Endpoints& record = scheduler.endpoints[index];
    // first and count locate this transfer's tiles inside the shared destination_tiles array;
    // single is set only for a one-destination transfer.
    record.first = static_cast<std::uint32_t>(scheduler.destination_tiles.size());
    record.count = static_cast<std::uint32_t>(transfer.physical.destinations.size());
    record.source = transfer.physical.source;
    record.has_partner = transfer.reserved_source.has_value();
    record.partner = transfer.reserved_source.value_or(0);
    if (record.count == 1) record.single = transfer.physical.destinations.front().tile;
    record.items = transfer.item_count();
    for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
      scheduler.destination_tiles.push_back(destination.tile);
    }
  }
  // Packed offsets must fit their fields; otherwise next reads the transfers.
  if (scheduler.destination_tiles.size() > std::numeric_limits<std::uint32_t>::max()) scheduler.endpoints.clear();
  // Without multicast transfers the pressure of every entry is its phase
  // total, so everything after the start orders by a rank fixed up front;
  // with them, everything after the start and the pressure does.
  std::vector<std::uint32_t> ranks;
  // Ranks exist only when every index fits 32 bits. Each entry is keyed at start 0 and rank 0 goes
  // to the greatest; under dynamic pressure the pressure is zeroed so the fixed rank reflects only
  // the entry's other fields.
  if (count <= std::numeric_limits<std::uint32_t>::max()) {
    std::vector<ReadyTransfer> keys(count);
    for (TransferIndex index = 0; index < count; ++index) {
      keys[index] = scheduler.entry_for(index, 0);
      if (scheduler.dynamic_word_pressure) keys[index].endpoint_pressure = 0;
    }
    std::vector<TransferIndex> by_key(count);
    for (TransferIndex index = 0; index < count; ++index) by_key[index] = index;
    // Greater entries (at equal start) come first.
    std::sort(by_key.begin(), by_key.end(),
              [&](TransferIndex left, TransferIndex right) { return keys[right] < keys[left]; });
    ranks.assign(count, 0);
    for (std::size_t position = 0; position < count; ++position) {
      ranks[by_key[position]] = static_cast<std::uint32_t>(position);
    }
  }
  // The ranked table, indexed by rank, exists only for static pressure with packed records; it
  // holds each transfer's endpoints and dependency bound so the destination queue can judge a rank
  // without reading the transfers.
  if (!scheduler.dynamic_word_pressure && !ranks.empty() && !scheduler.endpoints.empty()) {
    scheduler.ranked.resize(count);
    for (TransferIndex index = 0; index < count; ++index) {
      scheduler.ranked[ranks[index]] = RankedTransfer{index, 0, scheduler.endpoints[index]};
    }
    scheduler.rank_of = ranks;
  }
  // One destination each: the queue grouped by destination.
  scheduler.by_destination =
      !scheduler.ranked.empty() && std::all_of(scheduler.endpoints.begin(), scheduler.endpoints.end(),
                                               [](const Endpoints& record) { return record.count == 1; });
  if (scheduler.by_destination) {
    std::vector<std::uint16_t> destinations(count);
    for (std::size_t rank = 0; rank < count; ++rank) destinations[rank] = scheduler.ranked[rank].endpoints.single;
    // The destination of each rank, in rank order, so the queue maps a rank to its tile group.
    scheduler.destination_queue.reset(tile_count, std::move(destinations));
  } else {
    // ranks is empty when the count exceeds 32 bits; every node's rank field is then 0.
    scheduler.ready.reset(count, std::move(ranks));
  }
  scheduler.completed = 0;
  // Transfers with hazard predecessors are queued later, by complete.
  for (TransferIndex index = 0; index < count; ++index) {
    if (scheduler.indegrees[index] == 0) scheduler.push_ready(index, 0);
  }
  return scheduler;
}

ReadyTransfer TransferScheduler::entry_for(TransferIndex index, std::uint32_t earliest_start) const {
  if (index < endpoints.size()) {
    // The same entry from the packed record: the pressure sums the source,
    // the partner and every destination, as the transfer's tiles do.
    const Endpoints& record = endpoints[index];
    std::uint64_t pressure = word_pressure[record.source];
    if (record.has_partner) pressure += word_pressure[record.partner];
    const std::uint16_t* tiles = record.tiles(destination_tiles);
    for (std::uint32_t position = 0; position < record.count; ++position) pressure += word_pressure[tiles[position]];
    return ReadyTransfer{
        .earliest_start = earliest_start,
        .endpoint_pressure = pressure,
        .fanout = record.count,
        .words = record.items,
        .source = record.source,
        .index = index,
    };
  }
  const PendingTransfer& transfer = transfers[index];
  std::uint64_t pressure = 0;
  for (const std::uint16_t tile : transfer.tiles()) pressure += word_pressure[tile];
  return ReadyTransfer{
      .earliest_start = earliest_start,
      .endpoint_pressure = pressure,
      .fanout = transfer.physical.destinations.size(),
      .words = transfer.item_count(),
      .source = transfer.physical.source,
      .index = index,
  };
}

// The destination queue takes a rank and a lower bound on the start; the general queue takes a
// full entry with the pressure as it stands now.
void TransferScheduler::push_ready(TransferIndex index, std::uint32_t earliest_start) {
  if (by_destination) {
    destination_queue.push(rank_of[index], earliest_start);
    return;
  }
  ready.push(entry_for(index, earliest_start));
}

std::optional<std::pair<TransferIndex, std::uint32_t>> TransferScheduler::next(
    std::span<const TileAvailability> tile_availability) {
  if (by_destination) {
    // The destination's receive time is supplied per tile, the other bounds per rank: the
    // dependency bound, the source's send side and both sides of a paired sender's partner.
    const auto receive_of = [&](std::uint16_t tile) { return tile_availability[tile].receive; };
    const auto other_of = [&](std::uint32_t rank) {
      const RankedTransfer& record = ranked[rank];
      std::uint32_t bound = std::max(record.dependency_ready, tile_availability[record.endpoints.source].send);
      if (record.endpoints.has_partner) {
        const TileAvailability& partner = tile_availability[record.endpoints.partner];
        bound = std::max({bound, partner.send, partner.receive});
      }
      return bound;
    };
    const auto popped = destination_queue.pop(receive_of, other_of);
    if (!popped) return std::nullopt;
    // popped carries a rank and a start; the rank maps back to the transfer index through ranked.
    return std::pair{ranked[popped->first].index, popped->second};
  }
  // Queued starts are checked lazily: the top's start is recomputed from current availability and
  // accepted only if it still matches, otherwise the top is re-keyed and the loop examines the new
  // top. Example: an entry queued at 0 whose source sends until 40 is re-keyed to 40 and may sink
  // below another entry.
  while (!ready.empty()) {
    const TransferIndex index = ready.top().index;
    const std::uint32_t queued_start = ready.top().earliest_start;
    std::uint32_t start = 0;
    if (!endpoints.empty()) {
      const Endpoints& record = endpoints[index];
      start = std::max(dependency_ready[index], tile_availability[record.source].send);
      // A paired sender occupies the partner's bus both ways, so both of the partner's sides bound
      // the start.
      if (record.has_partner) {
        const TileAvailability& partner = tile_availability[record.partner];
        start = std::max({start, partner.send, partner.receive});
      }
      const std::uint16_t* tiles = record.tiles(destination_tiles);
      for (std::uint32_t position = 0; position < record.count; ++position) {
        start = std::max(start, tile_availability[tiles[position]].receive);
      }
    } else {
      const PendingTransfer& transfer = transfers[index];
      start = std::max(dependency_ready[index], tile_availability[transfer.physical.source].send);
      if (transfer.reserved_source) {
        const TileAvailability& partner = tile_availability[*transfer.reserved_source];
        start = std::max({start, partner.send, partner.receive});
      }
      for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
        start = std::max(start, tile_availability[destination.tile].receive);
      }
    }
    if (start == queued_start) {
      ready.pop();
      return std::pair{index, start};
    }
    // Stale: re-queue with the current start and a refreshed pressure.
    if (dynamic_word_pressure) {
      ready.replace_top(entry_for(index, start));
    } else {
      // The pressure never changes: only the start is new.
      ReadyTransfer entry = ready.top();
      entry.earliest_start = start;
      ready.replace_top(entry);
    }
  }
  return std::nullopt;
}

void TransferScheduler::complete(TransferIndex index, std::uint32_t completion) {
  ++completed;
  const PendingTransfer& transfer = transfers[index];
  if (dynamic_word_pressure) {
    const std::uint64_t items = transfer.item_count();
    for (const std::uint16_t tile : transfer.tiles()) {
      // Subtracts without wrapping: a pressure that would fall below zero stays at 0.
      word_pressure[tile] = word_pressure[tile] > items ? word_pressure[tile] - items : 0;
    }
  }
  auto& [first, last] = dependent_ranges[index];
  const std::size_t end = last;
  // Exchanging first with end empties the range, so repeating complete for an index releases no
  // dependent twice. A dependent's bound is the latest completion among its predecessors, and it
  // is queued with that bound once its indegree reaches 0.
  for (std::size_t position = std::exchange(first, end); position < end; ++position) {
    const TransferIndex dependent = dependents[position];
    dependency_ready[dependent] = std::max(dependency_ready[dependent], completion);
    // The ranked copy is kept in step because the destination queue reads the bound from it.
    if (!ranked.empty()) ranked[rank_of[dependent]].dependency_ready = dependency_ready[dependent];
    if (--indegrees[dependent] == 0) push_ready(dependent, dependency_ready[dependent]);
  }
}

}  // namespace orlo::codegen

namespace orlo::codegen {

// entries_ holds each transfer's latest entry by index; heap_ holds the nodes built from them.
void ReadyQueue::reset(std::size_t transfer_count, std::vector<std::uint32_t> ranks) {
  entries_.assign(transfer_count, ReadyTransfer{});
  ranks_ = std::move(ranks);
  heap_.clear();
  heap_.reserve(transfer_count);
}

ReadyQueue::Node ReadyQueue::node_for(const ReadyTransfer& entry) const {
  // Greater pops first: the smaller start, then the larger pressure, then the
  // smaller rank.
  const std::uint64_t rank = ranks_.empty() ? 0 : low_word - ranks_[entry.index];
  // Subtracting from low_word reverses an ascending value: starts 10 and 20 give low_word - 10 >
  // low_word - 20, so the start of 10 pops first.
  return Node{(low_word - entry.earliest_start) << 32, entry.endpoint_pressure, rank, entry.index};
}

void ReadyQueue::push(const ReadyTransfer& entry) {
  // Grows entries_ for an index beyond the reset size instead of writing past its end.
  if (entry.index >= entries_.size()) entries_.resize(entry.index + 1);
  entries_[entry.index] = entry;
  heap_.push_back(node_for(entry));
  std::push_heap(heap_.begin(), heap_.end(), [this](const Node& left, const Node& right) { return less(left, right); });
}

void ReadyQueue::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), [this](const Node& left, const Node& right) { return less(left, right); });
  heap_.pop_back();
}

// Requires a non-empty heap, since the new node takes the place of heap_[0].
void ReadyQueue::replace_top(const ReadyTransfer& entry) {
  entries_[entry.index] = entry;
  detail::replace_heap_top(heap_, node_for(entry), [this](const Node& a, const Node& b) { return less(a, b); });
}

}  // namespace orlo::codegen

namespace orlo::codegen {

// Each tile owns a group of ranks; now and later are reserved to the number of ranks naming that
// tile. Every group starts unqueued and size_ counts the ranks queued.
void DestinationQueue::reset(std::uint16_t tile_count, std::vector<std::uint16_t> destinations) {
  destinations_ = std::move(destinations);
  groups_.assign(tile_count, Group{});
  std::vector<std::size_t> sizes(tile_count, 0);
  for (const std::uint16_t tile : destinations_) ++sizes[tile];
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    groups_[tile].now.reserve(sizes[tile]);
    groups_[tile].later.reserve(sizes[tile]);
  }
  heap_.clear();
  heap_.reserve(tile_count);
  position_.assign(tile_count, unqueued);
  key_.assign(tile_count, 0);
  size_ = 0;
}

void DestinationQueue::push(std::uint32_t rank, std::uint32_t lower_bound) {
  const std::uint16_t tile = destinations_[rank];
  Group& group = groups_[tile];
  // Keys order by lower bound, then rank: bound 5 and rank 3 give 5 * 2^32 + 3, ahead of any key
  // with bound 6. later is a min-heap of these keys.
  const std::uint64_t key = (std::uint64_t{lower_bound} << 32) | rank;
  group.later.push_back(key);
  std::push_heap(group.later.begin(), group.later.end(), std::greater<>{});
  ++size_;
  // A group's key is the smallest key pushed to it: an unqueued group enters the tile heap, a
  // queued one moves up only when the new key is smaller.
  if (position_[tile] == unqueued) {
    key_[tile] = key;
    push_group(tile);
  } else if (key < key_[tile]) {
    key_[tile] = key;
    sift_group_up(position_[tile]);
  }
}

std::optional<std::uint32_t> DestinationQueue::peek() const {
  if (heap_.empty()) return std::nullopt;
  const Group& group = groups_[heap_.front()];
  // now takes precedence over later; a later key keeps its rank in the low 32 bits.
  if (!group.now.empty()) return group.now.front();
  if (!group.later.empty()) return static_cast<std::uint32_t>(group.later.front() & low_word);
  return std::nullopt;
}

void DestinationQueue::push_group(std::uint16_t group) {
  heap_.push_back(group);
  position_[group] = static_cast<std::uint32_t>(heap_.size() - 1);
  sift_group_up(heap_.size() - 1);
}

void DestinationQueue::sift_group_up(std::size_t position) {
  const std::uint16_t group = heap_[position];
  while (position > 0) {
    const std::size_t parent = (position - 1) / 2;
    // Equal keys stop the climb; each move rewrites position_ so push can find a queued group's
    // slot.
    if (key_[heap_[parent]] <= key_[group]) break;
    heap_[position] = heap_[parent];
    position_[heap_[position]] = static_cast<std::uint32_t>(position);
    position = parent;
  }
  heap_[position] = group;
  position_[group] = static_cast<std::uint32_t>(position);
}

void DestinationQueue::sift_group_down(std::size_t position) {
  const std::uint16_t group = heap_[position];
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t child = 2 * position + 1;
    if (child >= size) break;
    // Takes the smaller child, the left one on a tie, and stops at an equal key.
    if (child + 1 < size && key_[heap_[child + 1]] < key_[heap_[child]]) ++child;
    if (key_[group] <= key_[heap_[child]]) break;
    heap_[position] = heap_[child];
    position_[heap_[position]] = static_cast<std::uint32_t>(position);
    position = child;
  }
  heap_[position] = group;
  position_[group] = static_cast<std::uint32_t>(position);
}

void DestinationQueue::remove_top_group() {
  // The removed group is marked unqueued before the last group fills the root; when it was the
  // only group the heap is left empty and nothing moves.
  position_[heap_.front()] = unqueued;
  const std::uint16_t last = heap_.back();
  heap_.pop_back();
  if (heap_.empty()) return;
  heap_.front() = last;
  position_[last] = 0;
  sift_group_down(0);
}

}  // namespace orlo::codegen
