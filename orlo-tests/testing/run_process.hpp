#pragma once

// Runs a built executable of this project with arguments, its standard output
// and error captured in files, for the end-to-end tests.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orlo::testing {

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Where the child's standard output goes: a file whose text the outcome
// reports, a pipe whose read end is already closed, or a device that is always
// full.
enum class Output { File, ClosedPipe, FullDevice };

struct ProcessOptions {
  Output output = Output::File;
  // The disposition of SIGPIPE that the child inherits.
  void (*sigpipe)(int) = SIG_DFL;
  // The address space the child may use.
  rlim_t address_space_limit = RLIM_INFINITY;
};

// Runs `program` with `args`; its standard error, and its standard output when
// it goes to a file, are kept in files of `dir`.
inline Outcome run_process(const std::filesystem::path& dir, const std::string& program,
                           const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  const bool closed_pipe = options.output == Output::ClosedPipe;
  const std::filesystem::path out = dir / "stdout.txt";
  const std::filesystem::path err = dir / "stderr.txt";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (closed_pipe && (::pipe(pipe_fds) != 0 || ::close(pipe_fds[0]) != 0)) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    const int out_fd = closed_pipe                            ? pipe_fds[1]
                       : options.output == Output::FullDevice ? ::open("/dev/full", O_WRONLY)
                                                              : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
    std::signal(SIGPIPE, options.sigpipe);
    if (options.address_space_limit != RLIM_INFINITY) {
      const rlimit limit{options.address_space_limit, options.address_space_limit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (closed_pipe) ::close(pipe_fds[1]);
  Outcome outcome;
  int wait_status = 0;
  if (child < 0 || ::waitpid(child, &wait_status, 0) != child) return outcome;
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  if (options.output == Output::File) outcome.out = read_file(out);
  outcome.err = read_file(err);
  return outcome;
}

// A temporary directory for the captured output and the test's own files,
// removed with the runner.
class ProcessRunner {
 public:
  ProcessRunner() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orlo_process_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~ProcessRunner() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // Writes `text` to the file `name` of the directory and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  Outcome run(const std::string& program, const std::vector<std::string>& args,
              const ProcessOptions& options = {}) const {
    return run_process(dir_, program, args, options);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace orlo::testing
