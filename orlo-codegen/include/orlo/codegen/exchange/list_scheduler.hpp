#pragma once

// The priority list scheduler behind the first, greedy schedule of a phase.
// It hands out ready transfers one at a time: the one that can start
// earliest, then the one whose tiles carry the most exchange work. A
// transfer is ready once every transfer it depends on has been placed.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// The ready queue of the list scheduler for phases with multicast transfers
// (and the fallback for any phase): a binary max-heap under the ReadyTransfer
// order, holding at most one entry per transfer; the full entry of each queued
// transfer is kept aside. Heap nodes order on the reversed start, the pressure
// and a rank fixed up front for the remaining keys, and compare the full
// entries only when all three tie. It pops exactly what a heap of whole
// entries would pop.
class ReadyQueue {
 public:
  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  // The entry that pops next.
  const ReadyTransfer& top() const { return entries_[heap_.front().index]; }
  // `entry.index` must not be queued already.
  void push(const ReadyTransfer& entry);
  void pop();
  // Replaces the top entry by `entry` of the same transfer: the same entries
  // as a pop followed by a push, in one pass down the heap.
  void replace_top(const ReadyTransfer& entry);

  // Sizes the queue for `transfer_count` transfers. `ranks` holds one rank per
  // transfer, its position when every transfer is ordered best first by
  // fanout, items, source and index (by the endpoint pressure first when that
  // never changes). Empty ranks (too many transfers for 32-bit ranks) leave
  // those keys to the full entries.
  void reset(std::size_t transfer_count, std::vector<std::uint32_t> ranks);

 private:
  static constexpr std::uint64_t low_word = 0xFFFFFFFFu;

  // `key` orders on the reversed start, `pressure` on the endpoint pressure
  // and `rank` on the reversed rank of the remaining keys (0 without ranks).
  struct Node {
    std::uint64_t key = 0;
    std::uint64_t pressure = 0;
    std::uint64_t rank = 0;
    TransferIndex index = 0;
  };
  Node node_for(const ReadyTransfer& entry) const;
  bool less(const Node& left, const Node& right) const {
    if (left.key != right.key) return left.key < right.key;
    if (left.pressure != right.pressure) return left.pressure < right.pressure;
    if (left.rank != right.rank) return left.rank < right.rank;
    return entries_[left.index] < entries_[right.index];
  }

  // Per transfer, the entry last pushed.
  std::vector<ReadyTransfer> entries_;
  std::vector<std::uint32_t> ranks_;
  std::vector<Node> heap_;
};

// The ready queue of a phase whose transfers each have one destination and
// whose keys after the start are a fixed rank: the next transfer is the one
// with the smallest (start, rank), the start being the latest of its
// destination's receive availability and its other bounds (its dependencies,
// its source's send availability, its partner's). The transfers are grouped
// by destination, so that when a destination becomes busy later its whole
// group moves at once instead of every transfer in it being re-queued. In a
// group, the transfers whose other bounds (as last computed) do not exceed the
// destination's availability all start with it and wait by rank alone; the
// others wait by (other bound, rank). A heap of the groups holds for each a
// key no greater than its best transfer's, made exact when the group reaches
// its top. Availability must never decrease between calls; under that
// condition this pops what a heap of every ready transfer, re-queued when its
// start turns out stale, pops.
class DestinationQueue {
 public:
  // Sizes the queue for transfers whose destination, by rank, is `destinations[rank]`.
  void reset(std::uint16_t tile_count, std::vector<std::uint16_t> destinations);
  bool empty() const { return size_ == 0; }
  // Queues `rank`, which cannot start before `lower_bound`.
  void push(std::uint32_t rank, std::uint32_t lower_bound);
  // The queued rank with the smallest (start, rank) and that start, removed;
  // `receive_of(tile)` is a destination's receive availability and
  // `other_of(rank)` the transfer's other bound, both as they are now.
  template <class ReceiveOf, class OtherOf>
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pop(const ReceiveOf& receive_of, const OtherOf& other_of);
  // A rank likely to pop next; nothing when the queue is empty.
  std::optional<std::uint32_t> peek() const;

 private:
  static constexpr std::uint64_t low_word = 0xFFFFFFFFu;
  static constexpr std::uint32_t unqueued = 0xFFFFFFFFu;

  struct Group {
    // Ranks that start with the destination, by rank (a min-heap).
    std::vector<std::uint32_t> now;
    // (other bound, rank) of the others, smallest first (a min-heap).
    std::vector<std::uint64_t> later;
  };
  struct Best {
    std::uint64_t key;
    bool from_now;
  };

  // Makes the tops of `group`'s heaps current and returns its best key.
  template <class OtherOf>
  std::optional<Best> settle(Group& group, std::uint32_t receive, const OtherOf& other_of);
  void push_group(std::uint16_t group);
  void sift_group_up(std::size_t position);
  void sift_group_down(std::size_t position);
  void remove_top_group();

  std::vector<Group> groups_;
  std::vector<std::uint16_t> destinations_;
  // Groups with queued transfers, a min-heap on key_.
  std::vector<std::uint16_t> heap_;
  std::vector<std::uint32_t> position_;
  std::vector<std::uint64_t> key_;
  std::size_t size_ = 0;
};

template <class OtherOf>
std::optional<DestinationQueue::Best> DestinationQueue::settle(Group& group, std::uint32_t receive,
                                                               const OtherOf& other_of) {
  const std::greater<> smallest_first;
  for (;;) {
    // Those whose other bound is already covered start with the destination.
    while (!group.later.empty() && (group.later.front() >> 32) <= receive) {
      const auto rank = static_cast<std::uint32_t>(group.later.front() & low_word);
      std::pop_heap(group.later.begin(), group.later.end(), smallest_first);
      group.later.pop_back();
      group.now.push_back(rank);
      std::push_heap(group.now.begin(), group.now.end(), smallest_first);
    }
    if (!group.now.empty()) {
      const std::uint32_t rank = group.now.front();
      const std::uint32_t other = other_of(rank);
      if (other <= receive) return Best{(std::uint64_t{receive} << 32) | rank, true};
      std::pop_heap(group.now.begin(), group.now.end(), smallest_first);
      group.now.pop_back();
      group.later.push_back((std::uint64_t{other} << 32) | rank);
      std::push_heap(group.later.begin(), group.later.end(), smallest_first);
      continue;
    }
    if (group.later.empty()) return std::nullopt;
    const std::uint64_t queued = group.later.front();
    const auto rank = static_cast<std::uint32_t>(queued & low_word);
    const std::uint64_t current = (std::uint64_t{other_of(rank)} << 32) | rank;
    // Past the destination's availability, the other bound is the start.
    if (current == queued) return Best{queued, false};
    std::pop_heap(group.later.begin(), group.later.end(), smallest_first);
    group.later.back() = current;
    std::push_heap(group.later.begin(), group.later.end(), smallest_first);
  }
}

template <class ReceiveOf, class OtherOf>
std::optional<std::pair<std::uint32_t, std::uint32_t>> DestinationQueue::pop(const ReceiveOf& receive_of,
                                                                             const OtherOf& other_of) {
  const std::greater<> smallest_first;
  while (!heap_.empty()) {
    const std::uint16_t tile = heap_.front();
    Group& group = groups_[tile];
    const std::optional<Best> best = settle(group, receive_of(tile), other_of);
    if (!best) {
      remove_top_group();
      continue;
    }
    if (best->key != key_[tile]) {
      // The group's key was low: raise it and look again.
      key_[tile] = best->key;
      sift_group_down(0);
      continue;
    }
    // Every other group's best is at least its key, and so above this one.
    if (best->from_now) {
      std::pop_heap(group.now.begin(), group.now.end(), smallest_first);
      group.now.pop_back();
    } else {
      std::pop_heap(group.later.begin(), group.later.end(), smallest_first);
      group.later.pop_back();
    }
    --size_;
    // The key stays: what remains of the group starts no earlier.
    if (group.now.empty() && group.later.empty()) remove_top_group();
    return std::pair{static_cast<std::uint32_t>(best->key & low_word), static_cast<std::uint32_t>(best->key >> 32)};
  }
  return std::nullopt;
}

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
  // Ready transfers, possibly with stale keys.
  ReadyQueue ready;
  // Each transfer's tiles as next reads them, packed so that re-checking a
  // queued transfer touches one small record and its tiles' availability:
  // transfer i has destination tiles
  // destination_tiles[endpoints[i].first .. endpoints[i].first + endpoints[i].count).
  struct Endpoints {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint16_t source = 0;
    std::uint16_t partner = 0;
    // The transfer's item count.
    std::uint32_t items = 0;
    // The destination tile of a point-to-point transfer, kept in the record.
    std::uint16_t single = 0;
    bool has_partner = false;

    const std::uint16_t* tiles(const std::vector<std::uint16_t>& destination_tiles) const {
      return count == 1 ? &single : destination_tiles.data() + first;
    }
  };
  std::vector<Endpoints> endpoints;
  std::vector<std::uint16_t> destination_tiles;
  // With static ranks, what next reads of a queued transfer, by rank: its
  // index, its dependency_ready and its endpoints.
  struct RankedTransfer {
    TransferIndex index = 0;
    std::uint32_t dependency_ready = 0;
    Endpoints endpoints;
  };
  std::vector<RankedTransfer> ranked;
  std::vector<std::uint32_t> rank_of;
  // With static ranks and one destination per transfer, the queue used
  // instead of `ready`.
  bool by_destination = false;
  DestinationQueue destination_queue;
  std::size_t completed = 0;

  // A scheduler over `transfers` (which must outlive it) with every
  // dependency-free transfer queued at start 0.
  static TransferScheduler create(std::span<const PendingTransfer> transfers, std::uint16_t tile_count);
  // The same from the transfers' memory dependencies, already derived.
  static TransferScheduler create(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
                                  std::span<const MemoryDependency> dependencies);

  // Queues transfer `index` with the given start, computing the other keys
  // from the current word pressure.
  void push_ready(TransferIndex index, std::uint32_t earliest_start);
  // The entry push_ready would queue.
  ReadyTransfer entry_for(TransferIndex index, std::uint32_t earliest_start) const;

  // The next transfer to place and its earliest start, or nothing when every
  // ready transfer has been handed out. `tile_availability` has one entry per
  // tile.
  std::optional<std::pair<TransferIndex, std::uint32_t>> next(std::span<const TileAvailability> tile_availability);

  // Records that transfer `index` was placed and its payload completes at
  // `completion`; queues the dependents this frees.
  void complete(TransferIndex index, std::uint32_t completion);

  bool is_complete() const { return completed == transfers.size(); }

  // The transfer at the top of the ready queue, the likely next one; nothing
  // when the queue is empty. Changes nothing.
  std::optional<TransferIndex> peek() const {
    if (by_destination) {
      const std::optional<std::uint32_t> rank = destination_queue.peek();
      return rank ? std::optional(ranked[*rank].index) : std::nullopt;
    }
    if (ready.empty()) return std::nullopt;
    return ready.top().index;
  }
};

}  // namespace orlo::codegen
