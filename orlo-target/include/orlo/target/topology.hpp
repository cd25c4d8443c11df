#pragma once

// Logical and physical tile numbers, and the closed formulas that time the
// exchange fabric between two physical tiles.
//
// Logical tile numbers index every per-tile table of a phase; physical numbers
// carry the fabric position:
//   bits 6..10 row (0..22), bits 2..5 raw column group (bit 5 = chip half),
//   bit 1 lane (the two tiles of a pair differ only here), bit 0 block parity.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

// Number of tiles of the full X612 board.
inline constexpr std::uint16_t x612_tile_count = 1472;

// X612 logical-to-physical mapping: logical tiles 2k and 2k+1 form a pair,
// 23 pairs make a block, blocks fill the raw columns two at a time and odd
// blocks run their rows in reverse. A bijection of 0..1471 onto itself.
constexpr std::uint16_t x612_logical_to_physical(std::uint16_t logical) {
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / 23u;
  unsigned row = pair % 23u;
  if (block % 2u == 1u) row = 22u - row;
  const unsigned column = (block / 2u) * 4u + (block % 2u);
  return static_cast<std::uint16_t>(row * 64u + column + lane * 2u);
}

// The logical-to-physical table of one tile population. The table is never
// empty and holds no physical number twice (create and x612 guarantee it, and
// the table cannot be changed afterwards).
class Topology {
 public:
  // Fails with ReceiverSet when the list is empty or holds a value twice.
  static ExchangeResult<Topology> create(std::vector<std::uint16_t> logical_to_physical);
  // The full board: entry L is x612_logical_to_physical(L), L = 0..1471.
  static Topology x612();

  // The table: index = logical tile, value = physical tile.
  const std::vector<std::uint16_t>& logical_to_physical() const { return logical_to_physical_; }
  std::size_t tile_count() const { return logical_to_physical_.size(); }

  // The first min(tile_count, length) entries. 0 fails with ReceiverSet; a
  // count above the table length gives the whole table.
  ExchangeResult<Topology> prefix(std::uint16_t tile_count) const;

  // Physical number of a logical tile; Tile(logical) when outside the table.
  ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const {
    if (logical >= logical_to_physical_.size()) return std::unexpected(ExchangeError::tile(logical));
    return logical_to_physical_[logical];
  }

  // Logical number of the tile paired with `logical` (physical number XOR 2).
  // Tile(logical) when `logical` or its partner lies outside the table.
  ExchangeResult<std::uint16_t> paired_logical(std::uint16_t logical) const;

  // Whether, for a paired 64-bit transfer from the sender, the receiver's own
  // tile sees the data before its partner does. Tile errors name the missing
  // tile, the receiver being looked up first.
  ExchangeResult<bool> paired_receiver_is_early(std::uint16_t receiver_logical, std::uint16_t sender_logical) const;

  friend bool operator==(const Topology&, const Topology&) = default;

 private:
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  std::vector<std::uint16_t> logical_to_physical_;
};

namespace detail {

constexpr std::int32_t raw_column(std::uint32_t physical) { return static_cast<std::int32_t>((physical >> 2) & 15u); }

// 0..7 in each half; 7 is next to the other half, 0 the outermost.
constexpr std::int32_t folded_column(std::int32_t raw) { return raw <= 7 ? raw : (raw ^ 15); }

}  // namespace detail

// Signed distance, six steps per folded column, from the source's mux position
// to the destination's input. Lies in -47..47 over the X612 table.
constexpr std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = detail::raw_column(source);
  const std::int32_t destination_raw = detail::raw_column(destination);
  const std::int32_t source_mux =
      detail::folded_column(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1u));
  const std::int32_t base = (detail::folded_column(destination_raw) - source_mux) * 6;
  const std::int32_t destination_lane = static_cast<std::int32_t>(destination & 3u);
  const std::int32_t destination_half = destination_raw >> 3;
  std::int32_t offset = 0;
  if (destination_lane <= 1) {
    offset = destination_half == destination_lane ? 1 : 5;
  } else {
    offset = destination_half == static_cast<std::int32_t>(destination & 1u) ? 2 : 4;
  }
  return base + offset;
}

// Send direction mask towards the destination: 1 for a positive
// displacement, otherwise 2 (a send to both sides uses 3).
constexpr std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

// Cycles, relative to a fixed reference, until data sent by the source reaches
// the destination's incoming mux. May be negative (-78..112 over X612).
constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = detail::raw_column(source);
  const std::int32_t destination_raw = detail::raw_column(destination);
  const std::int32_t source_low = static_cast<std::int32_t>((source >> 2) & 7u);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = source_raw <= 7 ? source_raw * 4 : ((source_raw * 4) ^ 0x3C);
  const std::int32_t destination_edge = destination_raw <= 7 ? destination_raw * 4 : ((destination_raw * 4) ^ 0x3C);
  const std::int32_t local = static_cast<std::int32_t>(((source >> 2) & 8u) | ((source >> 3) & 3u));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source >> 5) & 1u) == ((destination >> 5) & 1u);
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta =
      static_cast<std::int32_t>((source >> 6) & 31u) - static_cast<std::int32_t>((destination >> 6) & 31u);
  const std::int32_t magnitude = displacement < 0 ? -displacement : displacement;
  return crossing + source_edge + turn - destination_edge + 2 * group_delta + magnitude - 34;
}

// Cycles until both tiles of the destination's pair have seen the data.
constexpr std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t own = time_to_mux(source, destination);
  const std::int32_t partner = time_to_mux(source, destination ^ 2u);
  return own > partner ? own : partner;
}

}  // namespace orlo::target
