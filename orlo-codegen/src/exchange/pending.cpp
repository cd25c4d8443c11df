/*
 * Turns a phase's physical transfers into pending records and derives the facts the scheduler
 * needs from them. pending_from_problem checks every transfer and stops at the first error, so it
 * never returns a partial list; paired transfers get their partner tile from the hardware topology
 * through PartnerLookup. incoming_bases picks a fixed receive base for each tile fed by one
 * point-to-point transfer alone. memory_dependencies replays each tile's reads and writes in
 * transfer order to find the ordering pairs that any schedule must respect.
 */
#include "orlo/codegen/exchange/pending.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "orlo/target/hardware.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::codegen {

namespace {

using target::TransferWidth;

// Source and destination addresses of a Paired64 transfer are 8-byte aligned,
// of a Word32 transfer 4-byte aligned.
std::uint32_t alignment_mask(TransferWidth width) { return width == TransferWidth::Paired64 ? 7 : 3; }

// True when the byte range starting at `address` ends within 32 bits; for example 0xFFFFFFF0 with
// 32 bytes overflows and gives false.
bool end_fits(std::uint32_t address, std::uint32_t bytes) {
  std::uint32_t end = 0;
  return !__builtin_add_overflow(address, bytes, &end);
}

// Looks up pair partners in the hardware target's full topology. The table is
// built on the first paired transfer only, and each source tile is searched
// once per call.
class PartnerLookup {
 public:
  explicit PartnerLookup(std::uint16_t tile_count) : partners_(tile_count) {}

  // Only successful lookups are cached, so a source whose lookup fails is searched again on the
  // next call.
  target::ExchangeResult<std::uint16_t> partner(std::uint16_t source) {
    auto& cached = partners_[source];
    if (cached) return *cached;
    // The topology is fetched lazily, so phases without paired transfers never build it.
    if (!topology_) topology_ = target::HardwareTarget::topology();
    auto found = topology_->paired_logical(source);
    if (found) cached = *found;
    return found;
  }

 private:
  std::optional<target::Topology> topology_;
  std::vector<std::optional<std::uint16_t>> partners_;
};

// One byte range that a transfer reads on its source tile or writes on a
// destination tile.
struct TransferAccess {
  TransferIndex transfer = 0;
  // Start and end are 64-bit so that `address + bytes` cannot wrap; the range is half-open,
  // [start, end).
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool write = false;
};

// State of one elementary byte segment while accesses are replayed in
// program order.
struct AccessFrontier {
  // The transfer that wrote this segment most recently, if any.
  std::optional<TransferIndex> last_write;
  // Transfers that read this segment since its last write, with consecutive repeats of the same
  // transfer dropped.
  std::vector<TransferIndex> reads;
};

}  // namespace

// Clears first, so calling this again after `physical` changes rebuilds the list instead of
// appending to it; the result is sorted and holds no duplicates even when source ranges overlap.
void PendingTransfer::refresh_source_elements() {
  source_elements.clear();
  for (const std::uint32_t address : physical.source_addresses) {
    for (const target::MemoryElement element : target::memory_elements_for_words(address, physical.words)) {
      source_elements.push_back(element);
    }
  }
  std::sort(source_elements.begin(), source_elements.end());
  source_elements.erase(std::unique(source_elements.begin(), source_elements.end()), source_elements.end());
}

LoweringResult<std::vector<PendingTransfer>> pending_from_problem(std::uint16_t tile_count,
                                                                  const ExchangeScheduleProblem& problem) {
  const std::uint32_t phase = problem.phase;
  // Any transfer longer than this maximum is rejected below.
  const std::uint32_t maximum_words = target::HardwareTarget::exchange().maximum_transfer_words;
  PartnerLookup partners(tile_count);
  // seen_in[tile] == index + 1 when `tile` is already a destination of transfer `index`.
  std::vector<std::size_t> seen_in(tile_count, 0);

  std::vector<PendingTransfer> pending;
  pending.reserve(problem.transfers.size());
  for (std::size_t index = 0; index < problem.transfers.size(); ++index) {
    const target::PhysicalTransfer& transfer = problem.transfers[index];
    if (transfer.source >= tile_count) {
      return invalid_snapshot_error(fmt::format("phase {} transfer {} has source tile {} outside 0..{}", phase, index,
                                          transfer.source, tile_count));
    }
    if (transfer.words == 0 || transfer.words > maximum_words) {
      return invalid_snapshot_error(fmt::format("phase {} transfer {} has invalid word count {}", phase, index,
                                          transfer.words));
    }
    const bool paired = transfer.width == TransferWidth::Paired64;
    if (paired && (transfer.words < 128 || transfer.words % 2 != 0)) {
      return invalid_snapshot_error(fmt::format("phase {} transfer {} has invalid {}-word paired payload", phase, index,
                                          transfer.words));
    }
    if (transfer.source_addresses.empty()) {
      return invalid_snapshot_error(fmt::format("phase {} transfer {} has no source addresses", phase, index));
    }
    std::uint32_t bytes = 0;
    // `words` has passed the maximum check, but the byte count can still overflow 32 bits and is
    // checked separately.
    if (__builtin_mul_overflow(transfer.words, std::uint32_t{4}, &bytes)) return overflow_error();
    const std::uint32_t mask = alignment_mask(transfer.width);
    for (const std::uint32_t address : transfer.source_addresses) {
      if ((address & mask) != 0) {
        return invalid_snapshot_error(fmt::format("phase {} transfer {} has unaligned source address {:#x}", phase, index,
                                            address));
      }
      if (!end_fits(address, bytes)) return overflow_error();
    }
    if (transfer.destinations.empty()) {
      return invalid_snapshot_error(fmt::format("phase {} transfer {} has no destinations", phase, index));
    }
    for (const target::TransferEndpoint& destination : transfer.destinations) {
      const std::uint16_t tile = destination.tile;
      // Because `seen_in` holds `index + 1`, a mark left by an earlier transfer never matches the
      // current one, and the table needs no reset between transfers; a tile listed twice in one
      // transfer matches and is rejected.
      if (tile >= tile_count || tile == transfer.source || seen_in[tile] == index + 1) {
        return invalid_snapshot_error(fmt::format("phase {} transfer {} has invalid destination tile {}", phase, index,
                                            tile));
      }
      seen_in[tile] = index + 1;
      if ((destination.address & mask) != 0) {
        return invalid_snapshot_error(fmt::format("phase {} transfer {} has unaligned destination address {:#x}", phase,
                                            index, destination.address));
      }
      if (!end_fits(destination.address, bytes)) return overflow_error();
    }
    // The shard id takes a 32-bit index.
    if (index > std::numeric_limits<std::uint32_t>::max()) return overflow_error();
    const LowShardId source_shard = LowShardId::from_index(static_cast<std::uint32_t>(index));
    std::optional<std::uint16_t> reserved_source;
    if (paired) {
      auto partner = partners.partner(transfer.source);
      if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
      // The partner comes from the full board, so the last tile of an odd
      // tile count has a partner outside the phase; every per-tile table of
      // the scheduler is indexed by it, so such a transfer is refused here.
      if (*partner >= tile_count) {
        return invalid_snapshot_error(fmt::format("phase {} transfer {} has reserved partner tile {} outside 0..{}", phase,
                                            index, *partner, tile_count));
      }
      reserved_source = *partner;
    }
    PendingTransfer& record = pending.emplace_back();
    record.physical = transfer;
    record.source_shard = source_shard;
    // Every record starts reading at offset 0 of its own shard, the shard numbered by the
    // transfer's position.
    record.source_offset = 0;
    record.reserved_source = reserved_source;
    record.refresh_source_elements();
  }
  return pending;
}

LoweringResult<std::vector<std::optional<std::uint32_t>>> incoming_bases(std::span<const PendingTransfer> pending,
                                                                         std::uint16_t tile_count) {
  // Every destination tile is range-checked here, before any per-tile table is indexed by it.
  std::vector<std::size_t> receive_counts(tile_count, 0);
  for (const PendingTransfer& transfer : pending) {
    for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
      if (destination.tile >= tile_count) return std::unexpected(ExchangeLoweringError::invalid_destination());
      ++receive_counts[destination.tile];
    }
  }
  std::vector<std::optional<std::uint32_t>> bases(tile_count);
  for (const PendingTransfer& transfer : pending) {
    const auto& destinations = transfer.physical.destinations;
    // A base is kept only when the tile receives exactly once, and only from a single-destination
    // transfer; for example a tile reached by two transfers has a count of 2 and stays empty, as
    // does a tile whose one receive comes from a multi-destination transfer.
    if (destinations.size() == 1 && receive_counts[destinations.front().tile] == 1) {
      bases[destinations.front().tile] = destinations.front().address;
    }
  }
  return bases;
}

std::vector<MemoryDependency> memory_dependencies(std::span<const PendingTransfer> transfers,
                                                  std::uint16_t tile_count) {
  // Group the accesses by tile (a counting sort keeps each tile's accesses in
  // the order they are appended: transfer order, reads before writes).
  std::vector<std::size_t> tile_offsets(static_cast<std::size_t>(tile_count) + 1, 0);
  for (const PendingTransfer& transfer : transfers) {
    // Each source address is one read access on the source tile, so a transfer with 3 source
    // addresses adds 3 to its source tile's count.
    tile_offsets[transfer.physical.source + 1] += transfer.physical.source_addresses.size();
    for (const target::TransferEndpoint& destination : transfer.physical.destinations) {
      ++tile_offsets[destination.tile + 1];
    }
  }
  // Prefix sums turn the counts into start offsets: tile t's accesses occupy [tile_offsets[t],
  // tile_offsets[t + 1]).
  for (std::size_t tile = 0; tile < tile_count; ++tile) tile_offsets[tile + 1] += tile_offsets[tile];
  std::vector<TransferAccess> accesses(tile_offsets.back());
  {
    std::vector<std::size_t> cursor(tile_offsets.begin(), tile_offsets.end() - 1);
    for (TransferIndex index = 0; index < transfers.size(); ++index) {
      const target::PhysicalTransfer& physical = transfers[index].physical;
      const std::uint64_t bytes = std::uint64_t{physical.words} * 4;
      for (const std::uint32_t address : physical.source_addresses) {
        accesses[cursor[physical.source]++] = TransferAccess{index, address, address + bytes, false};
      }
      for (const target::TransferEndpoint& destination : physical.destinations) {
        accesses[cursor[destination.tile]++] =
            TransferAccess{index, destination.address, destination.address + bytes, true};
      }
    }
  }

  std::vector<MemoryDependency> pairs;
  std::vector<std::uint64_t> boundaries;
  std::vector<AccessFrontier> frontiers;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const TransferAccess> tile_accesses(accesses.data() + tile_offsets[tile],
                                                        accesses.data() + tile_offsets[tile + 1]);
    if (tile_accesses.empty()) continue;
    boundaries.clear();
    for (const TransferAccess& access : tile_accesses) {
      boundaries.push_back(access.start);
      boundaries.push_back(access.end);
    }
    std::sort(boundaries.begin(), boundaries.end());
    // The distinct boundaries cut the tile's memory into elementary segments that each access
    // covers whole; for example accesses [0,16) and [8,24) give boundaries 0, 8, 16, 24, so the
    // first covers segments 0 and 1 and the second segments 1 and 2.
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    const std::size_t segment_count = boundaries.size() - 1;
    // Reuse the frontiers (and their read lists' storage) from tile to tile.
    if (frontiers.size() < segment_count) frontiers.resize(segment_count);
    for (std::size_t segment = 0; segment < segment_count; ++segment) {
      frontiers[segment].last_write.reset();
      frontiers[segment].reads.clear();
    }
    for (const TransferAccess& access : tile_accesses) {
      const auto first = std::lower_bound(boundaries.begin(), boundaries.end(), access.start) - boundaries.begin();
      const auto last = std::lower_bound(boundaries.begin(), boundaries.end(), access.end) - boundaries.begin();
      for (auto segment = first; segment < last; ++segment) {
        AccessFrontier& frontier = frontiers[static_cast<std::size_t>(segment)];
        // A read or write after another transfer's write must follow it (read after write, write
        // after write).
        if (frontier.last_write && *frontier.last_write != access.transfer) {
          pairs.emplace_back(*frontier.last_write, access.transfer);
        }
        if (access.write) {
          // A write must follow every transfer that read the segment since the last write; those
          // reads are then settled, so the list restarts empty.
          for (const TransferIndex reader : frontier.reads) {
            if (reader != access.transfer) pairs.emplace_back(reader, access.transfer);
          }
          frontier.reads.clear();
          frontier.last_write = access.transfer;
        } else if (frontier.reads.empty() || frontier.reads.back() != access.transfer) {
          frontier.reads.push_back(access.transfer);
        }
      }
    }
  }
  // Accesses are replayed in ascending transfer order and a transfer never depends on itself, so
  // `before` is always below `after`; sorting and deduplicating then leaves each transfer's
  // dependents contiguous and ascending.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

}  // namespace orlo::codegen
