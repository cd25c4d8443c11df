#pragma once

// Physical transfers: one payload sent from a source tile to one or more
// destination tiles, as listed in a snapshot phase.

#include <cstdint>
#include <optional>
#include <vector>

namespace orlo::target {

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
};

}  // namespace orlo::target
