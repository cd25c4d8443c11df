/*
 * Declares the replay command line with CLI11 and turns the process arguments into an Arguments
 * record, or into a CommandLineExit that carries help, version or usage-error text and its status.
 * Numeric options are captured as strings and checked by a decimal validator while parsing; they
 * are converted only after parsing succeeds. A scan before parsing refuses a value joined to the
 * flag. A fresh CommandLine is built for each parse and for the help text.
 */
#include "arguments.hpp"

#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "decimal.hpp"

namespace orlo::replay {
namespace {

constexpr std::string_view about_text = "Replay and validate production exchange scheduling without ORLO hardware";
constexpr std::string_view first_iteration_only_name = "--first-iteration-only";

// The validator returns an empty string for accepted text; any other string is the error message.
// For example, "-1" for a uint32 option gives "-1 is not a decimal integer from 0 to 4294967295".
template <class Unsigned>
CLI::Validator decimal_validator() {
  // An empty description keeps the value name in the help free of validator text.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_decimal<Unsigned>(value)) return {};
        return fmt::format("{} is not a decimal integer from 0 to {}", value,
                           std::numeric_limits<Unsigned>::max());
      },
      "");
}

// The dereference needs the text to parse; this holds for validated values and for the defaults
// "0" and "1".
template <class Unsigned>
Unsigned checked_decimal(const std::string& text) {
  // The validator has already accepted the text.
  return *parse_decimal<Unsigned>(text);
}

// The command's declaration; the option values land in the string fields and are
// converted once parsing has succeeded.
struct CommandLine {
  CLI::App app{std::string(about_text), std::string(command_name)};
  // Held as a shared pointer so that usage_error can build the usage line with the same formatter
  // after parsing.
  std::shared_ptr<CLI::Formatter> formatter = std::make_shared<CLI::Formatter>();
  std::string snapshot;
  std::vector<std::string> phases;
  std::string warmup;
  std::string iterations;
  bool first_iteration_only = false;
  std::string dump_tile;
  // Kept so that count() can tell after parsing whether --dump-tile appeared; the string alone
  // cannot show that.
  CLI::Option* dump_tile_option = nullptr;

  // CLI11 options write into this object's fields, so a copy would leave them bound to the
  // original.
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CommandLine() {
    app.formatter(formatter);
    formatter->column_width(32);
    app.set_version_flag("-V,--version", fmt::format("{} {}", command_name, command_version));
    app.allow_extras(false);
    app.allow_config_extras(false);
    // Unknown arguments, unknown config keys and slash-style options are all refused.
    app.allow_windows_style_options(false);

    // An empty type name leaves the placeholder out of the help line.
    app.add_option("SNAPSHOT", snapshot, "JSON snapshot written by orlo-pilot --export-exchange-schedule")
        ->required()
        ->type_name("");
    // Each --phase takes exactly one value, and TakeAll keeps every occurrence in order, so
    // "--phase 3 --phase 3" yields {3, 3}.
    app.add_option("--phase", phases, "Restrict the benchmark to these physical exchange phase IDs")
        ->type_name("PHASES")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(decimal_validator<std::uint32_t>());
    // Throw makes a second --warmup an error. The default is written into the string when the
    // option is absent, so conversion always has text to read.
    app.add_option("--warmup", warmup, "Untimed scheduler/codegen runs before measurement")
        ->type_name("WARMUP")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(decimal_validator<std::uint64_t>())
        ->default_val("0")
        ->run_callback_for_default();
    app.add_option("--iterations", iterations, "Timed scheduler/codegen runs per selected phase")
        ->type_name("ITERATIONS")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(decimal_validator<std::uint64_t>())
        ->default_val("1")
        ->run_callback_for_default();
    // Throw refuses the flag when it is given more than once.
    app.add_flag(std::string(first_iteration_only_name), first_iteration_only,
                 "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler "
                 "behavior used before Repeat-aware memory-element hazard checking")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // There is no default, so the string stays empty when the option is absent; the option pointer
    // records whether it was given.
    dump_tile_option =
        app.add_option("--dump-tile", dump_tile, "Decode the generated exchange program for this logical tile")
            ->type_name("DUMP_TILE")
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->check(decimal_validator<std::uint64_t>());
  }

  // The message is followed by a blank line, the usage line and a hint to run --help.
  std::string usage_error(std::string_view message) const {
    return fmt::format("error: {}\n\n{}\nRun with --help for more information.\n", message,
                       formatter->make_usage(&app, app.get_name()));
  }
};

// The parser lets a flag take an explicit value ("--flag=true"); this one takes
// none, so any joined value is refused before parsing. Tokens after "--" are
// positional and left alone.
bool gives_value_to_flag(std::span<const char* const> args) {
  // Starts at 1 to skip the program path.
  for (std::size_t index = 1; index < args.size(); ++index) {
    const std::string_view token = args[index];
    if (token == "--") return false;
    // Matches "--first-iteration-only=true" but not "--first-iteration-onlyx", which is left for
    // the parser to refuse.
    if (token.size() > first_iteration_only_name.size() && token.starts_with(first_iteration_only_name) &&
        token[first_iteration_only_name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<Arguments, CommandLineExit> parse_arguments(std::span<const char* const> args) {
  CommandLine command;
  if (gives_value_to_flag(args)) {
    const std::string message = fmt::format("{} takes no value", first_iteration_only_name);
    return std::unexpected(CommandLineExit{usage_error_status, command.usage_error(message)});
  }
  try {
    // CLI11 takes an int count and a char pointer array.
    command.app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(CommandLineExit{0, command.app.help()});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(CommandLineExit{0, command.app.help("", CLI::AppFormatMode::All)});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(CommandLineExit{0, fmt::format("{}\n", version.what())});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(CommandLineExit{usage_error_status, command.usage_error(error.what())});
  }

  Arguments arguments;
  arguments.snapshot = std::filesystem::path(command.snapshot);
  arguments.phases.reserve(command.phases.size());
  // Each phase string passed the validator, so the conversion cannot fail.
  for (const std::string& phase : command.phases) arguments.phases.push_back(checked_decimal<std::uint32_t>(phase));
  arguments.warmup = checked_decimal<std::uint64_t>(command.warmup);
  arguments.iterations = checked_decimal<std::uint64_t>(command.iterations);
  arguments.first_iteration_only = command.first_iteration_only;
  // dump_tile stays nullopt unless the option was given.
  if (command.dump_tile_option->count() > 0) arguments.dump_tile = checked_decimal<std::uint64_t>(command.dump_tile);
  return arguments;
}

// Uses a fresh declaration, so the text matches what --help prints.
std::string help_text() { return CommandLine().app.help(); }

}  // namespace orlo::replay
