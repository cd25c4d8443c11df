#pragma once

// The error type of the exchange scheduler. It wraps the target model's
// ExchangeError and adds the scheduler's own snapshot and invariant failures.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "orlo/target/exchange_error.hpp"

namespace orlo::codegen {

enum class ExchangeLoweringErrorKind : std::uint8_t {
  Exchange,
  InvalidDestination,
  UnalignedPayload,
  Overflow,
  InvalidSnapshot,
  Invariant,
};

class ExchangeLoweringError {
 public:
  // An error of the target model; converts implicitly, so an ExchangeResult's
  // error can be returned where a LoweringResult is expected.
  ExchangeLoweringError(target::ExchangeError error) : payload_(error) {}  // NOLINT(google-explicit-constructor)

  static ExchangeLoweringError exchange(target::ExchangeError error) { return ExchangeLoweringError(error); }
  static ExchangeLoweringError invalid_destination() { return ExchangeLoweringError(InvalidDestination{}); }
  static ExchangeLoweringError unaligned_payload() { return ExchangeLoweringError(UnalignedPayload{}); }
  static ExchangeLoweringError overflow() { return ExchangeLoweringError(Overflow{}); }
  static ExchangeLoweringError invalid_snapshot(std::string text) {
    return ExchangeLoweringError(InvalidSnapshot{std::move(text)});
  }
  static ExchangeLoweringError invariant(std::string text) { return ExchangeLoweringError(Invariant{std::move(text)}); }

  ExchangeLoweringErrorKind kind() const { return static_cast<ExchangeLoweringErrorKind>(payload_.index()); }
  // The wrapped target error of an Exchange error, else nullptr.
  const target::ExchangeError* exchange_error() const { return std::get_if<target::ExchangeError>(&payload_); }
  // The text of an InvalidSnapshot or Invariant error, else empty.
  std::string_view text() const;

  // The user-facing message, e.g. "invalid exchange-schedule snapshot: duplicate phase 7".
  std::string display() const;
  // The display of the underlying cause. An Exchange error reports the cause of
  // the wrapped ExchangeError, which never has one; the other variants have none.
  std::optional<std::string> cause() const;

  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;

 private:
  struct InvalidDestination {
    friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
  };
  struct UnalignedPayload {
    friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
  };
  struct Overflow {
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  struct InvalidSnapshot {
    std::string text;
    friend bool operator==(const InvalidSnapshot&, const InvalidSnapshot&) = default;
  };
  struct Invariant {
    std::string text;
    friend bool operator==(const Invariant&, const Invariant&) = default;
  };
  // Alternatives in the order of ExchangeLoweringErrorKind.
  using Payload =
      std::variant<target::ExchangeError, InvalidDestination, UnalignedPayload, Overflow, InvalidSnapshot, Invariant>;

  explicit ExchangeLoweringError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

template <class T>
using LoweringResult = std::expected<T, ExchangeLoweringError>;

// Shorthands for returning errors: `return invalid_snapshot_error(fmt::format(...));`
inline std::unexpected<ExchangeLoweringError> invalid_snapshot_error(std::string text) {
  return std::unexpected(ExchangeLoweringError::invalid_snapshot(std::move(text)));
}
inline std::unexpected<ExchangeLoweringError> invariant_error(std::string text) {
  return std::unexpected(ExchangeLoweringError::invariant(std::move(text)));
}
inline std::unexpected<ExchangeLoweringError> overflow_error() {
  return std::unexpected(ExchangeLoweringError::overflow());
}

}  // namespace orlo::codegen

// `{}` formats an ExchangeLoweringError with its display text.
template <>
struct fmt::formatter<orlo::codegen::ExchangeLoweringError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const orlo::codegen::ExchangeLoweringError& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.display(), context);
  }
};
