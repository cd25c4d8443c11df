#pragma once

// Instruction timing and receive controls.
//
// Exchange programs are timed implicitly: every word advances the tile's event
// clock by a fixed number of cycles, and a receiving tile is steered by timed
// incoming-control writes (receive events). An incoming-control value can only
// be issued by a PIC or XPIC delay (taking effect when the delay ends), by a
// SENDPIC (one value, one cycle after the send starts) or by a SENDPICP pair
// (one PIC plus one XPIC value at the same cycle, one cycle after the pair
// starts). A SENDPICP must start at an even word index of its program.
//
// Every emitter here appends to a caller-owned word list and advances the
// caller's cycle counter with it. On failure the words already appended stay
// in the list; callers discard the list.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orlo/target/exchange_error.hpp"
#include "orlo/target/instruction.hpp"

namespace orlo::target {

// What a timed incoming-control write sets. The first four are XPIC controls
// (mux selection), the last two PIC controls (receive pointer or format).
enum class ReceiveEventKind : std::uint8_t {
  OrdinarySource = 0,
  OrdinaryNeutral = 1,
  PairedSource = 2,
  PairedNeutral = 3,
  Pointer = 4,
  Format = 5,
};

constexpr bool is_xpic(ReceiveEventKind kind) { return static_cast<std::uint8_t>(kind) <= 3; }
constexpr bool is_pic(ReceiveEventKind kind) {
  return kind == ReceiveEventKind::Pointer || kind == ReceiveEventKind::Format;
}

// One timed incoming-control write.
struct ReceiveEvent {
  // Cycle at which the control takes effect: from the row's sync inside a row,
  // from the phase-entry sync once placed.
  std::uint32_t cycles = 0;
  // PIC or XPIC delay word carrying the control value in its low bits; its
  // advance field is rewritten on emission.
  std::uint32_t instruction = 0;
  ReceiveEventKind kind = ReceiveEventKind::OrdinarySource;

  friend constexpr bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

enum class ReceiveMode : std::uint8_t {
  // 32-bit receive steered by one source and one neutral control.
  Ordinary = 0,
  // Paired 64-bit receive bracketed by format controls.
  Paired64 = 1,
};

// The last receive placed on a tile.
struct ReceiveStream {
  ReceiveMode mode = ReceiveMode::Ordinary;
  // Cycle at which this stream's source selection ends.
  std::uint32_t source_end_cycles = 0;
  // Cycle at which this stream's payload ends.
  std::uint32_t pointer_end_cycles = 0;
  // Byte address a continuing receive would write next; absent when the row
  // set no pointer.
  std::optional<std::uint32_t> next_address;

  friend bool operator==(const ReceiveStream&, const ReceiveStream&) = default;
};

// Cycles one word occupies in the tile's timeline. Sync, Return, the payload
// word of a SENDPICP and unrecognised words take 0 cycles.
constexpr std::uint32_t instruction_advance(std::uint32_t instruction) {
  if (is_delay(instruction)) return delay_advance(instruction);
  if (is_delay_pic(instruction)) return delay_pic_advance(instruction);
  if (is_delay_xpic(instruction)) return delay_xpic_advance(instruction);
  if (is_send(instruction) || is_send_control_pair(instruction) || is_send_control(instruction)) {
    return send_count(instruction);
  }
  if (is_send_off(instruction)) return send_off_count(instruction);
  return 0;
}

// Longest advance a timed control word can take: 128 for a PIC delay, 4096 for
// an XPIC delay; absent for every other word.
constexpr std::optional<std::uint32_t> maximum_timed_instruction_advance(std::uint32_t instruction) {
  if (is_delay_pic(instruction)) return maximum_delay_pic_cycles;
  if (is_delay_xpic(instruction)) return maximum_delay_xpic_cycles;
  return std::nullopt;
}

// Total advance of a program or row; the payload word after a SENDPICP first
// word is skipped. Fails with "plan event horizon overflow".
ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// Rewrites the advance field of a plain, PIC or XPIC delay so that it takes
// exactly `advance` cycles.
ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance);

// Plain delays from `event_cycles` to `target_cycles`, at most 0x80000 cycles a word.
ExchangeResult<void> append_plain_delay(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                        std::uint32_t target_cycles);

// Plain delays to `target_cycles` that leave the word count with parity
// `word_parity` (0 or 1), so that a SENDPICP can start right after them.
ExchangeResult<void> append_plain_delay_aligned(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                                std::uint32_t target_cycles, std::uint32_t word_parity);

// True when both events take effect at one cycle and one is a PIC control and
// the other an XPIC control: one SENDPICP issues them together.
constexpr bool receive_events_can_share_instruction(const ReceiveEvent& left, const ReceiveEvent& right) {
  return left.cycles == right.cycles &&
         ((is_pic(left.kind) && is_xpic(right.kind)) || (is_xpic(left.kind) && is_pic(right.kind)));
}

// Checks that every group of events at one cycle (events sorted by cycles) can
// be issued: one event, or one PIC and one XPIC control.
ExchangeResult<void> validate_receive_events(std::span<const ReceiveEvent> events);

// Issues the events (sorted by cycles) while the tile is not sending — single
// events as timed PIC/XPIC delays, pairs as dummy SENDPICPs — then pads with
// plain delays to `horizon_cycles`. With `align_control_pairs` every SENDPICP
// starts at an even word index.
ExchangeResult<void> append_receive_events(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                           std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles,
                                           bool align_control_pairs);

// One group of append_receive_events: a single event (a timed PIC/XPIC delay)
// or a PIC and an XPIC event at one cycle (a dummy SENDPICP running up to
// `next_start`, the issue cycle of the next event or the horizon), issued
// exactly as append_receive_events issues it.
ExchangeResult<void> append_receive_group(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                          std::span<const ReceiveEvent> group, std::uint32_t next_start,
                                          bool align_control_pairs);

// SENDPIC word: a send of count_minus_one + 1 words carrying the event's control.
ExchangeResult<std::uint32_t> encode_send_control(std::uint32_t count_minus_one, const ReceiveEvent& event);

// SENDPICP pair (first word, payload word): an explicit-style send that also
// carries one PIC and one XPIC control taking effect at the same cycle.
ExchangeResult<std::pair<std::uint32_t, std::uint32_t>> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events);

}  // namespace orlo::target
