#pragma once

// The error type of the whole target exchange model. Every fallible operation of
// orlo_target returns ExchangeResult<T>; nothing is thrown.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orlo::target {

enum class ExchangeErrorKind : std::uint8_t {
  Tile,
  DuplicateTile,
  Count,
  ReceiverSet,
  Schedule,
  PlanOffsetRange,
  Address,
  HostPacket,
};

// The reason that callers treat as retryable (compared by text).
inline constexpr std::string_view sendpicp_alignment_reason = "SENDPICP instruction alignment";

class ExchangeError {
 public:
  static constexpr ExchangeError tile(std::uint16_t logical) { return {ExchangeErrorKind::Tile, logical, 0, {}}; }
  static constexpr ExchangeError duplicate_tile() { return {ExchangeErrorKind::DuplicateTile, 0, 0, {}}; }
  static constexpr ExchangeError count(std::uint32_t count) { return {ExchangeErrorKind::Count, count, 0, {}}; }
  static constexpr ExchangeError receiver_set() { return {ExchangeErrorKind::ReceiverSet, 0, 0, {}}; }
  // `reason` must be a string with static storage (a literal).
  static constexpr ExchangeError schedule(std::string_view reason) {
    return {ExchangeErrorKind::Schedule, 0, 0, reason};
  }
  static constexpr ExchangeError plan_offset_range(std::uint32_t cycles, std::uint32_t maximum) {
    return {ExchangeErrorKind::PlanOffsetRange, cycles, maximum, {}};
  }
  static constexpr ExchangeError address(std::uint32_t byte_address) {
    return {ExchangeErrorKind::Address, byte_address, 0, {}};
  }
  static constexpr ExchangeError host_packet() { return {ExchangeErrorKind::HostPacket, 0, 0, {}}; }

  constexpr ExchangeErrorKind kind() const { return kind_; }
  // Tile number, count, byte address or PlanOffsetRange cycles, by variant.
  constexpr std::uint32_t value() const { return value_; }
  // PlanOffsetRange maximum.
  constexpr std::uint32_t maximum() const { return maximum_; }
  // Schedule reason text; empty for the other variants.
  constexpr std::string_view reason() const { return reason_; }

  constexpr bool is_schedule(std::string_view reason) const {
    return kind_ == ExchangeErrorKind::Schedule && reason_ == reason;
  }
  // Schedule("SENDPICP instruction alignment"): the builder and the scheduler retry on it.
  constexpr bool is_retryable_alignment() const { return is_schedule(sendpicp_alignment_reason); }

  // The user-facing text, e.g. "logical tile 5 is out of range".
  std::string display() const;
  // The structural rendering, e.g. Tile(5), Schedule("plan delay order"),
  // PlanOffsetRange { cycles: 1, maximum: 2 }.
  std::string debug() const;

  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  constexpr ExchangeError(ExchangeErrorKind kind, std::uint32_t value, std::uint32_t maximum, std::string_view reason)
      : kind_(kind), value_(value), maximum_(maximum), reason_(reason) {}

  ExchangeErrorKind kind_;
  std::uint32_t value_;
  std::uint32_t maximum_;
  std::string_view reason_;
};

template <class T>
using ExchangeResult = std::expected<T, ExchangeError>;

// Shorthand for returning Schedule errors: `return schedule_error("plan delay order");`
inline constexpr std::unexpected<ExchangeError> schedule_error(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

}  // namespace orlo::target

// `{}` formats an ExchangeError with its display text.
template <>
struct fmt::formatter<orlo::target::ExchangeError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const orlo::target::ExchangeError& error, Context& context) const {
    return fmt::formatter<std::string_view>::format(error.display(), context);
  }
};
