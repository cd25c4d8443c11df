/*
 * Tests parse_arguments on token lists that follow a program name. Accepted command lines must
 * give an Arguments equal to the expected one. Usage errors must give a CommandLineExit with
 * status 2 and text containing the usage. -V/--version and -h/--help end the parse with status 0
 * and exactly the version or help text. The helpers parse and snapshot_only supply the argument
 * vector and the baseline expected value.
 */
#include "arguments.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orlo::replay {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts "phase_replay" in front as argv[0], so the listed tokens are the arguments proper; the
// result holds either the parsed Arguments or the exit the command line asks for.
std::expected<Arguments, CommandLineExit> parse(std::initializer_list<const char*> tokens) {
  std::vector<const char*> args{"phase_replay"};
  args.insert(args.end(), tokens);
  return parse_arguments(args);
}

// The expected value for a bare snapshot path: every other field keeps the default of Arguments,
// so each case states only the fields it changes.
Arguments snapshot_only() {
  Arguments arguments;
  arguments.snapshot = "snap.json";
  return arguments;
}

struct AcceptedCase {
  std::vector<const char*> tokens;
  Arguments expected;
};

TEST(ParseArguments, AcceptsWellFormedCommandLines) {
  // Copies the baseline and applies one change, so an expected value differs from snapshot_only
  // only in what the lambda sets.
  const auto with = [](auto change) {
    Arguments arguments = snapshot_only();
    change(arguments);
    return arguments;
  };
  // Covers repeated --phase kept in order with its duplicates (7, 3, 7), the u32 maximum
  // 4294967295, the --name=value form, zero values, flags before or after the snapshot, the u64
  // maximum for --warmup, and leading zeros read as decimal (007 gives 7). The last case has "--"
  // end option parsing, so "--phase" becomes the snapshot path.
  const std::vector<AcceptedCase> cases = {
      {{"snap.json"}, snapshot_only()},
      {{"snap.json", "--phase", "7", "--phase", "3", "--phase", "7"},
       with([](Arguments& a) { a.phases = {7, 3, 7}; })},
      {{"--phase", "4294967295", "snap.json"}, with([](Arguments& a) { a.phases = {4294967295U}; })},
      {{"snap.json", "--phase=5"}, with([](Arguments& a) { a.phases = {5}; })},
      {{"snap.json", "--dump-tile", "0"}, with([](Arguments& a) { a.dump_tile = 0; })},
      {{"--first-iteration-only", "snap.json"}, with([](Arguments& a) { a.first_iteration_only = true; })},
      {{"snap.json", "--first-iteration-only"}, with([](Arguments& a) { a.first_iteration_only = true; })},
      {{"snap.json", "--warmup", "18446744073709551615", "--iterations", "0"}, with([](Arguments& a) {
         a.warmup = std::numeric_limits<std::uint64_t>::max();
         a.iterations = 0;
       })},
      {{"snap.json", "--iterations", "007"}, with([](Arguments& a) { a.iterations = 7; })},
      {{"--warmup", "2", "--", "--phase"}, with([](Arguments& a) {
         a.snapshot = "--phase";
         a.warmup = 2;
       })},
  };
  // Each case builds its own argv, "phase_replay" first, as parse does for literal lists.
  for (const AcceptedCase& test : cases) {
    std::vector<const char*> args{"phase_replay"};
    args.insert(args.end(), test.tokens.begin(), test.tokens.end());
    const auto parsed = parse_arguments(args);
    // The streamed error().text is evaluated only when the assertion fails, that is, only when the
    // result holds an error; ASSERT then stops the test before *parsed is read.
    ASSERT_TRUE(parsed.has_value()) << test.tokens.size() << " tokens, first " << test.tokens.front() << ":\n"
                                    << parsed.error().text;
    EXPECT_EQ(*parsed, test.expected) << test.tokens.front();
  }
}

TEST(ParseArguments, RejectsUsageErrorsWithStatusTwoAndUsage) {
  // Rejected lines: no snapshot, an unknown option, a second positional, an abbreviation (--iter),
  // a missing value, an extra positional after a value, a sign, values one past the u32 and u64
  // maxima, hex, exponent and decimal forms, empty or space-led numbers, a value given to a flag,
  // and an option repeated in the spaced or = form.
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"snap.json", "--bogus"},
      {"snap.json", "other.json"},
      {"snap.json", "--iter", "3"},
      {"snap.json", "--phase"},
      {"snap.json", "--phase", "1", "2"},
      {"snap.json", "--phase", "-1"},
      {"snap.json", "--phase", "4294967296"},
      {"snap.json", "--warmup", "18446744073709551616"},
      {"snap.json", "--warmup", "+5"},
      {"snap.json", "--warmup", "0x10"},
      {"snap.json", "--iterations", "1e3"},
      {"snap.json", "--iterations", "1.0"},
      {"snap.json", "--dump-tile", ""},
      {"snap.json", "--dump-tile", " 1"},
      {"snap.json", "--first-iteration-only=true"},
      {"snap.json", "--first-iteration-only", "--first-iteration-only"},
      {"snap.json", "--warmup", "1", "--warmup", "1"},
      {"snap.json", "--iterations", "1", "--iterations=2"},
      {"snap.json", "--dump-tile", "1", "--dump-tile", "2"},
  };
  for (const auto& tokens : cases) {
    std::vector<const char*> args{"phase_replay"};
    args.insert(args.end(), tokens.begin(), tokens.end());
    const auto parsed = parse_arguments(args);
    std::string line;
    // Joins the tokens with spaces so a failure names its command line; the empty case gives an
    // empty label.
    for (const char* token : tokens) line += std::string(token) + ' ';
    ASSERT_FALSE(parsed.has_value()) << line;
    // Status 2 plus the usage text marks a usage error, apart from version and help, which end
    // with 0.
    EXPECT_EQ(parsed.error().status, 2) << line;
    EXPECT_THAT(parsed.error().text, HasSubstr("Usage: orlo-tests")) << line;
  }
}

TEST(ParseArguments, VersionPrintsCommandNameAndVersion) {
  // Both spellings must end the parse the same way: status 0 and exactly the name and version with
  // a newline.
  for (const char* flag : {"-V", "--version"}) {
    const auto parsed = parse({flag});
    ASSERT_FALSE(parsed.has_value()) << flag;
    EXPECT_EQ(parsed.error(), (CommandLineExit{0, "orlo-tests 0.1.0\n"})) << flag;
  }
}

TEST(ParseArguments, HelpListsEveryArgumentWithValueNamesDefaultsAndTexts) {
  for (const char* flag : {"-h", "--help"}) {
    const auto parsed = parse({flag});
    ASSERT_FALSE(parsed.has_value()) << flag;
    EXPECT_EQ(parsed.error().status, 0);
    // help_text() is the reference, so the parser must return it unchanged for both spellings.
    EXPECT_EQ(parsed.error().text, help_text());
  }
  const std::string help = help_text();
  // Also checks help_text itself: the description comes first, and each entry has its value name
  // and, where one is shown, its default (WARMUP=0, ITERATIONS=1).
  EXPECT_THAT(help, StartsWith("Replay and validate production exchange scheduling without ORLO hardware\n"));
  for (const char* expected : {
           "SNAPSHOT",
           "JSON snapshot written by orlo-pilot --export-exchange-schedule",
           "--phase PHASES",
           "Restrict the benchmark to these physical exchange phase IDs",
           "--warmup WARMUP=0",
           "Untimed scheduler/codegen runs before measurement",
           "--iterations ITERATIONS=1",
           "Timed scheduler/codegen runs per selected phase",
           "--first-iteration-only",
           "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler "
           "behavior used before Repeat-aware memory-element hazard checking",
           "--dump-tile DUMP_TILE",
           "Decode the generated exchange program for this logical tile",
           "-V,--version",
           "-h,--help",
       }) {
    // HasSubstr checks only presence, not the order or layout of the entries.
    EXPECT_THAT(help, HasSubstr(expected));
  }
}

}  // namespace
}  // namespace orlo::replay
