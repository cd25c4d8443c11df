#pragma once

// The error that ends a run: a message and the chain of causes beneath it, and
// the report printed on standard error.

#include <string>
#include <utility>
#include <vector>

#include "orlo/codegen/exchange/error.hpp"

namespace orlo::replay {

struct ErrorReport {
  // What failed, as the outermost context.
  std::string message;
  // The underlying causes, outermost first.
  std::vector<std::string> causes;

  // An error with no cause.
  static ErrorReport create(std::string message) { return ErrorReport{std::move(message), {}}; }

  // Puts `message` in front of this error: the current message becomes the first cause.
  ErrorReport context(std::string outer) &&;

  // "Error: <message>", then, when there are causes, an empty line, "Caused by:"
  // and one line per cause indented four spaces; two or more causes are numbered
  // from 0 in a five-wide right-aligned field followed by ": ". Every line ends
  // with a newline.
  std::string render() const;

  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

// The scheduler's error: its display text over its cause, if it has one.
ErrorReport lowering_error_report(const codegen::ExchangeLoweringError& error);

// Flushes standard output, so that lines already printed come first, then writes
// the rendered report to standard error.
void print_error_report(const ErrorReport& error);

}  // namespace orlo::replay
