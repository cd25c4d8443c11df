// The phase builder and the tile schedules compared with a plain model that
// follows the placement rules step by step: lists in append order searched
// front to back, every encoding test a full emission of a copy, appends on
// copies. The model shares only the row timings, the emission and the program
// self-check with the library.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/target/exchange/emission.hpp"
#include "orlo/target/exchange/parse.hpp"
#include "orlo/target/exchange/phase_builder.hpp"
#include "orlo/target/exchange/row_timing.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/exchange/transfer.hpp"
#include "orlo/target/instruction.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::target {
namespace {

// Top of the 32-bit cycle range; every saturating helper and every overflow check below compares
// against it.
constexpr std::uint32_t max_cycles = std::numeric_limits<std::uint32_t>::max();

// A send control also takes the cycle after its start, so cycles s and s + 1 are tested;
// saturating keeps s at the top from wrapping to cycle 0.
std::uint32_t plus_one_saturating(std::uint32_t cycles) { return cycles == max_cycles ? cycles : cycles + 1; }
// A difference clamped at zero, so minus_saturating(3, 5) is 0 and a stream that ended before the
// row's own cycle adds no delay.
std::uint32_t minus_saturating(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// One tile: the four fields of a tile schedule, nothing else.
struct ModelTile {
  // Sender rows placed on this tile, in append order, each with the absolute start and end cycles
  // of its payload.
  std::vector<ScheduledSenderRow> senders;
  // Receive control events in append order; joining two ordinary receives removes the earlier
  // stream's neutral event at the join.
  std::vector<ReceiveEvent> receive_events;
  // Largest horizon of any row placed on the tile; a partner reservation or a direct raise can
  // also lift it.
  std::uint32_t event_cycles = 0;
  // Mode, source end, payload end and next address of the last receive placed; the next receive is
  // chained to it.
  std::optional<ReceiveStream> receive_stream;

  // Searches upward from requested. It shifts the row's offset-0 timing by the current offset.
  // When the shifted span overlaps a placed sender, it jumps so the start lands on that sender's
  // end; when a receive event falls on the start or the cycle after, it moves one cycle. Example:
  // the row's payload is [5, 15), senders occupy [10, 20) and [30, 40), and requested is 10. Then
  // [15, 25) overlaps, the offset jumps to 20 - 5 = 15, and [20, 30) fits, so the result is 15.
  ExchangeResult<std::uint32_t> earliest_sender_offset(const Row& row, std::uint32_t requested) const {
    const auto base = sender_row_timing(row, 0);
    if (!base) return std::unexpected(base.error());
    std::uint32_t offset = requested;
    for (;;) {
      const std::uint64_t start = std::uint64_t{base->start_cycles} + offset;
      const std::uint64_t end = std::uint64_t{base->end_cycles} + offset;
      // Sums are taken in 64 bits. A 10-word row starting at cycle 5 ends exactly at max_cycles
      // for offset max_cycles - 15 and one cycle past it for max_cycles - 14, which is an error.
      if (start > max_cycles || end > max_cycles) return schedule_error("send offset overflow");
      const auto blocking = std::find_if(senders.begin(), senders.end(), [&](const ScheduledSenderRow& sender) {
        return sender.start_cycles < end && start < sender.end_cycles;
      });
      if (blocking != senders.end()) {
        if (blocking->end_cycles < base->start_cycles) return schedule_error("send offset order");
        // The blocking sender ends after the current start, so the new offset is always larger
        // than the old one and the search moves forward.
        offset = blocking->end_cycles - base->start_cycles;
        continue;
      }
      const auto s = static_cast<std::uint32_t>(start);
      const bool control = std::any_of(receive_events.begin(), receive_events.end(), [&](const ReceiveEvent& event) {
        return event.cycles == s || event.cycles == plus_one_saturating(s);
      });
      // A receive event at the send's first cycle, or the one after it, cannot share the initial
      // send control (append_sender_at refuses it), so the search tries the next cycle.
      if (control) {
        if (offset == max_cycles) return schedule_error("send offset overflow");
        ++offset;
        continue;
      }
      return offset;
    }
  }

  // First raises the offset so that the new source cannot start before the open stream's source
  // ends, and so that its pointer (when it moves the pointer or sets it again) cannot come before
  // the stream's payload end. Then it steps one cycle at a time until no added event clashes with
  // a placed event, and none falls on a sender's start or the cycle after it.
  ExchangeResult<std::uint32_t> earliest_receiver_offset(const Row& row, std::uint32_t received_words,
                                                         std::uint32_t requested) const {
    const auto base = receive_row_timing(row, 0);
    if (!base) return std::unexpected(base.error());
    std::uint32_t offset = requested;
    if (receive_stream) {
      const ReceiveStream& stream = *receive_stream;
      // Rows with no explicit source control are timed from their format start.
      const auto source = base->source_cycles ? base->source_cycles : base->format_start_cycles;
      if (!source) return schedule_error("receive source timing");
      // Example: the stream's source ends at 100 and this row's source is at 30, so the offset
      // becomes at least 70.
      offset = std::max(offset, minus_saturating(stream.source_end_cycles, *source));
      // A receive to a different address needs a pointer event, and that event must wait for the
      // open stream's payload end.
      if (base->pointer_address != stream.next_address) {
        if (!base->pointer_cycles) return schedule_error("receive pointer event");
        offset = std::max(offset, minus_saturating(stream.pointer_end_cycles, *base->pointer_cycles));
      } else if (base->pointer_cycles) {
        // The agreed mend: a continuing receive is held back by the open
        // stream's payload end as well, or its append would refuse it.
        offset = std::max(offset, minus_saturating(stream.pointer_end_cycles, *base->pointer_cycles));
      }
    }
    for (;;) {
      const auto window = scheduled_receive_window(*base, offset, received_words, receive_stream);
      if (!window) return std::unexpected(window.error());
      // When the new source starts exactly where the stream's source ends, the append removes the
      // stream's neutral event there, so an ordinary source on that cycle replaces it instead of
      // colliding.
      const bool replaces_neutral = receive_stream && window->source_start == receive_stream->source_end_cycles;
      bool collision = false;
      bool sender_boundary = false;
      for (const ReceiveEvent& added : window->events) {
        for (const ReceiveEvent& existing : receive_events) {
          if (existing.cycles != added.cycles) continue;
          const bool replaces = replaces_neutral && added.kind == ReceiveEventKind::OrdinarySource &&
                                existing.kind == ReceiveEventKind::OrdinaryNeutral;
          // Other events on the same cycle collide unless receive_events_can_share_instruction
          // allows them to share one instruction.
          if (!replaces && !receive_events_can_share_instruction(added, existing)) collision = true;
        }
        for (const ScheduledSenderRow& sender : senders) {
          if (added.cycles == sender.start_cycles || added.cycles == plus_one_saturating(sender.start_cycles)) {
            sender_boundary = true;
          }
        }
      }
      if (!collision && !sender_boundary) return offset;
      // Stepping stops with an error at the top of the range instead of wrapping to 0.
      if (offset == max_cycles) return schedule_error("receive offset overflow");
      ++offset;
    }
  }

  // Places the sender row at exactly this offset, with the same overlap and control checks as the
  // search but failing instead of moving. Only when both checks pass does it raise event_cycles to
  // the row's horizon and record the row.
  ExchangeResult<void> append_sender_at(const Row& row, std::uint32_t schedule_offset) {
    const auto timing = sender_row_timing(row, schedule_offset);
    if (!timing) return std::unexpected(timing.error());
    for (const ScheduledSenderRow& sender : senders) {
      if (sender.start_cycles < timing->end_cycles && timing->start_cycles < sender.end_cycles) {
        return schedule_error("overlapping outgoing messages");
      }
    }
    for (const ReceiveEvent& event : receive_events) {
      if (event.cycles == timing->start_cycles || event.cycles == plus_one_saturating(timing->start_cycles)) {
        return schedule_error("unencodable initial send control");
      }
    }
    event_cycles = std::max(event_cycles, timing->horizon_cycles);
    senders.push_back(ScheduledSenderRow{row, timing->start_cycles, timing->end_cycles});
    return {};
  }

  // Places a receive window at exactly this offset, chained to the open stream. The stream is
  // taken out before the overlap check, so a refusal leaves the tile with no stream. Callers that
  // must keep the tile unchanged work on a copy, as ModelBuilder and the messy-tile test do.
  ExchangeResult<ScheduledReceiverWindow> append_receiver_at(const Row& row, std::uint32_t schedule_offset,
                                                             std::uint32_t received_words) {
    const auto base = receive_row_timing(row, 0);
    if (!base) return std::unexpected(base.error());
    auto window = scheduled_receive_window(*base, schedule_offset, received_words, receive_stream);
    if (!window) return std::unexpected(window.error());
    std::optional<std::uint32_t> next_address;
    if (window->pointer_address) {
      // Paired64 moves 8 bytes per word and other modes move 4. For example, 10 ordinary words
      // from pointer 0x1000 give a next address of 0x1028.
      const std::uint64_t bytes =
          std::uint64_t{received_words} * (base->mode == ReceiveMode::Paired64 ? 8u : 4u);
      const std::uint64_t address = *window->pointer_address + bytes;
      // The byte count and the end address must both fit in 32 bits; max_cycles is used here as
      // the 32-bit maximum.
      if (bytes > max_cycles || address > max_cycles) return schedule_error("receive address overflow");
      next_address = static_cast<std::uint32_t>(address);
    }
    const std::optional<ReceiveStream> previous = std::exchange(receive_stream, std::nullopt);
    if (previous) {
      // A new stream may not start its source before the previous source ends, nor its payload
      // before the previous payload end.
      if (window->source_start < previous->source_end_cycles || window->payload_start < previous->pointer_end_cycles) {
        return schedule_error("overlapping receive streams");
      }
      // A back-to-back pair of ordinary receives shares the join cycle, so the latest neutral
      // event at the previous source end is dropped, searching from the back.
      if (window->source_start == previous->source_end_cycles && previous->mode == ReceiveMode::Ordinary &&
          base->mode == ReceiveMode::Ordinary) {
        for (auto it = receive_events.rbegin(); it != receive_events.rend(); ++it) {
          if (it->kind == ReceiveEventKind::OrdinaryNeutral && it->cycles == previous->source_end_cycles) {
            // std::next(it).base() turns the reverse iterator into the forward iterator for the
            // same element, which erase needs.
            receive_events.erase(std::next(it).base());
            break;
          }
        }
      }
    }
    receive_events.insert(receive_events.end(), window->events.begin(), window->events.end());
    event_cycles = std::max(event_cycles, window->horizon);
    // next_address stays empty when the window sets no pointer, and the search's address
    // comparison then sees no match.
    receive_stream = ReceiveStream{base->mode, window->source_end, window->payload_end, next_address};
    return window;
  }

  // Emits the full tile program from the placed rows, up to event_cycles.
  ExchangeResult<std::vector<std::uint32_t>> finish() const {
    return build_scheduled_program(senders, receive_events, event_cycles);
  }
};

// Compares the four model fields against the library's tile state, so any difference in placement
// order or event removal shows up.
bool same_tile(const ModelTile& model, const TileProgramSchedule& schedule) {
  return model.senders == schedule.senders() && model.receive_events == schedule.receive_events() &&
         model.event_cycles == schedule.event_cycles() && model.receive_stream == schedule.receive_stream();
}

// The builder's operations on model tiles, step by step.
struct ModelBuilder {
  // One model tile per logical tile, indexed by tile number.
  std::vector<ModelTile> tiles;

  // Only indexes present in both lists are used, so a receiver tile added without a row (bent case
  // 4) is ignored.
  std::size_t receivers(const ResolvedTransfer& transfer) const {
    return std::min(transfer.receivers.size(), transfer.plan.receivers.size());
  }

  // The phase ends at the latest event of any tile.
  std::uint32_t event_cycles() const {
    std::uint32_t cycles = 0;
    for (const ModelTile& tile : tiles) cycles = std::max(cycles, tile.event_cycles);
    return cycles;
  }

  // Checks encodability on copies. It appends the sender to a copy of the source and emits it
  // fully, then appends each receiver row to a copy of its tile and emits that. It returns the
  // first error found and leaves the model untouched; the partner tile is not checked.
  ExchangeResult<void> encodable_at(const ResolvedTransfer& transfer, std::uint32_t offset) const {
    if (transfer.source >= tiles.size()) return std::unexpected(ExchangeError::tile(transfer.source));
    ModelTile source = tiles[transfer.source];
    if (auto sent = source.append_sender_at(transfer.plan.sender, offset); !sent) return sent;
    if (auto program = source.finish(); !program) return std::unexpected(program.error());
    for (std::size_t index = 0; index < receivers(transfer); ++index) {
      const std::uint16_t tile = transfer.receivers[index];
      if (tile >= tiles.size()) return std::unexpected(ExchangeError::tile(tile));
      ModelTile copy = tiles[tile];
      if (auto received = copy.append_receiver_at(transfer.plan.receivers[index], offset, transfer.words); !received) {
        return std::unexpected(received.error());
      }
      if (auto program = copy.finish(); !program) return std::unexpected(program.error());
    }
    return {};
  }

  // Repeats passes until one pass leaves the offset unchanged. Each pass runs the sender search,
  // the partner's event_cycles floor and each receiver's search in order, and any of them may
  // raise the offset. At the stable offset it optionally validates encoding. Only the schedule
  // error "SENDPICP instruction alignment" is retried at the next cycle; every other error is
  // returned.
  ExchangeResult<std::uint32_t> earliest(const ResolvedTransfer& transfer, std::uint32_t requested,
                                         bool validate_encoding) const {
    if (transfer.source >= tiles.size()) return std::unexpected(ExchangeError::tile(transfer.source));
    std::uint32_t offset = requested;
    for (;;) {
      const std::uint32_t previous = offset;
      const auto sender = tiles[transfer.source].earliest_sender_offset(transfer.plan.sender, offset);
      if (!sender) return sender;
      offset = *sender;
      if (transfer.reserved_source) {
        if (*transfer.reserved_source >= tiles.size()) {
          return std::unexpected(ExchangeError::tile(*transfer.reserved_source));
        }
        // A paired send cannot start before the reserved partner tile's last event.
        offset = std::max(offset, tiles[*transfer.reserved_source].event_cycles);
      }
      for (std::size_t index = 0; index < receivers(transfer); ++index) {
        const std::uint16_t tile = transfer.receivers[index];
        if (tile >= tiles.size()) return std::unexpected(ExchangeError::tile(tile));
        const auto receiver =
            tiles[tile].earliest_receiver_offset(transfer.plan.receivers[index], transfer.words, offset);
        if (!receiver) return receiver;
        offset = *receiver;
      }
      // A later receiver may have pushed the offset past what the sender or earlier receivers
      // accepted, so every search runs again.
      if (offset != previous) continue;
      if (!validate_encoding) return offset;
      const auto encodable = encodable_at(transfer, offset);
      if (encodable) return offset;
      if (!encodable.error().is_schedule("SENDPICP instruction alignment")) {
        return std::unexpected(encodable.error());
      }
      if (offset == max_cycles) return schedule_error("receive offset overflow");
      ++offset;
    }
  }

  // Computes timings without changing any tile. The sender part comes from the offset alone. Each
  // receiver window is computed against that tile's current stream, so a receiver named twice gets
  // the same window both times. The overall horizon is the largest of all of them.
  ExchangeResult<PhaseTransferTiming> timing_at(const ResolvedTransfer& transfer, std::uint32_t offset) const {
    if (transfer.source >= tiles.size()) return std::unexpected(ExchangeError::tile(transfer.source));
    const auto sender = scheduled_sender_timing(transfer.plan.sender, offset);
    if (!sender) return std::unexpected(sender.error());
    // Fields in order: sender payload start, payload end and horizon, three empty per-receiver
    // lists, and the overall horizon, which starts at the sender horizon.
    PhaseTransferTiming timing{sender->payload_start, sender->payload_end, sender->horizon, {}, {}, {}, sender->horizon};
    for (std::size_t index = 0; index < receivers(transfer); ++index) {
      const std::uint16_t tile = transfer.receivers[index];
      if (tile >= tiles.size()) return std::unexpected(ExchangeError::tile(tile));
      const auto base = receive_row_timing(transfer.plan.receivers[index], 0);
      if (!base) return std::unexpected(base.error());
      const auto window = scheduled_receive_window(*base, offset, transfer.words, tiles[tile].receive_stream);
      if (!window) return std::unexpected(window.error());
      timing.receiver_payload_starts.push_back(window->payload_start);
      timing.receiver_payload_ends.push_back(window->payload_end);
      timing.receiver_horizons.push_back(window->horizon);
      timing.horizon = std::max(timing.horizon, window->horizon);
    }
    return timing;
  }

  // Every change is made on copies collected in updates and written back only after all steps
  // succeed, so a failure leaves the model unchanged. Each copy starts from the tile's state
  // before this append, and the write-back runs in order, so a tile named more than once keeps its
  // last copy.
  ExchangeResult<PhaseTransferTiming> append(const ResolvedTransfer& transfer, std::uint32_t offset) {
    auto timing = timing_at(transfer, offset);
    if (!timing) return timing;
    std::vector<std::pair<std::uint16_t, ModelTile>> updates;
    updates.emplace_back(transfer.source, tiles[transfer.source]);
    if (auto sent = updates.back().second.append_sender_at(transfer.plan.sender, offset); !sent) {
      return std::unexpected(sent.error());
    }
    if (transfer.reserved_source) {
      if (*transfer.reserved_source >= tiles.size()) {
        return std::unexpected(ExchangeError::tile(*transfer.reserved_source));
      }
      updates.emplace_back(*transfer.reserved_source, tiles[*transfer.reserved_source]);
      auto& partner = updates.back().second;
      // The partner gains no rows; only its event_cycles is raised to the sender horizon, which
      // blocks later paired sends from it until then.
      partner.event_cycles = std::max(partner.event_cycles, timing->sender_horizon);
    }
    for (std::size_t index = 0; index < receivers(transfer); ++index) {
      updates.emplace_back(transfer.receivers[index], tiles[transfer.receivers[index]]);
      if (auto received =
              updates.back().second.append_receiver_at(transfer.plan.receivers[index], offset, transfer.words);
          !received) {
        return std::unexpected(received.error());
      }
    }
    for (auto& [tile, schedule] : updates) tiles[tile] = std::move(schedule);
    return timing;
  }

  // finish, given the library's tiles (equal to the model's) for the self-check.
  ExchangeResult<PhasePrograms> finish(const std::vector<TileProgramSchedule>& schedules) const {
    // Tiles with no events get an empty program. Every other tile is emitted and checked by
    // validate_tile_program against the library's schedule for the same tile.
    PhasePrograms result;
    result.event_cycles = event_cycles();
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
      result.tile_event_cycles.push_back(tiles[tile].event_cycles);
      if (tiles[tile].event_cycles == 0) {
        result.programs.emplace_back();
        continue;
      }
      auto program = tiles[tile].finish();
      if (!program) return std::unexpected(program.error());
      if (auto checked = validate_tile_program(tile, schedules[tile], *program); !checked) {
        return std::unexpected(checked.error());
      }
      result.programs.emplace_back(std::move(*program));
    }
    return result;
  }
};

// Renders a search result as its offset or its debug error, for assertion messages.
std::string text_of(const ExchangeResult<std::uint32_t>& result) {
  return result ? std::to_string(*result) : result.error().debug();
}


// Random transfers on the first tiles of the board (whole pairs): multicasts
// to one to three tiles or now and then to many, point-to-point receives into
// the incoming base, paired transfers to a whole pair; destination addresses
// often continue the tile's previous receive. Now and then the transfer is
// bent into shapes the routes never produce but the builder must still
// handle: a partner tile that is also a receiver, a receiver named twice, the
// source as a receiver or as its own partner, a receiver tile without a row.
struct TransferSource {
  std::uint16_t tile_count;
  Topology topology;
  std::mt19937 random;
  // Where each tile's last chosen receive ended; every tile starts at 0x1000.
  std::vector<std::uint32_t> next_address;

  // The topology is the first tiles entries of the X612 table; dereferencing prefix assumes tiles
  // is at least 1.
  TransferSource(unsigned seed, std::uint16_t tiles)
      : tile_count(tiles), topology(*Topology::x612().prefix(tiles)), random(seed), next_address(tiles, 0x1000) {}

  // count must be nonzero, since the modulo divides by it.
  std::uint32_t pick(std::uint32_t count) { return static_cast<std::uint32_t>(random() % count); }

  std::uint32_t address(std::uint16_t tile, std::uint32_t bytes) {
    // Half the time the address continues where the tile's last receive ended; otherwise it is an
    // 8-byte-aligned address from 0x1000 to 0x11F8. Either way, the end is recorded for the next
    // continuation.
    const std::uint32_t chosen = pick(2) == 0 ? next_address[tile] : 0x1000 + 8 * pick(64);
    next_address[tile] = chosen + bytes;
    return chosen;
  }

  // One draw in 30 gives any length from 1 to 4148, five in 30 give 60 to 259, and the rest give 1
  // to 70.
  std::uint32_t word_count() {
    const std::uint32_t kind = pick(30);
    if (kind == 0) return 1 + pick(4148);
    if (kind < 6) return 60 + pick(200);
    return 1 + pick(70);
  }

  ResolvedTransfer next() {
    for (;;) {
      const auto source = static_cast<std::uint16_t>(pick(tile_count));
      // A single source address that is a multiple of 8 from 0 to 1016, with 32-bit width until a
      // paired draw changes it.
      PhysicalTransfer physical{source, {8 * pick(128)}, {}, 0, TransferWidth::Word32};
      std::optional<std::uint32_t> incoming_base;
      if (pick(5) == 0) {
        const std::uint32_t pairs = tile_count / 2u;
        // Picks a pair other than the source's own: k runs from 0 to pairs - 2, so (source / 2 + 1
        // + k) % pairs never equals source / 2. Example: with 8 tiles, source 5 (pair 2) and k =
        // 1, the result is tile 0 and tile 1. pick(pairs - 1) needs at least 4 tiles.
        const auto pair = static_cast<std::uint16_t>(2 * ((source / 2 + 1 + pick(pairs - 1)) % pairs));
        // One draw in 10 gives 64 to 4148 items, otherwise 64 to 123; the word count is twice the
        // item count, and each tile receives 8 bytes per item.
        const std::uint32_t items = pick(10) == 0 ? 64 + pick(4085) : 64 + pick(60);
        physical.width = TransferWidth::Paired64;
        physical.words = 2 * items;
        physical.destinations = {{pair, address(pair, 8 * items)},
                                 {static_cast<std::uint16_t>(pair + 1), address(pair + 1, 8 * items)}};
      } else {
        physical.words = word_count();
        // Receivers are distinct tiles other than the source, and wanted is at most tile_count -
        // 1, so the loop always finishes.
        const std::uint32_t wanted = pick(8) == 0 ? 1 + pick(tile_count - 1u) : 1 + pick(3);
        while (physical.destinations.size() < wanted) {
          const auto tile = static_cast<std::uint16_t>(pick(tile_count));
          if (tile == source || std::any_of(physical.destinations.begin(), physical.destinations.end(),
                                            [&](const TransferEndpoint& e) { return e.tile == tile; })) {
            continue;
          }
          physical.destinations.push_back({tile, address(tile, 4 * physical.words)});
        }
        // Half of the single-destination draws pass the destination as the incoming base, which
        // sends resolve down its point-receiver path.
        if (physical.destinations.size() == 1 && pick(2) == 0) incoming_base = physical.destinations[0].address;
      }
      auto resolved = physical.resolve(topology, incoming_base);
      // Transfers that resolve refuses are drawn again, so every returned transfer came through
      // resolve.
      if (!resolved) continue;
      // Each bend occurs in one draw out of 40, and the other 35 leave the transfer as resolved.
      switch (pick(40)) {
        case 0:  // the partner is also a receiver
          // This also gives a partner to non-paired transfers, which the resolver never does.
          resolved->reserved_source = resolved->receivers.back();
          break;
        case 1:  // a receiver named twice
          resolved->receivers.push_back(resolved->receivers.front());
          resolved->plan.receivers.push_back(resolved->plan.receivers.front());
          break;
        case 2:  // the source receives its own message
          resolved->receivers.front() = resolved->source;
          break;
        case 3:  // the source is its own partner
          resolved->reserved_source = resolved->source;
          break;
        case 4:  // a receiver tile without a row
          resolved->receivers.push_back(static_cast<std::uint16_t>(pick(tile_count)));
          break;
        default:
          break;
      }
      return *resolved;
    }
  }
};

// Tallies of the paths taken; the first test requires each one to be nonzero, so every path was
// exercised.
struct AuditCounts {
  std::size_t realigned = 0;
  std::size_t refused = 0;
  std::size_t search_errors = 0;
  std::size_t finish_errors = 0;
  std::size_t probe_alignment = 0;
};

// One random phase: every query and append of the builder against the model,
// through both the plain and the prepared entry points, with the tile states
// compared after every append.
void run_random_phase(unsigned seed, std::uint16_t tiles, std::uint32_t clock_start, int steps, AuditCounts& counts) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  TransferSource transfers(seed, tiles);
  auto builder = PhaseProgramBuilder::create(tiles);
  // Eight, twelve or four default model tiles, one per builder tile, all empty.
  ModelBuilder model{std::vector<ModelTile>(tiles)};
  std::uint32_t clock = clock_start;
  // Once a transfer is placed where its programs do not encode, every later
  // validating search would fail at each offset up to the end of the cycle
  // range; the phase then goes on with the deferred search only.
  bool encodes = true;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const ResolvedTransfer transfer = transfers.next();
    const auto pick = [&](std::uint32_t count) { return transfers.pick(count); };
    const std::uint32_t advance = pick(40);
    // The clock advances by 0 to 39 cycles and saturates at max_cycles instead of wrapping.
    clock = clock + advance < clock ? max_cycles : clock + advance;
    // Mostly near the clock; now and then anywhere before it, to fill gaps.
    std::uint32_t requested = clock > clock_start + 60 ? clock - pick(60) : clock;
    // One step in four requests any cycle from clock_start up to the clock, so gaps left earlier
    // get filled.
    if (pick(4) == 0) requested = clock_start + pick(clock - clock_start + 1);

    // Every tile's own searches for the transfer's rows.
    ASSERT_EQ(builder.tile_states[transfer.source].earliest_sender_offset(transfer.plan.sender, requested),
              model.tiles[transfer.source].earliest_sender_offset(transfer.plan.sender, requested));
    // Receiver searches are compared only for indexes that have a row, matching
    // ModelBuilder::receivers.
    for (std::size_t index = 0; index < model.receivers(transfer); ++index) {
      const std::uint16_t tile = transfer.receivers[index];
      ASSERT_EQ(builder.tile_states[tile].earliest_receiver_offset(transfer.plan.receivers[index], transfer.words,
                                                                   requested),
                model.tiles[tile].earliest_receiver_offset(transfer.plan.receivers[index], transfer.words, requested))
          << "receiver " << index;
    }

    const auto deferred = builder.earliest_transfer_offset_deferred(transfer, requested);
    // Once encodes is false, the validating search is skipped and its result stands in as the
    // deferred one.
    const auto validated = encodes ? builder.earliest_transfer_offset(transfer, requested) : deferred;
    ASSERT_EQ(deferred, model.earliest(transfer, requested, false)) << text_of(deferred);
    if (encodes) {
      ASSERT_EQ(validated, model.earliest(transfer, requested, true)) << text_of(validated);
    }
    // The prepared entry points must agree with the plain ones on every query.
    const auto prepared = prepare_transfer(transfer);
    ASSERT_TRUE(prepared.has_value());
    ASSERT_EQ(builder.earliest_transfer_offset(transfer, *prepared, requested, false), deferred);
    if (encodes) {
      ASSERT_EQ(builder.earliest_transfer_offset(transfer, *prepared, requested, true), validated);
    }

    const std::uint32_t probe_distance = pick(80);
    // The probe lies up to 79 cycles past requested, and falls back to requested if the sum would
    // wrap.
    const std::uint32_t probe = requested + probe_distance < requested ? requested : requested + probe_distance;
    ASSERT_EQ(builder.transfer_is_encodable_at(transfer, probe), model.encodable_at(transfer, probe));
    const auto probe_timing = builder.transfer_timing_at(transfer, probe);
    ASSERT_EQ(probe_timing, model.timing_at(transfer, probe));
    // Seeded with arbitrary values, so the equality check below proves that transfer_timing_at
    // overwrites every field.
    PhaseTransferTiming prepared_timing{1, 2, 3, {4}, {5}, {6}, 7};
    const auto prepared_timed = builder.transfer_timing_at(transfer, *prepared, probe, prepared_timing);
    ASSERT_EQ(prepared_timed.has_value(), probe_timing.has_value());
    if (probe_timing) {
      ASSERT_EQ(prepared_timing, *probe_timing);
    } else {
      ASSERT_EQ(prepared_timed.error(), probe_timing.error());
    }

    // The encoding test at the offsets just after the deferred one, where the
    // new controls land among those already placed.
    if (deferred) {
      // The loop stops early if deferred + k would wrap past max_cycles.
      for (std::uint32_t k = 1; k <= 12 && *deferred + k > *deferred; ++k) {
        const auto encodable = builder.transfer_is_encodable_at(transfer, *deferred + k);
        ASSERT_EQ(encodable, model.encodable_at(transfer, *deferred + k)) << "probe " << *deferred + k;
        if (!encodable && encodable.error().is_retryable_alignment()) ++counts.probe_alignment;
      }
    }
    if (!deferred || !validated) {
      ++counts.search_errors;
      continue;
    }
    if (*validated != *deferred) ++counts.realigned;
    // The offset is half the time the validated one and half the deferred one, or, one step in
    // six, the probe. An unsearched probe may be refused.
    std::uint32_t offset = pick(2) == 0 ? *validated : *deferred;
    const bool searched = !(pick(6) == 0);
    if (!searched) offset = probe;
    // A successful append at an offset whose programs do not encode turns off the validating
    // searches for the rest of the phase.
    const bool offset_encodes = model.encodable_at(transfer, offset).has_value();
    const auto expected = model.append(transfer, offset);
    if (expected && !offset_encodes) encodes = false;
    // Appends through one of three entry points: plain, prepared, or prepared with a timing
    // computed first and then passed in.
    switch (pick(3)) {
      case 0:
        ASSERT_EQ(builder.append_transfer_at(transfer, offset), expected);
        break;
      case 1:
        ASSERT_EQ(builder.append_transfer_at(transfer, *prepared, offset), expected);
        break;
      default: {
        PhaseTransferTiming timing;
        const auto timed = builder.transfer_timing_at(transfer, *prepared, offset, timing);
        if (!timed) {
          ASSERT_FALSE(expected.has_value());
          ASSERT_EQ(timed.error(), expected.error());
          break;
        }
        const auto appended = builder.append_transfer_at(transfer, *prepared, offset, timing);
        ASSERT_EQ(appended.has_value(), expected.has_value());
        if (appended) {
          ASSERT_EQ(timing, *expected);
        } else {
          ASSERT_EQ(appended.error(), expected.error());
        }
        break;
      }
    }
    // An offset a search returned is accepted by the append.
    if (searched) {
      // A search result must always be accepted; only probe offsets may be refused.
      ASSERT_TRUE(expected.has_value()) << expected.error().debug();
    }
    if (!expected) ++counts.refused;
    // After every append, all tiles are compared, not just the ones the transfer touched.
    for (std::size_t tile = 0; tile < model.tiles.size(); ++tile) {
      ASSERT_TRUE(same_tile(model.tiles[tile], builder.tile_states[tile])) << "tile " << tile;
    }
    ASSERT_EQ(builder.event_cycles(), model.event_cycles());
  }
  // The model's finish runs the program self-check against the library's schedules. Every library
  // finish path must give the same result: check_finish with and without kept programs,
  // finished_from, and the consuming finish.
  const auto expected = model.finish(builder.tile_states);
  if (!expected) ++counts.finish_errors;
  const auto checked = builder.check_finish();
  ASSERT_EQ(checked.has_value(), expected.has_value());
  if (!expected) {
    ASSERT_EQ(checked.error(), expected.error());
  }
  CheckedPrograms programs;
  const auto kept = builder.check_finish(programs);
  ASSERT_EQ(kept.has_value(), expected.has_value());
  if (expected) {
    ASSERT_EQ(builder.finished_from(programs), *expected);
  }
  ASSERT_EQ(std::move(builder).finish(), expected);
}

TEST(BuilderAudit, FollowsThePlacementRulesOnRandomPhases) {
  AuditCounts counts;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    // 150 phases of 24 steps on 8 tiles.
    run_random_phase(seed, 8, 0, 24, counts);
    if (HasFatalFailure()) return;
  }
  // Twelve tiles: multicasts to many tiles at once.
  for (unsigned seed = 301; seed <= 340; ++seed) {
    run_random_phase(seed, 12, 0, 30, counts);
    if (HasFatalFailure()) return;
  }
  // Four tiles and long phases: busy tiles, many controls inside messages.
  for (unsigned seed = 501; seed <= 560; ++seed) {
    run_random_phase(seed, 4, 0, 80, counts);
    if (HasFatalFailure()) return;
  }
  // Near the top of the cycle range the searches and appends meet their overflow errors.
  for (unsigned seed = 1001; seed <= 1040; ++seed) {
    // The clock starts 1500 cycles below the top, so the overflow errors are reached within 16
    // steps.
    run_random_phase(seed, 4, max_cycles - 1500, 16, counts);
    if (HasFatalFailure()) return;
  }
  // Each counter being nonzero shows that realignment, refusal, search errors, finish errors and
  // alignment probes all occurred.
  EXPECT_GT(counts.realigned, 0u);
  EXPECT_GT(counts.refused, 0u);
  EXPECT_GT(counts.search_errors, 0u);
  EXPECT_GT(counts.finish_errors, 0u);
  EXPECT_GT(counts.probe_alignment, 0u);
}

// One tile filled at offsets no search chose (overlapping controls, controls
// inside messages, unencodable stretches), with encoding checks between the
// appends: the check of a placement, which resumes the tile's recorded
// emission, gives what a full emission of a copy with the placement gives,
// and the appends equal the model's.
TEST(BuilderAudit, EncodingCheckOfAMessyTileEqualsAFullEmission) {
  std::size_t failures = 0;
  std::size_t successes = 0;
  for (unsigned seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TransferSource transfers(seed, 8);
    const auto pick = [&](std::uint32_t count) { return transfers.pick(count); };
    TileProgramSchedule tile;
    ModelTile model;
    // The tile under test; only transfers that send from it or receive into it are placed.
    const std::uint16_t me = static_cast<std::uint16_t>(pick(8));
    // Stops after 80 placements, or after 2000 draws in case few transfers touch the tile.
    for (int step = 0, placed = 0; placed < 80 && step < 2000; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // A row of the tile under test: its sender row or one of its receiver rows.
      ResolvedTransfer transfer = transfers.next();
      std::optional<std::size_t> receiver;
      for (std::size_t index = 0; index < transfer.receivers.size() && index < transfer.plan.receivers.size(); ++index) {
        if (transfer.receivers[index] == me) receiver = index;
      }
      if (transfer.source != me && !receiver) continue;
      ++placed;
      // A transfer where the tile both sends and receives is treated as a send or a receive with
      // equal odds.
      const bool send = transfer.source == me && (!receiver || pick(2) == 0);
      const std::uint32_t horizon = model.event_cycles;
      // A random offset up to 119 cycles past the tile's current horizon.
      std::uint32_t offset = pick(horizon + 120);
      if (!send && model.receive_stream && pick(3) != 0) {
        // Just past the open stream, where the controls land among the placed ones unchecked.
        const auto base = receive_row_timing(transfer.plan.receivers[*receiver], 0);
        ASSERT_TRUE(base.has_value());
        // Like the receiver search, this uses the source cycle and falls back to the format start.
        const std::uint32_t source = base->source_cycles ? *base->source_cycles : *base->format_start_cycles;
        // Chosen as the later of the two stream floors plus 0 to 29 cycles, so new controls land
        // among the stream's placed events.
        offset = std::max(minus_saturating(model.receive_stream->source_end_cycles, source),
                          minus_saturating(model.receive_stream->pointer_end_cycles, *base->pointer_cycles)) +
                 pick(30);
      } else if (send && pick(2) == 0) {
        // Half of the sends start up to 99 cycles before the horizon, among rows already placed.
        offset = minus_saturating(horizon, pick(100));
      }
      // One placement in four is moved to the model's search result when that search succeeds.
      if (pick(4) == 0) {
        const auto searched = send ? model.earliest_sender_offset(transfer.plan.sender, offset)
                                   : model.earliest_receiver_offset(transfer.plan.receivers[*receiver], transfer.words,
                                                                    offset);
        if (searched) offset = *searched;
      }

      // The expected result is an append to a copy followed by a full emission, so the model
      // itself stays unchanged.
      ModelTile copy = model;
      ExchangeResult<void> expected;
      if (send) {
        if (auto sent = copy.append_sender_at(transfer.plan.sender, offset); !sent) expected = sent;
      } else if (auto received = copy.append_receiver_at(transfer.plan.receivers[*receiver], offset, transfer.words);
                 !received) {
        expected = std::unexpected(received.error());
      }
      if (expected) {
        if (auto program = copy.finish(); !program) expected = std::unexpected(program.error());
      }

      // The library checks the placement first and then its encoding with check_encodable_with,
      // without modifying the tile.
      ExchangeResult<void> checked;
      if (send) {
        const auto placement = tile.check_sender_at(transfer.plan.sender, offset);
        checked = placement ? tile.check_encodable_with(*placement) : std::unexpected(placement.error());
      } else {
        const auto base = receive_row_timing(transfer.plan.receivers[*receiver], 0);
        ASSERT_TRUE(base.has_value());
        const auto placement = tile.check_receiver_at(*base, offset, transfer.words);
        checked = placement ? tile.check_encodable_with(*placement) : std::unexpected(placement.error());
      }
      ASSERT_EQ(checked, expected) << (send ? "sender" : "receiver") << " at " << offset;
      ++(checked ? successes : failures);

      // Apply it (when the tile accepts it) most of the time, encodable or not.
      if (pick(4) != 0) {
        if (send) {
          ASSERT_EQ(tile.append_sender_at(transfer.plan.sender, offset),
                    model.append_sender_at(transfer.plan.sender, offset));
        } else {
          ModelTile appended = model;
          const auto window = appended.append_receiver_at(transfer.plan.receivers[*receiver], offset, transfer.words);
          ASSERT_EQ(tile.append_receiver_at(transfer.plan.receivers[*receiver], offset, transfer.words), window);
          if (window) model = appended;
        }
        if (pick(5) == 0) {
          // One time in five the horizon is raised by 0 to 49 cycles; the model keeps the larger
          // value, matching raise_event_cycles.
          const std::uint32_t raised = model.event_cycles + pick(50);
          tile.raise_event_cycles(raised);
          model.event_cycles = std::max(model.event_cycles, raised);
        }
        ASSERT_TRUE(same_tile(model, tile));
        const auto program = model.finish();
        // Both the free check_finish and the consuming finish must equal the model's full
        // emission.
        ASSERT_EQ(check_finish(tile), program);
        ASSERT_EQ(tile.finish(), program);
      }
    }
  }
  EXPECT_GT(failures, 0u);
  EXPECT_GT(successes, 0u);
}


// A sender row whose payload of `count` words (1..64) occupies [start, start + count).
Row sender_row(std::uint32_t start, std::uint32_t count) {
  // The delay is start - 1 and the send field is count - 1, so start and count must both be at
  // least 1.
  return Row{sync_word, delay(start - 1), *encode_send(count - 1, 1, 0), return_word};
}

// The sender search at the edges: a gap exactly as long as the message, a
// control one cycle into the gap, the last offset whose message still ends
// within the cycle range, and a jump past a blocking message that leaves it.
TEST(BuilderAudit, SenderSearchAtGapAndRangeEdges) {
  // A sender_row's payload start and count, and the offset at which it is placed.
  struct Placed {
    std::uint32_t start;
    std::uint32_t count;
    std::uint32_t offset;
  };
  struct Case {
    const char* name;
    std::vector<Placed> senders;
    // A receive row whose source control takes effect at this cycle.
    std::optional<std::uint32_t> control;
    std::uint32_t requested;
    ExchangeResult<std::uint32_t> expected;
  };
  // The row under test sends 10 words from cycle 5 of its row.
  const Row row = sender_row(5, 10);
  // Second case: the control at 21 rejects offsets 15 and 16 (start 20 and 21); offset 17 overlaps
  // [30, 40), so it jumps to 40 - 5 = 35. Last case: the blocker occupies [max - 15, max - 5),
  // requested max - 25 jumps to max - 10, and the row would then end at max + 5.
  const Case cases[] = {
      {"fits a gap of its own length", {{10, 10, 0}, {30, 10, 0}}, std::nullopt, 10, 15u},
      {"control in the gap moves it past the next message", {{10, 10, 0}, {30, 10, 0}}, 21, 10, 35u},
      {"ends at the last cycle", {}, std::nullopt, max_cycles - 15, max_cycles - 15},
      {"one cycle further", {}, std::nullopt, max_cycles - 14, schedule_error("send offset overflow")},
      {"jump past a message that ends near the top", {{5, 10, max_cycles - 20}}, std::nullopt, max_cycles - 25,
       schedule_error("send offset overflow")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileProgramSchedule tile;
    ModelTile model;
    for (const Placed& placed : c.senders) {
      ASSERT_TRUE(tile.append_sender_at(sender_row(placed.start, placed.count), placed.offset).has_value());
      ASSERT_TRUE(model.append_sender_at(sender_row(placed.start, placed.count), placed.offset).has_value());
    }
    if (c.control) {
      // Placed at offset 0 with 2 words, this receive adds its source control at cycle control and
      // becomes the tile's open stream.
      const Row receive{sync_word, delay_xpic(*c.control - 1, 0, 7), delay_xpic(1, 0, 1600), delay_pic(40, 0, 0x40),
                        return_word};
      ASSERT_TRUE(tile.append_receiver_at(receive, 0, 2).has_value());
      ASSERT_TRUE(model.append_receiver_at(receive, 0, 2).has_value());
    }
    // The model and the library are both checked against the same hand-traced expectation.
    EXPECT_EQ(model.earliest_sender_offset(row, c.requested), c.expected);
    EXPECT_EQ(tile.earliest_sender_offset(row, c.requested), c.expected);
  }
}

}  // namespace
}  // namespace orlo::target
