/*
 * Turns the synth_snapshot command line into a request and writes the snapshot it describes.
 * CommandLine binds every option to a string member, checks the text while CLI11 parses, and
 * converts the accepted strings into SynthArguments afterwards. write_snapshot plans the request,
 * opens an Output, and appends the head, each synthesised phase and the tail to one buffer that is
 * written and cleared after every step. Output sends the bytes to standard output or to a side
 * file that replaces the target only on commit, and run_synth maps each outcome to an exit status.
 */
#include "command_line.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "decimal.hpp"
#include "snapshot_writer.hpp"
#include "synthesize.hpp"

namespace orlo::synth {
namespace {

constexpr std::string_view program_name = "synth_snapshot";

constexpr std::string_view about_text =
    "Writes a synthetic exchange-schedule snapshot (schema version 4) shaped like the exchange phases of a compiled "
    "application on a 1472-tile ORLO. Every transfer passes the snapshot checks and is accepted by the route "
    "builder. The output depends only on the options: the same options and --seed give the same bytes.";

constexpr std::string_view patterns_text =
    "Patterns:\n"
    "  halo       tiles on a 2-D grid exchange edge strips with their four neighbours (point-to-point, small\n"
    "             payloads); more transfers than neighbour pairs exchange further fields\n"
    "  broadcast  a few tiles multicast weights to groups of 2 to 48 tiles (neighbouring runs or scattered)\n"
    "  gather     many tiles send equal partial results to a few hot receivers, at contiguous receive addresses\n"
    "  alltoall   a transpose: rounds of balanced permutations, each tile sending once and receiving once per\n"
    "             round, never the same pair twice (at most tiles x (tiles - 1) transfers)\n"
    "  paired     Paired64 copies from one tile (its partner reserved) to 1 to 4 complete tile pairs\n"
    "  repeat     loop bodies: 2 to 4 source addresses per transfer (one per Repeat iteration) and receives into\n"
    "             the receiver's own source buffers, so memory dependencies and SRAM-element hazards arise\n"
    "  model      a whole application: every phase mixes one or two of the above at realistic sizes\n"
    "\n"
    "Exit status: 0 on success, 1 for a request that cannot be generated or an unwritable output, 2 for a usage "
    "error.";

// Builds a CLI11 check that parses the text as Unsigned and accepts it only within
// minimum..maximum inclusive, an empty string meaning accepted. With decimal_in<std::uint16_t>(1,
// 1472), "0" and "1473" are refused, as is any text parse_decimal rejects.
template <class Unsigned>
CLI::Validator decimal_in(std::uint64_t minimum, std::uint64_t maximum) {
  return CLI::Validator(
      [minimum, maximum](std::string& value) -> std::string {
        const auto number = parse_decimal<Unsigned>(value);
        if (number && *number >= minimum && *number <= maximum) return {};
        return fmt::format("{} is not a decimal integer from {} to {}", value, minimum, maximum);
      },
      "");
}

// Each option is held as text, checked during parsing and converted only in arguments(). Copying
// is deleted because CLI11 keeps references to these members and the Option pointers point into
// app, so a copy would stay bound to the original.
struct CommandLine {
  CLI::App app{std::string(about_text), std::string(program_name)};
  std::string pattern = "model";
  std::string tiles = "1472";
  std::string phases;
  std::string transfers;
  std::string minimum_words_text;
  std::string maximum_words_text;
  std::string seed = "1";
  std::string output = "-";
  // Kept so that arguments() can ask count(): an option not given leaves its request field empty,
  // and the pattern's own default applies.
  CLI::Option* phases_option = nullptr;
  CLI::Option* transfers_option = nullptr;
  CLI::Option* minimum_option = nullptr;
  CLI::Option* maximum_option = nullptr;

  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CommandLine() {
    app.footer(std::string(patterns_text));
    app.get_formatter()->column_width(26);
    // Extra positional arguments are a parse error rather than being ignored.
    app.allow_extras(false);
    // A word such as /x is not taken as an option.
    app.allow_windows_style_options(false);
    // Every option uses this policy, so giving an option twice is a usage error rather than the
    // last value winning.
    const auto single = CLI::MultiOptionPolicy::Throw;

    app.add_option("-p,--pattern", pattern,
                   "Exchange pattern: halo, broadcast, gather, alltoall, paired, repeat or model (default model)")
        ->type_name("NAME")
        ->multi_option_policy(single)
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
              if (pattern_from_name(value)) return {};
              return fmt::format("unknown pattern `{}`, expected one of halo, broadcast, gather, alltoall, paired, "
                                 "repeat, model",
                                 value);
            },
            ""));
    app.add_option("-t,--tiles", tiles, "Logical tiles of the snapshot, 1 to 1472 (default 1472)")
        ->type_name("N")
        ->multi_option_policy(single)
        ->check(decimal_in<std::uint16_t>(1, 1472));
    // Zero is accepted and yields a snapshot with only its head and tail.
    phases_option = app.add_option("--phases", phases, "Phases to write (default 200 for model, 4 otherwise)")
                        ->type_name("N")
                        ->multi_option_policy(single)
                        ->check(decimal_in<std::uint32_t>(0, maximum_phases));
    // Zero is accepted; plan_request treats an empty phase as always possible and skips the
    // pattern's tile and payload checks.
    transfers_option =
        app.add_option("--transfers", transfers,
                       "Transfers in every phase (default: the pattern's natural size, e.g. every neighbour "
                       "exchange for halo and 4 rounds for alltoall; model phases then vary in size)")
            ->type_name("N")
            ->multi_option_policy(single)
            ->check(decimal_in<std::uint32_t>(0, maximum_transfers_per_phase));
    minimum_option = app.add_option("--min-words", minimum_words_text,
                                    "Smallest payload in 32-bit words, 1 to 4148 (default: the pattern's, e.g. 8 "
                                    "for halo; paired payloads are always even and at least 128)")
                         ->type_name("N")
                         ->multi_option_policy(single)
                         ->check(decimal_in<std::uint32_t>(1, maximum_words));
    maximum_option = app.add_option("--max-words", maximum_words_text,
                                    "Largest payload in 32-bit words, 1 to 4148 (default: the pattern's, e.g. 128 "
                                    "for halo and 4148 for broadcast)")
                         ->type_name("N")
                         ->multi_option_policy(single)
                         ->check(decimal_in<std::uint32_t>(1, maximum_words));
    // Any 64-bit value, zero included, is a valid seed.
    app.add_option("-s,--seed", seed, "Seed of the random choices, 0 to 18446744073709551615 (default 1)")
        ->type_name("N")
        ->multi_option_policy(single)
        ->check(decimal_in<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max()));
    // No check here: a path that cannot be opened shows up only when writing starts, with status
    // 1.
    app.add_option("-o,--output", output, "File to write, - for standard output (default -)")
        ->type_name("PATH")
        ->multi_option_policy(single);
  }

  static std::string usage_error(std::string_view message) {
    return fmt::format("{}: error: {}\nRun with --help for more information.\n", program_name, message);
  }

  // The dereferences rely on the checks having accepted the text, and on the defaults "model",
  // "1472" and "1" being valid when an option is absent.
  std::expected<SynthArguments, CommandLineExit> arguments() const {
    SynthArguments result;
    SynthRequest& request = result.request;
    request.pattern = *pattern_from_name(pattern);
    request.tile_count = *parse_decimal<std::uint16_t>(tiles);
    if (phases_option->count() > 0) request.phases = parse_decimal<std::uint32_t>(phases);
    if (transfers_option->count() > 0) request.transfers = parse_decimal<std::uint32_t>(transfers);
    if (minimum_option->count() > 0) request.minimum_words = parse_decimal<std::uint32_t>(minimum_words_text);
    if (maximum_option->count() > 0) request.maximum_words = parse_decimal<std::uint32_t>(maximum_words_text);
    request.seed = *parse_decimal<std::uint64_t>(seed);
    // Only bounds given together are compared here; a single bound that crosses the pattern's
    // default is reconciled later by requested_range.
    if (request.minimum_words && request.maximum_words && *request.minimum_words > *request.maximum_words) {
      return std::unexpected(CommandLineExit{
          usage_error_status, usage_error(fmt::format("--min-words {} exceeds --max-words {}",
                                                      *request.minimum_words, *request.maximum_words))});
    }
    result.output = output;
    return result;
  }
};

// Writes to standard output, or to a temporary file next to the output that
// replaces it only once everything has been written.
class Output {
 public:
  // "-" means standard output, with no file to rename; any other path gets a side file with
  // ".partial" appended, so out.snap is written as out.snap.partial.
  static std::expected<Output, std::string> open(const std::string& path) {
    if (path == "-") return Output(stdout, {}, {});
    std::string temporary = path + ".partial";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) return std::unexpected(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    return Output(file, path, std::move(temporary));
  }

  // The source is left with a null file, so its destructor neither closes nor removes anything.
  Output(Output&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)), temporary_(std::move(other.temporary_)) {}
  Output& operator=(Output&&) = delete;
  // Acts only on an uncommitted file: it closes and deletes the partial file, so a failed run
  // leaves any earlier file at the path untouched. Standard output is never closed.
  ~Output() {
    if (file_ != nullptr && file_ != stdout) {
      std::fclose(file_);
      std::remove(temporary_.c_str());
    }
  }

  // Clears the buffer so it holds one part at a time; the result says whether the stream accepted
  // every byte.
  bool write(std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    text.clear();
    return written;
  }

  std::expected<void, std::string> commit() {
    if (file_ == stdout) {
      if (std::fflush(stdout) != 0) return std::unexpected(fmt::format("cannot write standard output: {}", std::strerror(errno)));
      return {};
    }
    // Taking the file out first makes the destructor skip it whatever happens next; the partial
    // file is renamed over the path only after a clean close.
    const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
    std::error_code error;
    if (closed) std::filesystem::rename(temporary_, path_, error);
    if (!closed || error) {
      std::remove(temporary_.c_str());
      // A failed close reports errno; a failed rename reports the filesystem error code's message.
      return std::unexpected(fmt::format("cannot write {}: {}", path_, closed ? error.message() : std::strerror(errno)));
    }
    return {};
  }

  std::string_view name() const { return file_ == stdout ? "standard output" : std::string_view(path_); }

 private:
  Output(std::FILE* file, std::string path, std::string temporary)
      : file_(file), path_(std::move(path)), temporary_(std::move(temporary)) {}

  std::FILE* file_;
  std::string path_;
  std::string temporary_;
};

// Planning comes before opening, so an impossible request never creates a partial file. Any later
// failure returns with the Output uncommitted, and its destructor deletes the partial file.
std::expected<void, std::string> write_snapshot(const SynthArguments& arguments) {
  auto plan = plan_request(arguments.request);
  if (!plan) return std::unexpected(plan.error());
  auto output = Output::open(arguments.output);
  if (!output) return std::unexpected(output.error());

  std::string text;
  // The head's comment records the request in command-line form, so the snapshot names the options
  // that reproduce it.
  append_snapshot_head(text, plan->tile_count,
                       fmt::format("written by {} {}", program_name, request_command_line(arguments.request)));
  // Phases are synthesised and written one at a time, so the buffer holds at most one phase; the
  // flag marks the first phase.
  for (std::uint32_t index = 0; index < plan->phases; ++index) {
    auto phase = synthesize_phase(*plan, index);
    if (!phase) return std::unexpected(phase.error());
    append_snapshot_phase(text, *phase, index == 0);
    if (!output->write(text)) return std::unexpected(fmt::format("cannot write {}: {}", output->name(), std::strerror(errno)));
  }
  append_snapshot_tail(text);
  if (!output->write(text)) return std::unexpected(fmt::format("cannot write {}: {}", output->name(), std::strerror(errno)));
  return output->commit();
}

}  // namespace

// CallForHelp and CallForAllHelp are caught before ParseError, their CLI11 base, so --help ends
// with status 0 and the help text while any other parse or check failure becomes a usage error
// with status 2.
std::expected<SynthArguments, CommandLineExit> parse_synth_arguments(std::span<const char* const> args) {
  CommandLine command;
  try {
    command.app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{0, command.app.help()});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(CommandLineExit{0, command.app.help("", CLI::AppFormatMode::All)});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(CommandLineExit{usage_error_status, CommandLine::usage_error(error.what())});
  }
  return command.arguments();
}

// Tiles, seed and the phase count are always written, the count resolved to the pattern's default
// when absent; transfers and payload bounds appear only when given, so their pattern defaults
// still apply on a rerun.
std::string request_command_line(const SynthRequest& request) {
  std::string text = fmt::format("--pattern {} --tiles {} --phases {}", pattern_name(request.pattern),
                                 request.tile_count, request.phases.value_or(default_phase_count(request.pattern)));
  if (request.transfers) text += fmt::format(" --transfers {}", *request.transfers);
  if (request.minimum_words) text += fmt::format(" --min-words {}", *request.minimum_words);
  if (request.maximum_words) text += fmt::format(" --max-words {}", *request.maximum_words);
  text += fmt::format(" --seed {}", request.seed);
  return text;
}

int run_synth(std::span<const char* const> args) {
  auto arguments = parse_synth_arguments(args);
  if (!arguments) {
    // Help text goes to standard output; usage errors, already ending in a line end, go to
    // standard error.
    std::FILE* stream = arguments.error().status == 0 ? stdout : stderr;
    std::fputs(arguments.error().text.c_str(), stream);
    return arguments.error().status;
  }
  auto written = write_snapshot(*arguments);
  // Planning, generation and write failures all end with status 1.
  if (!written) {
    fmt::print(stderr, "{}: error: {}\n", program_name, written.error());
    return impossible_request_status;
  }
  return 0;
}

}  // namespace orlo::synth
