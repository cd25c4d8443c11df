#pragma once

// Reading tile exchange programs back.
//
// decode_operation turns the instruction at one word offset into an operation
// with its advance, diagnose_plan_program decodes a whole program into timed
// instructions, PlanProgramDiagnostic::render prints them for the tile dump,
// and validate_tile_program checks that a freshly emitted program does exactly
// what the tile schedule it was emitted from says: the same horizon, the same
// incoming controls at the same cycles, and messages sent over exactly the
// scheduled sender intervals.
//
// Decoding uses the same advance rules as emission, so an emitted program
// decodes to the timing it was built for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

class TileProgramSchedule;

// Which of a receiving tile's two control streams an incoming control writes.
enum class IncomingControlStream : std::uint8_t {
  Pic = 0,
  Xpic = 1,
};

// One incoming-control value. A PIC value has 19 significant bits (bit 18 the
// format flag, bits 0..17 the pointer or format data); an XPIC value has 14
// (bit 13 the paired flag, bits 0..12 the mux selector).
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;

  friend constexpr bool operator==(const IncomingControl&, const IncomingControl&) = default;
};

// Sort key of a control: stream first (PIC before XPIC), then value.
constexpr std::pair<std::uint8_t, std::uint32_t> control_key(const IncomingControl& control) {
  return {static_cast<std::uint8_t>(control.stream), control.value};
}

// How a decoded send was encoded.
enum class SendEncoding : std::uint8_t {
  Explicit = 0,  // explicit send
  Offset = 1,    // offset send
  Pic = 2,       // SENDPIC
  PicPair = 3,   // SENDPICP
};

enum class PlanOperationKind : std::uint8_t {
  Delay,
  IncomingControl,
  Send,
  Sync,
  Return,
  Unknown,
};

// One decoded instruction. The alternatives are listed in the order of
// PlanOperationKind.
struct PlanOperation {
  struct Delay {
    friend constexpr bool operator==(const Delay&, const Delay&) = default;
  };
  // A PIC or XPIC delay: the control takes effect when the delay ends.
  struct IncomingControl {
    ::orlo::target::IncomingControl control;
    friend constexpr bool operator==(const IncomingControl&, const IncomingControl&) = default;
  };
  struct Send {
    SendEncoding encoding = SendEncoding::Explicit;
    // Payload words moved; also the cycles the send occupies.
    std::uint32_t words = 0;
    // Source address field (explicit send, SENDPICP), operand field (offset
    // send) or control data field (SENDPIC), as written in the word.
    std::uint32_t raw_operand = 0;
    // Bits 0..2 of the word; absent for a SENDPIC, which has no such field.
    std::optional<std::uint8_t> send_control;
    // Controls the send issues, taking effect one cycle after it starts:
    // none, one (SENDPIC), or XPIC then PIC (SENDPICP).
    std::vector<::orlo::target::IncomingControl> controls;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct Sync {
    std::uint8_t number = 0;
    friend constexpr bool operator==(const Sync&, const Sync&) = default;
  };
  struct Return {
    friend constexpr bool operator==(const Return&, const Return&) = default;
  };
  struct Unknown {
    std::uint32_t word = 0;
    friend constexpr bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Delay, IncomingControl, Send, Sync, Return, Unknown> value;

  PlanOperationKind kind() const { return static_cast<PlanOperationKind>(value.index()); }
  // The alternative of type T, or nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const PlanOperation&, const PlanOperation&) = default;
};

// The instruction at one offset: its operation, the cycles it advances the
// tile's clock by, and the words it occupies (2 for a SENDPICP, else 1).
struct DecodedOperation {
  PlanOperation operation;
  std::uint32_t advance = 0;
  std::uint32_t width = 1;

  friend bool operator==(const DecodedOperation&, const DecodedOperation&) = default;
};

struct DecodedPlanInstruction {
  // Index of the instruction's first word.
  std::uint32_t word_offset = 0;
  // Byte address of that word, when the program was decoded with a base address.
  std::optional<std::uint32_t> address;
  // Cycles from the phase-entry sync at which the instruction starts and ends.
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  PlanOperation operation;

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  // In program order.
  std::vector<DecodedPlanInstruction> instructions;
  // Cycle after the last instruction: the program's total advance.
  std::uint32_t event_cycles = 0;
  // Number of words decoded.
  std::uint32_t row_words = 0;

  // One line per instruction, "{location} cycles={start}..{end} {operation}\n",
  // where the location is "0x{:05x}" of the address when there is one and
  // "word+{offset}" otherwise. Empty for an empty diagnostic.
  std::string render() const;

  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

// Decodes the instruction starting at `offset`, which must be below
// words.size(). Fails with "truncated SENDPICP payload" when a SENDPICP first
// word is the last word.
ExchangeResult<DecodedOperation> decode_operation(std::span<const std::uint32_t> words, std::size_t offset);

// Decodes a whole program from cycle 0. With a base address every instruction
// also gets the byte address of its first word. Fails with "diagnostic event
// horizon overflow" or "diagnostic row address overflow" when a cycle or an
// address leaves 32 bits, and with the errors of decode_operation.
ExchangeResult<PlanProgramDiagnostic> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                            std::optional<std::uint32_t> base_address);

// Checks that `words`, emitted for `schedule`, has the schedule's horizon,
// no unknown instruction, exactly the schedule's incoming controls at their
// cycles, and messages that cover every sender interval without gaps and
// nothing outside them. The first failing check decides the error. On a
// control mismatch a debug event (target "orlo_target::exchange::parse")
// describes the first difference; `tile` only labels that event.
ExchangeResult<PlanProgramDiagnostic> validate_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                                                            std::span<const std::uint32_t> words);

}  // namespace orlo::target

// `{}` formats the records of this header in their structural text, e.g.
// "IncomingControl { stream: Xpic, value: 1600 }", "Sync(3)", "Delay".
template <>
struct fmt::formatter<orlo::target::IncomingControlStream> : fmt::formatter<std::string_view> {
  auto format(orlo::target::IncomingControlStream stream, format_context& context) const -> format_context::iterator;
};

template <>
struct fmt::formatter<orlo::target::SendEncoding> : fmt::formatter<std::string_view> {
  auto format(orlo::target::SendEncoding encoding, format_context& context) const -> format_context::iterator;
};

template <>
struct fmt::formatter<orlo::target::IncomingControl> {
  constexpr auto parse(format_parse_context& context) -> format_parse_context::iterator { return context.begin(); }
  auto format(const orlo::target::IncomingControl& control, format_context& context) const
      -> format_context::iterator;
};

template <>
struct fmt::formatter<orlo::target::PlanOperation> {
  constexpr auto parse(format_parse_context& context) -> format_parse_context::iterator { return context.begin(); }
  auto format(const orlo::target::PlanOperation& operation, format_context& context) const
      -> format_context::iterator;
};
