#pragma once

// Pending transfers: the scheduler's validated working list for one phase,
// the per-tile incoming base addresses, the memory dependencies that SRAM
// reads and writes impose between transfers, and the small per-tile records
// shared by the list scheduler, the materialised schedule and the optimiser.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/codegen/exchange/snapshot.hpp"
#include "orlo/codegen/low.hpp"
#include "orlo/target/exchange/transfer.hpp"
#include "orlo/target/memory.hpp"

namespace orlo::codegen {

// Position of a transfer in the pending list (its index within the phase).
using TransferIndex = std::size_t;

// The tiles a transfer occupies: source, reserved partner (if any), then each
// destination tile in destination order. A view into the transfer; it
// allocates nothing and is valid as long as the transfer is.
class TransferTiles {
 public:
  TransferTiles(std::uint16_t source, std::optional<std::uint16_t> reserved,
                std::span<const target::TransferEndpoint> destinations)
      : source_(source), reserved_(reserved), destinations_(destinations) {}

  std::size_t size() const { return head() + destinations_.size(); }
  std::uint16_t operator[](std::size_t position) const {
    if (position == 0) return source_;
    if (reserved_ && position == 1) return *reserved_;
    return destinations_[position - head()].tile;
  }

  // Forward iterator; it carries its own copy of the view, so it stays valid
  // when the view it came from is a temporary.
  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  std::size_t head() const { return reserved_ ? 2 : 1; }

  std::uint16_t source_;
  std::optional<std::uint16_t> reserved_;
  std::span<const target::TransferEndpoint> destinations_;
};

class TransferTiles::Iterator {
 public:
  using value_type = std::uint16_t;
  using difference_type = std::ptrdiff_t;

  Iterator() : tiles_(0, std::nullopt, {}) {}
  Iterator(const TransferTiles& tiles, std::size_t position) : tiles_(tiles), position_(position) {}

  std::uint16_t operator*() const { return tiles_[position_]; }
  Iterator& operator++() {
    ++position_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator before = *this;
    ++position_;
    return before;
  }
  friend bool operator==(const Iterator& left, const Iterator& right) { return left.position_ == right.position_; }

 private:
  TransferTiles tiles_;
  std::size_t position_ = 0;
};

inline TransferTiles::Iterator TransferTiles::begin() const { return Iterator(*this, 0); }
inline TransferTiles::Iterator TransferTiles::end() const { return Iterator(*this, size()); }

// One validated snapshot transfer as the scheduler works on it.
struct PendingTransfer {
  target::PhysicalTransfer physical;
  LowShardId source_shard;
  std::uint32_t source_offset = 0;
  // Every element that any source address reads, ascending, without duplicates.
  std::vector<target::MemoryElement> source_elements;
  // The source tile's pair partner for a Paired64 transfer.
  std::optional<std::uint16_t> reserved_source;

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;

  // Source, reserved partner if present, then the destination tiles in order.
  TransferTiles tiles() const { return TransferTiles(physical.source, reserved_source, physical.destinations); }

  // Recomputes source_elements from the source addresses and the word count.
  void refresh_source_elements();

  // Length in exchange items: the physical item count, or the word count
  // where that is absent.
  std::uint32_t item_count() const { return physical.item_count().value_or(physical.words); }
};

// First cycle at which a tile's outgoing side, and its incoming side, are free.
struct TileAvailability {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;

  friend bool operator==(const TileAvailability&, const TileAvailability&) = default;
};

// The last placed transfer that occupied a tile's outgoing side, and its
// incoming side.
struct TilePredecessor {
  std::optional<TransferIndex> send;
  std::optional<TransferIndex> receive;

  friend bool operator==(const TilePredecessor&, const TilePredecessor&) = default;
};

// Why a placed transfer could start no earlier: the tile that bounded it, the
// transfer that last occupied that tile, and its own payload completion.
struct ScheduleDependency {
  std::optional<TransferIndex> predecessor;
  std::uint32_t completion = 0;
  std::uint16_t blocking_tile = 0;

  friend bool operator==(const ScheduleDependency&, const ScheduleDependency&) = default;
};

// One access window [start, end) and the memory elements it touches.
struct MemoryAccess {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::vector<target::MemoryElement> elements;

  friend bool operator==(const MemoryAccess&, const MemoryAccess&) = default;
};

// The SRAM accesses of the sends and receives placed on one tile so far.
struct TileMemorySchedule {
  std::vector<MemoryAccess> sends;
  std::vector<MemoryAccess> receives;

  friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;
};

// A (before, after) pair: transfer `after` may not begin before `before` has
// completed its payload. Always before < after.
using MemoryDependency = std::pair<TransferIndex, TransferIndex>;

// Validates every transfer of the phase, in index order, and builds its
// pending record; the first failing check ends the call.
LoweringResult<std::vector<PendingTransfer>> pending_from_problem(std::uint16_t tile_count,
                                                                  const ExchangeScheduleProblem& problem);

// Per tile, the incoming base address: present only for a tile that is named
// by exactly one destination endpoint of the phase, that endpoint belonging to
// a point-to-point transfer.
LoweringResult<std::vector<std::optional<std::uint32_t>>> incoming_bases(std::span<const PendingTransfer> pending,
                                                                         std::uint16_t tile_count);

// The order hazards of the phase (read after write, write after read, write
// after write on overlapping bytes of one tile), as (before, after) pairs
// sorted ascending without duplicates. Transfers must satisfy the invariants
// of pending_from_problem.
std::vector<MemoryDependency> memory_dependencies(std::span<const PendingTransfer> transfers,
                                                  std::uint16_t tile_count);

}  // namespace orlo::codegen
