/*
 * Tests the synth_snapshot command line in two ways. parse_synth_arguments is called in-process on
 * argument vectors, and the built executable at SYNTH_SNAPSHOT_PATH is run through ProcessRunner
 * to check its exit status, standard output, standard error and any file it writes. The expected
 * output of a run is computed in-process with synthesize_snapshot and snapshot_json, so the
 * executable must add nothing beyond the recorded comment. Usage errors must exit with
 * usage_error_status and point to --help. Requests the plan refuses, and outputs that cannot be
 * written, must exit with impossible_request_status and print one prefixed error line.
 */
#include "command_line.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_process.hpp"
#include "snapshot_writer.hpp"
#include "synthesize.hpp"

namespace orlo::synth {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::ProcessRunner;

// Puts a program name first so the options sit where argv places them, after the program name;
// parse_synth_arguments receives the whole vector.
std::expected<SynthArguments, CommandLineExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "synth_snapshot");
  return parse_synth_arguments(args);
}

TEST(CommandLineTest, ParsesEveryOptionAndItsDefault) {
  // No options at all must give a value-initialised SynthArguments, whose request is the model
  // pattern on 1472 tiles.
  auto defaults = parse({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(*defaults, SynthArguments{});
  EXPECT_EQ(defaults->request.pattern, Pattern::Model);
  EXPECT_EQ(defaults->request.tile_count, 1472u);

  // Short spellings (-t, -s, -o) are mixed with long ones, and the seed is 2^64 - 1, so the parser
  // must accept the full unsigned 64-bit range.
  auto given = parse({"--pattern", "paired", "-t", "64", "--phases", "3", "--transfers", "7", "--min-words", "130",
                      "--max-words", "400", "-s", "18446744073709551615", "-o", "out.json"});
  ASSERT_TRUE(given.has_value()) << given.error().text;
  const SynthArguments expected{.request = {.pattern = Pattern::Paired,
                                            .tile_count = 64,
                                            .phases = 3,
                                            .transfers = 7,
                                            .minimum_words = 130,
                                            .maximum_words = 400,
                                            .seed = 18446744073709551615u},
                                .output = "out.json"};
  EXPECT_EQ(*given, expected);
}

TEST(CommandLineTest, RecordedCommandLineReproducesTheRequest) {
  // Phases and minimum_words are left unset; the recorded text names the phase count the request
  // resolves to (4 here) and leaves out the unset minimum.
  const SynthRequest request{.pattern = Pattern::Gather, .tile_count = 12, .transfers = 0, .maximum_words = 9, .seed = 0};
  const std::string text = request_command_line(request);
  EXPECT_EQ(text, "--pattern gather --tiles 12 --phases 4 --transfers 0 --max-words 9 --seed 0");

  std::vector<std::string> words{"synth_snapshot"};
  // Splits on single spaces; clamping find's npos to size and looping while start <= size also
  // take the last word, e.g. "a b": start 0 gives "a", start 2 finds npos, so end = 3 gives "b",
  // and start 4 stops the loop.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> args;
  for (const std::string& word : words) args.push_back(word.c_str());
  auto parsed = parse_synth_arguments(args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  // Parsing yields an explicit phase count, so the parsed request is compared with the original
  // plus phases = 4, not with the original whose phases were unset.
  SynthRequest explicit_phases = request;
  explicit_phases.phases = 4;
  EXPECT_EQ(parsed->request, explicit_phases);
}

TEST(CommandLineTest, WritesTheSnapshotToStandardOutputOrAFile) {
  ProcessRunner runner;
  const std::vector<std::string> options{"--pattern", "halo", "--tiles", "12", "--phases", "2", "--seed", "5"};
  // The same options are synthesised in-process; the executable must print exactly this JSON, with
  // "written by synth_snapshot" and the options as its comment.
  auto snapshot = synthesize_snapshot({.pattern = Pattern::Halo, .tile_count = 12, .phases = 2, .seed = 5});
  ASSERT_TRUE(snapshot.has_value());
  const std::string expected =
      snapshot_json(*snapshot, "written by synth_snapshot --pattern halo --tiles 12 --phases 2 --seed 5");

  const Outcome printed = runner.run(SYNTH_SNAPSHOT_PATH, options);
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out, expected);

  // The second run writes to a file in the runner's directory; nothing may reach standard output,
  // and no file with ".partial" appended to the name may remain afterwards.
  const std::filesystem::path file = runner.dir() / "halo.json";
  std::vector<std::string> to_file = options;
  to_file.insert(to_file.end(), {"--output", file.string()});
  const Outcome written = runner.run(SYNTH_SNAPSHOT_PATH, to_file);
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(testing::read_file(file), expected);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));
}

TEST(CommandLineTest, UsageErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case pairs arguments with a fragment expected on standard error: bounds of 1..1472 tiles,
  // 1..4148 words and 0..1000000 transfers, a hexadecimal seed refused as not decimal, a minimum
  // above the maximum, and a repeated option, unknown option or stray word named in the message.
  const std::vector<Case> cases{
      {{"--pattern", "ring"}, "unknown pattern `ring`"},
      {{"--tiles", "0"}, "0 is not a decimal integer from 1 to 1472"},
      {{"--tiles", "1473"}, "1473 is not a decimal integer from 1 to 1472"},
      {{"--min-words", "-4"}, "-4 is not a decimal integer from 1 to 4148"},
      {{"--max-words", "4149"}, "4149 is not a decimal integer from 1 to 4148"},
      {{"--seed", "0x10"}, "0x10 is not a decimal integer"},
      {{"--transfers", "1000001"}, "1000001 is not a decimal integer from 0 to 1000000"},
      {{"--min-words", "10", "--max-words", "9"}, "--min-words 10 exceeds --max-words 9"},
      {{"--tiles", "4", "--tiles", "5"}, "--tiles"},
      {{"--colour"}, "--colour"},
      {{"stray"}, "stray"},
  };
  ProcessRunner runner;
  for (const Case& c : cases) {
    const Outcome outcome = runner.run(SYNTH_SNAPSHOT_PATH, c.args);
    // The first argument labels a failing case; every case has at least one.
    EXPECT_EQ(outcome.status, usage_error_status) << c.args[0];
    EXPECT_THAT(outcome.err, HasSubstr(c.message));
    EXPECT_THAT(outcome.err, HasSubstr("--help"));
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(CommandLineTest, ImpossibleRequestsExitWithStatusOne) {
  ProcessRunner runner;
  const std::filesystem::path refused = runner.dir() / "refused.json";
  // These arguments parse, but the plan or the output file fails; the whole of standard error is
  // compared, including the "synth_snapshot: error:" prefix and the trailing newline.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--pattern", "broadcast", "--tiles", "2", "--output", refused.string()},
       "synth_snapshot: error: the broadcast pattern needs at least 3 tiles (a source and 2 destinations); asked for "
       "2\n"},
      {{"--pattern", "alltoall", "--tiles", "3", "--transfers", "7"},
       "synth_snapshot: error: the alltoall pattern on 3 tiles has at most 6 distinct transfers per phase (each tile "
       "sending once to every other tile); asked for 7\n"},
      {{"--pattern", "halo", "--tiles", "4", "--output", "/nonexistent/halo.json"},
       "synth_snapshot: error: cannot write /nonexistent/halo.json: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = runner.run(SYNTH_SNAPSHOT_PATH, c.args);
    EXPECT_EQ(outcome.status, impossible_request_status);
    EXPECT_EQ(outcome.err, c.message);
    EXPECT_EQ(outcome.out, "");
  }
  // The refused broadcast request named an output file, and that file must not be created when
  // planning fails.
  EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST(CommandLineTest, HelpDocumentsEveryOptionAndPattern) {
  ProcessRunner runner;
  const Outcome outcome = runner.run(SYNTH_SNAPSHOT_PATH, {"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  for (const char* option : {"--pattern", "--tiles", "--phases", "--transfers", "--min-words", "--max-words", "--seed",
                             "--output", "--help"}) {
    EXPECT_THAT(outcome.out, HasSubstr(option));
  }
  for (const char* pattern : {"halo", "broadcast", "gather", "alltoall", "paired", "repeat", "model"}) {
    // Each pattern must start an indented help line (newline, two spaces, name, space), so a
    // mention inside prose does not count.
    EXPECT_THAT(outcome.out, HasSubstr(std::string("\n  ") + pattern + " "));
  }
}

}  // namespace
}  // namespace orlo::synth
