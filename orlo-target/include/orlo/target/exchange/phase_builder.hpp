#pragma once

// The phase program builder: one tile program schedule per tile of an exchange
// phase, the place where the scheduler turns placement decisions into per-tile
// exchange programs.
//
// A resolved transfer is placed at one schedule offset: its sender row and all
// of its receiver rows are shifted by that many cycles from the phase-entry
// sync (the rows' own timings carry the route latencies). The builder answers
// where a transfer can start at the earliest, whether an offset encodes, and
// what the transfer's cycle timings are at an offset; it records a transfer
// all or nothing, and at the end emits and self-checks every tile's program.
//
// Queries never change the builder. A failed append leaves it exactly as it
// was. Tile numbers are logical and index `tile_states` directly; a tile that
// is not below the tile count fails with ExchangeError::Tile.

#include <cstdint>
#include <optional>
#include <vector>

#include "orlo/target/exchange/emission.hpp"
#include "orlo/target/exchange/row_timing.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/exchange/transfer.hpp"
#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

// The cycle timings of one transfer at one offset, counted from the phase-entry sync.
struct PhaseTransferTiming {
  // First payload cycle of the sender.
  std::uint32_t payload_start = 0;
  // Cycle after the sender's last payload word.
  std::uint32_t payload_end = 0;
  // The sender row's horizon.
  std::uint32_t sender_horizon = 0;
  // Per receiver, in the transfer's receiver order: the receive window's
  // payload start, payload end and horizon.
  std::vector<std::uint32_t> receiver_payload_starts;
  std::vector<std::uint32_t> receiver_payload_ends;
  std::vector<std::uint32_t> receiver_horizons;
  // The largest of sender_horizon and every receiver horizon.
  std::uint32_t horizon = 0;

  // The cycle at which the transfer's data has fully arrived: the largest of
  // payload_end and every receiver payload end.
  std::uint32_t payload_completion() const;

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

// The finished phase.
struct PhasePrograms {
  // Per tile: its exchange program, absent for a tile on which nothing was placed.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  // Per tile: its horizon (0 for an idle tile).
  std::vector<std::uint32_t> tile_event_cycles;
  // The phase horizon: the largest tile horizon, 0 without tiles.
  std::uint32_t event_cycles = 0;

  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};

// The timings at offset 0 of a resolved transfer's rows, computed once for
// all the queries and the append of one placement.
struct PreparedTransfer {
  SenderRowTiming sender;
  // One per receiver row paired with a receiver tile, in receiver order.
  std::vector<ReceiveRowTiming> receivers;
};

// The rows' offset-0 timings of `transfer`, or the first error computing
// them (the sender row first, then the receiver rows in order).
ExchangeResult<PreparedTransfer> prepare_transfer(const ResolvedTransfer& transfer);

// Every active tile's program as emitted by a check of a builder, kept flat:
// tile t's program is words[starts[t] .. starts[t + 1]) when active[t].
struct CheckedPrograms {
  std::vector<std::uint32_t> words;
  std::vector<std::size_t> starts;
  std::vector<bool> active;
};

struct PhaseProgramBuilder {
  // One schedule per tile, indexed by logical tile number.
  std::vector<TileProgramSchedule> tile_states;
  // The buffers every encoding check of this builder emits into, reused from
  // one check to the next; a copy starts with its own empty buffers, and they
  // take no part in the builder's value.
  mutable detail::EmissionScratchSlot emission_scratch;

  // A builder with `tile_count` empty schedules.
  static PhaseProgramBuilder create(std::uint16_t tile_count);

  // The largest tile horizon so far, 0 if none.
  std::uint32_t event_cycles() const;

  // The smallest offset, not below `requested`, at which the transfer's sender
  // row fits its source tile, every receiver row fits its tile, the reserved
  // partner tile (if any) is already past its horizon, and the source and
  // receiver programs still encode. An offset whose programs would need a
  // SENDPICP at an odd word index is skipped; every other encoding failure is
  // returned. Fails with "receive offset overflow" when that retry would pass
  // the 32-bit range.
  ExchangeResult<std::uint32_t> earliest_transfer_offset(const ResolvedTransfer& transfer,
                                                         std::uint32_t requested) const;

  // As earliest_transfer_offset without the encoding test: encoding problems
  // are found later, by finish.
  ExchangeResult<std::uint32_t> earliest_transfer_offset_deferred(const ResolvedTransfer& transfer,
                                                                  std::uint32_t requested) const;

  // Whether the source program with the sender row at `schedule_offset`, and
  // every receiver program with its row there, would still emit: nothing, or
  // the first failure (source first, then receivers in order). The reserved
  // partner is not tested.
  ExchangeResult<void> transfer_is_encodable_at(const ResolvedTransfer& transfer,
                                                std::uint32_t schedule_offset) const;

  // The transfer's timings at `schedule_offset`, with every receive window
  // computed against its tile's current open receive stream.
  ExchangeResult<PhaseTransferTiming> transfer_timing_at(const ResolvedTransfer& transfer,
                                                         std::uint32_t schedule_offset) const;

  // Records the transfer at `schedule_offset`: the sender row on the source,
  // each receiver row on its tile, and the reserved partner kept busy up to the
  // sender's horizon (nothing is added to the partner's program). Rejects only
  // the conflicts the tile schedules detect, so pass an offset found by an
  // earliest-offset search on this same builder state. All or nothing.
  ExchangeResult<PhaseTransferTiming> append_transfer_at(const ResolvedTransfer& transfer,
                                                         std::uint32_t schedule_offset);

  // The three placement operations above from the transfer's prepared row
  // timings (prepare_transfer of the same transfer): the same results. The
  // offset search encodes-checks when `validate_encoding` is set, and then
  // sets `*encoding_failed` (when given) if some offset failed its check, so
  // that the deferred search would have gone another way; transfer_timing_at
  // fills `timing`, reusing its lists.
  ExchangeResult<std::uint32_t> earliest_transfer_offset(const ResolvedTransfer& transfer,
                                                         const PreparedTransfer& prepared, std::uint32_t requested,
                                                         bool validate_encoding,
                                                         bool* encoding_failed = nullptr) const;
  ExchangeResult<void> transfer_timing_at(const ResolvedTransfer& transfer, const PreparedTransfer& prepared,
                                          std::uint32_t schedule_offset, PhaseTransferTiming& timing) const;
  ExchangeResult<PhaseTransferTiming> append_transfer_at(const ResolvedTransfer& transfer,
                                                         const PreparedTransfer& prepared,
                                                         std::uint32_t schedule_offset);
  // append_transfer_at for a caller that already holds the transfer's timing
  // at `schedule_offset` on this builder as it stands (`timing`, from
  // transfer_timing_at): records the transfer, all or nothing.
  ExchangeResult<void> append_transfer_at(const ResolvedTransfer& transfer, const PreparedTransfer& prepared,
                                          std::uint32_t schedule_offset, const PhaseTransferTiming& timing);

  // Emits every active tile's program and checks it against its schedule; the
  // first failure, in tile order, is returned. Consumes the builder.
  ExchangeResult<PhasePrograms> finish() &&;

  // Runs exactly the emission and self-check of finish, in the same order,
  // without consuming the builder or keeping the programs: success, or the
  // error finish would return.
  ExchangeResult<void> check_finish() const;
  // check_finish that also keeps the emitted programs in `programs` (left
  // unspecified on failure).
  ExchangeResult<void> check_finish(CheckedPrograms& programs) const;
  // What finish returns, from the programs a successful check_finish of this
  // builder (unchanged since) kept.
  PhasePrograms finished_from(const CheckedPrograms& programs) const;

  friend bool operator==(const PhaseProgramBuilder&, const PhaseProgramBuilder&) = default;
};

}  // namespace orlo::target
