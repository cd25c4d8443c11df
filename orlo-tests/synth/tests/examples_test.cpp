// The snapshots bundled in examples/: small, valid, replayable, and (for the
// synthesised ones) exactly what the synthesiser writes for the options
// recorded in their comment.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_line.hpp"
#include "orlo/codegen/exchange/schedule.hpp"
#include "orlo/codegen/exchange/snapshot_reader.hpp"
#include "orlo/codegen/exchange/validator.hpp"
#include "run_process.hpp"
#include "snapshot_writer.hpp"
#include "synthesize.hpp"

namespace orlo::synth {
namespace {

namespace fs = std::filesystem;
using testing::ProcessRunner;

// Upper bound on each bundled file's size, 100 KiB, compared with file_size.
constexpr std::uintmax_t largest_bundled_bytes = 100 * 1024;
// Text that opens the comment field of a synthesised example; the option list runs from after it
// up to the next double quote. Files without it are checked only for validity, replay and metrics.
constexpr std::string_view synthesised_marker = "\"comment\": \"written by synth_snapshot ";

// Collects the .json files under examples/ in the source tree, sorted so that test order and trace
// output do not depend on directory iteration order.
std::vector<fs::path> bundled_examples() {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(fs::path(ORLO_SOURCE_DIR) / "examples")) {
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Each file must load, parse and pass the snapshot checks, and each phase must schedule and pass
// the schedule validator for the snapshot's tile count; an ASSERT failure here ends the whole
// test, not just that file.
TEST(ExamplesTest, BundledExamplesAreSmallAndEveryPhaseSchedulesAndValidates) {
  const std::vector<fs::path> paths = bundled_examples();
  ASSERT_FALSE(paths.empty());
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_LT(fs::file_size(path), largest_bundled_bytes);
    auto bytes = codegen::SnapshotBytes::load(path);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    auto snapshot = codegen::read_snapshot(*bytes);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    auto valid = snapshot->validate();
    ASSERT_TRUE(valid.has_value()) << valid.error().display();
    for (const auto& phase : snapshot->phases) {
      auto run = codegen::schedule_exchange_problem(snapshot->tile_count, phase);
      ASSERT_TRUE(run.has_value()) << "phase " << phase.phase << ": " << run.error().display();
      auto checked = codegen::validate_exchange_schedule(snapshot->tile_count, phase, run->phase);
      EXPECT_TRUE(checked.has_value()) << "phase " << phase.phase << ": " << checked.error().display();
    }
  }
}

TEST(ExamplesTest, BundledExamplesReplayWithInvariantsPassOnEveryPhase) {
  ProcessRunner runner;
  // The replay tool's header line carries the phase count, and each phase line ends in
  // invariants=PASS when it passes; the test counts both kinds of line.
  static const std::regex header("^snapshot=.* phases=([0-9]+) .*");
  static const std::regex passed("^phase=[0-9]+ .* invariants=PASS$");
  for (const fs::path& path : bundled_examples()) {
    SCOPED_TRACE(path.filename().string());
    const testing::Outcome outcome = runner.run(PHASE_REPLAY_PATH, {path.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::size_t phases = 0;
    std::size_t passing = 0;
    std::smatch match;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
      // Without a header line phases stays 0, which the EXPECT_GT below reports.
      if (std::regex_match(line, match, header)) phases = std::stoul(match[1]);
      if (std::regex_match(line, passed)) ++passing;
    }
    EXPECT_GT(phases, 0u);
    EXPECT_EQ(passing, phases) << outcome.out;
  }
}

// The metrics lines of every bundled example, timings masked, as recorded in
// tests/metrics/<example>.txt: schedule quality and program sizes must not
// move when the scheduler is made faster. ORLO_UPDATE_METRICS=1 rewrites the
// records after a deliberate change of the schedules.
TEST(ExamplesTest, BundledExamplesKeepTheirRecordedMetrics) {
  ProcessRunner runner;
  // Timings print as Ms= followed by a number with three decimals; replacing them with Ms=T leaves
  // only values that should not vary from run to run.
  static const std::regex timing("Ms=[0-9]+\\.[0-9]{3}");
  const bool update = std::getenv("ORLO_UPDATE_METRICS") != nullptr;
  for (const fs::path& path : bundled_examples()) {
    SCOPED_TRACE(path.filename().string());
    const testing::Outcome outcome = runner.run(PHASE_REPLAY_PATH, {path.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::string metrics;
    std::istringstream lines(outcome.out);
    for (std::string line; std::getline(lines, line);) {
      // Only lines starting with phase= form the record; the header and any other output are left
      // out.
      if (line.starts_with("phase=")) metrics += std::regex_replace(line, timing, "Ms=T") + "\n";
    }
    const fs::path record =
        fs::path(ORLO_SOURCE_DIR) / "orlo-tests/synth/tests/metrics" / path.filename().replace_extension(".txt");
    if (update) {
      // In update mode the record is overwritten and not compared, so an update run passes
      // whatever the metrics are.
      std::ofstream(record, std::ios::binary) << metrics;
      continue;
    }
    // A missing record fails the example rather than being created silently.
    ASSERT_TRUE(fs::exists(record)) << record << " is missing; record it with ORLO_UPDATE_METRICS=1";
    EXPECT_EQ(metrics, testing::read_file(record));
  }
}

// A synthesised example records its options; regenerating it must give the
// same bytes, on any platform (the random draws are fully specified).
TEST(ExamplesTest, SynthesisedExamplesMatchTheirRecordedOptions) {
  // The patterns of the synthesised examples, gathered to check coverage at the end.
  std::set<Pattern> patterns;
  for (const fs::path& path : bundled_examples()) {
    const std::string text = testing::read_file(path);
    const std::size_t marker = text.find(synthesised_marker);
    if (marker == std::string::npos) continue;
    SCOPED_TRACE(path.filename().string());
    const std::size_t start = marker + synthesised_marker.size();
    // The options end at the first double quote after the marker, so they may hold no quote or
    // escape; they are then split on whitespace into argv-style words.
    const std::string options = text.substr(start, text.find('"', start) - start);

    std::vector<std::string> words{"synth_snapshot"};
    std::istringstream stream(options);
    for (std::string word; stream >> word;) words.push_back(word);
    std::vector<const char*> args;
    for (const std::string& word : words) args.push_back(word.c_str());
    auto arguments = parse_synth_arguments(args);
    ASSERT_TRUE(arguments.has_value()) << arguments.error().text;
    auto snapshot = synthesize_snapshot(arguments->request);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    // The regenerated text is compared with == inside EXPECT_TRUE, so a mismatch prints the
    // regeneration hint instead of both whole files.
    EXPECT_TRUE(snapshot_json(*snapshot, "written by synth_snapshot " + options) == text)
        << "regenerate with scripts/generate-examples --committed";
    // Held in a set, so several examples of one pattern count once; the final check requires all
    // seven patterns.
    patterns.insert(arguments->request.pattern);
  }
  // One bundled example per pattern.
  EXPECT_EQ(patterns.size(), 7u);
}

}  // namespace
}  // namespace orlo::synth
