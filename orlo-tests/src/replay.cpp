/*
 * Runs phase_replay from the command line to an exit status. run parses the arguments and hands
 * them to replay, which loads, validates and optionally trims the snapshot, selects the phases,
 * and benchmarks each one between a header line and a total-time line. Every failure travels back
 * as an ErrorReport; run prints it and returns 1. Standard output is flushed and checked last, so
 * a lost write also fails the run.
 */
#include "replay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "display_path.hpp"
#include "phase_benchmark.hpp"
#include "orlo/codegen/exchange/snapshot_reader.hpp"

namespace orlo::replay {
namespace {

// Wraps a message in a fresh ErrorReport with no context.
std::unexpected<ErrorReport> fail(std::string message) {
  return std::unexpected(ErrorReport::create(std::move(message)));
}

// Reads the file's bytes. A file that cannot be opened is reported under
// "open"; one that opens but cannot be read (a directory) or held in memory
// under "parse", like any other failure to read the document.
std::expected<codegen::SnapshotBytes, ErrorReport> load_snapshot_bytes(const std::filesystem::path& path,
                                                                       const std::string& shown) {
  // The load error's opened flag picks the verb: a file that never opened gets "open <path>", and
  // one that opened and then failed gets "parse <path>".
  auto bytes = codegen::SnapshotBytes::load(path);
  if (bytes) return std::move(*bytes);
  const codegen::SnapshotLoadError& error = bytes.error();
  return std::unexpected(
      ErrorReport::create(error.text).context(fmt::format("{} {}", error.opened ? "parse" : "open", shown)));
}

// Writes to standard output; a failed write leaves the stream's error flag
// set, which finish_standard_output reports.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Flushes standard output. A run whose lines did not all reach standard output
// (a full disk, say) fails instead of ending with status 0.
std::expected<void, ErrorReport> finish_standard_output() {
  // Cleared first so that a stale errno from an earlier call is not blamed on this flush; when
  // nothing sets it, the report says "write error".
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  // A successful flush is not enough: ferror also catches an fwrite in print that failed earlier
  // and left the stream's error flag set.
  if (flushed && std::ferror(stdout) == 0) return {};
  const int error = errno;
  return std::unexpected(ErrorReport::create(error != 0 ? std::strerror(error) : "write error")
                             .context("write standard output"));
}

// Two stages, reading the bytes and then decoding them; a decoding failure gets the same "parse
// <path>" context as a read failure.
std::expected<codegen::ExchangeScheduleSnapshot, ErrorReport> load_snapshot(const std::filesystem::path& path,
                                                                           const std::string& shown) {
  auto bytes = load_snapshot_bytes(path, shown);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto snapshot = codegen::read_snapshot(*bytes);
  if (!snapshot) {
    return std::unexpected(ErrorReport::create(std::move(snapshot.error())).context(fmt::format("parse {}", shown)));
  }
  return std::move(*snapshot);
}

}  // namespace

// Keeps element 0 of each transfer's source addresses, so three Repeat addresses become one; a
// list of 0 or 1 address is left as it is.
void keep_first_iteration_only(codegen::ExchangeScheduleSnapshot& snapshot) {
  for (auto& phase : snapshot.phases) {
    for (auto& transfer : phase.transfers) {
      auto& addresses = transfer.source_addresses;
      if (addresses.size() > 1) addresses.erase(addresses.begin() + 1, addresses.end());
    }
  }
}

std::expected<std::vector<const codegen::ExchangeScheduleProblem*>, ErrorReport> select_phases(
    const codegen::ExchangeScheduleSnapshot& snapshot, std::span<const std::uint32_t> phases) {
  // The set drops repeats, so a set smaller than the input shows a duplicate: phases {3, 5, 3}
  // give a set of 2 against 3 IDs.
  const std::set<std::uint32_t> selected(phases.begin(), phases.end());
  if (selected.size() < phases.size()) return fail("--phase contains a duplicate phase ID");
  if (!selected.empty()) {
    std::vector<std::uint32_t> present;
    present.reserve(snapshot.phases.size());
    for (const auto& phase : snapshot.phases) present.push_back(phase.phase);
    std::ranges::sort(present);
    // Walking the set in ascending order reports the smallest missing phase.
    for (const std::uint32_t wanted : selected) {
      if (!std::ranges::binary_search(present, wanted)) {
        return fail(fmt::format("snapshot does not contain phase {}", wanted));
      }
    }
  }
  std::vector<const codegen::ExchangeScheduleProblem*> to_run;
  to_run.reserve(selected.empty() ? snapshot.phases.size() : selected.size());
  // Filtering the snapshot rather than walking the set keeps snapshot order, and a phase number
  // shared by several snapshot phases selects each of them.
  for (const auto& phase : snapshot.phases) {
    if (selected.empty() || selected.contains(phase.phase)) to_run.push_back(&phase);
  }
  return to_run;
}

std::expected<void, ErrorReport> replay(const Arguments& arguments) {
  // Checked before the snapshot is loaded, so a bad count fails without reading the file.
  if (arguments.iterations == 0) return fail("--iterations must be nonzero");

  const std::string shown = display_path(arguments.snapshot);
  auto snapshot = load_snapshot(arguments.snapshot, shown);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (auto valid = snapshot->validate(); !valid) return std::unexpected(lowering_error_report(valid.error()));
  // After validation, so that every Repeat address has been checked.
  if (arguments.first_iteration_only) keep_first_iteration_only(*snapshot);

  const auto to_run = select_phases(*snapshot, arguments.phases);
  if (!to_run) return std::unexpected(std::move(to_run.error()));

  // phases is the number selected, not the snapshot's total; repeatAware is false exactly when
  // Repeat addresses were cut to one.
  print(fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n", shown,
                    snapshot->tile_count, to_run->size(), arguments.warmup, arguments.iterations,
                    !arguments.first_iteration_only));
  // The total spans every selected phase, including its printing.
  const auto total_start = Clock::now();
  for (const codegen::ExchangeScheduleProblem* phase : *to_run) {
    // The first phase that fails ends the run, and totalMs is then never printed.
    if (auto done = benchmark_phase(*phase, snapshot->tile_count, arguments); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  print(fmt::format("totalMs={:.3f}\n", milliseconds(Clock::now() - total_start)));
  return {};
}

int run(int argc, char** argv) {
  const auto arguments = parse_arguments(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (!arguments) {
    const CommandLineExit& exit = arguments.error();
    // A nonzero status is a usage error, written to standard error as it stands; status 0 means
    // help or version text.
    if (exit.status != 0) {
      std::fwrite(exit.text.data(), 1, exit.text.size(), stderr);
      return exit.status;
    }
    // Help and version text.
    print(exit.text);
    // Help text is checked like a run's output, so a failed write turns status 0 into 1.
    if (auto written = finish_standard_output(); !written) {
      print_error_report(written.error());
      return 1;
    }
    return 0;
  }
  if (auto done = replay(*arguments); !done) {
    print_error_report(done.error());
    return 1;
  }
  // Reached only after replay succeeded; a flush or write failure still ends with status 1.
  if (auto written = finish_standard_output(); !written) {
    print_error_report(written.error());
    return 1;
  }
  return 0;
}

}  // namespace orlo::replay
