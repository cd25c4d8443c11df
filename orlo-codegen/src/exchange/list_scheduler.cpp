#include "orlo/codegen/exchange/list_scheduler.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace orlo::codegen {

TransferScheduler TransferScheduler::create(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  TransferScheduler scheduler;
  scheduler.transfers = transfers;
  const std::size_t count = transfers.size();

  scheduler.word_pressure.assign(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    const std::uint64_t items = transfer.item_count();
    for (const std::uint16_t tile : transfer.tiles()) scheduler.word_pressure[tile] += items;
    if (transfer.physical.destinations.size() > 1) scheduler.dynamic_word_pressure = true;
  }

  // The pairs come sorted by (before, after), so each transfer's dependents
  // are already contiguous and ascending: index them in place.
  const std::vector<MemoryDependency> pairs = memory_dependencies(transfers, tile_count);
  scheduler.dependents.reserve(pairs.size());
  scheduler.dependent_ranges.assign(count, {0, 0});
  scheduler.indegrees.assign(count, 0);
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
  {
    std::vector<ReadyTransfer> storage;
    storage.reserve(count);
    scheduler.ready = std::priority_queue<ReadyTransfer>(std::less<ReadyTransfer>(), std::move(storage));
  }
  scheduler.completed = 0;
  for (TransferIndex index = 0; index < count; ++index) {
    if (scheduler.indegrees[index] == 0) scheduler.push_ready(index, 0);
  }
  return scheduler;
}

void TransferScheduler::push_ready(TransferIndex index, std::uint32_t earliest_start) {
  const PendingTransfer& transfer = transfers[index];
  std::uint64_t pressure = 0;
  for (const std::uint16_t tile : transfer.tiles()) pressure += word_pressure[tile];
  ready.push(ReadyTransfer{
      .earliest_start = earliest_start,
      .endpoint_pressure = pressure,
      .fanout = transfer.physical.destinations.size(),
      .words = transfer.item_count(),
      .source = transfer.physical.source,
      .index = index,
  });
}

std::optional<std::pair<TransferIndex, std::uint32_t>> TransferScheduler::next(
    std::span<const TileAvailability> tile_availability) {
  while (!ready.empty()) {
    const ReadyTransfer entry = ready.top();
    ready.pop();
    const PendingTransfer& transfer = transfers[entry.index];
    std::uint32_t start = std::max(dependency_ready[entry.index], tile_availability[transfer.physical.source].send);
    if (transfer.reserved_source) {
      const TileAvailability& partner = tile_availability[*transfer.reserved_source];
      start = std::max({start, partner.send, partner.receive});
    }
    for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
      start = std::max(start, tile_availability[destination.tile].receive);
    }
    if (start == entry.earliest_start) return std::pair{entry.index, start};
    // Stale: re-queue with the current start and a refreshed pressure.
    push_ready(entry.index, start);
  }
  return std::nullopt;
}

void TransferScheduler::complete(TransferIndex index, std::uint32_t completion) {
  ++completed;
  const PendingTransfer& transfer = transfers[index];
  if (dynamic_word_pressure) {
    const std::uint64_t items = transfer.item_count();
    for (const std::uint16_t tile : transfer.tiles()) {
      word_pressure[tile] = word_pressure[tile] > items ? word_pressure[tile] - items : 0;
    }
  }
  auto& [first, last] = dependent_ranges[index];
  const std::size_t end = last;
  for (std::size_t position = std::exchange(first, end); position < end; ++position) {
    const TransferIndex dependent = dependents[position];
    dependency_ready[dependent] = std::max(dependency_ready[dependent], completion);
    if (--indegrees[dependent] == 0) push_ready(dependent, dependency_ready[dependent]);
  }
}

}  // namespace orlo::codegen
