// The optimiser and the entry point compared with a plain, literal model of
// their procedures on many small random phases: the matching waves with
// their own Hopcroft-Karp matching, the critical-neighbourhood repair with a
// plain binary heap of whole entries and lazy re-evaluation, the descent, and
// the assembled scheduled phase. The model shares only the pending list, the
// memory dependencies and the materialisers with the library.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "orlo/codegen/exchange/matching_wave.hpp"
#include "orlo/codegen/exchange/materialized.hpp"
#include "orlo/codegen/exchange/neighborhood.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/codegen/exchange/schedule.hpp"
#include "orlo/target/hardware.hpp"

namespace orlo::codegen {
namespace {

// Sentinel for a source not yet reached in the matching's layered search and for a transfer
// missing from the incumbent order; as the largest size_t it sorts after every real distance or
// position.
constexpr std::size_t unreached = std::numeric_limits<std::size_t>::max();

// Reads only the first destination, so it fits point-to-point transfers; model_waves rejects
// multicast before model_matching relies on it.
std::uint16_t destination_of(const PendingTransfer& transfer) { return transfer.physical.destinations.front().tile; }

// Floor of the square root found by counting up: for 10 the root climbs to 3 and stops because 4 *
// 4 = 16 > 10; 0 gives 0 and 16 gives 4.
std::size_t square_root(std::size_t value) {
  std::size_t root = 0;
  while ((root + 1) * (root + 1) <= value) ++root;
  return root;
}

// ---------------------------------------------------------------------------
// Matching waves, literally.

std::vector<TransferIndex> model_matching(const std::vector<PendingTransfer>& pending,
                                          const std::vector<std::vector<TransferIndex>>& adjacency,
                                          const std::vector<std::uint16_t>& source_order, std::uint16_t tile_count) {
  // Hopcroft-Karp state indexed by tile: the transfer matched to each source, the source holding
  // each destination, and each source's BFS layer.
  std::vector<std::optional<TransferIndex>> source_edges(tile_count);
  std::vector<std::optional<std::uint16_t>> destination_sources(tile_count);
  std::vector<std::size_t> distances(tile_count, unreached);
  // Depth-first augmentation along the BFS layers: a source takes the first transfer whose
  // destination is free, or whose holder sits exactly one layer deeper and can itself be
  // rematched. std::function lets the lambda call itself.
  std::function<bool(std::uint16_t)> augment = [&](std::uint16_t source) {
    for (const TransferIndex transfer : adjacency[source]) {
      const std::uint16_t destination = destination_of(pending[transfer]);
      const std::optional<std::uint16_t> matched = destination_sources[destination];
      if (!matched || (distances[*matched] == distances[source] + 1 && augment(*matched))) {
        source_edges[source] = transfer;
        destination_sources[destination] = source;
        return true;
      }
    }
    // A source that finds no path gets distance unreached, so later searches in the same pass no
    // longer descend into it.
    distances[source] = unreached;
    return false;
  };
  // Each pass builds layers by BFS from every free source and then augments. The loop ends when no
  // free destination is reachable or when no augmentation succeeds.
  while (true) {
    std::deque<std::uint16_t> queue;
    // Free sources enter layer 0 in source_order; matched sources are reset so the BFS can layer
    // them through their destinations.
    for (const std::uint16_t tile : source_order) {
      if (!source_edges[tile]) {
        distances[tile] = 0;
        queue.push_back(tile);
      } else {
        distances[tile] = unreached;
      }
    }
    // The BFS only records that some free destination is reachable. It keeps expanding past that
    // layer rather than stopping there.
    bool reaches_free_destination = false;
    while (!queue.empty()) {
      const std::uint16_t source = queue.front();
      queue.pop_front();
      for (const TransferIndex transfer : adjacency[source]) {
        const auto matched = destination_sources[destination_of(pending[transfer])];
        if (!matched) {
          reaches_free_destination = true;
        } else if (distances[*matched] == unreached) {
          // Reaching a matched destination continues the search to the source holding it, one
          // layer deeper.
          distances[*matched] = distances[source] + 1;
          queue.push_back(*matched);
        }
      }
    }
    if (!reaches_free_destination) break;
    bool any = false;
    // Augmentations are tried in source_order, so an earlier source wins a contested destination.
    // This is the order model_waves sets up with its sorting.
    for (const std::uint16_t tile : source_order) {
      if (!source_edges[tile] && augment(tile)) any = true;
    }
    if (!any) break;
  }
  // The matching is read back in tile index order, not source_order; model_waves sorts each wave
  // again afterwards.
  std::vector<TransferIndex> matching;
  for (const auto& edge : source_edges) {
    if (edge) matching.push_back(*edge);
  }
  return matching;
}

// Regroups transfers into waves. Each round computes a maximum source/destination matching over
// the transfers whose memory dependencies are all placed, and appends it. It returns nullopt for
// fewer than two transfers, any multicast, too uneven a load, an uncountable transfer or an empty
// wave.
std::optional<std::vector<TransferIndex>> model_waves(const std::vector<PendingTransfer>& pending,
                                                      std::uint16_t tile_count,
                                                      const std::vector<TransferIndex>& incumbent) {
  const std::size_t n = pending.size();
  // With fewer than two transfers there is nothing to regroup.
  if (n < 2) return std::nullopt;
  for (const PendingTransfer& transfer : pending) {
    if (transfer.physical.destinations.size() != 1) return std::nullopt;
  }
  // Role counts: how many transfers each tile sends and how many it receives.
  std::vector<std::size_t> source_roles(tile_count, 0);
  std::vector<std::size_t> destination_roles(tile_count, 0);
  for (const PendingTransfer& transfer : pending) {
    ++source_roles[transfer.physical.source];
    ++destination_roles[destination_of(transfer)];
  }
  std::size_t active_sources = 0;
  std::size_t active_destinations = 0;
  std::size_t maximum_roles = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    active_sources += source_roles[tile] > 0 ? 1 : 0;
    active_destinations += destination_roles[tile] > 0 ? 1 : 0;
    maximum_roles = std::max({maximum_roles, source_roles[tile], destination_roles[tile]});
  }
  // Balance gate: the mean role count per active endpoint on the smaller side, rounded up and
  // doubled, must reach the busiest tile's role count. Example: 6 transfers, 3 active sources and
  // 2 active destinations give divisor 2, mean 3 and doubled 6, so a tile with 7 roles rejects the
  // phase.
  const std::size_t divisor = std::max<std::size_t>(1, std::min(active_sources, active_destinations));
  const std::size_t mean_roles = (n + divisor - 1) / divisor;
  // Saturates instead of doubling past the size_t range, so overflow cannot wrap below
  // maximum_roles.
  const std::size_t doubled = mean_roles > unreached / 2 ? unreached : 2 * mean_roles;
  if (doubled < maximum_roles) return std::nullopt;

  // Rank is a transfer's position in the incumbent. Transfers the incumbent leaves out keep
  // unreached and sort after every listed transfer.
  std::vector<std::size_t> rank(n, unreached);
  for (std::size_t position = 0; position < incumbent.size(); ++position) rank[incumbent[position]] = position;
  std::vector<std::vector<TransferIndex>> dependents(n);
  std::vector<std::size_t> indegrees(n, 0);
  // Memory dependencies become a DAG of dependents and indegrees. A transfer enters the graph only
  // once its indegree is zero.
  for (const auto& [before, after] : memory_dependencies(pending, tile_count)) {
    dependents[before].push_back(after);
    ++indegrees[after];
  }
  // Send and receive items still unplaced per tile. They are reduced as waves are placed and act
  // as tie-breakers that favour busier endpoints.
  std::vector<std::uint64_t> send_words(tile_count, 0);
  std::vector<std::uint64_t> receive_words(tile_count, 0);
  std::vector<std::uint64_t> items(n, 0);
  for (TransferIndex index = 0; index < n; ++index) {
    const auto count = pending[index].physical.item_count();
    // A transfer whose item count cannot be computed abandons the whole model.
    if (!count) return std::nullopt;
    items[index] = *count;
    send_words[pending[index].physical.source] += *count;
    receive_words[destination_of(pending[index])] += *count;
  }
  std::vector<bool> scheduled(n, false);
  std::vector<TransferIndex> result;
  while (result.size() < n) {
    // The bipartite graph for this round: each ready, unscheduled transfer is an edge listed under
    // its source tile.
    std::vector<std::vector<TransferIndex>> adjacency(tile_count);
    for (TransferIndex index = 0; index < n; ++index) {
      if (!scheduled[index] && indegrees[index] == 0) adjacency[pending[index].physical.source].push_back(index);
    }
    std::vector<std::uint16_t> source_order;
    for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
      auto& list = adjacency[tile];
      if (list.empty()) continue;
      // Edges inside a source are tried by incumbent rank, then by the destination with more
      // receive words left, then by more items, then by lower index.
      std::sort(list.begin(), list.end(), [&](TransferIndex a, TransferIndex b) {
        const std::uint64_t ra = receive_words[destination_of(pending[a])];
        const std::uint64_t rb = receive_words[destination_of(pending[b])];
        if (rank[a] != rank[b]) return rank[a] < rank[b];
        if (ra != rb) return ra > rb;
        if (items[a] != items[b]) return items[a] > items[b];
        return a < b;
      });
      source_order.push_back(tile);
    }
    // Sources are ordered by the best rank among their ready transfers, then by more remaining
    // send words, then by tile index. This fixes which source augments first.
    std::sort(source_order.begin(), source_order.end(), [&](std::uint16_t a, std::uint16_t b) {
      std::size_t smallest_a = unreached;
      std::size_t smallest_b = unreached;
      for (const TransferIndex index : adjacency[a]) smallest_a = std::min(smallest_a, rank[index]);
      for (const TransferIndex index : adjacency[b]) smallest_b = std::min(smallest_b, rank[index]);
      if (smallest_a != smallest_b) return smallest_a < smallest_b;
      if (send_words[a] != send_words[b]) return send_words[a] > send_words[b];
      return a < b;
    });
    std::vector<TransferIndex> wave = model_matching(pending, adjacency, source_order, tile_count);
    // A matching is empty only when no transfer is ready while some remain unscheduled, so every
    // remaining transfer waits on another; the model gives up.
    if (wave.empty()) return std::nullopt;
    // Order within a wave: incumbent rank, then more items, then source tile, then destination
    // tile, then index.
    std::sort(wave.begin(), wave.end(), [&](TransferIndex a, TransferIndex b) {
      if (rank[a] != rank[b]) return rank[a] < rank[b];
      if (items[a] != items[b]) return items[a] > items[b];
      if (pending[a].physical.source != pending[b].physical.source) {
        return pending[a].physical.source < pending[b].physical.source;
      }
      if (destination_of(pending[a]) != destination_of(pending[b])) {
        return destination_of(pending[a]) < destination_of(pending[b]);
      }
      return a < b;
    });
    for (const TransferIndex index : wave) {
      scheduled[index] = true;
      result.push_back(index);
      auto& sent = send_words[pending[index].physical.source];
      // Saturating subtraction keeps the counters at zero instead of wrapping.
      sent = sent > items[index] ? sent - items[index] : 0;
      auto& received = receive_words[destination_of(pending[index])];
      received = received > items[index] ? received - items[index] : 0;
      // Released dependents join the next round, not this wave, because adjacency is rebuilt at
      // the top of the loop.
      for (const TransferIndex dependent : dependents[index]) --indegrees[dependent];
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Critical-neighbourhood order, literally.

struct ModelEntry {
  // Simulated cycle at which every tile the transfer needs is free.
  std::uint32_t earliest_start;
  // Incumbent rank divided by the epoch width, a coarse band that outranks the finer keys below.
  std::size_t epoch;
  // Number of destinations whose address continues the previous receive on that tile.
  std::size_t contiguous_receivers;
  bool in_neighborhood;
  // Sum of the items still unplaced on every tile the transfer touches.
  std::uint64_t endpoint_pressure;
  std::size_t incumbent_rank;
  TransferIndex index;
  // Defaulted equality lets the lazy queue spot a stale entry by comparing it with a freshly
  // computed one.
  bool operator==(const ModelEntry&) const = default;
};

// True when `a` pops after `b`.
bool pops_later(const ModelEntry& a, const ModelEntry& b) {
  // Keys in order of priority: earlier start, lower epoch, more contiguous receivers, inside the
  // neighbourhood, higher pressure, earlier rank, lower index. For example, with equal start and
  // epoch, an entry with 2 contiguous receivers pops before one with 1.
  if (a.earliest_start != b.earliest_start) return a.earliest_start > b.earliest_start;
  if (a.epoch != b.epoch) return a.epoch > b.epoch;
  if (a.contiguous_receivers != b.contiguous_receivers) return a.contiguous_receivers < b.contiguous_receivers;
  if (a.in_neighborhood != b.in_neighborhood) return !a.in_neighborhood;
  if (a.endpoint_pressure != b.endpoint_pressure) return a.endpoint_pressure < b.endpoint_pressure;
  if (a.incumbent_rank != b.incumbent_rank) return a.incumbent_rank > b.incumbent_rank;
  return a.index > b.index;
}

// Both vectors are indexed by transfer: the critical chain, and that chain widened along each
// tile's timeline.
struct ModelMarks {
  std::vector<bool> critical;
  std::vector<bool> neighborhood;
};

// Model of critical_chain and critical_neighborhood, built from the incumbent's order and its
// dependency records.
ModelMarks model_marks(const std::vector<PendingTransfer>& pending, std::uint16_t tile_count,
                       const std::vector<TransferIndex>& order,
                       const std::vector<std::optional<ScheduleDependency>>& dependencies) {
  const std::size_t n = pending.size();
  ModelMarks marks{std::vector<bool>(n, false), {}};
  std::optional<TransferIndex> last;
  for (TransferIndex index = 0; index < n; ++index) {
    // A transfer without a dependency record can never be the end of the chain.
    if (!dependencies[index]) continue;
    // Picks the latest completion, and on a tie the higher index: with completions of 50 at
    // transfers 2 and 3, transfer 3 is chosen.
    if (!last || dependencies[index]->completion > dependencies[*last]->completion ||
        (dependencies[index]->completion == dependencies[*last]->completion && index > *last)) {
      last = index;
    }
  }
  // Walks predecessors and marks each one. The walk stops at a transfer that is already marked (a
  // chain that meets itself), at one without a predecessor, or at one without a record.
  for (std::optional<TransferIndex> current = last; current && !marks.critical[*current];) {
    marks.critical[*current] = true;
    current = dependencies[*current] ? dependencies[*current]->predecessor : std::nullopt;
  }
  // The timeline of each tile lists the transfers touching it in incumbent order. A transfer
  // appears on every tile that tiles() reports for it.
  std::vector<std::vector<TransferIndex>> tile_orders(tile_count);
  for (const TransferIndex index : order) {
    for (const std::uint16_t tile : pending[index].tiles()) tile_orders[tile].push_back(index);
  }
  marks.neighborhood = marks.critical;
  for (const auto& list : tile_orders) {
    if (list.empty()) continue;
    // The radius is the floor of the square root of the timeline length, at least 1: 9 entries
    // give 3, 16 give 4, 3 give 1.
    const std::size_t radius = std::max<std::size_t>(1, square_root(list.size()));
    for (std::size_t p = 0; p < list.size(); ++p) {
      if (!marks.critical[list[p]]) continue;
      // The window is clipped at both ends: position 0 with radius 3 covers 0..3, and position 15
      // of 16 with radius 4 covers 11..15.
      const std::size_t low = p >= radius ? p - radius : 0;
      const std::size_t high = std::min(p + radius, list.size() - 1);
      for (std::size_t q = low; q <= high; ++q) marks.neighborhood[list[q]] = true;
    }
  }
  return marks;
}

// List scheduling that simulates per-tile send and receive times and always places the ready entry
// that pops first. It returns the incumbent order for fewer than two transfers or neighbourhood
// marks, for a cycle overflowing 32 bits, or when some transfer is never placed.
std::vector<TransferIndex> model_neighborhood_order(const std::vector<PendingTransfer>& pending,
                                                    std::uint16_t tile_count,
                                                    const std::vector<TransferIndex>& incumbent_order,
                                                    const std::vector<std::optional<ScheduleDependency>>& dependencies) {
  const std::size_t n = pending.size();
  if (n < 2) return incumbent_order;
  const std::vector<bool> neighborhood = model_marks(pending, tile_count, incumbent_order, dependencies).neighborhood;
  // With fewer than two marked transfers there is nothing to reorder.
  if (std::count(neighborhood.begin(), neighborhood.end(), true) < 2) return incumbent_order;

  std::vector<std::vector<TransferIndex>> dependents(n);
  std::vector<std::size_t> indegrees(n, 0);
  for (const auto& [before, after] : memory_dependencies(pending, tile_count)) {
    dependents[before].push_back(after);
    ++indegrees[after];
  }
  std::vector<std::size_t> rank(n, unreached);
  for (std::size_t position = 0; position < incumbent_order.size(); ++position) {
    rank[incumbent_order[position]] = position;
  }
  // Epoch width is the floor of the square root of the transfer count: 4 transfers give width 2,
  // so ranks 0 and 1 form epoch 0 and ranks 2 and 3 form epoch 1.
  const std::size_t epoch_width = std::max<std::size_t>(1, square_root(n));
  // Pressure starts as the item total on each tile, counting every transfer that touches it.
  std::vector<std::uint64_t> word_pressure(tile_count, 0);
  for (const PendingTransfer& transfer : pending) {
    for (const std::uint16_t tile : transfer.tiles()) word_pressure[tile] += transfer.item_count();
  }
  // Per-tile send and receive cycles, plus the address just past the tile's last placed receive;
  // the address stays empty until a receive is placed there.
  std::vector<TileAvailability> availability(tile_count);
  std::vector<std::optional<std::uint32_t>> next_receive_address(tile_count);
  // Builds an entry from the current state. The start is the latest of the source's send time,
  // both times of a reserved source, and the receive time of each destination.
  const auto ready = [&](TransferIndex index) {
    const PendingTransfer& transfer = pending[index];
    std::uint32_t start = availability[transfer.physical.source].send;
    if (transfer.reserved_source) {
      start = std::max({start, availability[*transfer.reserved_source].send,
                        availability[*transfer.reserved_source].receive});
    }
    std::size_t contiguous = 0;
    for (const auto& destination : transfer.physical.destinations) {
      start = std::max(start, availability[destination.tile].receive);
      // Contiguity example: a placed receive of 4 words at 0x2000 sets the next address to 0x2010,
      // so a later destination at 0x2010 counts and one at 0x2020 does not.
      if (next_receive_address[destination.tile] && *next_receive_address[destination.tile] == destination.address) {
        ++contiguous;
      }
    }
    std::uint64_t pressure = 0;
    for (const std::uint16_t tile : transfer.tiles()) pressure += word_pressure[tile];
    // This snapshot goes stale as soon as placements change availability, next addresses or
    // pressure.
    return ModelEntry{start, rank[index] / epoch_width, contiguous, neighborhood[index], pressure, rank[index], index};
  };
  // priority_queue keeps its greatest element on top. With pops_later as the less-than, the top is
  // the entry that should pop first.
  const auto less = [](const ModelEntry& a, const ModelEntry& b) { return pops_later(a, b); };
  std::priority_queue<ModelEntry, std::vector<ModelEntry>, decltype(less)> queue(less);
  for (TransferIndex index = 0; index < n; ++index) {
    if (indegrees[index] == 0) queue.push(ready(index));
  }
  std::vector<TransferIndex> order;
  // Lazy re-evaluation: a popped entry is recomputed, and if anything changed the fresh entry is
  // pushed back and the loop retries. Placements therefore never need to update other queued
  // entries.
  while (!queue.empty()) {
    const ModelEntry popped = queue.top();
    queue.pop();
    const ModelEntry fresh = ready(popped.index);
    if (!(fresh == popped)) {
      queue.push(fresh);
      continue;
    }
    const PendingTransfer& transfer = pending[fresh.index];
    // A transfer ends at its start plus its item count. An end beyond 32 bits abandons the repair.
    const std::uint64_t end = std::uint64_t{fresh.earliest_start} + transfer.item_count();
    if (end > std::numeric_limits<std::uint32_t>::max()) return incumbent_order;
    availability[transfer.physical.source].send = static_cast<std::uint32_t>(end);
    // A reserved source tile stays busy in both directions until the transfer ends.
    if (transfer.reserved_source) {
      availability[*transfer.reserved_source].send = static_cast<std::uint32_t>(end);
      availability[*transfer.reserved_source].receive = static_cast<std::uint32_t>(end);
    }
    // Receive addresses advance by four bytes per word.
    const std::uint64_t bytes = std::uint64_t{transfer.physical.words} * 4;
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return incumbent_order;
    for (const auto& destination : transfer.physical.destinations) {
      availability[destination.tile].receive = static_cast<std::uint32_t>(end);
      // When the next address would exceed 32 bits it is cleared, so no later receive counts as
      // contiguous on that tile.
      const std::uint64_t next = destination.address + bytes;
      next_receive_address[destination.tile] =
          next > std::numeric_limits<std::uint32_t>::max() ? std::nullopt
                                                           : std::optional(static_cast<std::uint32_t>(next));
    }
    for (const std::uint16_t tile : transfer.tiles()) {
      // Saturating decrement of the remaining pressure on each touched tile.
      word_pressure[tile] = word_pressure[tile] > transfer.item_count() ? word_pressure[tile] - transfer.item_count() : 0;
    }
    order.push_back(fresh.index);
    for (const TransferIndex dependent : dependents[fresh.index]) {
      // A dependent enters the queue only when its last dependency is placed, with keys taken from
      // the state at that moment.
      if (--indegrees[dependent] == 0) queue.push(ready(dependent));
    }
  }
  // The queue drains only after every entry pushed into it has been placed, so a shortfall means
  // some transfers never became ready.
  return order.size() == n ? order : incumbent_order;
}

// ---------------------------------------------------------------------------
// The optimiser and the entry point, literally.

std::uint32_t model_lower_bound(const std::vector<PendingTransfer>& pending, std::uint16_t tile_count) {
  // Endpoint lower bound: the largest total send or receive on any tile, with a reserved source
  // counted in both directions, clamped to the uint32 range. A single 4-word transfer gives 4.
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : pending) {
    const std::uint64_t items = transfer.item_count();
    sends[transfer.physical.source] += items;
    if (transfer.reserved_source) {
      sends[*transfer.reserved_source] += items;
      receives[*transfer.reserved_source] += items;
    }
    for (const auto& destination : transfer.physical.destinations) receives[destination.tile] += items;
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) bound = std::max({bound, sends[tile], receives[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 4294967295u));
}

// Mirrors the OptimizedSchedule fields that the test compares with the optimiser's result.
struct ModelOptimized {
  MaterializedSchedule schedule;
  std::uint32_t initial_horizon;
  std::uint32_t endpoint_lower_bound;
  std::string selected_kind;
  std::size_t neighborhood_improvements;
};

ModelOptimized model_improve(const target::Topology& topology, const std::vector<PendingTransfer>& pending,
                             const std::vector<std::optional<std::uint32_t>>& bases, std::uint16_t tile_count,
                             MaterializedSchedule greedy) {
  // Starts from the greedy schedule labelled "full-duplex"; the initial horizon is recorded before
  // any candidate can replace it.
  ModelOptimized result{std::move(greedy), 0, model_lower_bound(pending, tile_count), "full-duplex", 0};
  result.initial_horizon = result.schedule.horizon;
  // Waves replace the greedy schedule only with a strictly shorter horizon, so an equal horizon
  // keeps greedy.
  if (const auto waves = model_waves(pending, tile_count, result.schedule.order)) {
    auto candidate = materialize_schedule_order(topology, pending, bases, tile_count, *waves);
    if (candidate && candidate->horizon < result.schedule.horizon) {
      result.schedule = std::move(*candidate);
      result.selected_kind = "matching-waves";
    }
  }
  // Descent from the current best schedule, which may be the waves schedule. It stops on an
  // unchanged order, a failed materialisation or a horizon that is not strictly shorter, and
  // counts each accepted step.
  while (true) {
    const auto order =
        model_neighborhood_order(pending, tile_count, result.schedule.order, result.schedule.dependencies);
    if (order == result.schedule.order) break;
    auto candidate = materialize_schedule_order(topology, pending, bases, tile_count, order);
    if (!candidate || !(candidate->horizon < result.schedule.horizon)) break;
    result.schedule = std::move(*candidate);
    result.selected_kind = "critical-neighborhood";
    ++result.neighborhood_improvements;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Random phases.

struct RandomPhase {
  std::uint16_t tile_count;
  ExchangeScheduleProblem problem;
};

// Small phases with repeated tile pairs, shared addresses (memory
// dependencies), receives that continue their tile's previous receive,
// Repeat iterations, and optionally multicast and paired transfers.
RandomPhase random_phase(std::mt19937& random, bool multicast, bool paired) {
  // An even tile count from 4 to 18, so tiles split into complete pairs for Paired64 transfers.
  const auto tile_count = static_cast<std::uint16_t>(2 * (2 + random() % 8));
  // Between 1 and 40 transfers per phase.
  const std::size_t count = 1 + random() % 40;
  RandomPhase phase{tile_count, ExchangeScheduleProblem{.phase = static_cast<std::uint32_t>(random() % 50),
                                                        .transfers = {}}};
  // Per-tile cursor holding the address that would continue that tile's previous receive.
  std::vector<std::uint32_t> cursor(tile_count, 0x4000);
  for (std::size_t index = 0; index < count; ++index) {
    target::PhysicalTransfer transfer;
    transfer.source = static_cast<std::uint16_t>(random() % tile_count);
    // A quarter of transfers are wide when pairing is enabled.
    const bool wide = paired && random() % 4 == 0;
    transfer.width = wide ? target::TransferWidth::Paired64 : target::TransferWidth::Word32;
    // A wide transfer moves an even word count from 128 to 206; a Word32 transfer moves 1 to 48
    // words.
    transfer.words = wide ? 128 + 2 * static_cast<std::uint32_t>(random() % 40)
                          : 1 + static_cast<std::uint32_t>(random() % 48);
    // Source addresses come from six slots 0x100 apart, so transfers share source bytes; one in
    // five gets a second address.
    transfer.source_addresses.push_back(static_cast<std::uint32_t>(random() % 6) * 0x100);
    if (random() % 5 == 0) transfer.source_addresses.push_back(0x2000 + static_cast<std::uint32_t>(random() % 4) * 0x80);
    // A paired transfer goes to one complete tile pair other than its own.
    std::vector<std::uint16_t> receivers;
    // A wide transfer picks a pair index other than its source's own pair and goes to both tiles
    // of that pair.
    if (wide) {
      std::uint16_t pair = 0;
      do pair = static_cast<std::uint16_t>(random() % (tile_count / 2));
      while (pair == transfer.source / 2);
      receivers = {static_cast<std::uint16_t>(2 * pair), static_cast<std::uint16_t>(2 * pair + 1)};
    } else {
      // With multicast, a quarter of narrow transfers fan out to 2 or 3 distinct receivers, never
      // the source; at least 4 tiles always leave enough candidates.
      const std::size_t fanout = multicast && random() % 4 == 0 ? 2 + random() % 2 : 1;
      while (receivers.size() < fanout) {
        const auto tile = static_cast<std::uint16_t>(random() % tile_count);
        if (tile != transfer.source && std::find(receivers.begin(), receivers.end(), tile) == receivers.end()) {
          receivers.push_back(tile);
        }
      }
    }
    for (const std::uint16_t tile : receivers) {
      // Half the receives continue the cursor, making contiguous receives; the rest reuse small
      // shared addresses, which creates memory dependencies.
      std::uint32_t address = random() % 2 == 0 ? cursor[tile] : static_cast<std::uint32_t>(random() % 6) * 0x100;
      // Wide destinations round up to a multiple of 8: 0x4004 becomes 0x4008.
      if (wide) address = (address + 7) & ~7u;
      // The cursor moves to the first byte after this receive, four bytes per word.
      cursor[tile] = address + transfer.words * 4;
      transfer.destinations.push_back({tile, address});
    }
    phase.problem.transfers.push_back(std::move(transfer));
  }
  return phase;
}

// ---------------------------------------------------------------------------
// Tests.

TEST(OptimiserAudit, MatchingWavesEqualTheLiteralProcedure) {
  // A fixed seed makes every round reproducible.
  std::mt19937 random(2026);
  std::size_t ordered = 0;
  for (int round = 0; round < 600; ++round) {
    // Multicast phases come every seventh round; for these the model returns nullopt, so the
    // library must return nullopt too.
    const RandomPhase phase = random_phase(random, round % 7 == 0, false);
    auto pending = pending_from_problem(phase.tile_count, phase.problem);
    ASSERT_TRUE(pending.has_value()) << pending.error().display();
    std::vector<TransferIndex> incumbent(pending->size());
    std::iota(incumbent.begin(), incumbent.end(), TransferIndex{0});
    std::shuffle(incumbent.begin(), incumbent.end(), random);
    // Every ninth round halves the incumbent, leaving ranks at unreached for the dropped
    // transfers.
    if (round % 9 == 8) incumbent.resize(incumbent.size() / 2);
    const auto expected = model_waves(*pending, phase.tile_count, incumbent);
    ordered += expected ? 1 : 0;
    ASSERT_EQ(point_to_point_matching_wave_order(*pending, phase.tile_count, incumbent), expected) << "round " << round;
  }
  // Requires that many phases pass the gate, so the equality check is not mostly a comparison of
  // nullopt with nullopt.
  EXPECT_GT(ordered, 200u);
}

// Compares the repair order, the critical chain and the neighbourhood marks with the model on
// synthetic incumbents.
TEST(OptimiserAudit, NeighbourhoodOrderEqualsTheLiteralRepair) {
  std::mt19937 random(4711);
  std::size_t changed = 0;
  for (int round = 0; round < 500; ++round) {
    const RandomPhase phase = random_phase(random, round % 2 == 0, round % 3 == 0);
    auto pending = pending_from_problem(phase.tile_count, phase.problem);
    ASSERT_TRUE(pending.has_value()) << pending.error().display();
    const std::size_t n = pending->size();
    // A synthetic incumbent: any order, and dependencies with repeated
    // completions, absent records and chains that meet themselves.
    MaterializedSchedule incumbent = MaterializedSchedule::create(phase.tile_count, n, false);
    incumbent.order.resize(n);
    std::iota(incumbent.order.begin(), incumbent.order.end(), TransferIndex{0});
    std::shuffle(incumbent.order.begin(), incumbent.order.end(), random);
    for (TransferIndex index = 0; index < n; ++index) {
      // One record in eight is absent; two in three get a random predecessor, which may be the
      // transfer itself or close a loop; completions step by 10 from 0 to 50 so ties are common.
      if (random() % 8 == 0) continue;
      std::optional<TransferIndex> predecessor;
      if (random() % 3 != 0) predecessor = random() % n;
      incumbent.dependencies[index] =
          ScheduleDependency{predecessor, static_cast<std::uint32_t>(random() % 6) * 10, 0};
    }
    const auto expected = model_neighborhood_order(*pending, phase.tile_count, incumbent.order, incumbent.dependencies);
    changed += expected != incumbent.order ? 1 : 0;
    ASSERT_EQ(critical_neighborhood_order(*pending, phase.tile_count, incumbent), expected) << "round " << round;
    const ModelMarks marks = model_marks(*pending, phase.tile_count, incumbent.order, incumbent.dependencies);
    ASSERT_EQ(critical_chain(incumbent), marks.critical) << "round " << round;
    ASSERT_EQ(critical_neighborhood(*pending, phase.tile_count, incumbent.order, marks.critical), marks.neighborhood)
        << "round " << round;
  }
  // Requires that the repair changes the order in at least 150 of the 500 rounds.
  EXPECT_GT(changed, 150u);
}

// Checks the optimiser's fields end to end, and the phase that schedule_exchange_problem builds,
// against the model's winner.
TEST(OptimiserAudit, OptimiserAndEntryPointEqualTheLiteralProcedure) {
  std::mt19937 random(99);
  std::size_t waves = 0;
  std::size_t improved = 0;
  for (int round = 0; round < 300; ++round) {
    const RandomPhase phase = random_phase(random, round % 3 == 0, round % 4 == 0);
    const std::uint16_t tiles = phase.tile_count;
    const target::Topology topology = *target::HardwareTarget::topology().prefix(tiles);
    auto pending = pending_from_problem(tiles, phase.problem);
    ASSERT_TRUE(pending.has_value()) << pending.error().display();
    auto bases = incoming_bases(*pending, tiles);
    ASSERT_TRUE(bases.has_value());

    auto optimized = optimize_pending_schedule(topology, *pending, *bases, tiles);
    auto greedy = materialize_greedy_schedule(topology, *pending, *bases, tiles);
    auto run = schedule_exchange_problem(tiles, phase.problem);
    // All three calls must agree on failure; on failure the entry point's error text must equal
    // the greedy one.
    ASSERT_EQ(optimized.has_value(), greedy.has_value()) << "round " << round;
    ASSERT_EQ(run.has_value(), greedy.has_value()) << "round " << round;
    if (!greedy) {
      EXPECT_EQ(run.error().display(), greedy.error().display()) << "round " << round;
      continue;
    }
    // The greedy schedule is moved into the model here and not used afterwards.
    ModelOptimized model = model_improve(topology, *pending, *bases, tiles, std::move(*greedy));
    waves += model.selected_kind == "matching-waves" ? 1 : 0;
    improved += model.neighborhood_improvements > 0 ? 1 : 0;
    EXPECT_EQ(optimized->selected_kind, model.selected_kind) << "round " << round;
    EXPECT_EQ(optimized->neighborhood_improvements, model.neighborhood_improvements) << "round " << round;
    EXPECT_EQ(optimized->initial_horizon, model.initial_horizon) << "round " << round;
    EXPECT_EQ(optimized->endpoint_lower_bound, model.endpoint_lower_bound) << "round " << round;
    EXPECT_EQ(optimized->schedule.order, model.schedule.order) << "round " << round;
    EXPECT_EQ(optimized->schedule.horizon, model.schedule.horizon) << "round " << round;

    // The scheduled phase, assembled from the model's winner.
    const std::uint32_t horizon = model.schedule.horizon;
    // finish consumes the builder, so the horizon is saved first.
    auto programs = std::move(model.schedule.builder).finish();
    ASSERT_TRUE(programs.has_value()) << "round " << round;
    // The finished programs' event cycle count must equal the schedule horizon.
    ASSERT_EQ(programs->event_cycles, horizon);
    PhysicalExchangePhase expected;
    expected.id = ExchangePhaseId::from_index(phase.problem.phase);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      expected.active.push_back(programs->programs[tile].has_value());
      // An inactive tile is expected to carry a fixed one-word program.
      expected.programs.push_back(programs->programs[tile] ? *programs->programs[tile] : std::vector<std::uint32_t>{
                                                                                            0x43A00000u});
      // A tile without an incoming base is expected to report 0.
      expected.incoming_bases.push_back((*bases)[tile].value_or(0));
    }
    expected.tile_event_cycles = programs->tile_event_cycles;
    expected.event_cycles = horizon;
    expected.activities = model.schedule.activities;
    // One empty repeat-patch list is expected per tile.
    expected.repeat_patches.resize(tiles);
    EXPECT_TRUE(run->phase == expected) << "round " << round;
    EXPECT_EQ(run->initial_horizon, model.initial_horizon) << "round " << round;
    EXPECT_EQ(run->endpoint_lower_bound, model.endpoint_lower_bound) << "round " << round;
    EXPECT_EQ(run->neighborhood_improvements, model.neighborhood_improvements) << "round " << round;
  }
  // Requires that both the waves path and the descent path win in more than five rounds each.
  EXPECT_GT(waves, 5u);
  EXPECT_GT(improved, 5u);
}

}  // namespace
}  // namespace orlo::codegen
