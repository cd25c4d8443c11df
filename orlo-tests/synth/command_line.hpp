#pragma once

// The command line of synth_snapshot and the run that writes the snapshot.
//
// Exit status: 0 on success (and for --help), 2 for a usage error (unknown
// option, malformed or out-of-range value), 1 for a request that cannot be
// generated or an output that cannot be written.

#include <expected>
#include <span>
#include <string>

#include "request.hpp"

namespace orlo::synth {

inline constexpr int impossible_request_status = 1;
inline constexpr int usage_error_status = 2;

struct SynthArguments {
  SynthRequest request;
  // "-" writes to standard output.
  std::string output = "-";

  friend bool operator==(const SynthArguments&, const SynthArguments&) = default;
};

// The process ends without generating: help text (status 0, standard output)
// or a usage error (status 2, standard error).
struct CommandLineExit {
  int status = 0;
  std::string text;

  friend bool operator==(const CommandLineExit&, const CommandLineExit&) = default;
};

// Parses the process arguments (args[0] is the program path).
std::expected<SynthArguments, CommandLineExit> parse_synth_arguments(std::span<const char* const> args);

// The options of a request in command-line form, e.g. "--pattern halo --tiles
// 64 --phases 2 --seed 7"; running the synthesiser with them reproduces the
// snapshot. Written into every snapshot's comment.
std::string request_command_line(const SynthRequest& request);

// The whole program: parse, plan, generate and write. Returns the exit status.
int run_synth(std::span<const char* const> args);

}  // namespace orlo::synth
