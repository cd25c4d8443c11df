#pragma once

// A row: the fixed-size template of exchange instructions that one tile runs
// for one transfer, opened by Sync and closed by Return, padded with zeros.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orlo::target {

inline constexpr std::size_t row_words = 9;
using Row = std::array<std::uint32_t, row_words>;

inline constexpr std::uint32_t sync_word = 0x41800003;
inline constexpr std::uint32_t return_word = 0x43A00000;

}  // namespace orlo::target
