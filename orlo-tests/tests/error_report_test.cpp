/*
 * Tests how ErrorReport renders. A message alone gives one "Error:" line. A single cause follows
 * "Caused by:" with a four-space indent, and several causes are numbered from 0. context() puts a
 * new message in front, and lowering_error_report gives a report with no causes.
 */
#include "error_report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/codegen/exchange/error.hpp"

namespace orlo::replay {
namespace {

TEST(ErrorReport, RendersMessageAndCauses) {
  struct Case {
    ErrorReport error;
    std::string expected;
  };
  // The eleven-cause case shows the index width: 0 to 9 are right-aligned with 10, which has one
  // fewer leading space.
  const std::vector<Case> cases = {
      {ErrorReport::create("--iterations must be nonzero"), "Error: --iterations must be nonzero\n"},
      {ErrorReport{"open snap.json", {"No such file or directory"}},
       "Error: open snap.json\n\nCaused by:\n    No such file or directory\n"},
      {ErrorReport{"parse snap.json", {"first", "second", "third"}},
       "Error: parse snap.json\n\nCaused by:\n        0: first\n        1: second\n        2: third\n"},
      {ErrorReport{"deep", {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"}},
       "Error: deep\n\nCaused by:\n"
       "        0: c0\n        1: c1\n        2: c2\n        3: c3\n        4: c4\n        5: c5\n"
       "        6: c6\n        7: c7\n        8: c8\n        9: c9\n       10: c10\n"},
  };
  for (const Case& test : cases) EXPECT_EQ(test.error.render(), test.expected) << test.error.message;
}

// Each context call makes its argument the message and moves the old message to the head of the
// causes, so "read" then "parse dir" gives causes "read", "Is a directory".
TEST(ErrorReport, ContextPutsTheNewMessageInFront) {
  const ErrorReport error = ErrorReport::create("Is a directory").context("read").context("parse dir");
  EXPECT_EQ(error, (ErrorReport{"parse dir", {"read", "Is a directory"}}));
}

TEST(ErrorReport, LoweringErrorShowsItsDisplayWithoutCause) {
  // The lowering error's display text becomes the whole message, with no Caused by section.
  const ErrorReport error =
      lowering_error_report(codegen::ExchangeLoweringError::invalid_snapshot("duplicate phase 7"));
  EXPECT_EQ(error.render(), "Error: invalid exchange-schedule snapshot: duplicate phase 7\n");
}

}  // namespace
}  // namespace orlo::replay
