#pragma once

namespace orlo::replay {

// Runs phase_replay with the process's arguments and returns its exit status.
int run(int argc, char** argv);

}  // namespace orlo::replay
