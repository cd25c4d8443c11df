/*
 * Tests MemoryElements, a cursor and end byte range whose next() yields each memory element the
 * range overlaps, in address order. The cases show 32 standard elements of 0x4000 bytes below
 * 0x80000, followed by interleaved elements of 0x8000 bytes. memory_elements_for_words builds the
 * range from a byte address and a word count, saturating at 0xFFFFFFFF. The iterator also supports
 * range-for, and elements order standard before interleaved.
 */
#include "orlo/target/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace orlo::target {

// Lets gtest print MemoryElement values in failure messages. It is declared in the type's
// namespace so that argument-dependent lookup finds it.
void PrintTo(const MemoryElement& element, std::ostream* out) {
  *out << (element.interleaved ? "interleaved " : "standard ") << element.index;
}

namespace {

constexpr MemoryElement standard(std::uint32_t index) { return {false, index}; }
constexpr MemoryElement interleaved(std::uint32_t index) { return {true, index}; }

// Takes the iterator by value and drains next() until it returns nullopt, so the caller's copy is
// left untouched.
std::vector<MemoryElement> collect(MemoryElements elements) {
  std::vector<MemoryElement> result;
  while (auto element = elements.next()) result.push_back(*element);
  return result;
}

// The end is the address plus four bytes per word, for example 0x7C000 + 4 × 0x2000 = 0x84000.
// Both the multiplication and the addition clamp to 0xFFFFFFFF instead of wrapping.
TEST(MemoryElements, RangeEndSaturates) {
  struct Case {
    std::uint32_t address, words;
    MemoryElements expected;
  };
  const Case cases[] = {
      {0x7C000, 0x2000, {0x7C000, 0x84000}},
      {5, 0, {5, 5}},
      {0xFFFFFFF0, 100, {0xFFFFFFF0, 0xFFFFFFFF}},  // the sum saturates
      {0, 0x40000000, {0, 0xFFFFFFFF}},             // the product saturates
  };
  for (const auto& c : cases) {
    const MemoryElements elements = memory_elements_for_words(c.address, c.words);
    EXPECT_EQ(elements.cursor, c.expected.cursor);
    EXPECT_EQ(elements.end, c.expected.end);
  }
}

TEST(MemoryElements, YieldsEveryOverlappedElementOnceInAddressOrder) {
  struct Case {
    std::uint32_t address, words;
    std::vector<MemoryElement> expected;
  };
  // One word at 0x3FFC ends exactly at 0x4000 and stays in standard element 0, while a second word
  // crosses into element 1. From 0xFFFFFFF0 the saturated end lies in interleaved element
  // (0xFFFFFFF0 − 0x80000) / 0x8000 = 0x1FFEF.
  const Case cases[] = {
      {0x7C000, 0x2000, {standard(31), interleaved(0)}},
      {0x1234, 0, {}},
      {0xFFFFFFF0, 100, {interleaved(0x1FFEF)}},
      {0x3FFC, 1, {standard(0)}},
      {0x3FFC, 2, {standard(0), standard(1)}},
      {0x4000, 0x1000, {standard(1)}},
      {0x80000, 0x2000, {interleaved(0)}},
      {0x87FFC, 2, {interleaved(0), interleaved(1)}},
      {0x3000, 0x3000, {standard(0), standard(1), standard(2), standard(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address << " " << c.words);
    EXPECT_EQ(collect(memory_elements_for_words(c.address, c.words)), c.expected);
  }
}

TEST(MemoryElements, ElementOfASingleByte) {
  struct Case {
    std::uint32_t byte;
    MemoryElement expected;
  };
  const Case cases[] = {
      {0, standard(0)},           {0x3FFF, standard(0)},      {0x4000, standard(1)},
      {0x7FFFF, standard(31)},    {0x80000, interleaved(0)},  {0x87FFF, interleaved(0)},
      {0x88000, interleaved(1)},  {0xFFFFFFFE, interleaved(0x1FFEF)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(MemoryElements{c.byte, c.byte + 1}), std::vector<MemoryElement>{c.expected});
  }
}

TEST(MemoryElements, WholeAddressSpaceEndsAtTheSaturatedBoundary) {
  MemoryElements elements = memory_elements_for_words(0, 0x40000000);
  const auto all = collect(elements);
  // 32 standard elements plus interleaved elements 0 through 0x1FFEF. The sorted and no-duplicate
  // checks confirm that each element appears once and in order.
  ASSERT_EQ(all.size(), 32u + 0x1FFF0u);
  EXPECT_EQ(all[31], standard(31));
  EXPECT_EQ(all[32], interleaved(0));
  EXPECT_EQ(all.back(), interleaved(0x1FFEF));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
}

TEST(MemoryElements, ExhaustedIteratorStaysExhausted) {
  // One word at 0x7FFFC fills the last bytes of standard element 31. After yielding it the cursor
  // reaches end, and later calls keep returning nullopt.
  MemoryElements elements = memory_elements_for_words(0x7FFFC, 1);
  EXPECT_EQ(elements.next(), standard(31));
  EXPECT_EQ(elements.cursor, elements.end);
  EXPECT_EQ(elements.next(), std::nullopt);
  EXPECT_EQ(elements.next(), std::nullopt);
}

TEST(MemoryElements, RangeForMatchesNext) {
  std::vector<MemoryElement> seen;
  // Bytes 0x7C000..0x88004: one word into interleaved element 1.
  for (MemoryElement element : memory_elements_for_words(0x7C000, 0x3001)) seen.push_back(element);
  EXPECT_EQ(seen, (std::vector<MemoryElement>{standard(31), interleaved(0), interleaved(1)}));
  EXPECT_EQ(seen, collect(memory_elements_for_words(0x7C000, 0x3001)));
}

// Ordering compares the interleaved flag before the index, so even standard(0xFFFFFFFF) sorts
// below interleaved(0). Equality also compares the flag, so the same index in different kinds is
// not equal.
TEST(MemoryElement, StandardSortsBeforeInterleavedThenByIndex) {
  std::vector<MemoryElement> elements = {interleaved(1), standard(31), interleaved(0), standard(0), standard(31)};
  std::sort(elements.begin(), elements.end());
  EXPECT_EQ(elements,
            (std::vector<MemoryElement>{standard(0), standard(31), standard(31), interleaved(0), interleaved(1)}));
  EXPECT_LT(standard(0xFFFFFFFF), interleaved(0));
  EXPECT_NE(standard(3), interleaved(3));
}

}  // namespace
}  // namespace orlo::target
