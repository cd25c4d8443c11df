#pragma once

// Physical transfers: one payload sent from a source tile to one or more
// destination tiles, as listed in a snapshot phase.

#include <cstdint>
#include <optional>
#include <vector>

#include "orlo/target/exchange/routes.hpp"
#include "orlo/target/exchange_error.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::target {

struct ResolvedTransfer;

enum class TransferWidth : std::uint8_t {
  Word32 = 0,
  Paired64 = 1,
};

struct TransferEndpoint {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;

  friend bool operator==(const TransferEndpoint&, const TransferEndpoint&) = default;
};

struct PhysicalTransfer {
  std::uint16_t source = 0;
  std::vector<std::uint32_t> source_addresses;
  std::vector<TransferEndpoint> destinations;
  std::uint32_t words = 0;
  TransferWidth width = TransferWidth::Word32;

  friend bool operator==(const PhysicalTransfer&, const PhysicalTransfer&) = default;

  // Items of the payload: words for Word32, 64-bit items for Paired64; absent
  // when the word count is 0 or not a multiple of the item size.
  std::optional<std::uint32_t> item_count() const {
    const std::uint32_t item_words = width == TransferWidth::Paired64 ? 2 : 1;
    if (words == 0 || words % item_words != 0) return std::nullopt;
    return words / item_words;
  }

  // The first iteration's source address; callers ensure the list is non-empty.
  std::uint32_t source_address() const { return source_addresses.front(); }

  // Destination tiles in snapshot order, duplicates kept.
  std::vector<std::uint16_t> destination_tiles() const {
    std::vector<std::uint16_t> tiles;
    tiles.reserve(destinations.size());
    for (const auto& endpoint : destinations) tiles.push_back(endpoint.tile);
    return tiles;
  }

  // Builds the transfer's route and patches its addresses in. `incoming_base`
  // is the receive base of the first destination tile when that tile has one:
  // a 32-bit transfer to a single tile whose base equals the destination
  // address takes the point-to-point route and keeps the base; 64-bit
  // transfers take the paired route; everything else the multicast route.
  ExchangeResult<ResolvedTransfer> resolve(const Topology& topology,
                                           std::optional<std::uint32_t> incoming_base) const;
};

// A transfer turned into patched rows, ready to be placed.
struct ResolvedTransfer {
  std::uint16_t source = 0;
  // For a Paired64 transfer, the source's partner, which stays idle while the
  // source sends.
  std::optional<std::uint16_t> reserved_source;
  // Destination tiles, in the order of the transfer's destinations.
  std::vector<std::uint16_t> receivers;
  // Item count: 32-bit words for Word32, 64-bit items for Paired64.
  std::uint32_t words = 0;
  // Sender row and one receiver row per entry of `receivers`, same order.
  MulticastPlan plan;

  friend bool operator==(const ResolvedTransfer&, const ResolvedTransfer&) = default;
};

}  // namespace orlo::target
