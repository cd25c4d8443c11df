#include "replay.hpp"

#include <cstdio>

namespace orlo::replay {

int run(int, char**) {
  std::fputs("phase_replay: not built yet\n", stderr);
  return 1;
}

}  // namespace orlo::replay
