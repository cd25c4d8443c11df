#pragma once

// Emission of a tile's exchange program from its TileProgramSchedule.
//
// A program is the exact word sequence that, run from the phase-entry sync,
// sends every outgoing message over its scheduled cycles and issues every
// incoming control at its scheduled cycle. Layout, in order:
//   for each sender (by start cycle): the receive events before the sender's
//   start, issued as timed PIC/XPIC delays or dummy SENDPICPs and padded with
//   plain delays up to the start; then the message itself, whose send words
//   also carry every receive event in [start, end] (end inclusive) as SENDPIC
//   or SENDPICP words;
//   the receive events after the last sender, padded with plain delays to the
//   tile's horizon;
//   one Return word.
// The program's total advance equals the horizon.
//
// A SENDPICP must start at an even word index of the program, so a message
// that has to carry a control pair splits its payload words so that the pair
// lands on an even index; when that is impossible emission fails with the
// retryable reason "SENDPICP instruction alignment".
//
// The emitters append to a caller-owned word list and advance the caller's
// cycle counter. On failure the words already appended stay in the list and
// the caller discards it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/exchange/row.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

// The program of one tile: senders (in any order; they must not overlap) and
// receive events (in any order) emitted from cycle 0 up to `horizon_cycles`,
// followed by the Return word.
ExchangeResult<std::vector<std::uint32_t>> build_scheduled_program(std::span<const ScheduledSenderRow> senders,
                                                                   std::span<const ReceiveEvent> receive_events,
                                                                   std::uint32_t horizon_cycles);

// Emits one outgoing message: plain delays up to its start, then its payload
// as send words, where `controls` (the receive events in [start, end], sorted
// by cycles) ride on SENDPIC words (one event) or SENDPICP pairs (a PIC and an
// XPIC event at one cycle). Ends exactly at the sender's end cycle.
ExchangeResult<void> append_sender_message(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                           const ScheduledSenderRow& sender, std::span<const ReceiveEvent> controls);

// Emits `count` plain payload words of the current message: an explicit send
// (at most 64 words) first when the message has not started, offset sends (at
// most 4096 words) after that. With `final_word_parity` the words are split so
// that the program's word count ends with that parity, ready for a SENDPICP.
// Updates `remaining` and `sent` (payload words left and sent so far) and
// `started` (whether the explicit send has been emitted).
ExchangeResult<void> emit_sender_words(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                       std::uint32_t initial_instruction, std::uint32_t direction,
                                       std::uint32_t& remaining, std::uint32_t& sent, bool& started,
                                       std::uint32_t count, std::optional<std::uint32_t> final_word_parity);

namespace detail {

// Buffers that the check-only emissions reuse, owned by whoever drives a run
// of checks (the phase builder); once they have grown, repeated checks do not
// allocate. Their contents mean nothing between two checks.
struct EmissionScratch {
  std::vector<ScheduledSenderRow> joined_senders;
  std::vector<ScheduledSenderRow> ordered_senders;
  std::vector<ReceiveEvent> kept_events;
  std::vector<ReceiveEvent> joined_events;
  std::vector<ReceiveEvent> ordered_events;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> trace_words;
  std::vector<ScheduledSenderRow> suffix_senders;
  std::vector<ReceiveEvent> suffix_events;
};

// An EmissionScratch held as a member of a copyable, comparable owner: a copy
// starts with empty buffers, assignment keeps the target's own buffers, and
// any two compare equal, so the buffers never show in the owner's value.
class EmissionScratchSlot {
 public:
  EmissionScratchSlot() = default;
  EmissionScratchSlot(const EmissionScratchSlot&) {}
  EmissionScratchSlot& operator=(const EmissionScratchSlot&) { return *this; }
  EmissionScratchSlot(EmissionScratchSlot&&) noexcept = default;
  EmissionScratchSlot& operator=(EmissionScratchSlot&&) noexcept = default;
  ~EmissionScratchSlot() = default;

  EmissionScratch& get() { return scratch_; }

  friend bool operator==(const EmissionScratchSlot&, const EmissionScratchSlot&) { return true; }

 private:
  EmissionScratch scratch_;
};

}  // namespace detail

// Exactly the result of `schedule.finish()`, built in `scratch`, so repeated
// checks with the same scratch do not allocate once it has grown. The program
// stays valid until the next check with that scratch.
ExchangeResult<std::span<const std::uint32_t>> check_finish(const TileProgramSchedule& schedule,
                                                            detail::EmissionScratch& scratch);
// The same program in a list of its own (buffers local to the call).
ExchangeResult<std::vector<std::uint32_t>> check_finish(const TileProgramSchedule& schedule);

// Exactly the result of finish() on a copy of `schedule` after apply_sender /
// apply_receiver of `placement` (checked against `schedule`), without copying
// or changing the schedule; the program lives in `scratch` as for check_finish.
ExchangeResult<std::span<const std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                                 const SenderPlacement& placement,
                                                                 detail::EmissionScratch& scratch);
ExchangeResult<std::span<const std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                                 const ReceiverPlacement& placement,
                                                                 detail::EmissionScratch& scratch);
// The same programs in lists of their own (buffers local to the call).
ExchangeResult<std::vector<std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                             const SenderPlacement& placement);
ExchangeResult<std::vector<std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                             const ReceiverPlacement& placement);

// A sender row's explicit send word and the number of payload words the row sends.
struct SenderPayload {
  std::uint32_t initial = 0;
  std::uint32_t words = 0;

  friend constexpr bool operator==(const SenderPayload&, const SenderPayload&) = default;
};

// The explicit send word of a sender row and the row's total payload word
// count (explicit and offset sends). Fails with "multiple initial sends",
// "sender payload overflow" or, when the row has no explicit send, "sender payload".
ExchangeResult<SenderPayload> sender_payload(const Row& row);

// The explicit send `instruction` with its word count set to `words` (1 to 64).
// Fails with "initial send size" for any other word or count.
ExchangeResult<std::uint32_t> resize_send(std::uint32_t instruction, std::uint32_t words);

namespace detail {

inline constexpr std::uint64_t unbounded_reach = ~std::uint64_t{0};

// Emits the next step of the program of `senders` (ordered by start cycle)
// and `events` (ordered by cycle) with horizon `horizon_cycles`, from
// `cursor`, whose indices point into those lists: one group of events issued
// while the tile is idle, one sender message (with the delay before it and the
// events it carries), or the final delay and the Return word. `reach` is set,
// before anything can fail, to the last cycle whose contents the step depends
// on (unbounded where it depends on the horizon). Running the steps from a
// fresh cursor until it is finished appends exactly the words of
// build_scheduled_program, and stops at the same failure.
ExchangeResult<void> emit_program_step(std::span<const ScheduledSenderRow> senders,
                                       std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles,
                                       EmissionCursor& cursor, std::vector<std::uint32_t>& words,
                                       std::uint64_t& reach);

}  // namespace detail

}  // namespace orlo::target
