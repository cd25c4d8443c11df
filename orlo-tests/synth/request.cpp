/*
 * Turns a synthesis request into a plan and holds the tables it uses: pattern names, default phase
 * counts and payload ranges, and natural transfer counts. plan_request checks the tile count,
 * payload bounds and phase and transfer limits, then stores a payload range for each basic pattern
 * whose tile need is met. Only after that does it check the chosen pattern against its tile need,
 * its range and, for alltoall, the number of distinct pairs.
 */
#include "request.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orlo/target/topology.hpp"

namespace orlo::synth {
namespace {

// Indexed by the value of Pattern, so this order must match the enum's.
constexpr std::array<std::string_view, 7> pattern_names{"halo",   "broadcast", "gather", "alltoall",
                                                        "paired", "repeat",    "model"};

struct TileNeed {
  std::uint16_t tiles;
  std::string_view why;
};

// Fewest tiles on which a basic pattern has anything to send.
TileNeed tile_need(Pattern pattern) {
  switch (pattern) {
    case Pattern::Broadcast:
      return {3, "a source and 2 destinations"};
    case Pattern::Paired:
      return {4, "a source pair and a destination pair"};
    default:
      return {2, "a source and a destination"};
  }
}

// Counts up from 0; for 1472 the loop stops at 38, since 39 squared is 1521.
std::uint32_t integer_sqrt(std::uint32_t value) {
  std::uint32_t root = 0;
  while ((root + 1) * (root + 1) <= value) ++root;
  return root;
}

// The payload range of a basic pattern: the given bounds over its defaults. A
// single bound that crosses the other default pulls that default along.
WordRange requested_range(const SynthRequest& request, Pattern pattern) {
  // With halo's defaults 8..128, a minimum of 200 alone gives 200..200 and a maximum of 4 alone
  // gives 4..4; bounds given together were already checked to be ordered.
  WordRange range = default_word_range(pattern);
  if (request.minimum_words) range.minimum = *request.minimum_words;
  if (request.maximum_words) range.maximum = *request.maximum_words;
  if (range.minimum > range.maximum) {
    if (request.minimum_words) {
      range.maximum = range.minimum;
    } else {
      range.minimum = range.maximum;
    }
  }
  return range;
}

// Paired payloads are even word counts of at least 128.
std::optional<WordRange> paired_range(WordRange range) {
  // Rounds the lower end up and the upper end down to even: 129..4147 becomes 130..4146, while
  // 129..129 holds no even value of at least 128 and gives nullopt.
  const std::uint32_t low = std::max(range.minimum, minimum_paired_words);
  const std::uint32_t minimum = low + (low % 2);
  const std::uint32_t maximum = range.maximum - (range.maximum % 2);
  if (minimum > maximum) return std::nullopt;
  return WordRange{minimum, maximum};
}

}  // namespace

std::string_view pattern_name(Pattern pattern) { return pattern_names[static_cast<std::size_t>(pattern)]; }

std::optional<Pattern> pattern_from_name(std::string_view name) {
  for (std::size_t index = 0; index < pattern_names.size(); ++index) {
    if (pattern_names[index] == name) return static_cast<Pattern>(index);
  }
  return std::nullopt;
}

std::uint32_t default_phase_count(Pattern pattern) { return pattern == Pattern::Model ? 200 : 4; }

WordRange default_word_range(Pattern pattern) {
  switch (pattern) {
    case Pattern::Halo:
      return {8, 128};
    case Pattern::Broadcast:
      return {256, maximum_words};
    case Pattern::Gather:
      return {16, 512};
    case Pattern::Alltoall:
      return {16, 256};
    case Pattern::Paired:
      return {minimum_paired_words, maximum_words};
    case Pattern::Repeat:
      return {32, 1024};
    case Pattern::Model:
      break;
  }
  // Model has no range of its own and falls through to the full range from 1 word.
  return {1, maximum_words};
}

// Lays the tiles out as a grid of integer_sqrt(n) columns and n / columns rows, counting each
// neighbour pair in both directions; leftover tiles are not on the grid. For 1472 tiles: 38
// columns, 38 rows, 2 x (38 x 37 + 38 x 37) = 5624.
std::uint32_t halo_edge_count(std::uint16_t tile_count) {
  const std::uint32_t columns = integer_sqrt(tile_count);
  if (columns == 0) return 0;
  const std::uint32_t rows = tile_count / columns;
  return 2 * (rows * (columns - 1) + columns * (rows - 1));
}

std::uint32_t natural_transfer_count(Pattern pattern, std::uint16_t tile_count) {
  const std::uint32_t tiles = tile_count;
  switch (pattern) {
    case Pattern::Halo:
      return halo_edge_count(tile_count);
    case Pattern::Broadcast:
      return std::clamp<std::uint32_t>(tiles / 16, 1, 96);
    case Pattern::Gather:
      // The receivers are tiles / 184 clamped to 1..8 and kept below the tile count, and every
      // other tile sends once: 1472 tiles give 8 receivers and 1464 transfers, 2 tiles give 1 and
      // 1.
      return tiles - std::min<std::uint32_t>(std::clamp<std::uint32_t>(tiles / 184, 1, 8), tiles - 1);
    case Pattern::Alltoall:
      // Four rounds, or fewer when a tile has fewer than four peers: 3 tiles give 3 x 2 = 6.
      return tiles * std::min<std::uint32_t>(4, tiles - 1);
    case Pattern::Paired:
      return std::max<std::uint32_t>(1, tiles / 4);
    case Pattern::Repeat:
    case Pattern::Model:
      break;
  }
  return tiles;
}

std::expected<SynthPlan, std::string> plan_request(const SynthRequest& request) {
  const std::uint16_t tiles = request.tile_count;
  if (tiles == 0 || tiles > target::x612_tile_count) {
    return std::unexpected(fmt::format("tile count {} is outside 1..{}", tiles, target::x612_tile_count));
  }
  // Both optional bounds share one range check; an absent bound is skipped.
  for (const auto& bound : {request.minimum_words, request.maximum_words}) {
    if (bound && (*bound == 0 || *bound > maximum_words)) {
      return std::unexpected(fmt::format("payload size {} is outside 1..{} words", *bound, maximum_words));
    }
  }
  if (request.minimum_words && request.maximum_words && *request.minimum_words > *request.maximum_words) {
    return std::unexpected(fmt::format("the smallest payload ({} words) exceeds the largest ({} words)",
                                       *request.minimum_words, *request.maximum_words));
  }

  SynthPlan plan;
  plan.pattern = request.pattern;
  plan.tile_count = tiles;
  plan.phases = request.phases.value_or(default_phase_count(request.pattern));
  plan.transfers = request.transfers;
  plan.seed = request.seed;
  if (plan.phases > maximum_phases) {
    return std::unexpected(fmt::format("at most {} phases are supported; asked for {}", maximum_phases, plan.phases));
  }
  if (plan.transfers && *plan.transfers > maximum_transfers_per_phase) {
    return std::unexpected(fmt::format("at most {} transfers per phase are supported; asked for {}",
                                       maximum_transfers_per_phase, *plan.transfers));
  }

  for (const Pattern pattern : basic_patterns) {
    if (tiles < tile_need(pattern).tiles) continue;
    const WordRange range = requested_range(request, pattern);
    // A pattern short of tiles gets no range written here, and the paired range can also come out
    // empty when rounding leaves no even value.
    plan.ranges[static_cast<std::size_t>(pattern)] = pattern == Pattern::Paired ? paired_range(range) : range;
  }

  // Empty phases are always possible.
  if (plan.transfers == 0u) return plan;

  // Past the empty-phase return, transfers is unset or nonzero. A model phase mixes patterns, so
  // it needs only the halo range; a missing one is reported as too few tiles.
  if (plan.pattern == Pattern::Model) {
    if (!plan.range(Pattern::Halo)) {
      return std::unexpected(
          fmt::format("the model pattern needs at least 2 tiles (a source and a destination); asked for {}", tiles));
    }
    return plan;
  }

  const TileNeed need = tile_need(plan.pattern);
  if (tiles < need.tiles) {
    return std::unexpected(fmt::format("the {} pattern needs at least {} tiles ({}); asked for {}",
                                       pattern_name(plan.pattern), need.tiles, need.why, tiles));
  }
  // Among the ranges written above, only the paired one can be empty, so the message speaks of
  // paired payloads and shows the range before rounding.
  if (!plan.range(plan.pattern)) {
    const WordRange range = requested_range(request, Pattern::Paired);
    return std::unexpected(
        fmt::format("paired transfers need an even payload of {} to {} words; the payload range {}..{} holds none",
                    minimum_paired_words, maximum_words, range.minimum, range.maximum));
  }
  if (plan.pattern == Pattern::Alltoall) {
    // The natural count is used when none was given: 1472 tiles ask for 5888 against a limit of
    // 1472 x 1471.
    const std::uint32_t wanted = plan.transfers.value_or(natural_transfer_count(Pattern::Alltoall, tiles));
    const std::uint32_t most = std::uint32_t{tiles} * (tiles - 1u);
    if (wanted > most) {
      return std::unexpected(fmt::format(
          "the alltoall pattern on {} tiles has at most {} distinct transfers per phase (each tile sending once to "
          "every other tile); asked for {}",
          tiles, most, wanted));
    }
  }
  return plan;
}

}  // namespace orlo::synth
