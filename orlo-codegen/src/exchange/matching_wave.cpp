#include "orlo/codegen/exchange/matching_wave.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace orlo::codegen {

namespace {

constexpr std::size_t unreached = std::numeric_limits<std::size_t>::max();

std::uint16_t destination_tile(const PendingTransfer& transfer) {
  return transfer.physical.destinations.front().tile;
}

std::uint64_t floored_subtract(std::uint64_t value, std::uint64_t amount) { return value > amount ? value - amount : 0; }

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

std::vector<TransferIndex> maximum_ready_matching(std::span<const PendingTransfer> pending,
                                                  std::span<const std::vector<TransferIndex>> adjacency,
                                                  std::span<const std::uint16_t> source_order,
                                                  std::uint16_t tile_count) {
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
        const auto& matched = destination_sources[destination_tile(pending[index])];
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
          augment_ready_matching(tile, pending, adjacency, source_edges, destination_sources, distances)) {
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

bool augment_ready_matching(std::uint16_t source, std::span<const PendingTransfer> pending,
                            std::span<const std::vector<TransferIndex>> adjacency,
                            std::vector<std::optional<TransferIndex>>& source_edges,
                            std::vector<std::optional<std::uint16_t>>& destination_sources,
                            std::vector<std::size_t>& distances) {
  for (const TransferIndex index : adjacency[source]) {
    const std::uint16_t destination = destination_tile(pending[index]);
    const std::optional<std::uint16_t> matched = destination_sources[destination];
    const bool free_path = !matched || (distances[source] != unreached && distances[*matched] == distances[source] + 1 &&
                                        augment_ready_matching(*matched, pending, adjacency, source_edges,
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

}  // namespace orlo::codegen
