// Runs the built phase_replay executable on malformed snapshots, unusable paths
// and bad command lines, and checks the exact report on standard error, the
// empty standard output and the exit status. Also checks the edges of the
// process's resources: a snapshot larger than memory, output to a closed pipe
// (a quiet end) and output to a full device (a failed run).

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using orlo::testing::Outcome;
using orlo::testing::Output;
using orlo::testing::read_file;

class MalformedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = runner_.dir();
    ASSERT_FALSE(dir_.empty()) << "no temporary directory";
  }

  fs::path write(const std::string& name, const std::string& text) const { return runner_.write(name, text); }

  Outcome run(const std::vector<std::string>& args, Output output = Output::File,
              void (*sigpipe)(int) = SIG_DFL) const {
    return runner_.run(PHASE_REPLAY_PATH, args,
                       {.output = output, .sigpipe = sigpipe, .address_space_limit = address_space_limit_});
  }

  orlo::testing::ProcessRunner runner_;
  fs::path dir_;
  // The address space the child may use.
  rlim_t address_space_limit_ = RLIM_INFINITY;
};

// A snapshot text in which '@' marks the byte where the problem lies. The
// marker is removed; `line` and `column` give its 1-based position. The text
// must hold a marker.
struct Marked {
  std::string text;
  std::size_t line = 1;
  std::size_t column = 1;
};

Marked marked(const std::string& with_marker) {
  const std::size_t at = with_marker.find('@');
  Marked result;
  result.text = with_marker;
  result.text.erase(at, 1);
  const std::size_t newline = with_marker.rfind('\n', at);
  const std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
  for (std::size_t index = 0; index < at; ++index) result.line += with_marker[index] == '\n' ? 1 : 0;
  result.column = at - line_start + 1;
  return result;
}

// A snapshot on 4 tiles with one phase, numbered 3, holding `transfers`.
std::string phase3(const std::string& transfers) {
  return R"({"schema_version": 4, "tile_count": 4, "phases": [{"phase": 3, "transfers": [)" + transfers + "]}]}";
}

constexpr const char* good_transfer = R"([0, [4096], [[1, 8192]], 2, "Word32"])";

TEST_F(MalformedInput, ReaderErrorsNameTheProblemAndItsPosition) {
  const std::string long_text(1 << 20, 'x');
  const std::string long_number(400, '9');
  struct Case {
    std::string snapshot;  // '@' marks the reported position
    std::string message;   // the reader's message, before " at line L column C"
  };
  const std::vector<Case> cases = {
      // Record readers.
      {R"({"schema_version": 4, "tile_count": 4@})", "missing field `phases`"},
      {"{\"schema_version\": 4, \"tile_count\": 4, \"phases\": [\n  {\"phase\": 3, \"transfers\": [\n"
       "    {\"source\": 0, \"source_addresses\": [4096], \"destinations\": [[1, 8192]], \"words\": 2@}]}]}",
       "missing field `width`"},
      {R"({"schema_version": 4, "tile_count": 4, @"tile_count": 4, "phases": []})", "duplicate field `tile_count`"},
      {R"({"comment": 1, "schema_version": 4, "tile_count": 4, "phases": [], @"comment": {}})",
       "duplicate field `comment`"},
      {"[4, 4@]", "invalid length 2, expected struct ExchangeScheduleSnapshot with 3 elements"},
      {R"({"schema_version": 4, "tile_count": 4, "phases": [[3, [], 0@]]})",
       "invalid length 3, expected struct ExchangeScheduleProblem with 2 elements"},
      {phase3(R"([0, [4096], [[1, 8192]], 2@])"), "invalid length 4, expected struct PhysicalTransfer with 5 elements"},
      {phase3(R"([0, [4096], [[1@]], 2, "Word32"])"),
       "invalid length 1, expected tuple struct TransferEndpoint with 2 elements"},
      {R"(@"snapshot")", "invalid type: string \"snapshot\", expected struct ExchangeScheduleSnapshot"},
      {R"({"schema_version": 4, "tile_count": 4, "phases": [@7]})",
       "invalid type: integer `7`, expected struct ExchangeScheduleProblem"},
      {phase3(good_transfer + std::string(", @null")), "invalid type: null, expected struct PhysicalTransfer"},
      {phase3(R"([0, [4096], [@{"tile": 1, "address": 8192}], 2, "Word32"])"),
       "invalid type: map, expected tuple struct TransferEndpoint"},
      {phase3(R"([0, [4096], [[1, 8192]], 2, @"word32"])"), "unknown variant `word32`, expected `Word32` or `Paired64`"},
      {phase3(R"([0, [4096], [[1, 8192]], 2, @")" + long_text + "\"]"),
       "unknown variant `" + long_text + "`, expected `Word32` or `Paired64`"},
      // Integers out of range, negative, or not integers: above 65535 is a
      // reader error, not a tile-count check.
      {R"({"schema_version": 4, "tile_count": @65536, "phases": []})", "invalid value: integer `65536`, expected u16"},
      {phase3(R"([0, [@-4096], [[1, 8192]], 2, "Word32"])"), "invalid value: integer `-4096`, expected u32"},
      {R"({"schema_version": 4, "tile_count": 4, "phases": [{"phase": @)" + long_number + R"(, "transfers": []}]})",
       "invalid value: integer `" + long_number + "`, expected u32"},
      {phase3(R"([0, [4096], [[1, 8192]], @2e0, "Word32"])"), "invalid type: floating point `2.0`, expected u32"},
      // Syntax.
      {R"({"schema_version": 4 @"tile_count": 4, "phases": []})", "expected `,` or `}`"},
      {R"({"schema_version": 4, "tile_count": 4, "phases": []} @x)", "trailing characters"},
      {R"({"schema_version": 4, "tile_count": 4, "phases": [@)", "EOF while parsing a value"},
      {"@", "EOF while parsing a value"},
      {phase3("[0, [4096], [[1, 8192]], 2, \"Word@\xFF\"]"), "invalid unicode code point"},
  };
  for (const Case& test : cases) {
    ASSERT_NE(test.snapshot.find('@'), std::string::npos) << test.message;
    const Marked snapshot = marked(test.snapshot);
    const fs::path path = write("malformed.json", snapshot.text);
    const Outcome outcome = run({path.string()});
    const std::string label = test.message.substr(0, 80);
    EXPECT_EQ(outcome.status, 1) << label;
    EXPECT_EQ(outcome.out, "") << label;
    EXPECT_EQ(outcome.err, "Error: parse " + path.string() + "\n\nCaused by:\n    " + test.message + " at line " +
                               std::to_string(snapshot.line) + " column " + std::to_string(snapshot.column) + "\n")
        << label;
  }
}

TEST_F(MalformedInput, InvalidSnapshotsAreReportedWithoutCause) {
  struct Case {
    std::string snapshot;
    std::string message;
  };
  const std::string invalid = "invalid exchange-schedule snapshot: ";
  const std::string overflow = "exchange address arithmetic overflowed";
  const std::vector<Case> cases = {
      {R"({"schema_version": 5, "tile_count": 4, "phases": []})", invalid + "unsupported schema version 5 (expected 4)"},
      {R"({"schema_version": 4, "tile_count": 0, "phases": []})", invalid + "tile count 0 is outside the X612 topology"},
      {R"({"schema_version": 4, "tile_count": 1473, "phases": []})",
       invalid + "tile count 1473 is outside the X612 topology"},
      // A duplicate is reported before the duplicate phase's transfers are looked at ...
      {R"({"schema_version": 4, "tile_count": 4, "phases": [{"phase": 7, "transfers": []},
          {"phase": 2, "transfers": []}, {"phase": 7, "transfers": [[9, [], [], 0, "Word32"]]}]})",
       invalid + "duplicate phase 7"},
      // ... and a bad transfer of an earlier phase before a later duplicate.
      {R"({"schema_version": 4, "tile_count": 4, "phases": [{"phase": 7, "transfers": [[0, [4096], [], 2, "Word32"]]},
          {"phase": 7, "transfers": []}]})",
       invalid + "phase 7 transfer 0 has no destinations"},
      // Each transfer check, in the order the checks are made.
      {phase3(R"([4, [4096], [[1, 8192]], 2, "Word32"])"), invalid + "phase 3 transfer 0 has source tile 4 outside 0..4"},
      {phase3(good_transfer + std::string(R"(, [0, [4096], [[1, 8192]], 0, "Word32"])")),
       invalid + "phase 3 transfer 1 has invalid word count 0"},
      {phase3(R"([0, [4096], [[2, 8192], [3, 8192]], 4149, "Paired64"])"),
       invalid + "phase 3 transfer 0 has invalid word count 4149"},
      {phase3(R"([0, [4096], [[2, 8192], [3, 8192]], 126, "Paired64"])"),
       invalid + "phase 3 transfer 0 has invalid 126-word paired payload"},
      {phase3(R"([0, [4096], [[2, 8192], [3, 8192]], 129, "Paired64"])"),
       invalid + "phase 3 transfer 0 has invalid 129-word paired payload"},
      {phase3(R"([0, [], [[1, 8192]], 2, "Word32"])"), invalid + "phase 3 transfer 0 has no source addresses"},
      {phase3(R"([0, [4100], [[2, 8192], [3, 8192]], 128, "Paired64"])"),
       invalid + "phase 3 transfer 0 has unaligned source address 0x1004"},
      // Every Repeat iteration's address is checked.
      {phase3(R"([0, [4096, 1048577], [[1, 8192]], 2, "Word32"])"),
       invalid + "phase 3 transfer 0 has unaligned source address 0x100001"},
      // The last eight bytes of the address space end exactly at 2^32.
      {phase3(R"([0, [4294967288], [[1, 8192]], 2, "Word32"])"), overflow},
      {phase3(R"([0, [4096], [], 2, "Word32"])"), invalid + "phase 3 transfer 0 has no destinations"},
      {phase3(R"([0, [4096], [[4, 8192]], 2, "Word32"])"), invalid + "phase 3 transfer 0 has invalid destination tile 4"},
      {phase3(R"([0, [4096], [[0, 8192]], 2, "Word32"])"), invalid + "phase 3 transfer 0 has invalid destination tile 0"},
      {phase3(R"([0, [4096], [[1, 8192], [2, 8192], [1, 12288]], 2, "Word32"])"),
       invalid + "phase 3 transfer 0 has invalid destination tile 1"},
      {phase3(R"([0, [4096], [[2, 8192], [3, 8196]], 128, "Paired64"])"),
       invalid + "phase 3 transfer 0 has unaligned destination address 0x2004"},
      {phase3(R"([0, [4096], [[1, 4294967292]], 2, "Word32"])"), overflow},
      // The last tile of an odd tile count has its pair partner outside the phase.
      {R"({"schema_version": 4, "tile_count": 3, "phases": [{"phase": 3,
          "transfers": [[2, [4096], [[0, 8192], [1, 8192]], 128, "Paired64"]]}]})",
       invalid + "phase 3 transfer 0 has reserved partner tile 3 outside 0..3"},
  };
  for (const Case& test : cases) {
    const fs::path path = write("invalid.json", test.snapshot);
    const Outcome outcome = run({path.string()});
    EXPECT_EQ(outcome.status, 1) << test.message;
    EXPECT_EQ(outcome.out, "") << test.message;
    EXPECT_EQ(outcome.err, "Error: " + test.message + "\n");
  }
}

TEST_F(MalformedInput, UnusablePathsAreReportedWithTheOperatingSystemError) {
  const fs::path missing = dir_ / "missing.json";
  const fs::path under_file = write("plain.json", "{}") / "snapshot.json";
  const fs::path locked = write("locked.json", phase3(good_transfer));
  fs::permissions(locked, fs::perms::none);
  struct Case {
    fs::path path;
    std::string err;
  };
  std::vector<Case> cases = {
      {missing, "Error: open " + missing.string() + "\n\nCaused by:\n    No such file or directory\n"},
      {under_file, "Error: open " + under_file.string() + "\n\nCaused by:\n    Not a directory\n"},
      // A directory opens, and then cannot be read as a document.
      {dir_, "Error: parse " + dir_.string() + "\n\nCaused by:\n    Is a directory\n"},
  };
  // Permission bits do not stop the superuser.
  if (::geteuid() != 0) {
    cases.push_back({locked, "Error: open " + locked.string() + "\n\nCaused by:\n    Permission denied\n"});
  }
  for (const Case& test : cases) {
    const Outcome outcome = run({test.path.string()});
    EXPECT_EQ(outcome.status, 1) << test.path;
    EXPECT_EQ(outcome.out, "") << test.path;
    EXPECT_EQ(outcome.err, test.err);
  }
}

TEST_F(MalformedInput, SnapshotLargerThanMemoryIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
  // A sparse file of 8 TiB: nothing on disk, far more than the process may hold.
  const fs::path path = write("sparse.json", "");
  std::error_code error;
  fs::resize_file(path, std::uintmax_t{8} << 40, error);
  if (error) GTEST_SKIP() << "no sparse file of 8 TiB here: " << error.message();
  address_space_limit_ = rlim_t{4} << 30;
  const Outcome outcome = run({path.string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: parse " + path.string() + "\n\nCaused by:\n    Cannot allocate memory\n");
}

TEST_F(MalformedInput, UsageErrorsNameTheOffenderAndShowTheUsage) {
  // A readable, valid snapshot: had any of these command lines been accepted,
  // the run would have printed its header.
  const std::string snapshot = write("valid.json", phase3(good_transfer)).string();
  struct Case {
    std::vector<std::string> args;
    std::string named;  // what the first line of the report must mention
  };
  const std::vector<Case> cases = {
      {{}, "SNAPSHOT"},
      {{"--warmup", "2"}, "SNAPSHOT"},
      {{snapshot, "--bogus"}, "--bogus"},
      {{snapshot, "--warmup", "-1"}, "-1"},
      {{snapshot, "--phase", "4294967296"}, "4294967296"},
      {{snapshot, "--iterations", "18446744073709551616"}, "18446744073709551616"},
      {{snapshot, "--dump-tile", "0x1"}, "0x1"},
      {{snapshot, "--phase"}, "--phase"},
      {{snapshot, "--first-iteration-only=true"}, "--first-iteration-only"},
      {{snapshot, "--warmup", "1", "--warmup", "1"}, "--warmup"},
      {{snapshot, snapshot}, snapshot},
  };
  std::string first_usage;
  for (const Case& test : cases) {
    const Outcome outcome = run(test.args);
    const std::string label = test.named;
    EXPECT_EQ(outcome.status, 2) << label << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "") << label;
    // One line naming the problem, then the usage, the same for every error.
    const std::size_t line_end = outcome.err.find('\n');
    ASSERT_NE(line_end, std::string::npos) << label;
    EXPECT_THAT(outcome.err.substr(0, line_end), HasSubstr(test.named)) << label;
    const std::string usage = outcome.err.substr(line_end);
    EXPECT_THAT(usage, HasSubstr("orlo-tests")) << label;
    EXPECT_THAT(usage, HasSubstr("SNAPSHOT")) << label;
    EXPECT_THAT(outcome.err, ::testing::Not(StartsWith("Error: "))) << label;
    if (first_usage.empty()) first_usage = usage;
    EXPECT_EQ(usage, first_usage) << label;
  }
}

TEST_F(MalformedInput, OutputToAClosedPipeEndsQuietly) {
  // Enough output to fill any stream buffer: every phase of the model example,
  // each with a tile dump.
  const std::vector<std::string> args{ORLO_SOURCE_DIR "/examples/model.json", "--dump-tile", "0"};
  for (void (*disposition)(int) : {SIG_DFL, SIG_IGN}) {
    const Outcome outcome = run(args, Output::ClosedPipe, disposition);
    const std::string label = disposition == SIG_DFL ? "default SIGPIPE" : "ignored SIGPIPE";
    EXPECT_EQ(outcome.status, 128 + SIGPIPE) << label;
    EXPECT_EQ(outcome.err, "") << label;
  }
}

TEST_F(MalformedInput, OutputThatCannotBeWrittenFailsTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string report = "Error: write standard output\n\nCaused by:\n    No space left on device\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {ORLO_SOURCE_DIR "/examples/model.json", "--dump-tile", "0"},
           {ORLO_SOURCE_DIR "/examples/point_to_point.json"},
           {"--version"},
       }) {
    const Outcome outcome = run(args, Output::FullDevice);
    EXPECT_EQ(outcome.status, 1) << args.front();
    EXPECT_EQ(outcome.err, report) << args.front();
  }
}

}  // namespace
