#pragma once

// SRAM memory elements of a tile: the units at which the scheduler detects
// that a send's reads and a receive's writes may touch the same memory.
// Byte addresses below 0x80000 are the standard region (16 KiB elements);
// from 0x80000 up is the interleaved region (32 KiB elements, indexed from 0).

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

namespace orlo::target {

inline constexpr std::uint32_t interleaved_base = 0x80000;
inline constexpr std::uint32_t standard_element_bytes = 0x4000;
inline constexpr std::uint32_t interleaved_element_bytes = 0x8000;

struct MemoryElement {
  bool interleaved = false;
  std::uint32_t index = 0;

  // All standard elements sort before all interleaved ones, then by index.
  friend constexpr auto operator<=>(const MemoryElement&, const MemoryElement&) = default;
  friend constexpr bool operator==(const MemoryElement&, const MemoryElement&) = default;
};

// Iterates, in ascending address order and each once, the elements that
// overlap the byte range [cursor, end). Also usable in a range-for
// (`for (MemoryElement e : memory_elements_for_words(a, w))`).
struct MemoryElements {
  std::uint32_t cursor = 0;  // next byte address to cover
  std::uint32_t end = 0;     // one past the last byte

  constexpr std::optional<MemoryElement> next() {
    if (cursor >= end) return std::nullopt;
    const bool interleaved = cursor >= interleaved_base;
    const std::uint32_t base = interleaved ? interleaved_base : 0;
    const std::uint32_t size = interleaved ? interleaved_element_bytes : standard_element_bytes;
    const std::uint32_t index = (cursor - base) / size;
    // Saturates at 0xFFFFFFFF: the last interleaved element ends past 32 bits.
    const std::uint64_t boundary = std::uint64_t{base} + (std::uint64_t{index} + 1) * size;
    cursor = static_cast<std::uint32_t>(std::min<std::uint64_t>(boundary, end));
    return MemoryElement{interleaved, index};
  }

  friend constexpr bool operator==(const MemoryElements&, const MemoryElements&) = default;
};

// Input iterator over a copy of a MemoryElements, for range-for; each step calls next().
class MemoryElementIterator {
 public:
  using value_type = MemoryElement;
  using difference_type = std::ptrdiff_t;

  constexpr MemoryElementIterator() = default;
  constexpr explicit MemoryElementIterator(MemoryElements elements)
      : elements_(elements), current_(elements_.next()) {}

  constexpr const MemoryElement& operator*() const { return *current_; }
  constexpr const MemoryElement* operator->() const { return &*current_; }
  constexpr MemoryElementIterator& operator++() {
    current_ = elements_.next();
    return *this;
  }
  constexpr void operator++(int) { ++*this; }
  friend constexpr bool operator==(const MemoryElementIterator& iterator, std::default_sentinel_t) {
    return !iterator.current_.has_value();
  }

 private:
  MemoryElements elements_;
  std::optional<MemoryElement> current_;
};

// Range-for support (free functions: the field `end` rules out a member end()).
constexpr MemoryElementIterator begin(const MemoryElements& elements) { return MemoryElementIterator(elements); }
constexpr std::default_sentinel_t end(const MemoryElements&) { return std::default_sentinel; }

// The elements touched by `words` 32-bit words from byte address `address`;
// the range end (address + 4 * words) saturates at 0xFFFFFFFF.
constexpr MemoryElements memory_elements_for_words(std::uint32_t address, std::uint32_t words) {
  const std::uint64_t end = std::uint64_t{address} + std::uint64_t{words} * 4;
  return MemoryElements{address, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFF))};
}

}  // namespace orlo::target
