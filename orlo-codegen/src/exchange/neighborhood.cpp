#include "orlo/codegen/exchange/neighborhood.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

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

  static DependentLists create(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
    const std::size_t count = pending.size();
    const std::vector<MemoryDependency> pairs = memory_dependencies(pending, tile_count);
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
    entries_[entry.index] = entry;
    heap_.push_back(Node{prefix(entry), entry.index});
    std::push_heap(heap_.begin(), heap_.end(), Less{entries_});
  }

  RepairReady pop() {
    std::pop_heap(heap_.begin(), heap_.end(), Less{entries_});
    const TransferIndex index = heap_.back().index;
    heap_.pop_back();
    return entries_[index];
  }

 private:
  struct Node {
    std::uint64_t prefix;
    TransferIndex index;
  };
  struct Less {
    const std::vector<RepairReady>& entries;
    bool operator()(const Node& left, const Node& right) const {
      if (left.prefix != right.prefix) return left.prefix < right.prefix;
      return entries[left.index] < entries[right.index];
    }
  };

  // Larger means "pops first" on (earliest start, epoch). The epoch is
  // clamped to 32 bits, which keeps the packed order consistent with the
  // full one; equal packed words fall back to the full comparison.
  static std::uint64_t prefix(const RepairReady& entry) {
    constexpr std::uint64_t low = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t epoch = std::min<std::uint64_t>(entry.epoch, low);
    return ((low - entry.earliest_start) << 32) | (low - epoch);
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

  const auto ready_of = [&](TransferIndex index) {
    return repair_ready(index, pending, availability, next_receive_address, word_pressure, rank, epoch_width,
                        neighborhood);
  };
  RepairQueue ready(count);
  for (TransferIndex index = 0; index < count; ++index) {
    if (indegrees[index] == 0) ready.push(ready_of(index));
  }

  std::vector<TransferIndex> order;
  order.reserve(count);
  while (!ready.empty()) {
    const RepairReady popped = ready.pop();
    const RepairReady fresh = ready_of(popped.index);
    if (fresh != popped) {
      // Stale: re-queue with the current keys.
      ready.push(fresh);
      continue;
    }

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
    for (const std::uint16_t tile : transfer.tiles()) word_pressure[tile] = floored_subtract(word_pressure[tile], items);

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

LoweringResult<OptimizedSchedule> optimize_pending_schedule(const target::Topology& topology,
                                                            std::span<const PendingTransfer> pending,
                                                            std::span<const std::optional<std::uint32_t>> incoming_bases,
                                                            std::uint16_t tile_count) {
  LoweringResult<MaterializedSchedule> schedule =
      materialize_greedy_schedule(topology, pending, incoming_bases, tile_count);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  return improve_pending_schedule(topology, pending, incoming_bases, tile_count, std::move(*schedule),
                                  full_duplex_kind);
}

OptimizedSchedule improve_pending_schedule(const target::Topology& topology, std::span<const PendingTransfer> pending,
                                           std::span<const std::optional<std::uint32_t>> incoming_bases,
                                           std::uint16_t tile_count, MaterializedSchedule schedule,
                                           std::string_view initial_kind) {
  OptimizedSchedule result{
      .schedule = std::move(schedule),
      .initial_horizon = 0,
      .endpoint_lower_bound = endpoint_work_lower_bound(pending, tile_count),
      .selected_kind = std::string(initial_kind),
      .neighborhood_improvements = 0,
  };
  result.initial_horizon = schedule_score(result.schedule);

  if (const auto waves = point_to_point_matching_wave_order(pending, tile_count, result.schedule.order)) {
    LoweringResult<MaterializedSchedule> candidate =
        materialize_schedule_order(topology, pending, incoming_bases, tile_count, *waves);
    if (candidate && schedule_score(*candidate) < schedule_score(result.schedule)) {
      result.schedule = std::move(*candidate);
      result.selected_kind = matching_waves_kind;
    }
  }

  // The dependencies depend on the phase alone: derive them once for every
  // candidate of the descent.
  const DependentLists dependencies = pending.size() < 2 ? DependentLists{} : DependentLists::create(pending, tile_count);
  while (true) {
    const std::vector<TransferIndex> order =
        critical_neighborhood_order_with(pending, tile_count, result.schedule, dependencies);
    if (order == result.schedule.order) break;
    LoweringResult<MaterializedSchedule> candidate =
        materialize_schedule_order(topology, pending, incoming_bases, tile_count, order);
    if (!candidate || schedule_score(*candidate) >= schedule_score(result.schedule)) break;
    result.schedule = std::move(*candidate);
    result.selected_kind = critical_neighborhood_kind;
    ++result.neighborhood_improvements;
  }
  return result;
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
