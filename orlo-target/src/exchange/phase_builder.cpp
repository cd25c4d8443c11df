/*
 * Builds per-tile exchange programs for a phase by placing transfers on a shared vector of tile
 * schedules. earliest_transfer_offset searches for a placement by feeding a candidate offset
 * through the sender's, the reserved partner's and each receiver's constraints until all agree. It
 * can optionally retry past offsets whose programs would not encode. transfer_timing_at reports
 * the payload windows at a chosen offset. append_transfer_at checks every affected tile against
 * the unchanged state and then applies all updates together. prepare_transfer computes offset-0
 * row timings once for reuse. finish and check_finish emit each tile's program and re-validate it
 * with validate_tile_program.
 */
#include "orlo/target/exchange/phase_builder.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "orlo/target/exchange/emission.hpp"
#include "orlo/target/exchange/parse.hpp"
#include "orlo/target/exchange/row_timing.hpp"

namespace orlo::target {

namespace {

// Receiver rows pair with the transfer's receiver tiles position by position.
std::size_t receiver_count(const ResolvedTransfer& transfer) {
  // Extra entries in either list are ignored, so only matched tile and row pairs are placed.
  return std::min(transfer.receivers.size(), transfer.plan.receivers.size());
}

// The schedule of `tile`, or Tile(tile) when it is out of range.
template <class Builder>
auto schedule_of(Builder& builder, std::uint16_t tile) -> ExchangeResult<decltype(&builder.tile_states[0])> {
  // Returns a pointer into tile_states whose constness follows the builder's. The same helper
  // therefore serves both const checks and mutating commits.
  if (tile >= builder.tile_states.size()) return std::unexpected(ExchangeError::tile(tile));
  return &builder.tile_states[tile];
}

// A window computed without allocating: a row has at most one event per word.
struct WindowEvents {
  std::array<ReceiveEvent, row_words> inline_events{};
  std::vector<ReceiveEvent> heap_events;

  // Returns the whole inline array when the base has no more events than it holds, which is always
  // at least as long as needed. Only a larger base grows the heap vector, which stays allocated
  // for later receivers.
  std::span<ReceiveEvent> for_base(const ReceiveRowTiming& base) {
    if (base.events.size() <= inline_events.size()) return inline_events;
    heap_events.resize(base.events.size());
    return heap_events;
  }
};

// Whether some tile number occurs twice; such a transfer is committed by the
// later update of each tile (both built from the state before the call).
bool has_repeated_tile(std::span<const std::uint16_t> tiles) {
  // Lists of up to 8 tiles are checked pairwise against earlier entries without allocating. Longer
  // lists are copied, sorted and scanned for equal neighbours.
  if (tiles.size() <= 8) {
    for (std::size_t index = 1; index < tiles.size(); ++index) {
      if (std::find(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(index), tiles[index]) !=
          tiles.begin() + static_cast<std::ptrdiff_t>(index)) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::uint16_t> sorted(tiles.begin(), tiles.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

// Returns the latest payload end over the sender and every receiver. For example, a sender end of
// 12 with receiver ends 15 and 9 gives 15.
std::uint32_t PhaseTransferTiming::payload_completion() const {
  std::uint32_t completion = payload_end;
  for (const std::uint32_t end : receiver_payload_ends) completion = std::max(completion, end);
  return completion;
}

// Creates one default schedule per tile; tile numbers in transfers index this vector.
PhaseProgramBuilder PhaseProgramBuilder::create(std::uint16_t tile_count) {
  PhaseProgramBuilder builder;
  builder.tile_states.resize(tile_count);
  return builder;
}

// The phase length is the longest tile horizon, or zero when there are no tiles.
std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t cycles = 0;
  for (const TileProgramSchedule& schedule : tile_states) cycles = std::max(cycles, schedule.event_cycles());
  return cycles;
}

namespace {

// transfer_is_encodable_at, optionally from the rows' offset-0 timings when
// the caller already has them. Each tile's program is checked as it would be
// after the append, from the schedule and the checked placement; the
// schedules are not copied.
ExchangeResult<void> encodable_at(const PhaseProgramBuilder& builder, const ResolvedTransfer& transfer,
                                  std::uint32_t schedule_offset, const SenderRowTiming* sender_base,
                                  std::span<const ReceiveRowTiming> receiver_bases) {
  // The builder's shared emission buffers are reused for the source tile and for every receiver
  // tile checked here.
  detail::EmissionScratch& scratch = builder.emission_scratch.get();
  const auto source = schedule_of(builder, transfer.source);
  if (!source) return std::unexpected(source.error());
  // Reuses the sender row's offset-0 timing when the caller has it; otherwise check_sender_at
  // computes it.
  const auto sender = sender_base != nullptr
                          ? (*source)->check_sender_at(transfer.plan.sender, *sender_base, schedule_offset)
                          : (*source)->check_sender_at(transfer.plan.sender, schedule_offset);
  if (!sender) return std::unexpected(sender.error());
  // The source tile's program must still encode once the sender placement is added.
  if (const auto program = (*source)->check_encodable_with(*sender, scratch); !program) {
    return std::unexpected(program.error());
  }

  const std::size_t receivers = receiver_count(transfer);
  for (std::size_t index = 0; index < receivers; ++index) {
    const auto tile = schedule_of(builder, transfer.receivers[index]);
    if (!tile) return std::unexpected(tile.error());
    std::optional<ReceiveRowTiming> computed;
    // Receivers beyond the given bases have their offset-0 timing computed here, one at a time.
    if (index >= receiver_bases.size()) {
      auto base = receive_row_timing(transfer.plan.receivers[index], 0);
      if (!base) return std::unexpected(base.error());
      computed = std::move(*base);
    }
    const ReceiveRowTiming& base = computed ? *computed : receiver_bases[index];
    const auto placement = (*tile)->check_receiver_at(base, schedule_offset, transfer.words);
    if (!placement) return std::unexpected(placement.error());
    if (const auto program = (*tile)->check_encodable_with(*placement, scratch); !program) {
      return std::unexpected(program.error());
    }
  }
  return {};
}

// The earliest offset at or after `requested` at which every tile of the
// transfer accepts its row; with `validate_encoding`, offsets whose programs
// would need a misaligned SENDPICP are skipped as well.
ExchangeResult<std::uint32_t> earliest_transfer_offset_impl(const PhaseProgramBuilder& builder,
                                                            const ResolvedTransfer& transfer,
                                                            std::uint32_t requested, bool validate_encoding,
                                                            const PreparedTransfer* prepared = nullptr,
                                                            bool* encoding_failed = nullptr) {
  // Searches for an offset that the sender, the reserved partner and every receiver all accept.
  // Each pass feeds the current offset through each constraint in turn, and passes repeat until
  // one leaves it unchanged. With encoding validation, an offset that fails only on a retryable
  // alignment error is abandoned for the next one, and the search resumes from there. Any other
  // error ends the search.
  const auto source = schedule_of(builder, transfer.source);
  if (!source) return std::unexpected(source.error());

  // The rows' offset-0 timings, computed during the first pass in the order
  // the tiles are visited (so the first failure is the one a plain pass would
  // meet) and shifted for every later candidate offset; or all given up front.
  const std::size_t receivers = receiver_count(transfer);
  std::optional<SenderRowTiming> sender_base;
  std::vector<ReceiveRowTiming> computed_bases;
  std::span<const ReceiveRowTiming> receiver_bases;
  if (prepared != nullptr) {
    sender_base = prepared->sender;
    receiver_bases = prepared->receivers;
  } else {
    computed_bases.reserve(receivers);
  }
  const TileProgramSchedule* partner = nullptr;

  std::uint32_t offset = requested;
  for (;;) {
    std::uint32_t previous = offset;
    do {
      previous = offset;
      // Computed once and kept for every later candidate offset.
      if (!sender_base) {
        auto base = sender_row_timing(transfer.plan.sender, 0);
        if (!base) return std::unexpected(base.error());
        sender_base = *base;
      }
      const auto sender_offset = (*source)->earliest_sender_offset(*sender_base, offset);
      if (!sender_offset) return std::unexpected(sender_offset.error());
      offset = *sender_offset;

      if (transfer.reserved_source) {
        if (partner == nullptr) {
          const auto found = schedule_of(builder, *transfer.reserved_source);
          if (!found) return std::unexpected(found.error());
          partner = *found;
        }
        // The offset may not come before the reserved partner's current horizon.
        offset = std::max(offset, partner->event_cycles());
      }

      for (std::size_t index = 0; index < receivers; ++index) {
        const auto tile = schedule_of(builder, transfer.receivers[index]);
        if (!tile) return std::unexpected(tile.error());
        // Each receiver's base is computed the first time that receiver is reached. The span is
        // re-pointed after each push_back because the vector may reallocate.
        if (index == receiver_bases.size()) {
          auto base = receive_row_timing(transfer.plan.receivers[index], 0);
          if (!base) return std::unexpected(base.error());
          computed_bases.push_back(std::move(*base));
          receiver_bases = computed_bases;
        }
        const auto receiver_offset = (*tile)->earliest_receiver_offset(receiver_bases[index], transfer.words, offset);
        if (!receiver_offset) return std::unexpected(receiver_offset.error());
        offset = *receiver_offset;
      }
    } while (offset != previous);

    // Without validation, the agreed offset is returned even if its programs would not encode.
    if (!validate_encoding) return offset;
    const auto encodable = encodable_at(builder, transfer, offset, &*sender_base, receiver_bases);
    if (encodable) return offset;
    // Set on any encoding failure, including one that ends the search with an error.
    if (encoding_failed != nullptr) *encoding_failed = true;
    if (!encodable.error().is_retryable_alignment()) return std::unexpected(encodable.error());
    // Retrying one cycle later reruns the agreement loop. The offset is not allowed to pass the
    // 32-bit maximum.
    if (!__builtin_add_overflow(offset, 1u, &offset)) continue;
    return schedule_error("receive offset overflow");
  }
}

}  // namespace

// Returns only offsets at which every affected program encodes.
ExchangeResult<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(const ResolvedTransfer& transfer,
                                                                            std::uint32_t requested) const {
  return earliest_transfer_offset_impl(*this, transfer, requested, true);
}

// Skips the encoding check, so the returned offset may still fail transfer_is_encodable_at.
ExchangeResult<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    const ResolvedTransfer& transfer, std::uint32_t requested) const {
  return earliest_transfer_offset_impl(*this, transfer, requested, false);
}

// Computes the sender and receiver rows' offset-0 timings once. Repeated searches, timings and
// appends for the same transfer can then shift them instead of recomputing them.
ExchangeResult<PreparedTransfer> prepare_transfer(const ResolvedTransfer& transfer) {
  PreparedTransfer prepared;
  auto sender = sender_row_timing(transfer.plan.sender, 0);
  if (!sender) return std::unexpected(sender.error());
  prepared.sender = *sender;
  const std::size_t receivers = receiver_count(transfer);
  prepared.receivers.reserve(receivers);
  for (std::size_t index = 0; index < receivers; ++index) {
    auto base = receive_row_timing(transfer.plan.receivers[index], 0);
    if (!base) return std::unexpected(base.error());
    prepared.receivers.push_back(std::move(*base));
  }
  return prepared;
}

ExchangeResult<std::uint32_t> PhaseProgramBuilder::earliest_transfer_offset(const ResolvedTransfer& transfer,
                                                                            const PreparedTransfer& prepared,
                                                                            std::uint32_t requested,
                                                                            bool validate_encoding,
                                                                            bool* encoding_failed) const {
  return earliest_transfer_offset_impl(*this, transfer, requested, validate_encoding, &prepared, encoding_failed);
}

// Computes every row timing itself, because no prepared bases are given.
ExchangeResult<void> PhaseProgramBuilder::transfer_is_encodable_at(const ResolvedTransfer& transfer,
                                                                   std::uint32_t schedule_offset) const {
  return encodable_at(*this, transfer, schedule_offset, nullptr, {});
}

namespace {

// transfer_timing_at; the receiver rows' offset-0 timings are left in
// `receiver_bases` for a caller that goes on to place the rows.
ExchangeResult<PhaseTransferTiming> timing_at(const PhaseProgramBuilder& builder, const ResolvedTransfer& transfer,
                                              std::uint32_t schedule_offset,
                                              std::vector<ReceiveRowTiming>& receiver_bases) {
  // Each receiver's window is computed using that tile's receive stream, and the first failing
  // tile or row ends the call. The overall horizon is the largest of the sender's and the
  // receivers' horizons. For example, a sender horizon of 20 with receiver horizons 18 and 25
  // gives 25.
  const auto source = schedule_of(builder, transfer.source);
  if (!source) return std::unexpected(source.error());
  const auto sender = scheduled_sender_timing(transfer.plan.sender, schedule_offset);
  if (!sender) return std::unexpected(sender.error());

  const std::size_t receivers = receiver_count(transfer);
  PhaseTransferTiming timing;
  timing.payload_start = sender->payload_start;
  timing.payload_end = sender->payload_end;
  timing.sender_horizon = sender->horizon;
  timing.horizon = sender->horizon;
  timing.receiver_payload_starts.reserve(receivers);
  timing.receiver_payload_ends.reserve(receivers);
  timing.receiver_horizons.reserve(receivers);
  receiver_bases.clear();
  receiver_bases.reserve(receivers);

  // One scratch serves every receiver. Each window is read out before the next call overwrites it.
  WindowEvents scratch;
  for (std::size_t index = 0; index < receivers; ++index) {
    const auto tile = schedule_of(builder, transfer.receivers[index]);
    if (!tile) return std::unexpected(tile.error());
    auto base = receive_row_timing(transfer.plan.receivers[index], 0);
    if (!base) return std::unexpected(base.error());
    const auto window = scheduled_receive_window_into(*base, schedule_offset, transfer.words,
                                                      (*tile)->receive_stream(), scratch.for_base(*base));
    if (!window) return std::unexpected(window.error());
    timing.receiver_payload_starts.push_back(window->payload_start);
    timing.receiver_payload_ends.push_back(window->payload_end);
    timing.receiver_horizons.push_back(window->horizon);
    timing.horizon = std::max(timing.horizon, window->horizon);
    receiver_bases.push_back(std::move(*base));
  }
  return timing;
}

// timing_at from prepared row timings, into `timing`.
ExchangeResult<void> prepared_timing_at(const PhaseProgramBuilder& builder, const ResolvedTransfer& transfer,
                                        const PreparedTransfer& prepared, std::uint32_t schedule_offset,
                                        PhaseTransferTiming& timing) {
  // Clears the receiver vectors first, so one timing object can be reused across calls. The sender
  // timing is shifted from the prepared base rather than recomputed.
  const auto source = schedule_of(builder, transfer.source);
  if (!source) return std::unexpected(source.error());
  const auto sender = sender_row_timing_from_base(prepared.sender, schedule_offset);
  if (!sender) return std::unexpected(sender.error());

  const std::size_t receivers = receiver_count(transfer);
  timing.payload_start = sender->start_cycles;
  timing.payload_end = sender->end_cycles;
  timing.sender_horizon = sender->horizon_cycles;
  timing.horizon = sender->horizon_cycles;
  timing.receiver_payload_starts.clear();
  timing.receiver_payload_ends.clear();
  timing.receiver_horizons.clear();
  timing.receiver_payload_starts.reserve(receivers);
  timing.receiver_payload_ends.reserve(receivers);
  timing.receiver_horizons.reserve(receivers);

  WindowEvents scratch;
  for (std::size_t index = 0; index < receivers; ++index) {
    const auto tile = schedule_of(builder, transfer.receivers[index]);
    if (!tile) return std::unexpected(tile.error());
    const ReceiveRowTiming& base = prepared.receivers[index];
    const auto window = scheduled_receive_window_into(base, schedule_offset, transfer.words,
                                                      (*tile)->receive_stream(), scratch.for_base(base));
    if (!window) return std::unexpected(window.error());
    timing.receiver_payload_starts.push_back(window->payload_start);
    timing.receiver_payload_ends.push_back(window->payload_end);
    timing.receiver_horizons.push_back(window->horizon);
    timing.horizon = std::max(timing.horizon, window->horizon);
  }
  return {};
}

}  // namespace

ExchangeResult<void> PhaseProgramBuilder::transfer_timing_at(const ResolvedTransfer& transfer,
                                                             const PreparedTransfer& prepared,
                                                             std::uint32_t schedule_offset,
                                                             PhaseTransferTiming& timing) const {
  return prepared_timing_at(*this, transfer, prepared, schedule_offset, timing);
}

ExchangeResult<PhaseTransferTiming> PhaseProgramBuilder::transfer_timing_at(const ResolvedTransfer& transfer,
                                                                            std::uint32_t schedule_offset) const {
  std::vector<ReceiveRowTiming> receiver_bases;
  return timing_at(*this, transfer, schedule_offset, receiver_bases);
}

namespace {

// Records the transfer at `schedule_offset`, whose timing there is `timing`
// and whose receiver rows' offset-0 timings are `receiver_bases`; the sender
// row is checked from `sender_base` when given.
ExchangeResult<void> commit_transfer(PhaseProgramBuilder& builder, const ResolvedTransfer& transfer,
                                     std::uint32_t schedule_offset, const PhaseTransferTiming& timing,
                                     std::span<const ReceiveRowTiming> receiver_bases,
                                     const SenderRowTiming* sender_base) {
  std::vector<TileProgramSchedule>& tile_states = builder.tile_states;
  // Check every update against the state before the call, then apply them
  // all: a failure leaves every tile as it was.
  struct PartnerRaise {
    std::uint32_t cycles = 0;
  };
  struct Update {
    std::uint16_t tile = 0;
    std::variant<SenderPlacement, PartnerRaise, ReceiverPlacement> change;
  };
  const std::size_t receivers = receiver_count(transfer);
  std::vector<Update> updates;
  updates.reserve(receivers + 2);

  // The source and receiver tiles are indexed directly here. Every caller has already passed them
  // through schedule_of, either inside timing_at or prepared_timing_at or in its own checks.
  const TileProgramSchedule& source = tile_states[transfer.source];
  auto sender = sender_base != nullptr ? source.check_sender_at(transfer.plan.sender, *sender_base, schedule_offset)
                                       : source.check_sender_at(transfer.plan.sender, schedule_offset);
  if (!sender) return std::unexpected(sender.error());
  updates.push_back(Update{transfer.source, std::move(*sender)});

  if (transfer.reserved_source) {
    const auto partner = schedule_of(builder, *transfer.reserved_source);
    if (!partner) return std::unexpected(partner.error());
    // The partner tile only has its horizon raised to the sender's horizon; no row is placed on
    // it.
    updates.push_back(Update{*transfer.reserved_source, PartnerRaise{timing.sender_horizon}});
  }

  for (std::size_t index = 0; index < receivers; ++index) {
    const std::uint16_t tile = transfer.receivers[index];
    // receiver_bases must hold at least one entry per matched receiver.
    auto placement = tile_states[tile].check_receiver_at(receiver_bases[index], schedule_offset, transfer.words);
    if (!placement) return std::unexpected(placement.error());
    updates.push_back(Update{tile, std::move(*placement)});
  }

  // The tile numbers of up to 8 updates are gathered without allocating; larger sets go into a
  // vector.
  std::array<std::uint16_t, 8> inline_tiles{};
  std::vector<std::uint16_t> heap_tiles;
  std::span<std::uint16_t> tiles(inline_tiles.data(), updates.size());
  if (updates.size() > inline_tiles.size()) {
    heap_tiles.resize(updates.size());
    tiles = heap_tiles;
  }
  for (std::size_t index = 0; index < updates.size(); ++index) tiles[index] = updates[index].tile;
  const bool repeated = has_repeated_tile(tiles);

  for (std::size_t index = 0; index < updates.size(); ++index) {
    const Update& update = updates[index];
    // A tile updated twice keeps only its later update, which was built from
    // the tile's state before the call like the earlier one.
    if (repeated && std::find(tiles.begin() + static_cast<std::ptrdiff_t>(index) + 1, tiles.end(), update.tile) !=
                        tiles.end()) {
      // For example, with updates on tiles 4, 7 and 4, the first update of tile 4 is skipped and
      // its last update is applied.
      continue;
    }
    TileProgramSchedule& schedule = tile_states[update.tile];
    // Each kind of update maps to its own schedule mutation.
    if (const auto* placement = std::get_if<SenderPlacement>(&update.change)) {
      schedule.apply_sender(*placement);
    } else if (const auto* raise = std::get_if<PartnerRaise>(&update.change)) {
      schedule.raise_event_cycles(raise->cycles);
    } else {
      schedule.apply_receiver(std::get<ReceiverPlacement>(update.change));
    }
  }
  return {};
}

}  // namespace

// Computes the timing and the offset-0 bases at the offset, then commits using them. A failure in
// either step leaves the builder unchanged.
ExchangeResult<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(const ResolvedTransfer& transfer,
                                                                            std::uint32_t schedule_offset) {
  std::vector<ReceiveRowTiming> receiver_bases;
  auto timing = timing_at(*this, transfer, schedule_offset, receiver_bases);
  if (!timing) return std::unexpected(timing.error());
  if (auto committed = commit_transfer(*this, transfer, schedule_offset, *timing, receiver_bases, nullptr);
      !committed) {
    return std::unexpected(committed.error());
  }
  return timing;
}

// Does the same using prepared row timings, so nothing is recomputed at offset 0.
ExchangeResult<PhaseTransferTiming> PhaseProgramBuilder::append_transfer_at(const ResolvedTransfer& transfer,
                                                                            const PreparedTransfer& prepared,
                                                                            std::uint32_t schedule_offset) {
  PhaseTransferTiming timing;
  if (auto timed = prepared_timing_at(*this, transfer, prepared, schedule_offset, timing); !timed) {
    return std::unexpected(timed.error());
  }
  if (auto committed =
          commit_transfer(*this, transfer, schedule_offset, timing, prepared.receivers, &prepared.sender);
      !committed) {
    return std::unexpected(committed.error());
  }
  return timing;
}

ExchangeResult<void> PhaseProgramBuilder::append_transfer_at(const ResolvedTransfer& transfer,
                                                             const PreparedTransfer& prepared,
                                                             std::uint32_t schedule_offset,
                                                             const PhaseTransferTiming& timing) {
  // The timing came from the same state and offset, so only the checks that
  // follow it in the plain append remain; they fail the same way.
  if (const auto source = schedule_of(*this, transfer.source); !source) return std::unexpected(source.error());
  // commit_transfer indexes these tiles without range checks, so each one is checked here first.
  for (std::size_t index = 0; index < receiver_count(transfer); ++index) {
    if (const auto tile = schedule_of(*this, transfer.receivers[index]); !tile) return std::unexpected(tile.error());
  }
  return commit_transfer(*this, transfer, schedule_offset, timing, prepared.receivers, &prepared.sender);
}

namespace {

// Checks a tile's emitted program against its schedule.
ExchangeResult<void> self_check(std::size_t tile, const TileProgramSchedule& schedule,
                                std::span<const std::uint32_t> program) {
  // Keeps only whether validate_tile_program succeeded or failed; the decoded program is dropped.
  const auto checked = validate_tile_program(tile, schedule, program);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace

// Consumes the builder. Tiles with a zero horizon get an empty program and are not emitted. Every
// other program is emitted and then re-validated against its own schedule, and the first failure
// aborts the whole result.
ExchangeResult<PhasePrograms> PhaseProgramBuilder::finish() && {
  PhasePrograms result;
  result.event_cycles = event_cycles();
  result.tile_event_cycles.reserve(tile_states.size());
  result.programs.reserve(tile_states.size());
  for (std::size_t tile = 0; tile < tile_states.size(); ++tile) {
    const TileProgramSchedule& schedule = tile_states[tile];
    result.tile_event_cycles.push_back(schedule.event_cycles());
    if (schedule.event_cycles() == 0) {
      result.programs.emplace_back();
      continue;
    }
    auto program = schedule.finish();
    if (!program) return std::unexpected(program.error());
    if (const auto checked = self_check(tile, schedule, *program); !checked) return std::unexpected(checked.error());
    result.programs.emplace_back(std::move(*program));
  }
  return result;
}

// Checks every program just as finish would, without keeping any of them.
ExchangeResult<void> PhaseProgramBuilder::check_finish() const {
  // The same emission and self-check as finish, into the builder's reused buffers.
  detail::EmissionScratch& scratch = emission_scratch.get();
  for (std::size_t tile = 0; tile < tile_states.size(); ++tile) {
    const TileProgramSchedule& schedule = tile_states[tile];
    if (schedule.event_cycles() == 0) continue;
    const auto program = orlo::target::check_finish(schedule, scratch);
    if (!program) return std::unexpected(program.error());
    if (const auto checked = self_check(tile, schedule, *program); !checked) return checked;
  }
  return {};
}

// Stores all checked programs back to back. Tile t's words are words[starts[t], starts[t+1]), and
// starts has one extra final entry. For tiles of 3 words, no words and 2 words, starts is {0, 3,
// 3, 5} and active is {true, false, true}. On failure the buffers are left partly filled.
ExchangeResult<void> PhaseProgramBuilder::check_finish(CheckedPrograms& programs) const {
  detail::EmissionScratch& scratch = emission_scratch.get();
  programs.words.clear();
  programs.starts.assign(tile_states.size() + 1, 0);
  programs.active.assign(tile_states.size(), false);
  for (std::size_t tile = 0; tile < tile_states.size(); ++tile) {
    programs.starts[tile] = programs.words.size();
    const TileProgramSchedule& schedule = tile_states[tile];
    if (schedule.event_cycles() == 0) continue;
    const auto program = orlo::target::check_finish(schedule, scratch);
    if (!program) return std::unexpected(program.error());
    if (const auto checked = self_check(tile, schedule, *program); !checked) return checked;
    programs.words.insert(programs.words.end(), program->begin(), program->end());
    programs.active[tile] = true;
  }
  programs.starts[tile_states.size()] = programs.words.size();
  return {};
}

// Rebuilds the finished programs from a CheckedPrograms that check_finish filled from this same
// state. Each active tile's range is copied instead of being emitted again.
PhasePrograms PhaseProgramBuilder::finished_from(const CheckedPrograms& programs) const {
  PhasePrograms result;
  result.event_cycles = event_cycles();
  result.tile_event_cycles.reserve(tile_states.size());
  result.programs.reserve(tile_states.size());
  for (std::size_t tile = 0; tile < tile_states.size(); ++tile) {
    result.tile_event_cycles.push_back(tile_states[tile].event_cycles());
    if (!programs.active[tile]) {
      result.programs.emplace_back();
      continue;
    }
    const auto first = programs.words.begin() + static_cast<std::ptrdiff_t>(programs.starts[tile]);
    const auto last = programs.words.begin() + static_cast<std::ptrdiff_t>(programs.starts[tile + 1]);
    result.programs.emplace_back(std::vector<std::uint32_t>(first, last));
  }
  return result;
}

}  // namespace orlo::target
