#include "orlo/codegen/exchange/neighborhood.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "heap_top.hpp"
#include "orlo/codegen/exchange/matching_wave.hpp"

namespace orlo::codegen {

namespace {

constexpr std::size_t absent_rank = std::numeric_limits<std::size_t>::max();

// floor(sqrt(value)).
std::size_t integer_square_root(std::size_t value) {
  auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(value)));
  // Correct the floating-point estimate in both directions.
  while (root > 0 && root > value / root) --root;
  while ((root + 1) <= value / (root + 1)) ++root;
  return root;
}

// Each transfer's dependents, ascending, as one flat list indexed by offsets:
// the dependents of i are targets[offsets[i] .. offsets[i + 1]).
struct DependentLists {
  std::vector<std::size_t> offsets;
  std::vector<TransferIndex> targets;
  std::vector<std::size_t> indegrees;

  // Each transfer's endpoints as the repair simulation reads them, packed:
  // transfer i has destinations endpoints[transfers[i].first ..
  // transfers[i].first + transfers[i].count).
  struct Transfer {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t items = 0;
    std::uint32_t words = 0;
    std::uint16_t source = 0;
    std::uint16_t partner = 0;
    bool has_partner = false;
    // The destination of a point-to-point transfer, kept in the record.
    target::TransferEndpoint single;

    const target::TransferEndpoint* destinations(const std::vector<target::TransferEndpoint>& endpoints) const {
      return count == 1 ? &single : endpoints.data() + first;
    }
  };
  std::vector<Transfer> transfers;
  std::vector<target::TransferEndpoint> endpoints;

  static DependentLists create(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
    return create(pending, memory_dependencies(pending, tile_count));
  }

  static DependentLists create(std::span<const PendingTransfer> pending, std::span<const MemoryDependency> pairs) {
    DependentLists lists = create(pending.size(), pairs);
    std::size_t destinations = 0;
    for (const PendingTransfer& transfer : pending) destinations += transfer.physical.destinations.size();
    if (destinations > std::numeric_limits<std::uint32_t>::max()) return lists;
    lists.transfers.reserve(pending.size());
    lists.endpoints.reserve(destinations);
    for (const PendingTransfer& transfer : pending) {
      lists.transfers.push_back(Transfer{
          .first = static_cast<std::uint32_t>(lists.endpoints.size()),
          .count = static_cast<std::uint32_t>(transfer.physical.destinations.size()),
          .items = transfer.item_count(),
          .words = transfer.physical.words,
          .source = transfer.physical.source,
          .partner = transfer.reserved_source.value_or(0),
          .has_partner = transfer.reserved_source.has_value(),
          .single = transfer.physical.destinations.size() == 1 ? transfer.physical.destinations.front()
                                                               : target::TransferEndpoint{},
      });
      lists.endpoints.insert(lists.endpoints.end(), transfer.physical.destinations.begin(),
                             transfer.physical.destinations.end());
    }
    return lists;
  }

  static DependentLists create(std::size_t count, std::span<const MemoryDependency> pairs) {
    DependentLists lists;
    lists.offsets.assign(count + 1, 0);
    lists.indegrees.assign(count, 0);
    lists.targets.reserve(pairs.size());
    // The pairs are sorted by (before, after), so each transfer's dependents
    // are already contiguous and ascending.
    for (const auto& [before, after] : pairs) {
      ++lists.offsets[before + 1];
      ++lists.indegrees[after];
      lists.targets.push_back(after);
    }
    for (std::size_t index = 0; index < count; ++index) lists.offsets[index + 1] += lists.offsets[index];
    return lists;
  }
};

std::uint64_t floored_subtract(std::uint64_t value, std::uint64_t amount) { return value > amount ? value - amount : 0; }

// A max-heap of RepairReady entries holding at most one entry per transfer.
// Heap nodes are small: the reversed start and epoch packed into one word,
// and the transfer index; the full entry of each queued transfer is kept
// aside and compared only when the packed words are equal. Pops exactly
// what a heap of whole entries would pop.
class RepairQueue {
 public:
  explicit RepairQueue(std::size_t transfer_count) : entries_(transfer_count) { heap_.reserve(transfer_count); }

  bool empty() const { return heap_.empty(); }

  // `entry.index` must not be queued already.
  void push(const RepairReady& entry) {
    const Node node = node_for(entry);
    // An exact node stands for its entry alone; the entry is kept aside only
    // for the comparisons exact nodes cannot settle.
    if (node.tertiary == 0) entries_[entry.index] = entry;
    heap_.push_back(node);
    std::push_heap(heap_.begin(), heap_.end(), Less{entries_});
  }

  TransferIndex top_index() const { return heap_.front().index; }

  // Whether `entry` (of the top transfer) equals the top entry.
  bool top_equals(const RepairReady& entry) const {
    const Node node = node_for(entry);
    const Node& top = heap_.front();
    // Exact nodes differ exactly where their entries do; an exact and an
    // inexact node always differ (so do their entries: some field differs in
    // whether it fits); two inexact nodes need the full entries.
    if (node.tertiary != 0 || top.tertiary != 0) {
      return node.prefix == top.prefix && node.secondary == top.secondary && node.tertiary == top.tertiary;
    }
    return entry == entries_[top.index];
  }

  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), Less{entries_});
    heap_.pop_back();
  }

  // Replaces the top entry by `entry` of the same transfer: the same entries
  // as a pop followed by a push, in one pass down the heap.
  void replace_top(const RepairReady& entry) {
    const Node node = node_for(entry);
    if (node.tertiary == 0) entries_[entry.index] = entry;
    detail::replace_heap_top(heap_, node, Less{entries_});
  }

 private:
  struct Node {
    std::uint64_t prefix;
    std::uint64_t secondary;
    std::uint64_t tertiary;
    TransferIndex index;
  };
  struct Less {
    const std::vector<RepairReady>& entries;
    bool operator()(const Node& left, const Node& right) const {
      if (left.prefix != right.prefix) return left.prefix < right.prefix;
      if (left.secondary != right.secondary) return left.secondary < right.secondary;
      if (left.tertiary != right.tertiary) return left.tertiary < right.tertiary;
      return entries[left.index] < entries[right.index];
    }
  };

  static Node node_for(const RepairReady& entry) {
    return Node{prefix(entry), secondary(entry), tertiary(entry), entry.index};
  }

  // Larger means "pops first" on (earliest start, epoch). The epoch is
  // clamped to 32 bits, which keeps the packed order consistent with the
  // full one; equal packed words fall back to the full comparison.
  static std::uint64_t prefix(const RepairReady& entry) {
    constexpr std::uint64_t low = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t epoch = std::min<std::uint64_t>(entry.epoch, low);
    return ((low - entry.earliest_start) << 32) | (low - epoch);
  }
  // For entries with equal prefixes: larger means "pops first" on
  // (contiguous receivers, neighbourhood membership, endpoint pressure). A
  // value too large for its field makes the word 0 for the entry (a field
  // compared before it is too large) or ends it there, so that packed words
  // differ only where the full order differs the same way; equal words fall
  // back to the full comparison.
  static std::uint64_t secondary(const RepairReady& entry) {
    constexpr std::uint64_t pressure_bits = 46;
    constexpr std::uint64_t pressure_cap = (std::uint64_t{1} << pressure_bits) - 1;
    constexpr std::uint64_t contiguous_cap = (std::uint64_t{1} << 17) - 1;
    if (entry.epoch >= std::numeric_limits<std::uint32_t>::max()) return 0;
    if (entry.contiguous_receivers >= contiguous_cap) return contiguous_cap << (pressure_bits + 1);
    const std::uint64_t pressure = std::min<std::uint64_t>(entry.endpoint_pressure, pressure_cap);
    return (std::uint64_t{entry.contiguous_receivers} << (pressure_bits + 1)) |
           (std::uint64_t{entry.in_neighborhood} << pressure_bits) | pressure;
  }
  // For entries with equal prefixes and secondary words: larger means "pops
  // first" on (incumbent rank, index), both reversed and the index clamped;
  // 0 when a field compared before it was clamped or the rank does not fit,
  // leaving the decision to the full comparison.
  static std::uint64_t tertiary(const RepairReady& entry) {
    constexpr std::uint64_t low = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t pressure_cap = (std::uint64_t{1} << 46) - 1;
    if (entry.epoch >= low || entry.contiguous_receivers >= (std::uint64_t{1} << 17) - 1 ||
        entry.endpoint_pressure >= pressure_cap || entry.incumbent_rank >= low) {
      return 0;
    }
    return ((low - entry.incumbent_rank) << 32) | (low - std::min<std::uint64_t>(entry.index, low));
  }

  std::vector<RepairReady> entries_;
  std::vector<Node> heap_;
};

std::vector<TransferIndex> critical_neighborhood_order_with(std::span<const PendingTransfer> pending,
                                                            std::uint16_t tile_count,
                                                            const MaterializedSchedule& incumbent,
                                                            const DependentLists& dependencies) {
  const std::size_t count = pending.size();
  if (count < 2) return incumbent.order;

  const std::vector<bool> neighborhood =
      critical_neighborhood(pending, tile_count, incumbent.order, critical_chain(incumbent));
  if (std::count(neighborhood.begin(), neighborhood.end(), true) < 2) return incumbent.order;

  std::vector<std::size_t> indegrees = dependencies.indegrees;
  std::vector<std::size_t> rank(count, absent_rank);
  for (std::size_t position = 0; position < incumbent.order.size(); ++position) {
    if (incumbent.order[position] < count) rank[incumbent.order[position]] = position;
  }
  const std::size_t epoch_width = std::max<std::size_t>(1, integer_square_root(count));
  std::vector<std::uint64_t> word_pressure(tile_count, 0);
  for (const PendingTransfer& transfer : pending) {
    const std::uint64_t items = transfer.item_count();
    for (const std::uint16_t tile : transfer.tiles()) word_pressure[tile] += items;
  }
  std::vector<TileAvailability> availability(tile_count);
  std::vector<std::optional<std::uint32_t>> next_receive_address(tile_count);

  // repair_ready, from the packed endpoints when there are any.
  const bool packed = dependencies.transfers.size() == count;
  const auto ready_of = [&](TransferIndex index) {
    if (!packed) {
      return repair_ready(index, pending, availability, next_receive_address, word_pressure, rank, epoch_width,
                          neighborhood);
    }
    const DependentLists::Transfer& transfer = dependencies.transfers[index];
    std::uint32_t start = availability[transfer.source].send;
    std::uint64_t pressure = word_pressure[transfer.source];
    if (transfer.has_partner) {
      const TileAvailability& partner = availability[transfer.partner];
      start = std::max({start, partner.send, partner.receive});
      pressure += word_pressure[transfer.partner];
    }
    std::size_t contiguous = 0;
    const target::TransferEndpoint* destinations = transfer.destinations(dependencies.endpoints);
    for (std::uint32_t position = 0; position < transfer.count; ++position) {
      const target::TransferEndpoint& destination = destinations[position];
      start = std::max(start, availability[destination.tile].receive);
      if (next_receive_address[destination.tile] == destination.address) ++contiguous;
      pressure += word_pressure[destination.tile];
    }
    return RepairReady{
        .earliest_start = start,
        .epoch = rank[index] / epoch_width,
        .contiguous_receivers = contiguous,
        .in_neighborhood = neighborhood[index],
        .endpoint_pressure = pressure,
        .incumbent_rank = rank[index],
        .index = index,
    };
  };
  RepairQueue ready(count);
  for (TransferIndex index = 0; index < count; ++index) {
    if (indegrees[index] == 0) ready.push(ready_of(index));
  }

  std::vector<TransferIndex> order;
  order.reserve(count);
  while (!ready.empty()) {
    const RepairReady fresh = ready_of(ready.top_index());
    if (!ready.top_equals(fresh)) {
      // Stale: re-queue with the current keys.
      ready.replace_top(fresh);
      continue;
    }
    ready.pop();

    if (packed) {
      const DependentLists::Transfer& transfer = dependencies.transfers[fresh.index];
      const std::uint32_t items = transfer.items;
      std::uint32_t end = 0;
      std::uint32_t bytes = 0;
      if (__builtin_add_overflow(fresh.earliest_start, items, &end) ||
          __builtin_mul_overflow(transfer.words, std::uint32_t{4}, &bytes)) {
        return incumbent.order;
      }
      availability[transfer.source].send = end;
      word_pressure[transfer.source] = floored_subtract(word_pressure[transfer.source], items);
      if (transfer.has_partner) {
        availability[transfer.partner] = TileAvailability{.send = end, .receive = end};
        word_pressure[transfer.partner] = floored_subtract(word_pressure[transfer.partner], items);
      }
      const target::TransferEndpoint* destinations = transfer.destinations(dependencies.endpoints);
      for (std::uint32_t position = 0; position < transfer.count; ++position) {
        const target::TransferEndpoint& destination = destinations[position];
        availability[destination.tile].receive = end;
        std::uint32_t next = 0;
        next_receive_address[destination.tile] =
            __builtin_add_overflow(destination.address, bytes, &next) ? std::nullopt : std::optional(next);
        word_pressure[destination.tile] = floored_subtract(word_pressure[destination.tile], items);
      }
    } else {
      const PendingTransfer& transfer = pending[fresh.index];
      const std::uint32_t items = transfer.item_count();
      std::uint32_t end = 0;
      std::uint32_t bytes = 0;
      if (__builtin_add_overflow(fresh.earliest_start, items, &end) ||
          __builtin_mul_overflow(transfer.physical.words, std::uint32_t{4}, &bytes)) {
        return incumbent.order;
      }
      availability[transfer.physical.source].send = end;
      if (transfer.reserved_source) {
        availability[*transfer.reserved_source] = TileAvailability{.send = end, .receive = end};
      }
      for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
        availability[destination.tile].receive = end;
        std::uint32_t next = 0;
        next_receive_address[destination.tile] =
            __builtin_add_overflow(destination.address, bytes, &next) ? std::nullopt : std::optional(next);
      }
      for (const std::uint16_t tile : transfer.tiles()) {
        word_pressure[tile] = floored_subtract(word_pressure[tile], items);
      }
    }

    order.push_back(fresh.index);
    for (std::size_t position = dependencies.offsets[fresh.index]; position < dependencies.offsets[fresh.index + 1];
         ++position) {
      const TransferIndex dependent = dependencies.targets[position];
      if (--indegrees[dependent] == 0) ready.push(ready_of(dependent));
    }
  }
  if (order.size() != count) return incumbent.order;
  return order;
}

}  // namespace

namespace {

OptimizedSchedule improve_with(const target::Topology& topology, std::span<const PendingTransfer> pending,
                               std::span<const std::optional<std::uint32_t>> incoming_bases, std::uint16_t tile_count,
                               MaterializedSchedule schedule, std::string_view initial_kind,
                               PhasePlacementCache& cache) {
  OptimizedSchedule result{
      .schedule = std::move(schedule),
      .initial_horizon = 0,
      .endpoint_lower_bound = endpoint_work_lower_bound(pending, tile_count),
      .selected_kind = std::string(initial_kind),
      .neighborhood_improvements = 0,
  };
  result.initial_horizon = schedule_score(result.schedule);

  // The same tests as point_to_point_matching_wave_order makes first, so that
  // the dependencies are derived only for phases it may order.
  bool point_to_point = pending.size() >= 2;
  for (const PendingTransfer& transfer : pending) {
    if (transfer.physical.destinations.size() != 1) point_to_point = false;
  }
  if (point_to_point) {
    if (const auto waves = point_to_point_matching_wave_order(pending, tile_count, result.schedule.order,
                                                              cache.dependencies(pending, tile_count))) {
      LoweringResult<MaterializedSchedule> candidate = materialize_schedule_order(
          topology, pending, incoming_bases, tile_count, *waves, cache, schedule_score(result.schedule));
      if (candidate && schedule_score(*candidate) < schedule_score(result.schedule)) {
        cache.recycle(std::move(result.schedule));
        result.schedule = std::move(*candidate);
        result.selected_kind = matching_waves_kind;
      } else if (candidate) {
        cache.recycle(std::move(*candidate));
      }
    }
  }

  // The dependencies depend on the phase alone: derive them once for every
  // candidate of the descent.
  const DependentLists dependencies =
      pending.size() < 2 ? DependentLists{} : DependentLists::create(pending, cache.dependencies(pending, tile_count));
  while (true) {
    const std::vector<TransferIndex> order =
        critical_neighborhood_order_with(pending, tile_count, result.schedule, dependencies);
    if (order == result.schedule.order) break;
    LoweringResult<MaterializedSchedule> candidate = materialize_schedule_order(
        topology, pending, incoming_bases, tile_count, order, cache, schedule_score(result.schedule));
    if (!candidate || schedule_score(*candidate) >= schedule_score(result.schedule)) break;
    cache.recycle(std::move(result.schedule));
    result.schedule = std::move(*candidate);
    result.selected_kind = critical_neighborhood_kind;
    ++result.neighborhood_improvements;
  }
  return result;
}

}  // namespace

LoweringResult<OptimizedSchedule> optimize_pending_schedule(const target::Topology& topology,
                                                            std::span<const PendingTransfer> pending,
                                                            std::span<const std::optional<std::uint32_t>> incoming_bases,
                                                            std::uint16_t tile_count) {
  PhasePlacementCache cache;
  LoweringResult<MaterializedSchedule> schedule =
      materialize_greedy_schedule(topology, pending, incoming_bases, tile_count, cache);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  return improve_with(topology, pending, incoming_bases, tile_count, std::move(*schedule), full_duplex_kind, cache);
}

OptimizedSchedule improve_pending_schedule(const target::Topology& topology, std::span<const PendingTransfer> pending,
                                           std::span<const std::optional<std::uint32_t>> incoming_bases,
                                           std::uint16_t tile_count, MaterializedSchedule schedule,
                                           std::string_view initial_kind) {
  PhasePlacementCache cache;
  return improve_with(topology, pending, incoming_bases, tile_count, std::move(schedule), initial_kind, cache);
}

std::vector<bool> critical_chain(const MaterializedSchedule& incumbent) {
  const std::size_t count = incumbent.dependencies.size();
  std::vector<bool> critical(count, false);
  std::optional<TransferIndex> last;
  std::uint32_t latest = 0;
  for (TransferIndex index = 0; index < count; ++index) {
    const auto& dependency = incumbent.dependencies[index];
    // Ascending indices with >=: the higher index wins a tie.
    if (dependency && (!last || dependency->completion >= latest)) {
      last = index;
      latest = dependency->completion;
    }
  }
  for (std::optional<TransferIndex> current = last; current && *current < count && !critical[*current];) {
    critical[*current] = true;
    const auto& dependency = incumbent.dependencies[*current];
    current = dependency ? dependency->predecessor : std::nullopt;
  }
  return critical;
}

std::vector<bool> critical_neighborhood(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                                        std::span<const TransferIndex> incumbent_order,
                                        const std::vector<bool>& critical) {
  const std::size_t count = pending.size();
  // Every tile's timeline as one flat list: tile t holds
  // timeline[offsets[t] .. offsets[t + 1]), in incumbent order.
  std::vector<std::size_t> offsets(std::size_t{tile_count} + 1, 0);
  for (const TransferIndex index : incumbent_order) {
    for (const std::uint16_t tile : pending[index].tiles()) ++offsets[std::size_t{tile} + 1];
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) offsets[tile + 1] += offsets[tile];
  std::vector<TransferIndex> timeline(offsets.back());
  {
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    for (const TransferIndex index : incumbent_order) {
      for (const std::uint16_t tile : pending[index].tiles()) timeline[fill[tile]++] = index;
    }
  }

  std::vector<bool> neighborhood(critical.begin(), critical.end());
  neighborhood.resize(count, false);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::size_t first = offsets[tile];
    const std::size_t length = offsets[tile + 1] - first;
    if (length == 0) continue;
    const std::size_t radius = std::max<std::size_t>(1, integer_square_root(length));
    // Windows are visited left to right, so positions below `marked_until`
    // are already marked and need not be visited again.
    std::size_t marked_until = 0;
    for (std::size_t position = 0; position < length; ++position) {
      const TransferIndex index = timeline[first + position];
      if (index >= critical.size() || !critical[index]) continue;
      const std::size_t low = std::max(position > radius ? position - radius : 0, marked_until);
      const std::size_t high = std::min(position + radius, length - 1);
      for (std::size_t marked = low; marked <= high; ++marked) neighborhood[timeline[first + marked]] = true;
      marked_until = std::max(marked_until, high + 1);
    }
  }
  return neighborhood;
}

std::vector<TransferIndex> critical_neighborhood_order(std::span<const PendingTransfer> pending,
                                                       std::uint16_t tile_count,
                                                       const MaterializedSchedule& incumbent) {
  if (pending.size() < 2) return incumbent.order;
  return critical_neighborhood_order_with(pending, tile_count, incumbent, DependentLists::create(pending, tile_count));
}

RepairReady repair_ready(TransferIndex index, std::span<const PendingTransfer> pending,
                         std::span<const TileAvailability> availability,
                         std::span<const std::optional<std::uint32_t>> next_receive_address,
                         std::span<const std::uint64_t> word_pressure, std::span<const std::size_t> rank,
                         std::size_t epoch_width, const std::vector<bool>& neighborhood) {
  const PendingTransfer& transfer = pending[index];
  std::uint32_t start = availability[transfer.physical.source].send;
  if (transfer.reserved_source) {
    const TileAvailability& partner = availability[*transfer.reserved_source];
    start = std::max({start, partner.send, partner.receive});
  }
  std::size_t contiguous = 0;
  for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
    start = std::max(start, availability[destination.tile].receive);
    if (next_receive_address[destination.tile] == destination.address) ++contiguous;
  }
  std::uint64_t pressure = 0;
  for (const std::uint16_t tile : transfer.tiles()) pressure += word_pressure[tile];
  return RepairReady{
      .earliest_start = start,
      .epoch = rank[index] / std::max<std::size_t>(1, epoch_width),
      .contiguous_receivers = contiguous,
      .in_neighborhood = neighborhood[index],
      .endpoint_pressure = pressure,
      .incumbent_rank = rank[index],
      .index = index,
  };
}

}  // namespace orlo::codegen
