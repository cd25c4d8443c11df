/*
 * Turns an exchange error into text in two forms. display gives a sentence meant for people to
 * read. debug gives a compact tagged form that tests print when a result differs. Both switch on
 * the error kind and read only the fields that kind carries: value_, reason_ or maximum_.
 */
#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

namespace {
// Upper end of the valid count range quoted in the Count message, so a count of 0 or 4149 reads as
// outside 1..=4148.
constexpr std::uint32_t maximum_transfer_words = 4148;
}

std::string ExchangeError::display() const {
  switch (kind_) {
    case ExchangeErrorKind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case ExchangeErrorKind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case ExchangeErrorKind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value_, maximum_transfer_words);
    case ExchangeErrorKind::ReceiverSet:
      return "invalid multicast receiver set";
    case ExchangeErrorKind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", reason_);
    case ExchangeErrorKind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable maximum of {} cycles",
          value_, maximum_);
    case ExchangeErrorKind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case ExchangeErrorKind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Reached only when kind_ holds a value that is none of the listed enumerators.
  return "unknown exchange error";
}

std::string ExchangeError::debug() const {
  switch (kind_) {
    case ExchangeErrorKind::Tile:
      return fmt::format("Tile({})", value_);
    case ExchangeErrorKind::DuplicateTile:
      return "DuplicateTile";
    case ExchangeErrorKind::Count:
      return fmt::format("Count({})", value_);
    case ExchangeErrorKind::ReceiverSet:
      return "ReceiverSet";
    case ExchangeErrorKind::Schedule:
      return fmt::format("Schedule(\"{}\")", reason_);
    case ExchangeErrorKind::PlanOffsetRange:
      // In fmt, doubled braces print literal braces, so this gives text such as "PlanOffsetRange {
      // cycles: 9, maximum: 8 }".
      return fmt::format("PlanOffsetRange {{ cycles: {}, maximum: {} }}", value_, maximum_);
    case ExchangeErrorKind::Address:
      return fmt::format("Address({})", value_);
    case ExchangeErrorKind::HostPacket:
      return "HostPacket";
  }
  return "Unknown";
}

}  // namespace orlo::target
