#pragma once

// The command line of phase_replay, parsed into one Arguments record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orlo::replay {

inline constexpr std::string_view command_name = "orlo-tests";
inline constexpr std::string_view command_version = "0.1.0";

// The parsed command line; never modified after parsing.
struct Arguments {
  // The JSON snapshot to replay.
  std::filesystem::path snapshot;
  // Phase IDs to benchmark, in command-line order, duplicates kept; empty means every phase.
  std::vector<std::uint32_t> phases;
  // Untimed scheduler/codegen runs per selected phase.
  std::uint64_t warmup = 0;
  // Timed scheduler/codegen runs per selected phase.
  std::uint64_t iterations = 1;
  // Cut every transfer's source addresses down to the first Repeat iteration.
  bool first_iteration_only = false;
  // Logical tile whose generated program and activities are dumped.
  std::optional<std::uint64_t> dump_tile;

  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// The process ends without running: help or version text (status 0, standard
// output) or a usage error with the usage (status 2, standard error).
struct CommandLineExit {
  int status = 0;
  std::string text;

  friend bool operator==(const CommandLineExit&, const CommandLineExit&) = default;
};

inline constexpr int usage_error_status = 2;

// Parses the process arguments (args[0] is the program path). Accepts only
// decimal integers of each field's range, each single-value option and the flag
// at most once, and no option abbreviations, configuration files or environment.
std::expected<Arguments, CommandLineExit> parse_arguments(std::span<const char* const> args);

// The help text that -h/--help prints.
std::string help_text();

}  // namespace orlo::replay
