/*
 * Hands the process arguments to run_synth and returns its exit status.
 */
#include <span>

#include "command_line.hpp"

int main(int argc, char** argv) {
  return orlo::synth::run_synth(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
