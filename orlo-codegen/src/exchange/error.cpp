/*
 * Turns an exchange lowering error into text: text() yields the message carried by an
 * InvalidSnapshot or Invariant payload and is empty for every other payload, display() builds the
 * message for each kind, with an Exchange error delegating to the wrapped target error, and
 * cause() reports no cause for any error.
 */
#include "orlo/codegen/exchange/error.hpp"

namespace orlo::codegen {

std::string_view ExchangeLoweringError::text() const {
  if (const auto* snapshot = std::get_if<InvalidSnapshot>(&payload_)) return snapshot->text;
  if (const auto* invariant = std::get_if<Invariant>(&payload_)) return invariant->text;
  return {};
}

std::string ExchangeLoweringError::display() const {
  switch (kind()) {
    case ExchangeLoweringErrorKind::Exchange:
      return std::get<target::ExchangeError>(payload_).display();
    case ExchangeLoweringErrorKind::InvalidDestination:
      return "exchange destination is not writable";
    case ExchangeLoweringErrorKind::UnalignedPayload:
      return "exchange payload is not a nonempty whole number of words";
    case ExchangeLoweringErrorKind::Overflow:
      return "exchange address arithmetic overflowed";
    case ExchangeLoweringErrorKind::InvalidSnapshot:
      return fmt::format("invalid exchange-schedule snapshot: {}", text());
    case ExchangeLoweringErrorKind::Invariant:
      return fmt::format("exchange-schedule invariant failed: {}", text());
  }
  // Reached only when kind() holds a value outside the named enumerators, since every named kind
  // returns inside the switch.
  return "unknown exchange lowering error";
}

std::optional<std::string> ExchangeLoweringError::cause() const {
  // An ExchangeError carries no underlying cause, so neither does an Exchange
  // error that wraps one.
  return std::nullopt;
}

}  // namespace orlo::codegen
