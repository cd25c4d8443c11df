#include "orlo/codegen/exchange/matching_wave.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>

namespace orlo::codegen {

namespace {

constexpr std::size_t unreached = std::numeric_limits<std::size_t>::max();

std::uint16_t destination_tile(const PendingTransfer& transfer) {
  return transfer.physical.destinations.front().tile;
}

std::uint64_t floored_subtract(std::uint64_t value, std::uint64_t amount) { return value > amount ? value - amount : 0; }

// maximum_ready_matching and augment_ready_matching, with the destination
// tile of a transfer given by `destination_of(index)`: the waves look it up
// in a flat table, since a matching walks the same edges several times.
template <class DestinationOf>
bool augment_with(std::uint16_t source, const DestinationOf& destination_of,
                  std::span<const std::vector<TransferIndex>> adjacency,
                  std::vector<std::optional<TransferIndex>>& source_edges,
                  std::vector<std::optional<std::uint16_t>>& destination_sources, std::vector<std::size_t>& distances) {
  for (const TransferIndex index : adjacency[source]) {
    const std::uint16_t destination = destination_of(index);
    const std::optional<std::uint16_t> matched = destination_sources[destination];
    const bool free_path = !matched || (distances[source] != unreached && distances[*matched] == distances[source] + 1 &&
                                        augment_with(*matched, destination_of, adjacency, source_edges,
                                                     destination_sources, distances));
    if (free_path) {
      source_edges[source] = index;
      destination_sources[destination] = source;
      return true;
    }
  }
  distances[source] = unreached;
  return false;
}

template <class DestinationOf>
std::vector<TransferIndex> matching_with(const DestinationOf& destination_of,
                                         std::span<const std::vector<TransferIndex>> adjacency,
                                         std::span<const std::uint16_t> source_order, std::uint16_t tile_count) {
  std::vector<std::optional<TransferIndex>> source_edges(tile_count);
  std::vector<std::optional<std::uint16_t>> destination_sources(tile_count);
  std::vector<std::size_t> distances(tile_count, unreached);
  std::vector<std::uint16_t> queue;
  queue.reserve(source_order.size());

  while (true) {
    // Layering: breadth-first from every free source over matched edges.
    queue.clear();
    for (const std::uint16_t tile : source_order) {
      if (!source_edges[tile]) {
        distances[tile] = 0;
        queue.push_back(tile);
      } else {
        distances[tile] = unreached;
      }
    }
    bool reaches_free_destination = false;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint16_t source = queue[head];
      for (const TransferIndex index : adjacency[source]) {
        const auto& matched = destination_sources[destination_of(index)];
        if (!matched) {
          reaches_free_destination = true;
        } else if (distances[*matched] == unreached) {
          distances[*matched] = distances[source] + 1;
          queue.push_back(*matched);
        }
      }
    }
    if (!reaches_free_destination) break;

    bool augmented = false;
    for (const std::uint16_t tile : source_order) {
      if (!source_edges[tile] &&
          augment_with(tile, destination_of, adjacency, source_edges, destination_sources, distances)) {
        augmented = true;
      }
    }
    if (!augmented) break;
  }

  std::vector<TransferIndex> matching;
  for (const auto& edge : source_edges) {
    if (edge) matching.push_back(*edge);
  }
  return matching;
}

// The waves as the keys define them, for an incumbent order that leaves some
// transfers out (their ranks tie, so the later keys decide).
std::optional<std::vector<TransferIndex>> waves_by_keys(std::span<const PendingTransfer> pending,
                                                        std::uint16_t tile_count,
                                                        std::span<const std::size_t> incumbent_rank,
                                                        std::span<const MemoryDependency> pairs,
                                                        std::span<const std::size_t> dependent_offsets,
                                                        std::vector<std::size_t>& indegrees,
                                                        std::span<const std::uint32_t> items,
                                                        std::vector<std::uint64_t>& remaining_send_words,
                                                        std::vector<std::uint64_t>& remaining_receive_words) {
  const std::size_t count = pending.size();
  std::vector<TransferIndex> result;
  result.reserve(count);
  std::vector<bool> scheduled(count, false);
  std::vector<std::vector<TransferIndex>> adjacency(tile_count);
  std::vector<std::uint16_t> source_order;
  while (result.size() < count) {
    for (auto& list : adjacency) list.clear();
    for (TransferIndex index = 0; index < count; ++index) {
      if (!scheduled[index] && indegrees[index] == 0) adjacency[pending[index].physical.source].push_back(index);
    }
    source_order.clear();
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      auto& list = adjacency[tile];
      if (list.empty()) continue;
      std::sort(list.begin(), list.end(), [&](TransferIndex left, TransferIndex right) {
        const auto key = [&](TransferIndex index) {
          return std::tuple(incumbent_rank[index], ~remaining_receive_words[destination_tile(pending[index])],
                            ~items[index], index);
        };
        return key(left) < key(right);
      });
      source_order.push_back(static_cast<std::uint16_t>(tile));
    }
    // Each list's front holds its smallest rank after the sort above.
    std::sort(source_order.begin(), source_order.end(), [&](std::uint16_t left, std::uint16_t right) {
      const auto key = [&](std::uint16_t tile) {
        return std::tuple(incumbent_rank[adjacency[tile].front()], ~remaining_send_words[tile], tile);
      };
      return key(left) < key(right);
    });

    std::vector<TransferIndex> wave = maximum_ready_matching(pending, adjacency, source_order, tile_count);
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(), [&](TransferIndex left, TransferIndex right) {
      const auto key = [&](TransferIndex index) {
        return std::tuple(incumbent_rank[index], ~items[index], pending[index].physical.source,
                          destination_tile(pending[index]), index);
      };
      return key(left) < key(right);
    });
    for (const TransferIndex index : wave) {
      scheduled[index] = true;
      result.push_back(index);
      auto& send_words = remaining_send_words[pending[index].physical.source];
      send_words = floored_subtract(send_words, items[index]);
      auto& receive_words = remaining_receive_words[destination_tile(pending[index])];
      receive_words = floored_subtract(receive_words, items[index]);
      for (std::size_t position = dependent_offsets[index]; position < dependent_offsets[index + 1]; ++position) {
        --indegrees[pairs[position].second];
      }
    }
  }
  return result;
}

// The same waves when every transfer has its own rank. The rank alone orders
// each source's ready transfers, so the lists are kept sorted across waves
// instead of being rebuilt, and the matching sees only each source's first
// ready transfer to every destination: a later transfer to a destination
// already tried from the same source can neither reach a free destination
// nor extend a path the first one could not, so the matching found is the
// same.
std::optional<std::vector<TransferIndex>> waves_by_rank(std::span<const PendingTransfer> pending,
                                                        std::uint16_t tile_count,
                                                        std::span<const std::size_t> incumbent_rank,
                                                        std::span<const MemoryDependency> pairs,
                                                        std::span<const std::size_t> dependent_offsets,
                                                        std::vector<std::size_t>& indegrees) {
  const std::size_t count = pending.size();
  std::vector<TransferIndex> by_rank(count);
  for (TransferIndex index = 0; index < count; ++index) by_rank[incumbent_rank[index]] = index;
  std::vector<std::uint16_t> destinations(count);
  for (TransferIndex index = 0; index < count; ++index) destinations[index] = destination_tile(pending[index]);
  const auto destination_of = [&destinations](TransferIndex index) { return destinations[index]; };

  // A lane holds one source's ready transfers to one destination, as ranks
  // ascending from `head`; each source's lanes are sorted by their first rank.
  struct Lane {
    std::uint16_t destination = 0;
    std::size_t head = 0;
    std::vector<std::size_t> ranks;

    bool empty() const { return head == ranks.size(); }
    std::size_t front() const { return ranks[head]; }
  };
  std::vector<std::vector<Lane>> lanes(tile_count);
  // Each source's smallest ready rank (its first lane's first), kept flat for
  // the per-wave sort of the sources.
  std::vector<std::size_t> first_rank(tile_count, unreached);
  // The sources whose lanes changed since the last wave: only their
  // adjacency and their place among the sources need redoing.
  std::vector<bool> changed(tile_count, false);
  std::vector<std::uint16_t> changed_sources;
  // Moves lane `position` of `source` to its place after its first rank changed.
  const auto settle = [&](std::uint16_t source, std::size_t position) {
    std::vector<Lane>& list = lanes[source];
    if (list[position].empty()) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
    } else {
      while (position + 1 < list.size() && list[position + 1].front() < list[position].front()) {
        std::swap(list[position], list[position + 1]);
        ++position;
      }
      while (position > 0 && list[position].front() < list[position - 1].front()) {
        std::swap(list[position], list[position - 1]);
        --position;
      }
    }
    first_rank[source] = list.empty() ? unreached : list.front().front();
    if (!changed[source]) {
      changed[source] = true;
      changed_sources.push_back(source);
    }
  };
  // The lane of `index`'s source and destination, or the end of the source's lanes.
  const auto lane_of = [&](TransferIndex index) {
    const std::uint16_t destination = destination_tile(pending[index]);
    std::vector<Lane>& list = lanes[pending[index].physical.source];
    return std::find_if(list.begin(), list.end(),
                        [&](const Lane& candidate) { return candidate.destination == destination; });
  };
  const auto make_ready = [&](TransferIndex index) {
    const std::uint16_t source = pending[index].physical.source;
    const std::uint16_t destination = destination_tile(pending[index]);
    const std::size_t rank = incumbent_rank[index];
    std::vector<Lane>& list = lanes[source];
    const auto lane = lane_of(index);
    if (lane == list.end()) {
      list.push_back(Lane{destination, 0, {rank}});
      settle(source, list.size() - 1);
      return;
    }
    lane->ranks.insert(std::upper_bound(lane->ranks.begin() + static_cast<std::ptrdiff_t>(lane->head),
                                        lane->ranks.end(), rank),
                       rank);
    settle(source, static_cast<std::size_t>(lane - list.begin()));
  };
  // Ready transfers in rank order, so that every lane is filled ascending.
  for (const TransferIndex index : by_rank) {
    if (indegrees[index] == 0) make_ready(index);
  }

  std::vector<TransferIndex> result;
  result.reserve(count);
  std::vector<std::vector<TransferIndex>> adjacency(tile_count);
  // Sources with ready transfers, by their smallest rank.
  std::vector<std::uint16_t> source_order;
  std::vector<std::uint16_t> kept;
  std::vector<std::uint16_t> moved;
  const auto by_first_rank = [&](std::uint16_t left, std::uint16_t right) {
    return first_rank[left] < first_rank[right];
  };
  std::vector<TransferIndex> freed;
  while (result.size() < count) {
    // The unchanged sources keep their order (and their ranks are distinct),
    // so merging the changed ones into them sorts all of them.
    kept.clear();
    for (const std::uint16_t tile : source_order) {
      if (!changed[tile]) kept.push_back(tile);
    }
    moved.clear();
    for (const std::uint16_t tile : changed_sources) {
      changed[tile] = false;
      auto& list = adjacency[tile];
      list.clear();
      for (const Lane& lane : lanes[tile]) list.push_back(by_rank[lane.front()]);
      if (!list.empty()) moved.push_back(tile);
    }
    changed_sources.clear();
    std::sort(moved.begin(), moved.end(), by_first_rank);
    source_order.clear();
    std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), std::back_inserter(source_order), by_first_rank);

    std::vector<TransferIndex> wave = matching_with(destination_of, adjacency, source_order, tile_count);
    if (wave.empty()) return std::nullopt;
    std::sort(wave.begin(), wave.end(),
              [&](TransferIndex left, TransferIndex right) { return incumbent_rank[left] < incumbent_rank[right]; });
    freed.clear();
    for (const TransferIndex index : wave) {
      result.push_back(index);
      // A matched transfer is the first of its lane.
      const std::uint16_t source = pending[index].physical.source;
      const auto lane = lane_of(index);
      ++lane->head;
      settle(source, static_cast<std::size_t>(lane - lanes[source].begin()));
      for (std::size_t position = dependent_offsets[index]; position < dependent_offsets[index + 1]; ++position) {
        const TransferIndex dependent = pairs[position].second;
        if (--indegrees[dependent] == 0) freed.push_back(dependent);
      }
    }
    // Transfers freed by this wave are ready from the next one.
    for (const TransferIndex index : freed) make_ready(index);
  }
  return result;
}

}  // namespace

std::optional<std::vector<TransferIndex>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> pending, std::uint16_t tile_count, std::span<const TransferIndex> incumbent_order) {
  if (pending.size() < 2) return std::nullopt;
  for (const PendingTransfer& transfer : pending) {
    if (transfer.physical.destinations.size() != 1) return std::nullopt;
  }
  return point_to_point_matching_wave_order(pending, tile_count, incumbent_order,
                                            memory_dependencies(pending, tile_count));
}

std::optional<std::vector<TransferIndex>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> pending, std::uint16_t tile_count, std::span<const TransferIndex> incumbent_order,
    std::span<const MemoryDependency> pairs) {
  const std::size_t count = pending.size();
  if (count < 2) return std::nullopt;
  for (const PendingTransfer& transfer : pending) {
    if (transfer.physical.destinations.size() != 1) return std::nullopt;
  }

  // Balance test: decline when some tile sends or receives more than twice
  // the mean work per active tile of the scarcer side.
  {
    std::vector<std::size_t> source_roles(tile_count, 0);
    std::vector<std::size_t> destination_roles(tile_count, 0);
    for (const PendingTransfer& transfer : pending) {
      ++source_roles[transfer.physical.source];
      ++destination_roles[destination_tile(transfer)];
    }
    std::size_t active_sources = 0;
    std::size_t active_destinations = 0;
    std::size_t maximum_roles = 0;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      active_sources += source_roles[tile] != 0;
      active_destinations += destination_roles[tile] != 0;
      maximum_roles = std::max({maximum_roles, source_roles[tile], destination_roles[tile]});
    }
    const std::size_t scarcer = std::max<std::size_t>(1, std::min(active_sources, active_destinations));
    const std::size_t mean_roles = count / scarcer + (count % scarcer != 0);
    const std::size_t doubled = mean_roles > unreached / 2 ? unreached : 2 * mean_roles;
    if (doubled < maximum_roles) return std::nullopt;
  }

  std::vector<std::size_t> incumbent_rank(count, unreached);
  for (std::size_t position = 0; position < incumbent_order.size(); ++position) {
    if (incumbent_order[position] < count) incumbent_rank[incumbent_order[position]] = position;
  }

  // Dependents of each transfer, contiguous in the sorted pair list.
  std::vector<std::size_t> dependent_offsets(count + 1, 0);
  std::vector<std::size_t> indegrees(count, 0);
  for (const auto& [before, after] : pairs) {
    ++dependent_offsets[before + 1];
    ++indegrees[after];
  }
  for (std::size_t index = 0; index < count; ++index) dependent_offsets[index + 1] += dependent_offsets[index];

  std::vector<std::uint32_t> items(count, 0);
  std::vector<std::uint64_t> remaining_send_words(tile_count, 0);
  std::vector<std::uint64_t> remaining_receive_words(tile_count, 0);
  for (TransferIndex index = 0; index < count; ++index) {
    const auto item_count = pending[index].physical.item_count();
    if (!item_count) return std::nullopt;
    items[index] = *item_count;
    remaining_send_words[pending[index].physical.source] += *item_count;
    remaining_receive_words[destination_tile(pending[index])] += *item_count;
  }

  // When the incumbent lists every transfer once, its ranks are distinct and
  // decide every sort on their own.
  const bool ranks_distinct =
      incumbent_order.size() == count &&
      std::none_of(incumbent_rank.begin(), incumbent_rank.end(), [](std::size_t rank) { return rank == unreached; });
  if (ranks_distinct) return waves_by_rank(pending, tile_count, incumbent_rank, pairs, dependent_offsets, indegrees);
  return waves_by_keys(pending, tile_count, incumbent_rank, pairs, dependent_offsets, indegrees, items,
                       remaining_send_words, remaining_receive_words);
}

std::vector<TransferIndex> maximum_ready_matching(std::span<const PendingTransfer> pending,
                                                  std::span<const std::vector<TransferIndex>> adjacency,
                                                  std::span<const std::uint16_t> source_order,
                                                  std::uint16_t tile_count) {
  const auto destination_of = [pending](TransferIndex index) { return destination_tile(pending[index]); };
  return matching_with(destination_of, adjacency, source_order, tile_count);
}

bool augment_ready_matching(std::uint16_t source, std::span<const PendingTransfer> pending,
                            std::span<const std::vector<TransferIndex>> adjacency,
                            std::vector<std::optional<TransferIndex>>& source_edges,
                            std::vector<std::optional<std::uint16_t>>& destination_sources,
                            std::vector<std::size_t>& distances) {
  const auto destination_of = [pending](TransferIndex index) { return destination_tile(pending[index]); };
  return augment_with(source, destination_of, adjacency, source_edges, destination_sources, distances);
}

}  // namespace orlo::codegen
