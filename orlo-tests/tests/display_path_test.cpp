/*
 * Tests lossy_utf8: well-formed text passes through unchanged, and each maximal ill-formed part
 * becomes one copy of r, so the count of r in an expected value is the count of such parts.
 */
#include "display_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orlo::replay {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalIllFormedPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // A cut-short sequence followed by 'x' gives one r and keeps the 'x', while some three- and
  // four-byte inputs give one r per byte.
  const std::vector<Case> cases = {
      {"snap.json", "snap.json"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"snap\xFF.json", "snap" + r + ".json"},
      {"\x80\xBF", r + r},
      {"\xC0\xAF", r + r},
      {"\xE2\x82", r},
      {"\xE2\x82x", r + "x"},
      {"\xF1\x80\x80", r},
      {"\xF0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b", "a" + r + r + r + "b"},
  };
  // Streams the raw bytes as the failure label.
  for (const Case& test : cases) EXPECT_EQ(lossy_utf8(test.bytes), test.expected) << test.bytes;
}

}  // namespace
}  // namespace orlo::replay
