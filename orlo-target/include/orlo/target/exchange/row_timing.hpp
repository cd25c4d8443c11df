#pragma once

// Row timing: the cycle facts of a sender or receiver row, found by walking
// its words and adding their advances.
//
// A sender row yields the interval in which its payload leaves the tile and the
// cycle at which the row ends. A receiver row yields its receive events (the
// timed incoming-control writes) and the cycles of its source, neutral,
// format and pointer controls. Shifted to a schedule offset and adapted to the
// tile's open receive stream, a receiver row's timing becomes the receive
// window of a placed transfer.
//
// All cycles count from the phase-entry sync (the Sync word of a row occupies
// no cycles). Every sum that could leave 32 bits fails with a Schedule reason
// instead of wrapping. Callers compute a row's timing once at offset 0 and
// derive every candidate offset from it with the *_from_base functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/exchange/row.hpp"
#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

struct SenderRowTiming {
  // Cycle of the first payload word.
  std::uint32_t start_cycles = 0;
  // Cycle just after the last payload word.
  std::uint32_t end_cycles = 0;
  // Cycle at which the row's last instruction ends.
  std::uint32_t horizon_cycles = 0;

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// The values of SenderRowTiming under the names the phase builder uses.
struct ScheduledSenderTiming {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;

  friend bool operator==(const ScheduledSenderTiming&, const ScheduledSenderTiming&) = default;
};

struct ReceiveRowTiming {
  ReceiveMode mode = ReceiveMode::Ordinary;
  // The row's receive events in row order.
  std::vector<ReceiveEvent> events;
  // Cycle of the neutral (stop-listening) control.
  std::optional<std::uint32_t> neutral_cycles;
  // Cycle of the source-select control.
  std::optional<std::uint32_t> source_cycles;
  // Cycles of the paired format start and end controls.
  std::optional<std::uint32_t> format_start_cycles;
  std::optional<std::uint32_t> format_end_cycles;
  // Cycle of the receive-pointer control.
  std::optional<std::uint32_t> pointer_cycles;
  // Cycle at which the row's last instruction ends.
  std::uint32_t horizon_cycles = 0;
  // Byte address carried by the pointer control.
  std::optional<std::uint32_t> pointer_address;

  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

// A receive row placed at a schedule offset, adapted to the tile's open stream.
struct ScheduledReceiverWindow {
  // The events as they will be emitted, sorted by cycles.
  std::vector<ReceiveEvent> events;
  std::optional<std::uint32_t> pointer_address;
  // Cycles during which the tile's incoming mux serves this transfer.
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
  // Cycles during which the payload is written into the tile's memory.
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  // Cycle until which the row keeps the tile busy.
  std::uint32_t horizon = 0;

  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

// The payload interval and horizon of a sender row whose Sync sits at
// `schedule_offset`. Fails with "sender row entry" (no Sync first), "sender
// row return" (no Return), "sender event horizon overflow" and "sender
// payload" (no explicit or offset send).
ExchangeResult<SenderRowTiming> sender_row_timing(const Row& row, std::uint32_t schedule_offset);

// `base` (normally the timing at offset 0) shifted by `offset` cycles: equal to
// sender_row_timing(row, base_offset + offset) for the row `base` came from.
// Fails with "sender event horizon overflow".
ExchangeResult<SenderRowTiming> sender_row_timing_from_base(const SenderRowTiming& base, std::uint32_t offset);

// sender_row_timing under the builder's field names.
ExchangeResult<ScheduledSenderTiming> scheduled_sender_timing(const Row& row, std::uint32_t schedule_offset);

// The receive events, control cycles, mode and horizon of a receiver row whose
// Sync sits at `schedule_offset`.
ExchangeResult<ReceiveRowTiming> receive_row_timing(const Row& row, std::uint32_t schedule_offset);

// `base` with `offset` added to every cycle; "receive offset overflow" when
// any of them would leave 32 bits.
ExchangeResult<ReceiveRowTiming> receive_row_timing_from_base(const ReceiveRowTiming& base, std::uint32_t offset);

// The window of a receive row (timing `base` at offset 0) placed at
// `schedule_offset` for `received_words` items, after the tile's open stream
// `previous` if any. An ordinary receive listens for exactly received_words
// cycles from its source control (its neutral control moves there), and a
// receive that continues `previous` in memory drops its pointer control.
ExchangeResult<ScheduledReceiverWindow> scheduled_receive_window(const ReceiveRowTiming& base,
                                                                 std::uint32_t schedule_offset,
                                                                 std::uint32_t received_words,
                                                                 const std::optional<ReceiveStream>& previous);

// scheduled_receive_window without allocation: the window's events are written,
// sorted, to the front of `events` (which must hold at least base.events.size()
// entries) and their number is returned in `event_count`. Same results and
// errors as scheduled_receive_window.
struct ReceiveWindowBounds {
  std::optional<std::uint32_t> pointer_address;
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;
  std::size_t event_count = 0;

  friend bool operator==(const ReceiveWindowBounds&, const ReceiveWindowBounds&) = default;
};
ExchangeResult<ReceiveWindowBounds> scheduled_receive_window_into(const ReceiveRowTiming& base,
                                                                  std::uint32_t schedule_offset,
                                                                  std::uint32_t received_words,
                                                                  const std::optional<ReceiveStream>& previous,
                                                                  std::span<ReceiveEvent> events);

}  // namespace orlo::target
