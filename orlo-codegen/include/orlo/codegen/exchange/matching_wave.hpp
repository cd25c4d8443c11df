#pragma once

// Matching-wave ordering: for phases of point-to-point transfers only, an
// alternative order built from waves. A wave is a largest set of ready
// transfers in which no tile sends twice and no tile receives twice (a
// maximum matching between source and destination tiles). Wherever a choice
// remains, the incumbent order decides, so the waves regroup it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orlo/codegen/exchange/pending.hpp"

namespace orlo::codegen {

// A complete order (every transfer once, dependencies first), or nothing when
// the phase has fewer than two transfers, a transfer with other than exactly
// one destination, or work concentrated on a few tiles.
std::optional<std::vector<TransferIndex>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> pending, std::uint16_t tile_count, std::span<const TransferIndex> incumbent_order);
// The same from the transfers' memory dependencies, already derived.
std::optional<std::vector<TransferIndex>> point_to_point_matching_wave_order(
    std::span<const PendingTransfer> pending, std::uint16_t tile_count, std::span<const TransferIndex> incumbent_order,
    std::span<const MemoryDependency> dependencies);

// A maximum matching of the ready transfers (adjacency: per source tile, its
// ready transfers in preference order), each source and each destination
// tile used at most once; listed by ascending source tile. Free sources are
// tried in `source_order`.
std::vector<TransferIndex> maximum_ready_matching(std::span<const PendingTransfer> pending,
                                                  std::span<const std::vector<TransferIndex>> adjacency,
                                                  std::span<const std::uint16_t> source_order,
                                                  std::uint16_t tile_count);

// Depth-first search for an augmenting path from the free source tile
// `source` along the current layering; extends the matching and returns
// true on success, otherwise marks `source` unreached and returns false.
bool augment_ready_matching(std::uint16_t source, std::span<const PendingTransfer> pending,
                            std::span<const std::vector<TransferIndex>> adjacency,
                            std::vector<std::optional<TransferIndex>>& source_edges,
                            std::vector<std::optional<std::uint16_t>>& destination_sources,
                            std::vector<std::size_t>& distances);

}  // namespace orlo::codegen
