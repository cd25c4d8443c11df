/*
 * Builds, extends and prints run-ending error reports: context pushes the current message down as
 * the first cause, render lays out the message over its causes, and print_error_report writes the
 * result to standard error after flushing standard output.
 */
#include "error_report.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace orlo::replay {

// Works only on rvalues. For example, {"b", ["c"]}.context("a") gives {"a", ["b", "c"]}.
ErrorReport ErrorReport::context(std::string outer) && {
  causes.insert(causes.begin(), std::move(message));
  message = std::move(outer);
  return std::move(*this);
}

std::string ErrorReport::render() const {
  std::string text = fmt::format("Error: {}\n", message);
  if (causes.empty()) return text;
  text += "\nCaused by:\n";
  if (causes.size() == 1) {
    text += fmt::format("    {}\n", causes.front());
    return text;
  }
  for (std::size_t index = 0; index < causes.size(); ++index) {
    text += fmt::format("    {:>5}: {}\n", index, causes[index]);
  }
  return text;
}

ErrorReport lowering_error_report(const codegen::ExchangeLoweringError& error) {
  ErrorReport report = ErrorReport::create(error.display());
  if (auto cause = error.cause()) report.causes.push_back(std::move(*cause));
  return report;
}

void print_error_report(const ErrorReport& error) {
  std::fflush(stdout);
  const std::string text = error.render();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orlo::replay
