#pragma once

// What the snapshot synthesiser is asked to write, and the checked plan it
// works from: the request with every default filled in and every impossible
// combination refused up front, so that generation itself cannot fail on a
// request that passed the plan.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orlo::synth {

// The exchange patterns the synthesiser writes. `Model` mixes the others.
enum class Pattern : std::uint8_t {
  Halo,
  Broadcast,
  Gather,
  Alltoall,
  Paired,
  Repeat,
  Model,
};

// The patterns that make up a model phase, in Pattern order.
inline constexpr std::array<Pattern, 6> basic_patterns{Pattern::Halo,     Pattern::Broadcast, Pattern::Gather,
                                                       Pattern::Alltoall, Pattern::Paired,    Pattern::Repeat};

// Command-line name of a pattern ("halo", ..., "model").
std::string_view pattern_name(Pattern pattern);
std::optional<Pattern> pattern_from_name(std::string_view name);

// Largest payload of one transfer, in 32-bit words.
inline constexpr std::uint32_t maximum_words = 4148;
// Smallest payload of a Paired64 transfer (64 items of two words).
inline constexpr std::uint32_t minimum_paired_words = 128;
// Limits that keep one generated phase, and phase numbering, within memory and 32 bits.
inline constexpr std::uint32_t maximum_transfers_per_phase = 1'000'000;
inline constexpr std::uint32_t maximum_phases = 1'000'000;

// Inclusive range of payload sizes in 32-bit words.
struct WordRange {
  std::uint32_t minimum = 1;
  std::uint32_t maximum = 1;

  friend bool operator==(const WordRange&, const WordRange&) = default;
};

// A request as given on the command line; absent fields take the pattern's default.
struct SynthRequest {
  Pattern pattern = Pattern::Model;
  std::uint16_t tile_count = 1472;
  std::optional<std::uint32_t> phases;
  // Transfers in every phase. Absent: the pattern's natural size (for `model`, drawn per phase).
  std::optional<std::uint32_t> transfers;
  std::optional<std::uint32_t> minimum_words;
  std::optional<std::uint32_t> maximum_words;
  std::uint64_t seed = 1;

  friend bool operator==(const SynthRequest&, const SynthRequest&) = default;
};

// A request with its defaults resolved and its feasibility checked.
struct SynthPlan {
  Pattern pattern = Pattern::Model;
  std::uint16_t tile_count = 1;
  std::uint32_t phases = 0;
  std::optional<std::uint32_t> transfers;
  std::uint64_t seed = 1;
  // Payload range of each basic pattern (index: position in basic_patterns);
  // absent when that pattern cannot be generated with these tiles and sizes.
  std::array<std::optional<WordRange>, basic_patterns.size()> ranges{};

  friend bool operator==(const SynthPlan&, const SynthPlan&) = default;

  const std::optional<WordRange>& range(Pattern pattern) const { return ranges[static_cast<std::size_t>(pattern)]; }
};

// Phases written when --phases is not given.
std::uint32_t default_phase_count(Pattern pattern);
// Payload range of a basic pattern when no bound is given.
WordRange default_word_range(Pattern pattern);
// Transfers per phase of a basic pattern when --transfers is not given.
std::uint32_t natural_transfer_count(Pattern pattern, std::uint16_t tile_count);
// Directed neighbour exchanges of the halo grid on `tile_count` tiles.
std::uint32_t halo_edge_count(std::uint16_t tile_count);

// Resolves the defaults and refuses what cannot be generated, with a message
// that says why (for example "the alltoall pattern on 4 tiles has at most 12
// distinct transfers per phase; asked for 13").
std::expected<SynthPlan, std::string> plan_request(const SynthRequest& request);

}  // namespace orlo::synth
