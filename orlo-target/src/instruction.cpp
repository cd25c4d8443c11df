#include "orlo/target/instruction.hpp"

#include <array>
#include <cstddef>

// The encoders and classifiers are constexpr in the header. This unit checks,
// once at compile time, the layout properties that the classifiers rely on.

namespace orlo::target {
namespace {

struct WordPattern {
  std::uint32_t mask;
  std::uint32_t pattern;
};

constexpr std::array<WordPattern, 8> word_patterns{{
    {delay_mask, delay_pattern},
    {delay_pic_mask, delay_pic_pattern},
    {delay_xpic_mask, delay_xpic_pattern},
    {send_mask, send_pattern},
    {send_off_mask, send_off_pattern},
    {send_control_mask, send_control_pattern},
    {send_control_pair_mask, send_control_pair_pattern},
    {sync_mask, sync_pattern},
}};

// Two patterns can match one word only if they agree on every bit that both masks test.
constexpr bool patterns_exclusive() {
  for (std::size_t i = 0; i < word_patterns.size(); ++i) {
    if ((word_patterns[i].pattern & ~word_patterns[i].mask) != 0) return false;
    for (std::size_t j = i + 1; j < word_patterns.size(); ++j) {
      const std::uint32_t shared = word_patterns[i].mask & word_patterns[j].mask;
      if (((word_patterns[i].pattern ^ word_patterns[j].pattern) & shared) == 0) return false;
    }
  }
  return true;
}

constexpr bool matches_any(std::uint32_t word) {
  for (const WordPattern& p : word_patterns) {
    if ((word & p.mask) == p.pattern) return true;
  }
  return false;
}

// Classification order never changes the result.
static_assert(patterns_exclusive());
// Return has no advance: it is none of the timed kinds (nor a sync).
static_assert(!matches_any(return_word));
static_assert(is_sync(sync_word));

}  // namespace
}  // namespace orlo::target
