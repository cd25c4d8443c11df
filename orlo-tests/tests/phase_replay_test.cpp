// Runs the built phase_replay executable on small snapshots and checks its
// standard output, standard error and exit status.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Timing figures vary from run to run; every "...Ms=<number>" becomes "...Ms=T".
std::string mask_timings(const std::string& text) {
  static const std::regex timing("Ms=[0-9]+\\.[0-9]{3}");
  return std::regex_replace(text, timing, "Ms=T");
}

class PhaseReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "phase_replay_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path write(const std::string& name, const std::string& text) const {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs the executable with `args`, standard output and error going to files.
  Outcome run(const std::vector<std::string>& args) const {
    const fs::path out = dir_ / "stdout.txt";
    const fs::path err = dir_ / "stderr.txt";
    std::vector<char*> argv{const_cast<char*>(PHASE_REPLAY_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Outcome outcome;
    int wait_status = 0;
    if (child < 0 || ::waitpid(child, &wait_status, 0) != child) return outcome;
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    outcome.out = read_file(out);
    outcome.err = read_file(err);
    return outcome;
  }

  fs::path dir_;
};

constexpr const char* example = ORLO_SOURCE_DIR "/examples/point_to_point.json";

// A valid snapshot on 4 tiles with one point-to-point transfer in each of the given phases.
std::string snapshot_with_phases(const std::vector<int>& phases) {
  std::string text = R"({"schema_version": 4, "tile_count": 4, "phases": [)";
  for (std::size_t index = 0; index < phases.size(); ++index) {
    if (index > 0) text += ", ";
    text += "{\"phase\": " + std::to_string(phases[index]) +
            R"(, "transfers": [{"source": 0, "source_addresses": [4096], "destinations": [[1, 8192]],)"
            R"( "words": 2, "width": "Word32"}]})";
  }
  return text + "]}";
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(PhaseReplay, ExampleRunPrintsHeaderFirstAndTotalLast) {
  const Outcome outcome = run({example});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(first_line(outcome.out),
            std::string("snapshot=") + example + " tiles=4 phases=2 warmup=0 iterations=1 repeatAware=true");
  EXPECT_THAT(outcome.out, MatchesRegex("(.*\n)*totalMs=[0-9]+\\.[0-9]{3}\n"));
}

TEST_F(PhaseReplay, SnapshotWithoutPhasesPrintsOnlyHeaderAndTotal) {
  const fs::path path = write("empty.json", R"({"schema_version": 4, "tile_count": 1, "phases": []})");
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
  const fs::path old = write("old.json", R"({"schema_version": 3, "tile_count": 4, "phases": []})");
  const fs::path duplicate = write("duplicate.json", snapshot_with_phases({7, 7}));
  // The second Repeat iteration's source address is unaligned; truncation comes after validation.
  const fs::path repeat = write("repeat.json", R"({"schema_version": 4, "tile_count": 4, "phases": [
      {"phase": 1, "transfers": [{"source": 0, "source_addresses": [4096, 4098], "destinations": [[1, 8192]],
                                  "words": 2, "width": "Word32"}]}]})");
  const fs::path missing = dir_ / "missing.json";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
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
  for (const fs::path& path : {incomplete, empty, truncated, not_utf8}) {
    const Outcome outcome = run({path.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, MatchesRegex("Error: parse " + path.string() +
                                          "\n\nCaused by:\n    [^\n]+ at line [0-9]+ column [0-9]+\n"));
  }
  EXPECT_THAT(run({incomplete.string()}).err, HasSubstr("missing field `phases` at line 1 column "));
}

TEST_F(PhaseReplay, DeeplyNestedUnknownValueIsSkipped) {
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const fs::path path =
      write("deep.json", R"({"comment": )" + nested + R"(, "schema_version": 4, "tile_count": 2, "phases": []})");
  const Outcome outcome = run({path.string()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(first_line(outcome.out),
            "snapshot=" + path.string() + " tiles=2 phases=0 warmup=0 iterations=1 repeatAware=true");
}

TEST_F(PhaseReplay, NonUtf8PathIsShownWithReplacementCharacters) {
  const fs::path path = write("snap\xFF\xC3.json", snapshot_with_phases({}));
  const std::string shown = (dir_ / "snap\xEF\xBF\xBD\xEF\xBF\xBD.json").string();
  const Outcome ran = run({path.string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(first_line(ran.out), "snapshot=" + shown + " tiles=4 phases=0 warmup=0 iterations=1 repeatAware=true");

  const fs::path missing = dir_ / "gone\xFE.json";
  const Outcome failed = run({missing.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("Error: open " + (dir_ / "gone\xEF\xBF\xBD.json").string() + "\n"));
}

TEST_F(PhaseReplay, UsageErrorsExitWithStatusTwoBeforeReading) {
  const std::string missing = (dir_ / "missing.json").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {missing, "--phase", "4294967296"},
           {missing, "--warmup", "-1"},
           {missing, "--first-iteration-only=yes"},
           {missing, "--dump-tile", "1", "--dump-tile", "1"},
           {missing, "--bogus"},
       }) {
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, HasSubstr("Usage: orlo-tests"));
    EXPECT_THAT(outcome.err, ::testing::Not(HasSubstr("Error: open")));
  }
}

TEST_F(PhaseReplay, HelpAndVersionGoToStandardOutput) {
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orlo-tests 0.1.0\n");
  EXPECT_EQ(version.err, "");

  const Outcome help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Replay and validate production exchange scheduling without ORLO hardware"));
  EXPECT_THAT(help.out, HasSubstr("--dump-tile DUMP_TILE"));
  EXPECT_EQ(help.err, "");
}

}  // namespace
