/*
 * Lets tests run a built executable as a child process and inspect its exit status and output.
 * ProcessRunner creates a private temporary directory with mkdtemp when constructed and removes
 * it, with its contents, when destroyed. Each run forks, redirects the child's standard output and
 * error into two fixed files in that directory, executes the program by path, waits for it, then
 * reads both files into an Outcome. Because the file names are fixed, each run overwrites the
 * previous run's output.
 */
#pragma once

// Runs an executable with arguments, its standard output and error captured
// in files of a temporary directory that lives as long as the runner.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orlo::synth::testing {

// status stays -1 when fork or waitpid fails, and out and err stay empty.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

class ProcessRunner {
 public:
  ProcessRunner() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orlo_synth_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~ProcessRunner() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  Outcome run(const std::string& program, const std::vector<std::string>& args) const {
    const std::filesystem::path out = dir_ / "stdout.txt";
    const std::filesystem::path err = dir_ / "stderr.txt";
    // execv takes mutable char pointers ending in a null pointer; they point into strings owned by
    // the caller, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Exit status 127 from the child means redirection or exec failed; _exit leaves the parent's
      // atexit handlers and copied stdio buffers untouched in the child.
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Outcome outcome;
    int wait_status = 0;
    if (child < 0 || ::waitpid(child, &wait_status, 0) != child) return outcome;
    // A normal exit gives its exit code; death by a signal is reported as 128 plus the signal
    // number, as shells report it.
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    outcome.out = read_file(out);
    outcome.err = read_file(err);
    return outcome;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace orlo::synth::testing
