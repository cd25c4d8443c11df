#include <csignal>

#include "replay.hpp"

int main(int argc, char** argv) {
  // When the reader of standard output goes away (`phase_replay ... | head`),
  // the next write ends the run quietly by SIGPIPE, as for any filter, even if
  // the parent process left that signal ignored.
  std::signal(SIGPIPE, SIG_DFL);
  return orlo::replay::run(argc, argv);
}
