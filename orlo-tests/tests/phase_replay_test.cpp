// Runs the built phase_replay executable on small snapshots and checks its
// standard output, standard error and exit status.


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using orlo::testing::Outcome;
using orlo::testing::read_file;

// Timing figures vary from run to run; every "...Ms=<number>" becomes "...Ms=T".
std::string mask_timings(const std::string& text) {
  // Matches exactly three decimals, so a value printed in another form would not be masked and the
  // comparison would fail.
  static const std::regex timing("Ms=[0-9]+\\.[0-9]{3}");
  return std::regex_replace(text, timing, "Ms=T");
}

// Each test gets its own ProcessRunner, whose directory holds the snapshots written by write().
// The tests also build paths inside it through dir_.
class PhaseReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here stops the test before any file is written to an empty path.
    dir_ = runner_.dir();
    ASSERT_FALSE(dir_.empty()) << "no temporary directory";
  }

  fs::path write(const std::string& name, const std::string& text) const { return runner_.write(name, text); }

  // Runs the executable with `args`, standard output and error going to files.
  Outcome run(const std::vector<std::string>& args) const {
    // PHASE_REPLAY_PATH is supplied by the build and names the executable under test.
    return runner_.run(PHASE_REPLAY_PATH, args);
  }

  orlo::testing::ProcessRunner runner_;
  fs::path dir_;
};

// The checked-in example snapshot, which the first test expects to hold 4 tiles and 2 phases.
constexpr const char* example = ORLO_SOURCE_DIR "/examples/point_to_point.json";

// A valid snapshot on 4 tiles with one point-to-point transfer in each of the given phases.
std::string snapshot_with_phases(const std::vector<int>& phases) {
  // Transfers here use the object form with named fields. The later snapshots use the positional
  // array form (source, source addresses, destinations, words, width), and both kinds are expected
  // to load.
  std::string text = R"({"schema_version": 4, "tile_count": 4, "phases": [)";
  for (std::size_t index = 0; index < phases.size(); ++index) {
    if (index > 0) text += ", ";
    // Each phase sends 2 Word32 words from tile 0 at 4096 to tile 1 at 8192, so every phase
    // schedules the same way.
    text += "{\"phase\": " + std::to_string(phases[index]) +
            R"(, "transfers": [{"source": 0, "source_addresses": [4096], "destinations": [[1, 8192]],)"
            R"( "words": 2, "width": "Word32"}]})";
  }
  return text + "]}";
}

// When there is no newline, find returns npos and the whole text comes back.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(PhaseReplay, ExampleRunPrintsHeaderFirstAndTotalLast) {
  // With no options, the header shows the defaults warmup=0, iterations=1 and repeatAware=true.
  const Outcome outcome = run({example});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(first_line(outcome.out),
            std::string("snapshot=") + example + " tiles=4 phases=2 warmup=0 iterations=1 repeatAware=true");
  // MatchesRegex must match the whole output, so the leading group takes in the earlier lines and
  // totalMs has to be the very last line.
  EXPECT_THAT(outcome.out, MatchesRegex("(.*\n)*totalMs=[0-9]+\\.[0-9]{3}\n"));
}

TEST_F(PhaseReplay, SnapshotWithoutPhasesPrintsOnlyHeaderAndTotal) {
  const fs::path path = write("empty.json", R"({"schema_version": 4, "tile_count": 1, "phases": []})");
  // The header repeats the warmup and iteration options even though there are no phases to run.
  // --first-iteration-only turns repeatAware to false.
  const Outcome outcome = run({path.string(), "--warmup", "5", "--iterations", "3", "--first-iteration-only"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(mask_timings(outcome.out),
            "snapshot=" + path.string() + " tiles=1 phases=0 warmup=5 iterations=3 repeatAware=false\ntotalMs=T\n");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(PhaseReplay, HeaderCountsTheSelectedPhases) {
  const fs::path path = write("three.json", snapshot_with_phases({5, 2, 8}));
  struct Case {
    std::vector<std::string> options;
    std::string header_tail;
  };
  // phases= counts the phases selected by --phase, or all of them when there is none. Both the
  // spaced and the `=` forms of --phase are accepted, and --dump-tile does not change the header.
  const std::vector<Case> cases = {
      {{}, "phases=3 warmup=0 iterations=1 repeatAware=true"},
      {{"--phase", "5", "--phase", "2"}, "phases=2 warmup=0 iterations=1 repeatAware=true"},
      {{"--phase=8", "--dump-tile", "0", "--warmup", "0"}, "phases=1 warmup=0 iterations=1 repeatAware=true"},
  };
  for (const Case& test : cases) {
    std::vector<std::string> args{path.string()};
    args.insert(args.end(), test.options.begin(), test.options.end());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(first_line(outcome.out), "snapshot=" + path.string() + " tiles=4 " + test.header_tail);
  }
}

TEST_F(PhaseReplay, FailuresReportOnStandardErrorWithStatusOne) {
  const fs::path three = write("three.json", snapshot_with_phases({5, 2, 8}));
  // Schema version 3 is rejected. The expected message says version 4 is required.
  const fs::path old = write("old.json", R"({"schema_version": 3, "tile_count": 4, "phases": []})");
  // Two phases with the same ID, 7, make the snapshot invalid.
  const fs::path duplicate = write("duplicate.json", snapshot_with_phases({7, 7}));
  // The second Repeat iteration's source address is unaligned; truncation comes after validation.
  const fs::path repeat = write("repeat.json", R"({"schema_version": 4, "tile_count": 4, "phases": [
      {"phase": 1, "transfers": [{"source": 0, "source_addresses": [4096, 4098], "destinations": [[1, 8192]],
                                  "words": 2, "width": "Word32"}]}]})");
  // The file is never created, so opening it fails with ENOENT.
  const fs::path missing = dir_ / "missing.json";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These cases pin the order of checks. --iterations 0 is rejected before the missing file is
  // opened. A directory opens but fails while being read, so the error falls under "parse" with
  // EISDIR. A repeated --phase is reported even though phase 3 is also absent. With 9 and 4 both
  // absent, the expected message names phase 4.
  const std::vector<Case> cases = {
      {{missing.string(), "--iterations", "0"}, "Error: --iterations must be nonzero\n"},
      {{missing.string()},
       "Error: open " + missing.string() + "\n\nCaused by:\n    " + std::strerror(ENOENT) + "\n"},
      {{dir_.string()}, "Error: parse " + dir_.string() + "\n\nCaused by:\n    " + std::strerror(EISDIR) + "\n"},
      {{old.string()}, "Error: invalid exchange-schedule snapshot: unsupported schema version 3 (expected 4)\n"},
      {{duplicate.string()}, "Error: invalid exchange-schedule snapshot: duplicate phase 7\n"},
      {{repeat.string(), "--first-iteration-only"},
       "Error: invalid exchange-schedule snapshot: phase 1 transfer 0 has unaligned source address 0x1002\n"},
      {{three.string(), "--phase", "7", "--phase", "3", "--phase", "7"},
       "Error: --phase contains a duplicate phase ID\n"},
      {{three.string(), "--phase", "9", "--phase", "2", "--phase", "4"},
       "Error: snapshot does not contain phase 4\n"},
  };
  // On each failure, standard output must stay empty and the whole error text goes to standard
  // error.
  for (const Case& test : cases) {
    const Outcome outcome = run(test.args);
    EXPECT_EQ(outcome.status, 1) << test.err;
    EXPECT_EQ(outcome.out, "") << test.err;
    EXPECT_EQ(outcome.err, test.err);
  }
}

TEST_F(PhaseReplay, ReaderErrorsComeUnderTheParseContext) {
  const fs::path incomplete = write("incomplete.json", R"({"schema_version": 4, "tile_count": 4})");
  const fs::path empty = write("empty.json", "");
  const fs::path truncated =
      write("truncated.json", R"({"schema_version": 4, "tile_count": 4, "phases": [{"phase": 1, "transf)");
  const fs::path not_utf8 =
      write("not_utf8.json", "{\"schema_version\": 4, \"tile_count\": 4, \"phases\": [], \"note\": \"\xFF\"}");
  // The four files cover a missing field, an empty file, input cut off inside a key, and an
  // invalid UTF-8 byte inside a string value.
  for (const fs::path& path : {incomplete, empty, truncated, not_utf8}) {
    const Outcome outcome = run({path.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // Only the shape is fixed: the parse context, then one cause line that ends with a line and
    // column position.
    EXPECT_THAT(outcome.err, MatchesRegex("Error: parse " + path.string() +
                                          "\n\nCaused by:\n    [^\n]+ at line [0-9]+ column [0-9]+\n"));
  }
  // The missing-field case also names the absent key `phases`.
  EXPECT_THAT(run({incomplete.string()}).err, HasSubstr("missing field `phases` at line 1 column "));
}

TEST_F(PhaseReplay, DeeplyNestedUnknownValueIsSkipped) {
  // 100000 nested arrays under the key "comment", which the snapshot does not use; the run must
  // still succeed.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const fs::path path =
      write("deep.json", R"({"comment": )" + nested + R"(, "schema_version": 4, "tile_count": 2, "phases": []})");
  const Outcome outcome = run({path.string()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(first_line(outcome.out),
            "snapshot=" + path.string() + " tiles=2 phases=0 warmup=0 iterations=1 repeatAware=true");
}

TEST_F(PhaseReplay, NonUtf8PathIsShownWithReplacementCharacters) {
  // Neither 0xFF nor 0xC3 followed by '.' forms valid UTF-8, so the shown path has a replacement
  // character for each byte.
  const fs::path path = write("snap\xFF\xC3.json", snapshot_with_phases({}));
  // Each EF BF BD is the UTF-8 encoding of U+FFFD, one for each invalid byte.
  const std::string shown = (dir_ / "snap\xEF\xBF\xBD\xEF\xBF\xBD.json").string();
  const Outcome ran = run({path.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(first_line(ran.out), "snapshot=" + shown + " tiles=4 phases=0 warmup=0 iterations=1 repeatAware=true");

  // The same replacement applies to the path in an open error.
  const fs::path missing = dir_ / "gone\xFE.json";
  const Outcome failed = run({missing.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: open " + (dir_ / "gone\xEF\xBF\xBD.json").string() + "\n"));
}

// The timing figures of a metrics line, masked, after its other figures.
std::string metrics(const std::string& figures) {
  // Adds the five masked timing figures and the invariants verdict after the other metrics
  // figures, ending with the newline.
  return figures +
         " scheduleCodegenMinMs=T scheduleCodegenMedianMs=T scheduleCodegenP95Ms=T scheduleCodegenMaxMs=T"
         " validationMedianMs=T invariants=PASS\n";
}

// Builds the first output line: the snapshot path followed by the given header fields.
std::string header(const fs::path& path, const std::string& rest) {
  return "snapshot=" + path.string() + " " + rest + "\n";
}

// Point-to-point 0 -> 1 of 10 words, received at tile 1's incoming base: the
// sender's payload leaves at 140 and the receiver's controls land at 113
// (source), 123 (neutral) and 165 (pointer), horizon 180.
constexpr const char* point_to_point_snapshot =
    R"({"schema_version": 4, "tile_count": 2, "phases": [{"phase": 0, "transfers": [[0, [4096], [[1, 8192]], 10, "Word32"]]}]})";
// lowerBoundGapCycles is 180-10=170. rowWords=8 is tile 0's 3 words plus tile 1's 5, and the
// longest program has 5 words.
const std::string point_to_point_metrics =
    metrics("phase=0 transfers=1 destinations=1 initialHorizonCycles=180 horizonCycles=180 endpointLowerBoundCycles=10"
            " lowerBoundGapCycles=170 neighborhoodImprovements=0 rowWords=8 maximumRowWords=5");

// Multicast 0 -> {1, 2} of 10 words: the sender starts at 31, the earliest
// start that no receiver's mux precedes (logical 2 is 31 cycles closer).
constexpr const char* multicast_snapshot =
    R"({"schema_version": 4, "tile_count": 3, "phases": [{"phase": 4, "transfers": [[0, [4096], [[1, 8192], [2, 12288]], 10, "Word32"]]}]})";
// The gap is 71-10=61. rowWords=13 is 3 for the sender plus 5 for each of the two receivers.
const std::string multicast_metrics =
    metrics("phase=4 transfers=1 destinations=2 initialHorizonCycles=71 horizonCycles=71 endpointLowerBoundCycles=10"
            " lowerBoundGapCycles=61 neighborhoodImprovements=0 rowWords=13 maximumRowWords=5");

// Paired 64-bit transfer from logical 0 to the pair 2, 3 with 64 items: tile 1,
// the sender's partner, is busy while it sends; tile 2 is the early tile of the
// pair and also selects the source and returns the mux to neutral.
constexpr const char* paired_snapshot =
    R"({"schema_version": 4, "tile_count": 4, "phases": [{"phase": 6, "transfers": [[0, [4096], [[2, 8192], [3, 8192]], 128, "Paired64"]]}]})";
// 128 words move as 64 Paired64 items, so the bound is 64 cycles and the gap is 125-64=61.
// rowWords=17 is 3+2+7+5 across tiles 0 to 3, and tile 2's 7 is the maximum.
const std::string paired_metrics =
    metrics("phase=6 transfers=1 destinations=2 initialHorizonCycles=125 horizonCycles=125 endpointLowerBoundCycles=64"
            " lowerBoundGapCycles=61 neighborhoodImprovements=0 rowWords=17 maximumRowWords=7");

TEST_F(PhaseReplay, WorkedExamplesDumpTheirTilePrograms) {
  const fs::path point = write("point.json", point_to_point_snapshot);
  const fs::path multicast = write("multicast.json", multicast_snapshot);
  const fs::path paired = write("paired.json", paired_snapshot);
  struct Case {
    fs::path snapshot;
    std::vector<std::string> options;
    std::string header_tail;
    std::string output;
  };
  // In every case a send or receive lasts one cycle per item: 10 words take 140..150 and 64 paired
  // items take 56..120. The receive's memoryEnd matches the horizon that ends the tile's program.
  const std::vector<Case> cases = {
      {point, {"--dump-tile", "0"}, "tiles=2 phases=1 warmup=0 iterations=1",
       "phase=0 logicalTile=0 transfer=0 Send cycles=140..150 memoryEnd=150 address=0x1000 words=10\n"
       "phase=0 logicalTile=0\n"
       "word+0 cycles=0..140 Delay\n"
       "word+1 cycles=140..150 Send { encoding: Explicit, words: 10, raw_operand: 1024, send_control: Some(1),"
       " controls: [] }\n"
       "word+2 cycles=150..150 Return\n\n" +
           point_to_point_metrics},
      // Three timed runs after two warm-ups still dump the tile once, before the metrics line.
      {point, {"--dump-tile", "1", "--iterations", "3", "--warmup", "2"}, "tiles=2 phases=1 warmup=2 iterations=3",
       "phase=0 logicalTile=1 transfer=0 Receive cycles=165..175 memoryEnd=180 address=0x2000 words=10\n"
       "phase=0 logicalTile=1\n"
       "word+0 cycles=0..113 IncomingControl(IncomingControl { stream: Xpic, value: 0 })\n"
       "word+1 cycles=113..123 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
       "word+2 cycles=123..165 IncomingControl(IncomingControl { stream: Pic, value: 0 })\n"
       "word+3 cycles=165..180 Delay\n"
       "word+4 cycles=180..180 Return\n\n" +
           point_to_point_metrics},
      {multicast, {"--dump-tile", "0"}, "tiles=3 phases=1 warmup=0 iterations=1",
       "phase=4 logicalTile=0 transfer=0 Send cycles=31..41 memoryEnd=41 address=0x1000 words=10\n"
       "phase=4 logicalTile=0\n"
       "word+0 cycles=0..31 Delay\n"
       "word+1 cycles=31..41 Send { encoding: Explicit, words: 10, raw_operand: 1024, send_control: Some(3),"
       " controls: [] }\n"
       "word+2 cycles=41..41 Return\n\n" +
           multicast_metrics},
      {multicast, {"--dump-tile", "1"}, "tiles=3 phases=1 warmup=0 iterations=1",
       "phase=4 logicalTile=1 transfer=0 Receive cycles=56..66 memoryEnd=71 address=0x2000 words=10\n"
       "phase=4 logicalTile=1\n"
       "word+0 cycles=0..4 IncomingControl(IncomingControl { stream: Xpic, value: 0 })\n"
       "word+1 cycles=4..14 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
       "word+2 cycles=14..56 IncomingControl(IncomingControl { stream: Pic, value: 2048 })\n"
       "word+3 cycles=56..71 Delay\n"
       "word+4 cycles=71..71 Return\n\n" +
           multicast_metrics},
      {paired, {"--dump-tile", "1"}, "tiles=4 phases=1 warmup=0 iterations=1",
       "phase=6 logicalTile=1 transfer=0 PartnerBusy cycles=31..95 memoryEnd=95 address=0x1000 words=128\n"
       "phase=6 logicalTile=1\n"
       "word+0 cycles=0..95 Delay\n"
       "word+1 cycles=95..95 Return\n\n" +
           paired_metrics},
      {paired, {"--dump-tile", "2"}, "tiles=4 phases=1 warmup=0 iterations=1",
       "phase=6 logicalTile=2 transfer=0 Receive cycles=56..120 memoryEnd=125 address=0x2000 words=128\n"
       "phase=6 logicalTile=2\n"
       "word+0 cycles=0..1 IncomingControl(IncomingControl { stream: Xpic, value: 8192 })\n"
       "word+1 cycles=1..54 IncomingControl(IncomingControl { stream: Pic, value: 262145 })\n"
       "word+2 cycles=54..56 IncomingControl(IncomingControl { stream: Pic, value: 2048 })\n"
       "word+3 cycles=56..65 IncomingControl(IncomingControl { stream: Xpic, value: 9792 })\n"
       "word+4 cycles=65..118 IncomingControl(IncomingControl { stream: Pic, value: 262144 })\n"
       "word+5 cycles=118..125 Delay\n"
       "word+6 cycles=125..125 Return\n\n" +
           paired_metrics},
      {paired, {"--dump-tile", "3"}, "tiles=4 phases=1 warmup=0 iterations=1",
       "phase=6 logicalTile=3 transfer=0 Receive cycles=56..120 memoryEnd=125 address=0x2000 words=128\n"
       "phase=6 logicalTile=3\n"
       "word+0 cycles=0..54 IncomingControl(IncomingControl { stream: Pic, value: 262145 })\n"
       "word+1 cycles=54..56 IncomingControl(IncomingControl { stream: Pic, value: 2048 })\n"
       "word+2 cycles=56..118 IncomingControl(IncomingControl { stream: Pic, value: 262144 })\n"
       "word+3 cycles=118..125 Delay\n"
       "word+4 cycles=125..125 Return\n\n" +
           paired_metrics},
  };
  // Every case runs with repeatAware=true, because none passes --first-iteration-only.
  for (const Case& test : cases) {
    std::vector<std::string> args{test.snapshot.string()};
    args.insert(args.end(), test.options.begin(), test.options.end());
    const Outcome outcome = run(args);
    // Each case's options begin with --dump-tile, so options[1] is the tile number used in the
    // label.
    const std::string label = test.snapshot.filename().string() + " " + test.options[1];
    EXPECT_EQ(outcome.status, 0) << label << "\n" << outcome.err;
    EXPECT_EQ(outcome.err, "") << label;
    EXPECT_EQ(mask_timings(outcome.out),
              header(test.snapshot, test.header_tail + " repeatAware=true") + test.output + "totalMs=T\n")
        << label;
  }
}

TEST_F(PhaseReplay, SingleTimedRunGivesEqualSchedulingStatistics) {
  const fs::path point = write("point.json", point_to_point_snapshot);
  const Outcome outcome = run({point.string()});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::smatch match;
  // Captures the four scheduling figures unmasked so they can be compared with one another.
  const std::regex figures(
      "scheduleCodegenMinMs=([0-9.]+) scheduleCodegenMedianMs=([0-9.]+) scheduleCodegenP95Ms=([0-9.]+)"
      " scheduleCodegenMaxMs=([0-9.]+) ");
  ASSERT_TRUE(std::regex_search(outcome.out, match, figures)) << outcome.out;
  // With one timed run there is only one duration, so min, median, p95 and max must print the same
  // value.
  EXPECT_EQ(match[1], match[2]);
  EXPECT_EQ(match[1], match[3]);
  EXPECT_EQ(match[1], match[4]);
}

TEST_F(PhaseReplay, SelectedPhasesRunInSnapshotOrderEachWithItsDump) {
  const fs::path path = write("three.json", snapshot_with_phases({5, 2, 8}));
  // Phases are requested as 8 then 5, but the expected output follows snapshot order 5, 2, 8 and
  // skips 2.
  const Outcome outcome = run({path.string(), "--phase", "8", "--phase", "5", "--dump-tile", "1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  std::string expected = header(path, "tiles=4 phases=2 warmup=0 iterations=1 repeatAware=true");
  // Each selected phase gets its own dump and metrics line, in that order. The 2-word receive
  // takes 165..167, and rowWords=10 is 3+5 for tiles 0 and 1 plus one word each for the idle tiles
  // 2 and 3.
  for (const std::string phase : {"5", "8"}) {
    expected += "phase=" + phase +
                " logicalTile=1 transfer=0 Receive cycles=165..167 memoryEnd=172 address=0x2000 words=2\n"
                "phase=" + phase + " logicalTile=1\n"
                "word+0 cycles=0..113 IncomingControl(IncomingControl { stream: Xpic, value: 0 })\n"
                "word+1 cycles=113..115 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
                "word+2 cycles=115..165 IncomingControl(IncomingControl { stream: Pic, value: 0 })\n"
                "word+3 cycles=165..172 Delay\n"
                "word+4 cycles=172..172 Return\n\n" +
                metrics("phase=" + phase +
                        " transfers=1 destinations=1 initialHorizonCycles=172 horizonCycles=172"
                        " endpointLowerBoundCycles=2 lowerBoundGapCycles=170 neighborhoodImprovements=0 rowWords=10"
                        " maximumRowWords=5");
  }
  // totalMs is printed once, after the last selected phase.
  EXPECT_EQ(mask_timings(outcome.out), expected + "totalMs=T\n");
}

TEST_F(PhaseReplay, FailingPhaseKeepsTheLinesAlreadyPrinted) {
  // Phase 1 schedules, phase 2 has no transfers, phase 9 sends 64-bit items to
  // half a tile pair, which no route can serve.
  const fs::path path = write("failing.json", R"({"schema_version": 4, "tile_count": 4, "phases": [
      {"phase": 1, "transfers": [[0, [4096], [[1, 8192]], 2, "Word32"]]},
      {"phase": 2, "transfers": []},
      {"phase": 9, "transfers": [[0, [4096], [[2, 8192]], 128, "Paired64"]]}]})");
  // Header for the runs without warm-ups, where all three phases are counted before any of them
  // runs.
  const std::string start = header(path, "tiles=4 phases=3 warmup=0 iterations=1 repeatAware=true");
  // The same header with warmup=2, for the case whose dump fails.
  const std::string all_start = header(path, "tiles=4 phases=3 warmup=2 iterations=1 repeatAware=true");
  struct Case {
    std::vector<std::string> options;
    std::string out;
    std::string err;
  };
  // Lines printed for earlier phases stay on standard output when a later phase fails. In the
  // first case phase 2 still prints rowWords=4, one Return word on each of the 4 tiles, before
  // phase 9 fails.
  const std::vector<Case> cases = {
      {{"--dump-tile", "0"},
       start +
           "phase=1 logicalTile=0 transfer=0 Send cycles=140..142 memoryEnd=142 address=0x1000 words=2\n"
           "phase=1 logicalTile=0\n"
           "word+0 cycles=0..140 Delay\n"
           "word+1 cycles=140..142 Send { encoding: Explicit, words: 2, raw_operand: 1024, send_control: Some(1),"
           " controls: [] }\n"
           "word+2 cycles=142..142 Return\n\n" +
           metrics("phase=1 transfers=1 destinations=1 initialHorizonCycles=172 horizonCycles=172"
                   " endpointLowerBoundCycles=2 lowerBoundGapCycles=170 neighborhoodImprovements=0 rowWords=10"
                   " maximumRowWords=5") +
           // A phase without transfers: every tile inactive with the one-word Return program.
           "phase=2 logicalTile=0\n"
           "word+0 cycles=0..0 Return\n\n" +
           metrics("phase=2 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0"
                   " endpointLowerBoundCycles=0 lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=4"
                   " maximumRowWords=1"),
       "Error: invalid multicast receiver set\n"},
      // The dump fails in the first selected phase, after its warm-ups.
      {{"--dump-tile", "4", "--warmup", "2"}, all_start, "Error: logical tile 4 is out of range\n"},
      // The duration lists cannot be reserved.
      {{"--iterations", "18446744073709551615"},
       header(path, "tiles=4 phases=3 warmup=0 iterations=18446744073709551615 repeatAware=true"),
       "Error: cannot reserve room for 18446744073709551615 timed runs\n"},
  };
  // Every failure exits with status 1, and the masked standard output must match exactly what was
  // printed before the failure.
  for (const Case& test : cases) {
    std::vector<std::string> args{path.string()};
    args.insert(args.end(), test.options.begin(), test.options.end());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 1) << test.err;
    EXPECT_EQ(mask_timings(outcome.out), test.out);
    EXPECT_EQ(outcome.err, test.err);
  }
}

TEST_F(PhaseReplay, FirstIterationOnlyIgnoresTheHazardOfALaterSourceAddress) {
  // Tile 0 sends 100 words from 0x1000 in the first Repeat iteration and from
  // 0x8000 in the second, and receives 100 words at 0x8000. Aware of the second
  // iteration, the receive waits until the send has completed; without it, the
  // two overlap on tile 0.
  const fs::path path = write("repeat.json", R"({"schema_version": 4, "tile_count": 3, "phases": [{"phase": 1,
      "transfers": [[0, [4096, 32768], [[1, 8192]], 100, "Word32"], [2, [4096], [[0, 32768]], 100, "Word32"]]}]})");
  // Both runs share the first iteration's send line. It is compared exactly so that any change in
  // the send's timing is caught.
  const std::string send =
      "phase=1 logicalTile=0 transfer=0 Send cycles=140..240 memoryEnd=240 address=0x1000 words=100\n";

  // In the repeat-aware run, the receive at 0x8000 starts at 430, after the send ends at 240. The
  // 100 words go out as 64 words then 36 words (140..204..240), and the horizon grows to 535,
  // giving a gap of 535-100=435.
  const Outcome aware = run({path.string(), "--dump-tile", "0"});
  EXPECT_EQ(aware.status, 0) << aware.err;
  EXPECT_EQ(mask_timings(aware.out),
            header(path, "tiles=3 phases=1 warmup=0 iterations=1 repeatAware=true") + send +
                "phase=1 logicalTile=0 transfer=1 Receive cycles=430..530 memoryEnd=535 address=0x8000 words=100\n"
                "phase=1 logicalTile=0\n"
                "word+0 cycles=0..140 Delay\n"
                "word+1 cycles=140..204 Send { encoding: Explicit, words: 64, raw_operand: 1024, send_control: Some(1),"
                " controls: [] }\n"
                "word+2 cycles=204..240 Send { encoding: Offset, words: 36, raw_operand: 0, send_control: Some(1),"
                " controls: [] }\n"
                "word+3 cycles=240..378 IncomingControl(IncomingControl { stream: Xpic, value: 64 })\n"
                "word+4 cycles=378..430 IncomingControl(IncomingControl { stream: Pic, value: 0 })\n"
                "word+5 cycles=430..478 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
                "word+6 cycles=478..535 Delay\n"
                "word+7 cycles=535..535 Return\n\n" +
                metrics("phase=1 transfers=2 destinations=2 initialHorizonCycles=535 horizonCycles=535"
                        " endpointLowerBoundCycles=100 lowerBoundGapCycles=435 neighborhoodImprovements=0"
                        " rowWords=17 maximumRowWords=8") +
                "totalMs=T\n");

  // Controls that land during the send ride on it as SENDPICs.
  const Outcome unaware = run({path.string(), "--dump-tile", "0", "--first-iteration-only"});
  // Without the second iteration, the receive takes 165..265 and overlaps the send at 140..240.
  // Its controls go out as Pic-encoded sends of 24, 48 and 28 words, 100 in total, and the horizon
  // drops to 270, giving a gap of 170.
  EXPECT_EQ(unaware.status, 0) << unaware.err;
  EXPECT_EQ(mask_timings(unaware.out),
            header(path, "tiles=3 phases=1 warmup=0 iterations=1 repeatAware=false") + send +
                "phase=1 logicalTile=0 transfer=1 Receive cycles=165..265 memoryEnd=270 address=0x8000 words=100\n"
                "phase=1 logicalTile=0\n"
                "word+0 cycles=0..113 IncomingControl(IncomingControl { stream: Xpic, value: 64 })\n"
                "word+1 cycles=113..140 Delay\n"
                "word+2 cycles=140..164 Send { encoding: Explicit, words: 24, raw_operand: 1024, send_control: Some(1),"
                " controls: [] }\n"
                "word+3 cycles=164..212 Send { encoding: Pic, words: 48, raw_operand: 0, send_control: None,"
                " controls: [IncomingControl { stream: Pic, value: 0 }] }\n"
                "word+4 cycles=212..240 Send { encoding: Pic, words: 28, raw_operand: 1600, send_control: None,"
                " controls: [IncomingControl { stream: Xpic, value: 1600 }] }\n"
                "word+5 cycles=240..270 Delay\n"
                "word+6 cycles=270..270 Return\n\n" +
                metrics("phase=1 transfers=2 destinations=2 initialHorizonCycles=270 horizonCycles=270"
                        " endpointLowerBoundCycles=100 lowerBoundGapCycles=170 neighborhoodImprovements=0"
                        " rowWords=16 maximumRowWords=7") +
                "totalMs=T\n");
}

TEST_F(PhaseReplay, ReceiveAfterSendOnOneElementPassesValidation) {
  // Tile 0 sends from 0x5dc0c and receives at 0x5e330, both in standard element
  // 23; the receive must stay clear of the send for its whole memory window.
  const fs::path path = write("element.json", R"({"schema_version": 4, "tile_count": 39, "phases": [{"phase": 3,
      "transfers": [[0, [384012], [[26, 404524]], 1, "Word32"], [25, [196608], [[0, 385840]], 1, "Word32"],
                    [12, [557056], [[0, 16380]], 1, "Word32"], [13, [459180], [[26, 1004284]], 1, "Word32"],
                    [25, [196608], [[23, 446072]], 1, "Word32"], [26, [1004284], [[10, 410340]], 1, "Word32"]]}]})");
  // One warm-up and three timed runs check that repeated scheduling still passes the invariants in
  // every run.
  const Outcome outcome = run({path.string(), "--warmup", "1", "--iterations", "3"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // Only the fixed figures are pinned. The schedule-dependent counts may be any number, but the
  // line must end with invariants=PASS.
  EXPECT_THAT(mask_timings(outcome.out),
              MatchesRegex(header(path, "tiles=39 phases=1 warmup=1 iterations=3 repeatAware=true") +
                           "phase=3 transfers=6 destinations=6 initialHorizonCycles=[0-9]+ horizonCycles=[0-9]+ "
                           "endpointLowerBoundCycles=2 lowerBoundGapCycles=[0-9]+ neighborhoodImprovements=[0-9]+ "
                           "rowWords=[0-9]+ maximumRowWords=[0-9]+ scheduleCodegenMinMs=T "
                           "scheduleCodegenMedianMs=T scheduleCodegenP95Ms=T scheduleCodegenMaxMs=T "
                           "validationMedianMs=T invariants=PASS\ntotalMs=T\n"));
}

TEST_F(PhaseReplay, UsageErrorsExitWithStatusTwoBeforeReading) {
  const std::string missing = (dir_ / "missing.json").string();
  // Each set of arguments is rejected by option parsing: no snapshot argument, a phase ID one past
  // the 32-bit range, a negative warmup, a value given to a plain flag, a repeated --dump-tile,
  // and an unknown option.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {missing, "--phase", "4294967296"},
           {missing, "--warmup", "-1"},
           {missing, "--first-iteration-only=yes"},
           {missing, "--dump-tile", "1", "--dump-tile", "1"},
           {missing, "--bogus"},
       }) {
    const Outcome outcome = run(args);
    // Usage errors exit with status 2, which sets them apart from the status 1 of failures after
    // parsing.
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, HasSubstr("Usage: orlo-tests"));
    // The snapshot path points at a file that does not exist, so the absence of an open error
    // shows that parsing stopped before the file was read.
    EXPECT_THAT(outcome.err, ::testing::Not(HasSubstr("Error: open")));
  }
}

TEST_F(PhaseReplay, HelpAndVersionGoToStandardOutput) {
  // --version works without a snapshot argument and prints to standard output.
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orlo-tests 0.1.0\n");
  EXPECT_EQ(version.err, "");

  // -h also succeeds without a snapshot and prints the description and option list to standard
  // output.
  const Outcome help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Replay and validate production exchange scheduling without ORLO hardware"));
  EXPECT_THAT(help.out, HasSubstr("--dump-tile DUMP_TILE"));
  EXPECT_EQ(help.err, "");
}

}  // namespace
