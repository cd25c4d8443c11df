// The pending list, the list scheduler and the materialised schedule compared
// with a plain, literal model of their documented procedures on many random
// small phases: a sorted-set dependency replay, a binary heap of whole ready
// entries re-evaluated lazily, and a placement loop over plain lists of memory
// windows driven through the builder's public queries.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orlo/codegen/exchange/list_scheduler.hpp"
#include "orlo/codegen/exchange/materialized.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/target/log.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::codegen {
namespace {

using target::MemoryElement;
using target::PhaseProgramBuilder;
using target::PhaseTransferTiming;
using target::PhysicalTransfer;
using target::TransferEndpoint;
using target::TransferWidth;

// ---------------------------------------------------------------------------
// Model: pending transfers

std::optional<ExchangeLoweringError> model_pending_error(std::uint16_t tile_count, std::uint32_t phase,
                                                         const std::vector<PhysicalTransfer>& transfers) {
  // Builds every refusal as an invalid-snapshot error. The checks below run in a fixed order and
  // return the first failure, and the test compares the error exactly with the library's, so
  // reordering them changes which message is expected.
  const auto invalid = [](std::string text) { return ExchangeLoweringError::invalid_snapshot(std::move(text)); };
  // Paired partners are looked up on the full topology whatever the phase's tile count, so a
  // partner can exist but lie outside the phase.
  const target::Topology full = target::Topology::x612();
  // Transfers are checked in index order, so a fault in transfer 3 is never reported while
  // transfer 1 still has one.
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const PhysicalTransfer& t = transfers[index];
    // A source equal to or above the tile count is refused before any other field is read.
    if (t.source >= tile_count) {
      return invalid(
          fmt::format("phase {} transfer {} has source tile {} outside 0..{}", phase, index, t.source, tile_count));
    }
    // Word counts must lie in 1..4148; the fault injection below uses 0 and 4149, one step outside
    // each end.
    if (t.words == 0 || t.words > 4148) {
      return invalid(fmt::format("phase {} transfer {} has invalid word count {}", phase, index, t.words));
    }
    const bool paired = t.width == TransferWidth::Paired64;
    // Paired payloads need an even count of at least 128 words: 127 and 129 fail, 128 and 130
    // pass.
    if (paired && (t.words < 128 || t.words % 2 == 1)) {
      return invalid(fmt::format("phase {} transfer {} has invalid {}-word paired payload", phase, index, t.words));
    }
    if (t.source_addresses.empty())
      return invalid(fmt::format("phase {} transfer {} has no source addresses", phase, index));
    // The byte length is held in 64 bits so that address plus length cannot wrap before the
    // comparison with the 32-bit limit.
    const std::uint64_t bytes = std::uint64_t{t.words} * 4;
    // Paired transfers need 8-byte alignment and word transfers 4-byte: 0x1004 passes mask 3 but
    // fails mask 7, while 0x1006 fails both.
    const std::uint32_t mask = paired ? 7 : 3;
    for (const std::uint32_t address : t.source_addresses) {
      if ((address & mask) != 0) {
        return invalid(fmt::format("phase {} transfer {} has unaligned source address {:#x}", phase, index, address));
      }
      // An end exactly at 0xFFFFFFFF is accepted; one byte further is overflow. For example
      // 0xFFFFFFF0 with 4 words ends at 0x100000000 and is refused.
      if (address + bytes > 0xFFFFFFFFull) return ExchangeLoweringError::overflow();
    }
    if (t.destinations.empty()) return invalid(fmt::format("phase {} transfer {} has no destinations", phase, index));
    // Tracks destination tiles already named by this transfer so a repeat is refused.
    std::set<std::uint16_t> seen;
    for (const TransferEndpoint& d : t.destinations) {
      // A destination is refused when out of range, equal to the source, or repeated, all with the
      // same message.
      if (d.tile >= tile_count || d.tile == t.source || seen.contains(d.tile)) {
        return invalid(fmt::format("phase {} transfer {} has invalid destination tile {}", phase, index, d.tile));
      }
      seen.insert(d.tile);
      // Destination alignment uses the same mask as the source, so paired receivers also need
      // 8-byte addresses.
      if ((d.address & mask) != 0) {
        return invalid(
            fmt::format("phase {} transfer {} has unaligned destination address {:#x}", phase, index, d.address));
      }
      if (d.address + bytes > 0xFFFFFFFFull) return ExchangeLoweringError::overflow();
    }
    // Only paired transfers consult the partner, and only after every address check of this
    // transfer has passed.
    if (paired) {
      const auto partner = full.paired_logical(t.source);
      // A partner-lookup failure on the full topology becomes an exchange error rather than an
      // invalid snapshot.
      if (!partner) return ExchangeLoweringError::exchange(partner.error());
      // Stops checking at once, so faults in later transfers are not reported by the model for
      // this input.
      if (*partner >= tile_count) return std::nullopt;  // refused with a message of its own, not compared here
    }
  }
  // No refusal found: the library is expected to accept the problem or refuse it only for a
  // partner outside the phase.
  return std::nullopt;
}

// Lists every tile a transfer occupies: its source, its reserved partner when it has one, then
// each destination in order. Pressure sums and releases walk this list.
std::vector<std::uint16_t> model_tiles(const PendingTransfer& t) {
  std::vector<std::uint16_t> tiles = {t.physical.source};
  if (t.reserved_source) tiles.push_back(*t.reserved_source);
  for (const TransferEndpoint& d : t.physical.destinations) tiles.push_back(d.tile);
  return tiles;
}

// Counts scheduling items: a paired transfer moves two words per item, so 200 paired words are 100
// items, while 200 plain words are 200.
std::uint32_t model_items(const PendingTransfer& t) {
  return t.physical.width == TransferWidth::Paired64 ? t.physical.words / 2 : t.physical.words;
}

// Copies the element range into a vector so it can be searched with std::find and compared with
// ==.
std::vector<MemoryElement> elements_of(std::uint32_t address, std::uint32_t words) {
  std::vector<MemoryElement> elements;
  for (const MemoryElement element : target::memory_elements_for_words(address, words)) elements.push_back(element);
  return elements;
}

// Replays every tile's accesses in transfer index order over address segments and records
// read-after-write, write-after-write and write-after-read pairs. Because accesses are replayed in
// index order and self-pairs are skipped, each pair's first index is lower than its second, so the
// dependency graph has no cycles.
std::vector<MemoryDependency> model_dependencies(const std::vector<PendingTransfer>& transfers,
                                                 std::uint16_t tile_count) {
  // One access to bytes [start, end) of one tile; reads come from source addresses, writes from
  // destinations.
  struct Access {
    TransferIndex transfer;
    std::uint64_t start, end;
    bool write;
  };
  std::vector<std::vector<Access>> per_tile(tile_count);
  // Within each tile's list a transfer's accesses follow those of every lower-indexed transfer,
  // and that order decides which access counts as earlier.
  for (TransferIndex i = 0; i < transfers.size(); ++i) {
    const PhysicalTransfer& p = transfers[i].physical;
    const std::uint64_t bytes = std::uint64_t{p.words} * 4;
    for (const std::uint32_t a : p.source_addresses) per_tile[p.source].push_back({i, a, a + bytes, false});
    for (const TransferEndpoint& d : p.destinations)
      per_tile[d.tile].push_back({i, d.address, d.address + bytes, true});
  }
  // A set drops repeated pairs, since two transfers can clash in several segments, and returns
  // them in sorted order.
  std::set<MemoryDependency> pairs;
  for (const std::vector<Access>& accesses : per_tile) {
    // Every access start and end becomes a boundary so that each segment is either wholly inside
    // or wholly outside each access.
    std::vector<std::uint64_t> boundaries;
    for (const Access& a : accesses) {
      boundaries.push_back(a.start);
      boundaries.push_back(a.end);
    }
    // Sorting and deduplicating: accesses [0,16) and [8,24) give boundaries 0, 8, 16, 24 and so
    // three segments [0,8), [8,16), [16,24).
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    // Per-segment state: the last writer and the readers since that write.
    struct Frontier {
      std::optional<TransferIndex> last_write;
      std::vector<TransferIndex> reads;
    };
    // n boundaries make n - 1 segments; a tile with no accesses gets none.
    std::vector<Frontier> segments(boundaries.empty() ? 0 : boundaries.size() - 1);
    for (const Access& a : accesses) {
      // Both ends are themselves boundaries, so lower_bound finds them exactly, and segments
      // first..last-1 are the ones the access covers.
      const auto first = std::lower_bound(boundaries.begin(), boundaries.end(), a.start) - boundaries.begin();
      const auto last = std::lower_bound(boundaries.begin(), boundaries.end(), a.end) - boundaries.begin();
      for (auto s = first; s < last; ++s) {
        Frontier& f = segments[s];
        // Any access after a write depends on that write, whether it reads or writes.
        if (f.last_write && *f.last_write != a.transfer) pairs.insert({*f.last_write, a.transfer});
        // A write also waits for every reader since the previous write, then becomes the segment's
        // only history. Example: transfer 0 reads [0,16) and transfer 1 writes [8,24) on the same
        // tile, giving pair (0, 1) from segment [8,16).
        if (a.write) {
          for (const TransferIndex r : f.reads) {
            if (r != a.transfer) pairs.insert({r, a.transfer});
          }
          f.reads.clear();
          f.last_write = a.transfer;
        } else if (f.reads.empty() || f.reads.back() != a.transfer) {
          f.reads.push_back(a.transfer);
        }
      }
    }
  }
  return {pairs.begin(), pairs.end()};
}

// ---------------------------------------------------------------------------
// Model: list scheduler (binary heap of whole entries, lazy re-evaluation)

struct ModelEntry {
  // Earliest start computed when the entry was pushed; the entry is accepted only if it still
  // holds when popped.
  std::uint32_t start;
  // Sum of the current pressure of the tiles the transfer touches, snapshotted at push time.
  std::uint64_t pressure;
  std::size_t fanout;
  std::uint32_t items;
  std::uint16_t source;
  TransferIndex index;
};

// True when `right` pops before `left`.
struct PopsLater {
  // std::priority_queue keeps the greatest entry on top, so the key makes the smallest start win,
  // then the highest pressure, fanout and item count, then the lowest source tile and lowest
  // index. Example: starts 3 and 5 give ~3 > ~5, so start 3 pops first.
  bool operator()(const ModelEntry& left, const ModelEntry& right) const {
    const auto key = [](const ModelEntry& e) {
      return std::tuple(~e.start, e.pressure, e.fanout, e.items, static_cast<std::uint16_t>(~e.source), ~e.index);
    };
    return key(left) < key(right);
  }
};

// Releases transfers in dependency order, always offering the best ready entry whose start is
// still current.
struct ModelScheduler {
  const std::vector<PendingTransfer>& transfers;
  // Items summed per tile over all transfers touching it, built before any entry is pushed so
  // initial priorities see full totals.
  std::vector<std::uint64_t> pressure;
  // Set when any transfer has more than one destination; only then does completion lower pressure.
  bool dynamic = false;
  // Edges to later transfers, the count of unfinished predecessors, and the latest predecessor
  // completion.
  std::vector<std::vector<TransferIndex>> dependents;
  std::vector<std::size_t> indegree;
  std::vector<std::uint32_t> dependency_ready;
  std::priority_queue<ModelEntry, std::vector<ModelEntry>, PopsLater> ready;
  // Counts completions.
  std::size_t completed = 0;

  ModelScheduler(const std::vector<PendingTransfer>& list, std::uint16_t tile_count)
      : transfers(list),
        pressure(tile_count, 0),
        dependents(list.size()),
        indegree(list.size(), 0),
        dependency_ready(list.size(), 0) {
    for (const PendingTransfer& t : list) {
      for (const std::uint16_t tile : model_tiles(t)) pressure[tile] += model_items(t);
      if (t.physical.destinations.size() > 1) dynamic = true;
    }
    // Each distinct dependency adds one edge, since the model's pairs are already deduplicated.
    for (const auto& [before, after] : model_dependencies(list, tile_count)) {
      dependents[before].push_back(after);
      ++indegree[after];
    }
    // Transfers with no predecessors start ready at cycle 0, pushed in index order.
    for (TransferIndex i = 0; i < list.size(); ++i) {
      if (indegree[i] == 0) push_ready(i, 0);
    }
  }

  // Recomputes the pressure sum from current pressure, so a re-pushed entry always carries fresh
  // pressure while entries left in the heap keep their old sums.
  void push_ready(TransferIndex i, std::uint32_t start) {
    const PendingTransfer& t = transfers[i];
    std::uint64_t sum = 0;
    for (const std::uint16_t tile : model_tiles(t)) sum += pressure[tile];
    ready.push({start, sum, t.physical.destinations.size(), model_items(t), t.physical.source, i});
  }

  // Pops the top entry and recomputes its true start from dependency readiness, the source's send
  // time, the partner's send and receive, and each destination's receive. If the start changed the
  // entry is re-pushed with the new start and the loop continues. Example: pushed at 0, source
  // send now 7, so it returns with start 7 and another entry at start 4 may win next.
  std::optional<std::pair<TransferIndex, std::uint32_t>> next(const std::vector<TileAvailability>& availability) {
    while (!ready.empty()) {
      const ModelEntry top = ready.top();
      ready.pop();
      const PendingTransfer& t = transfers[top.index];
      std::uint32_t start = std::max(dependency_ready[top.index], availability[t.physical.source].send);
      if (t.reserved_source) {
        start = std::max({start, availability[*t.reserved_source].send, availability[*t.reserved_source].receive});
      }
      for (const TransferEndpoint& d : t.physical.destinations) start = std::max(start, availability[d.tile].receive);
      // Only an unchanged start is handed out, so the caller gets the best entry under current
      // availability.
      if (start == top.start) return std::pair(top.index, start);
      push_ready(top.index, start);
    }
    // Empty heap: every released transfer has been handed out.
    return std::nullopt;
  }

  // Records a placed transfer's completion and releases dependents whose last predecessor this
  // was.
  void complete(TransferIndex i, std::uint32_t completion) {
    ++completed;
    if (dynamic) {
      for (const std::uint16_t tile : model_tiles(transfers[i])) {
        // Pressure is lowered by the transfer's items and floored at 0 rather than wrapping.
        pressure[tile] = pressure[tile] >= model_items(transfers[i]) ? pressure[tile] - model_items(transfers[i]) : 0;
      }
    }
    // Taking the list with std::exchange empties it, so completing the same index twice releases
    // nothing a second time.
    const std::vector<TransferIndex> list = std::exchange(dependents[i], {});
    for (const TransferIndex d : list) {
      // A dependent's start is the latest completion among its predecessors.
      dependency_ready[d] = std::max(dependency_ready[d], completion);
      if (--indegree[d] == 0) push_ready(d, dependency_ready[d]);
    }
  }
};

// ---------------------------------------------------------------------------
// Model: materialised schedule

struct Phase {
  std::uint16_t tile_count = 0;
  target::Topology topology;
  std::vector<PendingTransfer> pending;
  std::vector<std::optional<std::uint32_t>> bases;
};

// Builds a phase through the library's own pending check and incoming-base derivation, using phase
// number 5, and returns nothing when either refuses, so callers can draw again.
std::optional<Phase> phase_of(std::uint16_t tile_count, std::vector<PhysicalTransfer> transfers) {
  auto pending = pending_from_problem(tile_count, ExchangeScheduleProblem{5, std::move(transfers)});
  if (!pending) return std::nullopt;
  auto bases = incoming_bases(*pending, tile_count);
  if (!bases) return std::nullopt;
  // The topology is the first tile_count tiles of the full x612 layout.
  return Phase{tile_count, target::Topology::x612().prefix(tile_count).value(), std::move(*pending), std::move(*bases)};
}

// Mirrors the materialised schedule: the program builder, the encoding mode, per-tile
// availability, memory windows, activities and sends, plus the placement order and one dependency
// record per transfer.
struct ModelSchedule {
  PhaseProgramBuilder builder;
  bool validate = false;
  std::uint32_t horizon = 0;
  std::vector<TileAvailability> availability;
  std::vector<TileMemorySchedule> memory;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ScheduledSend>> sends;
  std::vector<TransferIndex> order;
  std::vector<std::optional<ScheduleDependency>> dependencies;

  ModelSchedule(std::uint16_t tiles, std::size_t transfers, bool validate_encoding)
      : builder(PhaseProgramBuilder::create(tiles)),
        validate(validate_encoding),
        availability(tiles),
        memory(tiles),
        activities(tiles),
        sends(tiles),
        dependencies(transfers) {}
};

// Half-open intervals: [0,5) and [5,9) touch but do not overlap.
bool overlaps(std::uint32_t a_start, std::uint32_t a_end, std::uint32_t b_start, std::uint32_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// Quadratic search for any shared memory element.
bool share(const std::vector<MemoryElement>& left, const std::vector<MemoryElement>& right) {
  for (const MemoryElement& e : left) {
    if (std::find(right.begin(), right.end(), e) != right.end()) return true;
  }
  return false;
}

// Finds how far a placement must move so that memory windows do not clash. Receives already
// recorded on the source that overlap the send window and share source elements push the send past
// their end; sends recorded on a destination that overlap its receive window and share written
// elements push the receive past the send's end. The largest push is added to the offset.
LoweringResult<std::uint32_t> model_memory_safe(const std::vector<TileMemorySchedule>& memory,
                                                const PhysicalTransfer& t,
                                                const std::vector<MemoryElement>& source_elements,
                                                const PhaseTransferTiming& timing,
                                                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& intervals,
                                                std::uint32_t offset) {
  std::optional<std::uint32_t> source_clash;
  for (const MemoryAccess& r : memory[t.source].receives) {
    if (overlaps(r.start, r.end, timing.payload_start, timing.sender_horizon) && share(r.elements, source_elements)) {
      // Keeps the latest end among clashing receives on the source.
      source_clash = std::max(source_clash.value_or(0), r.end);
    }
  }
  std::optional<std::uint32_t> receiver_clash;
  for (std::size_t i = 0; i < t.destinations.size(); ++i) {
    const auto [start, end] = intervals[i];
    const auto written = elements_of(t.destinations[i].address, t.words);
    for (const MemoryAccess& s : memory[t.destinations[i].tile].sends) {
      if (overlaps(s.start, s.end, start, end) && share(s.elements, written)) {
        // The push for a receiver is how far the clashing send runs past the receive's start, e.g.
        // receive from 12 and send ending 18 gives 6.
        receiver_clash = std::max(receiver_clash.value_or(0), s.end > start ? s.end - start : 0);
      }
    }
  }
  if (!source_clash && !receiver_clash) return offset;
  // Example: offset 10, payload start 14, a clashing receive ending 20 gives a source push of 6
  // and a result of 16, unless a receiver push is larger.
  std::uint64_t delay = receiver_clash.value_or(0);
  if (source_clash)
    delay =
        std::max<std::uint64_t>(delay, *source_clash > timing.payload_start ? *source_clash - timing.payload_start : 0);
  // The sum is formed in 64 bits and refused as overflow beyond 32 bits.
  if (offset + delay > 0xFFFFFFFFull) return std::unexpected(ExchangeLoweringError::overflow());
  return static_cast<std::uint32_t>(offset + delay);
}

// A new receive is checked from its payload start to its receive horizon, the
// window that recorded receives hold their element for.
LoweringResult<PhaseTransferTiming> model_append_transfer(const std::vector<TileMemorySchedule>& memory,
                                                          const PendingTransfer& pending,
                                                          const target::ResolvedTransfer& resolved,
                                                          std::uint32_t requested, PhaseProgramBuilder& builder,
                                                          bool validate) {
  const PhysicalTransfer& p = pending.physical;
  // A zero-word payload or one with no source elements is refused before the builder is asked
  // anything.
  if (p.words == 0 || pending.source_elements.empty())
    return std::unexpected(ExchangeLoweringError::unaligned_payload());
  std::uint32_t offset = requested;
  // Alternates between the builder's earliest fit and the memory push until neither moves the
  // offset, and commits only then.
  while (true) {
    const std::uint32_t previous = offset;
    // Validating mode asks for an offset that also passes encoding checks; deferred mode leaves
    // encoding to the final finish.
    auto fitted = validate ? builder.earliest_transfer_offset(resolved, previous)
                           : builder.earliest_transfer_offset_deferred(resolved, previous);
    if (!fitted) return std::unexpected(ExchangeLoweringError::exchange(fitted.error()));
    offset = *fitted;
    auto timing = builder.transfer_timing_at(resolved, offset);
    if (!timing) return std::unexpected(ExchangeLoweringError::exchange(timing.error()));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
    // Pairs each receiver's payload start with its receive horizon in destination order, the
    // window checked against recorded sends.
    for (std::size_t i = 0; i < timing->receiver_payload_starts.size(); ++i) {
      intervals.emplace_back(timing->receiver_payload_starts[i], timing->receiver_horizons[i]);
    }
    auto safe = model_memory_safe(memory, p, pending.source_elements, *timing, intervals, offset);
    if (!safe) return std::unexpected(safe.error());
    // The offset never moves backwards, so each pass either confirms the offset or pushes it
    // later.
    offset = std::max(offset, *safe);
    if (offset == previous) {
      // Commits at the confirmed offset, and the timing returned by the commit is what gets
      // recorded.
      auto committed = builder.append_transfer_at(resolved, offset);
      if (!committed) return std::unexpected(ExchangeLoweringError::exchange(committed.error()));
      return *committed;
    }
  }
}

// Places one transfer: finds the tile that bounds its start, names the transfer that kept that
// tile busy, fits the transfer, then records memory windows, activities, availability and
// predecessors and returns its completion.
LoweringResult<std::uint32_t> model_append(ModelSchedule& s, const Phase& phase, TransferIndex index,
                                           std::uint32_t dependency_ready, std::vector<TilePredecessor>& last) {
  const PendingTransfer& t = phase.pending[index];
  const PhysicalTransfer& p = t.physical;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> candidates = {{p.source, s.availability[p.source].send}};
  if (t.reserved_source) {
    const TileAvailability& a = s.availability[*t.reserved_source];
    candidates.emplace_back(*t.reserved_source, std::max(a.send, a.receive));
  }
  for (const TransferEndpoint& d : p.destinations) candidates.emplace_back(d.tile, s.availability[d.tile].receive);
  // The latest candidate wins, ties to the lower tile: source 0 free at 10 and destinations 3 and
  // 2 free at 20 choose tile 2 at 20.
  auto best = candidates.front();
  for (const auto& c : candidates) {
    if (c.second > best.second || (c.second == best.second && c.first < best.first)) best = c;
  }
  std::uint16_t blocking = best.first;
  std::uint32_t start = best.second;
  // A later dependency bound overrides the tiles and is blamed on the source: a bound of 25 in the
  // example above gives start 25 with blocking tile 0.
  if (dependency_ready > best.second) {
    start = dependency_ready;
    blocking = p.source;
  }
  std::optional<TransferIndex> predecessor;
  // The predecessor is the last transfer that kept the blocking tile busy on the side that bounded
  // it: the source's last send, a destination's last receive, or for the partner whichever of send
  // and receive ends later, send on a tie.
  if (blocking == p.source) {
    predecessor = last[blocking].send;
  } else if (t.reserved_source && blocking == *t.reserved_source) {
    const TileAvailability& a = s.availability[blocking];
    predecessor = a.send < a.receive ? last[blocking].receive : last[blocking].send;
  } else {
    predecessor = last[blocking].receive;
  }
  // Resolves against the incoming base of the first destination's tile, which may be empty.
  const auto resolved = p.resolve(phase.topology, phase.bases[p.destinations.front().tile]);
  if (!resolved) return std::unexpected(ExchangeLoweringError::exchange(resolved.error()));
  auto timing = model_append_transfer(s.memory, t, *resolved, start, s.builder, s.validate);
  if (!timing) return std::unexpected(timing.error());
  const PhaseTransferTiming& m = *timing;

  // The send window on the source and each receive window on its destination are recorded for
  // later clash checks.
  s.memory[p.source].sends.push_back({m.payload_start, m.sender_horizon, t.source_elements});
  for (std::size_t i = 0; i < p.destinations.size(); ++i) {
    s.memory[p.destinations[i].tile].receives.push_back(
        {m.receiver_payload_starts[i], m.receiver_horizons[i], elements_of(p.destinations[i].address, p.words)});
  }
  // The source tile's scheduled sends gain the transfer's shard and offset.
  s.sends[p.source].emplace_back(t.source_shard, t.source_offset);
  const auto number = static_cast<std::uint32_t>(index);
  const std::uint32_t first = p.source_addresses.front();
  // A Send activity runs from payload start to payload end, with the sender horizon, the first
  // source address and the word count.
  s.activities[p.source].push_back(
      {number, ExchangeActivityKind::Send, m.payload_start, m.payload_end, m.sender_horizon, first, p.words});
  // The partner is shown busy from payload start to the sender horizon, with end and horizon both
  // at the horizon.
  if (t.reserved_source) {
    s.activities[*t.reserved_source].push_back({number, ExchangeActivityKind::PartnerBusy, m.payload_start,
                                                m.sender_horizon, m.sender_horizon, first, p.words});
  }
  for (std::size_t i = 0; i < p.destinations.size(); ++i) {
    s.activities[p.destinations[i].tile].push_back({number, ExchangeActivityKind::Receive, m.receiver_payload_starts[i],
                                                    m.receiver_payload_ends[i], m.receiver_horizons[i],
                                                    p.destinations[i].address, p.words});
  }
  // Source sending frees at its payload end, the partner frees on both sides only at the sender
  // horizon, and each destination's receiving frees at its own payload end.
  s.availability[p.source].send = m.payload_end;
  if (t.reserved_source) s.availability[*t.reserved_source] = {m.sender_horizon, m.sender_horizon};
  for (std::size_t i = 0; i < p.destinations.size(); ++i) {
    s.availability[p.destinations[i].tile].receive = m.receiver_payload_ends[i];
  }
  // The partner counts as the last sender and receiver; the source and destinations update only
  // their own side.
  if (t.reserved_source) last[*t.reserved_source] = {index, index};
  last[p.source].send = index;
  for (const TransferEndpoint& d : p.destinations) last[d.tile].receive = index;
  // Completion is the latest of the sender's and every receiver's payload end, the earliest cycle
  // dependents may start.
  std::uint32_t completion = m.payload_end;
  for (const std::uint32_t end : m.receiver_payload_ends) completion = std::max(completion, end);
  s.order.push_back(index);
  s.dependencies[index] = ScheduleDependency{predecessor, completion, blocking};
  return completion;
}

// Finishes a copy so the schedule's own builder stays open for comparison. It returns true when
// the programs encode, false only for the instruction-alignment schedule failure, and any other
// failure as an error.
LoweringResult<bool> model_encodes(const ModelSchedule& s) {
  PhaseProgramBuilder copy = s.builder;
  auto finished = std::move(copy).finish();
  if (finished) return true;
  if (finished.error().kind() == target::ExchangeErrorKind::Schedule &&
      finished.error().reason() == "SENDPICP instruction alignment") {
    return false;
  }
  return std::unexpected(ExchangeLoweringError::exchange(finished.error()));
}

// Runs the list scheduler to exhaustion, placing each offered transfer and reporting its
// completion back. The horizon is the builder's event cycle count.
LoweringResult<ModelSchedule> model_greedy_impl(const Phase& phase, bool validate) {
  ModelSchedule s(phase.tile_count, phase.pending.size(), validate);
  ModelScheduler scheduler(phase.pending, phase.tile_count);
  std::vector<TilePredecessor> last(phase.tile_count);
  while (const auto next = scheduler.next(s.availability)) {
    auto completion = model_append(s, phase, next->first, next->second, last);
    if (!completion) return std::unexpected(completion.error());
    scheduler.complete(next->first, *completion);
  }
  s.horizon = s.builder.event_cycles();
  return s;
}

// Tries deferred encoding first; only an alignment failure at finish counts one retry and reruns
// everything with validating placement.
LoweringResult<ModelSchedule> model_greedy(const Phase& phase, int& retries) {
  auto deferred = model_greedy_impl(phase, false);
  if (!deferred) return deferred;
  const auto valid = model_encodes(*deferred);
  if (!valid) return std::unexpected(valid.error());
  if (*valid) return deferred;
  ++retries;
  return model_greedy_impl(phase, true);
}

// Places transfers in a given order without encoding checks during placement. A transfer's
// readiness is the latest completion among its predecessors, and a predecessor placed later still
// has completion 0. An order of the wrong length is refused as overflow, and an alignment failure
// at finish is an error.
LoweringResult<ModelSchedule> model_ordered(const Phase& phase, const std::vector<TransferIndex>& order) {
  if (order.size() != phase.pending.size()) return std::unexpected(ExchangeLoweringError::overflow());
  ModelSchedule s(phase.tile_count, phase.pending.size(), false);
  std::vector<TilePredecessor> last(phase.tile_count);
  std::vector<std::vector<TransferIndex>> before(phase.pending.size());
  for (const auto& [b, a] : model_dependencies(phase.pending, phase.tile_count)) before[a].push_back(b);
  std::vector<std::uint32_t> completion(phase.pending.size(), 0);
  for (const TransferIndex index : order) {
    std::uint32_t ready = 0;
    for (const TransferIndex b : before[index]) ready = std::max(ready, completion[b]);
    auto placed = model_append(s, phase, index, ready, last);
    if (!placed) return std::unexpected(placed.error());
    completion[index] = *placed;
  }
  s.horizon = s.builder.event_cycles();
  const auto valid = model_encodes(s);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) {
    return std::unexpected(
        ExchangeLoweringError::exchange(target::ExchangeError::schedule("SENDPICP instruction alignment")));
  }
  return s;
}

// Per tile, sums items sent and items received; a partner counts on both sides. The bound is the
// largest single sum, e.g. a tile sending 30 items and receiving 50 gives at least 50, clamped to
// 32 bits.
std::uint32_t model_lower_bound(const std::vector<PendingTransfer>& pending, std::uint16_t tile_count) {
  std::vector<std::uint64_t> sends(tile_count), receives(tile_count);
  for (const PendingTransfer& t : pending) {
    const std::uint64_t n = model_items(t);
    sends[t.physical.source] += n;
    if (t.reserved_source) {
      sends[*t.reserved_source] += n;
      receives[*t.reserved_source] += n;
    }
    for (const TransferEndpoint& d : t.physical.destinations) receives[d.tile] += n;
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) bound = std::max({bound, sends[tile], receives[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 0xFFFFFFFFu));
}

// Compares every recorded field exactly; memory windows are compared by count only.
void expect_same(const MaterializedSchedule& lib, const ModelSchedule& model) {
  EXPECT_EQ(lib.order, model.order);
  EXPECT_EQ(lib.dependencies, model.dependencies);
  EXPECT_EQ(lib.activities, model.activities);
  EXPECT_EQ(lib.tile_availability, model.availability);
  EXPECT_EQ(lib.scheduled_sends, model.sends);
  EXPECT_EQ(lib.horizon, model.horizon);
  EXPECT_EQ(lib.validate_encoding, model.validate);
  EXPECT_TRUE(lib.builder == model.builder);
  ASSERT_EQ(lib.memory_accesses.size(), model.memory.size());
  for (std::size_t tile = 0; tile < model.memory.size(); ++tile) {
    EXPECT_EQ(lib.memory_accesses[tile].sends.size(), model.memory[tile].sends.size());
    EXPECT_EQ(lib.memory_accesses[tile].receives.size(), model.memory[tile].receives.size());
  }
}

template <class T>
void expect_same_result(const LoweringResult<T>& lib, const LoweringResult<ModelSchedule>& model) {
  // Both must place or both refuse; on refusal the errors must be equal.
  ASSERT_EQ(lib.has_value(), model.has_value())
      << (lib ? std::string("library placed") : lib.error().display()) << " / "
      << (model ? std::string("model placed") : model.error().display());
  if (!lib) {
    EXPECT_EQ(lib.error(), model.error());
    return;
  }
  expect_same(*lib, *model);
}

// ---------------------------------------------------------------------------
// Random phases

struct PhaseShape {
  bool multicast;        // some transfers with more than one destination
  bool paired;           // some Paired64 transfers
  std::uint32_t spread;  // address slots: fewer means more overlap
};

// Draws count transfers with at least one destination each, discarding draws that end with none.
std::vector<PhysicalTransfer> random_transfers(std::mt19937& random, std::uint16_t tile_count, const PhaseShape& shape,
                                               int count) {
  const auto address = [&](std::uint32_t alignment) {
    // Mostly near a standard element boundary, sometimes across into the
    // interleaved region.
    const std::uint32_t base = random() % 6 == 0 ? 0x7FE00 : 0x3F00;
    const std::uint32_t slot = 0x40 * static_cast<std::uint32_t>(random() % shape.spread);
    // Masking rounds down to the alignment: 0x3F00 + 0x40 + 0x0C gives 0x3F4C, which becomes
    // 0x3F48 for 8-byte alignment.
    return (base + slot + (random() % 2 == 0 ? 4 * static_cast<std::uint32_t>(random() % 16) : 0)) & ~(alignment - 1);
  };
  std::vector<PhysicalTransfer> transfers;
  while (static_cast<int>(transfers.size()) < count) {
    PhysicalTransfer t;
    t.source = static_cast<std::uint16_t>(random() % tile_count);
    const bool paired = shape.paired && random() % 4 == 0;
    t.width = paired ? TransferWidth::Paired64 : TransferWidth::Word32;
    // Paired payloads are 128 to 286 even words; plain ones are 1 to 40 words, or 100 to 499 one
    // time in eight.
    t.words = paired ? 128 + 2 * static_cast<std::uint32_t>(random() % 80)
                     : (random() % 8 == 0 ? 100 + random() % 400 : 1 + random() % 40);
    const std::uint32_t alignment = paired ? 8 : 4;
    // One source address, or two or three about one time in five.
    for (int n = 1 + (random() % 5 == 0 ? 1 + random() % 2 : 0); n > 0; --n)
      t.source_addresses.push_back(address(alignment));
    // About one paired transfer in 200 skips this block and picks its destinations like a plain
    // transfer.
    if (paired && random() % 200 != 0) {
      // Receivers of a paired transfer come as whole pairs, other than the source's.
      for (int pairs = 1 + static_cast<int>(random() % 2); pairs > 0; --pairs) {
        // Receiver pairs start at an even tile; with an odd tile count the last tile is never
        // chosen here.
        const auto first = static_cast<std::uint16_t>(2 * (random() % (tile_count / 2)));
        // A pair is skipped if it is the source's own pair or already chosen.
        const bool taken =
            first / 2 == t.source / 2 || std::any_of(t.destinations.begin(), t.destinations.end(),
                                                     [&](const TransferEndpoint& e) { return e.tile == first; });
        if (taken) continue;
        t.destinations.push_back({first, address(alignment)});
        t.destinations.push_back({static_cast<std::uint16_t>(first + 1), address(alignment)});
      }
      if (t.destinations.empty()) continue;
      // Half the time the first and last destinations trade places, so pairs are not always listed
      // in order.
      if (random() % 2 == 0) std::swap(t.destinations.front(), t.destinations.back());
      transfers.push_back(std::move(t));
      continue;
    }
    // Multicast shapes ask for 2 to 4 destinations one time in three; six draws are tried, so
    // fewer may result.
    const int wanted = shape.multicast && random() % 3 == 0 ? 2 + random() % 3 : 1;
    for (int n = 0; n < 6 && static_cast<int>(t.destinations.size()) < wanted; ++n) {
      const auto tile = static_cast<std::uint16_t>(random() % tile_count);
      const bool taken = tile == t.source || std::any_of(t.destinations.begin(), t.destinations.end(),
                                                         [&](const TransferEndpoint& e) { return e.tile == tile; });
      if (!taken) t.destinations.push_back({tile, address(alignment)});
    }
    if (t.destinations.empty()) continue;
    transfers.push_back(std::move(t));
  }
  return transfers;
}

// Four to six tiles busy sending and receiving at once, with odd lengths and
// word-aligned addresses: the shape in which deferred encoding can fail.
std::vector<PhysicalTransfer> dense_transfers(std::mt19937& random, std::uint16_t tile_count, int count) {
  std::vector<PhysicalTransfer> transfers;
  while (static_cast<int>(transfers.size()) < count) {
    PhysicalTransfer t;
    t.source = static_cast<std::uint16_t>(random() % tile_count);
    // Plain payloads of 40 to 79 words from one word-aligned address below 256, sent to
    // word-aligned addresses from 0x1000.
    t.words = 40 + random() % 40;
    t.source_addresses = {4 * static_cast<std::uint32_t>(random() % 64)};
    const int wanted = random() % 3 == 0 ? 2 : 1;
    for (int n = 0; n < 6 && static_cast<int>(t.destinations.size()) < wanted; ++n) {
      const auto tile = static_cast<std::uint16_t>(random() % tile_count);
      const bool taken = tile == t.source || std::any_of(t.destinations.begin(), t.destinations.end(),
                                                         [&](const TransferEndpoint& e) { return e.tile == tile; });
      if (!taken) t.destinations.push_back({tile, 0x1000 + 4 * static_cast<std::uint32_t>(random() % 64)});
    }
    if (t.destinations.empty()) continue;
    transfers.push_back(std::move(t));
  }
  return transfers;
}

// Tile counts are 4 to 10; up to 50 draws are tried before giving up.
std::optional<Phase> random_phase(std::mt19937& random, const PhaseShape& shape, int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto tile_count = static_cast<std::uint16_t>(4 + random() % 7);
    auto phase = phase_of(tile_count, random_transfers(random, tile_count, shape, count));
    if (phase) return phase;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Tests

TEST(SchedulerAudit, PendingChecksAndDependenciesMatchALiteralReplay) {
  // A fixed seed keeps every round reproducible.
  std::mt19937 random(101);
  int checked_errors = 0;
  for (int round = 0; round < 3000; ++round) {
    // Tile counts 2 to 8; with 2 tiles every paired pair is the source's own and is discarded.
    const auto tile_count = static_cast<std::uint16_t>(2 + random() % 7);
    std::vector<PhysicalTransfer> transfers =
        random_transfers(random, tile_count, {true, true, 6}, 1 + static_cast<int>(random() % 6));
    // Break one field of one transfer now and then, sometimes two.
    for (int faults = random() % 3 == 0 ? 1 + random() % 2 : 0; faults > 0; --faults) {
      PhysicalTransfer& t = transfers[random() % transfers.size()];
      switch (random() % 9) {
        case 0:
          // One or two past the last tile, both out of range.
          t.source = static_cast<std::uint16_t>(tile_count + random() % 2);
          break;
        case 1:
          t.words = random() % 2 == 0 ? 0 : 4149;
          break;
        case 2:
          // 127 must be refused and 128 must pass, the edges of the paired minimum.
          t.words = t.width == TransferWidth::Paired64 ? 127 + random() % 2 : t.words;
          break;
        case 3:
          t.source_addresses.clear();
          break;
        case 4:
          // 0x1004 is word-aligned but not 8-byte aligned; 0x1006 is neither.
          t.source_addresses.push_back(0x1004 + 2 * (random() % 2));
          break;
        case 5:
          // Overflows only when the payload has at least 4 words, since 0xFFFFFFF0 plus 16 bytes
          // passes the limit.
          t.source_addresses.push_back(0xFFFFFFF0u);
          break;
        case 6:
          t.destinations.clear();
          break;
        case 7:
          t.destinations.push_back(t.destinations.empty() ? TransferEndpoint{t.source, 0} : t.destinations.front());
          break;
        default:
          // The tile may be out of range; otherwise the address overflows for any payload.
          t.destinations.push_back({static_cast<std::uint16_t>(random() % (tile_count + 1)), 0xFFFFFFFCu});
          break;
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    // The model decides the expected outcome and the library must refuse with the identical error.
    const auto expected = model_pending_error(tile_count, 5, transfers);
    const auto pending = pending_from_problem(tile_count, ExchangeScheduleProblem{5, transfers});
    if (expected) {
      ++checked_errors;
      ASSERT_FALSE(pending.has_value());
      EXPECT_EQ(pending.error(), *expected);
      continue;
    }
    // The library may still refuse when a paired partner lies outside the phase, which the model
    // does not compare.
    if (!pending) continue;  // a partner outside the phase
    ASSERT_EQ(pending->size(), transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      std::vector<MemoryElement> elements;
      // Expected source elements are the sorted, deduplicated union over all source addresses.
      for (const std::uint32_t a : transfers[i].source_addresses) {
        for (const MemoryElement e : elements_of(a, transfers[i].words)) elements.push_back(e);
      }
      std::sort(elements.begin(), elements.end());
      elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
      EXPECT_EQ((*pending)[i].source_elements, elements);
      EXPECT_EQ((*pending)[i].source_shard, LowShardId::from_index(static_cast<std::uint32_t>(i)));
    }
    EXPECT_EQ(memory_dependencies(*pending, tile_count), model_dependencies(*pending, tile_count));
    // A tile's incoming base is expected only when it receives exactly one transfer in the phase
    // and that transfer is unicast; a tile receiving twice has none.
    std::vector<int> receives(tile_count, 0);
    for (const PhysicalTransfer& t : transfers) {
      for (const TransferEndpoint& d : t.destinations) ++receives[d.tile];
    }
    std::vector<std::optional<std::uint32_t>> bases(tile_count);
    for (const PhysicalTransfer& t : transfers) {
      if (t.destinations.size() == 1 && receives[t.destinations[0].tile] == 1)
        bases[t.destinations[0].tile] = t.destinations[0].address;
    }
    EXPECT_EQ(incoming_bases(*pending, tile_count), bases);
    EXPECT_EQ(endpoint_work_lower_bound(*pending, tile_count), model_lower_bound(*pending, tile_count));
  }
  // Enough rounds must end in refusal for the error path to count as covered.
  EXPECT_GT(checked_errors, 500);
}

TEST(SchedulerAudit, ListSchedulerMatchesAHeapOfWholeEntriesUnderGrowingAvailability) {
  // Availability and completions are drawn at random (small values, so that
  // starts and pressures tie often); both schedulers see the same ones.
  // Availability only grows, as placements make it do.
  std::mt19937 random(202);
  for (int round = 0; round < 2000; ++round) {
    // Multicast and paired shapes alternate independently, with few address slots so dependencies
    // are common.
    const PhaseShape shape{round % 2 == 0, round % 3 == 0, 4};
    // Now and then a long queue, in both queue modes.
    const int count = round % 20 == 0 ? 100 + static_cast<int>(random() % 200) : 2 + static_cast<int>(random() % 12);
    const auto phase = random_phase(random, shape, count);
    ASSERT_TRUE(phase.has_value());
    SCOPED_TRACE("round " + std::to_string(round));
    auto library = TransferScheduler::create(phase->pending, phase->tile_count);
    ModelScheduler model(phase->pending, phase->tile_count);
    std::vector<TileAvailability> availability(phase->tile_count);
    // Each transfer is offered once and one final step must report nothing left.
    for (std::size_t step = 0; step <= phase->pending.size(); ++step) {
      const auto expected = model.next(availability);
      ASSERT_EQ(library.next(availability), expected) << "step " << step;
      if (!expected) break;
      // Completions of 0 to 11 keep starts small so they tie often.
      const auto completion = static_cast<std::uint32_t>(random() % 12);
      library.complete(expected->first, completion);
      model.complete(expected->first, completion);
      // Availability is only ever raised, by 0 to 3 cycles per side.
      for (TileAvailability& a : availability) {
        if (random() % 3 == 0) a.send += random() % 4;
        if (random() % 3 == 0) a.receive += random() % 4;
      }
    }
    EXPECT_TRUE(library.is_complete());
    // Pressures must match after draining, including the saturating decreases in multicast phases.
    EXPECT_EQ(library.word_pressure, model.pressure);
  }
}

TEST(SchedulerAudit, AppendFromAnyStateMatchesTheLiteralPlacement) {
  // One transfer placed on a schedule whose availability, predecessors and
  // dependency bound are drawn at random: bounding tile, ties, predecessor.
  std::mt19937 random(303);
  for (int round = 0; round < 1500; ++round) {
    const auto phase = random_phase(random, {true, true, 6}, 1 + static_cast<int>(random() % 3));
    ASSERT_TRUE(phase.has_value());
    SCOPED_TRACE("round " + std::to_string(round));
    const TransferIndex index = random() % phase->pending.size();
    // Encoding validation alternates by round.
    auto library = MaterializedSchedule::create(phase->tile_count, phase->pending.size(), round % 2 == 0);
    ModelSchedule model(phase->tile_count, phase->pending.size(), round % 2 == 0);
    std::vector<TilePredecessor> library_last(phase->tile_count), model_last;
    for (std::uint16_t tile = 0; tile < phase->tile_count; ++tile) {
      // Multiples of 10 from 0 to 30 make tied candidate tiles common.
      const TileAvailability a{static_cast<std::uint32_t>(random() % 4) * 10,
                               static_cast<std::uint32_t>(random() % 4) * 10};
      library.tile_availability[tile] = model.availability[tile] = a;
      // Distinct send and receive predecessors per tile reveal which tile and side the placement
      // blamed.
      library_last[tile] = {random() % 2 ? std::optional<TransferIndex>(100 + tile) : std::nullopt, 200u + tile};
    }
    model_last = library_last;
    // The dependency bound, 0 to 40, sometimes dominates every tile.
    const auto ready = static_cast<std::uint32_t>(random() % 5) * 10;
    const auto expected = model_append(model, *phase, index, ready, model_last);
    const auto placed = library.append(phase->topology, phase->pending, phase->bases, index, ready, library_last);
    ASSERT_EQ(placed.has_value(), expected.has_value());
    if (!placed) {
      EXPECT_EQ(placed.error(), expected.error());
      continue;
    }
    EXPECT_EQ(*placed, *expected);
    EXPECT_EQ(library_last, model_last);
    expect_same(library, model);
  }
}

TEST(SchedulerAudit, GreedyAndOrderedSchedulesMatchTheLiteralModel) {
  std::mt19937 random(404);
  int retried = 0;
  int failed = 0;
  int ordered_failed = 0;
  for (int round = 0; round < 4000; ++round) {
    // Multicast in two rounds of three, paired in alternate rounds, with 2 to 13 address slots.
    const PhaseShape shape{round % 3 != 0, round % 2 == 0, 2 + static_cast<std::uint32_t>(random() % 12)};
    std::optional<Phase> phase;
    // Every 50th round is large, odd rounds use dense phases, and the rest use mixed random
    // phases.
    if (round % 50 == 0) {
      // A larger phase: deeper ready queues and longer memory-window lists.
      phase = random_phase(random, {round % 100 == 0, round % 150 == 0, shape.spread},
                           150 + static_cast<int>(random() % 150));
    } else if (round % 2 == 1) {
      const auto tile_count = static_cast<std::uint16_t>(4 + random() % 3);
      phase = phase_of(tile_count, dense_transfers(random, tile_count, 8 + static_cast<int>(random() % 25)));
    } else {
      phase = random_phase(random, shape, 2 + static_cast<int>(random() % (round % 4 == 0 ? 40 : 14)));
    }
    ASSERT_TRUE(phase.has_value());
    SCOPED_TRACE("round " + std::to_string(round));

    int model_retries = 0;
    const auto expected = model_greedy(*phase, model_retries);
    std::size_t library_retries = 0;
    // One cache for every materialisation of the phase, dropped schedules
    // recycled into it, as the optimiser does.
    PhasePlacementCache cache;
    LoweringResult<MaterializedSchedule> greedy = std::unexpected(ExchangeLoweringError::overflow());
    {
      // The retry count is taken from log messages captured while the greedy schedule is built.
      orlo::log::CapturingSink sink;
      greedy = materialize_greedy_schedule(phase->topology, phase->pending, phase->bases, phase->tile_count, cache);
      library_retries = std::count_if(sink.events().begin(), sink.events().end(), [](const orlo::log::Event& e) {
        return e.message == "retrying exchange schedule with incremental instruction-alignment validation";
      });
    }
    expect_same_result(greedy, expected);
    EXPECT_EQ(library_retries, static_cast<std::size_t>(model_retries));
    retried += model_retries;
    if (!expected) {
      ++failed;
      continue;
    }
    // A successful schedule goes back into the cache before the ordered materialisations reuse it.
    cache.recycle(std::move(*greedy));

    // The greedy order, a random order with dependencies first, and a plain
    // shuffle (dependencies placed later count as complete at 0).
    std::vector<std::vector<TransferIndex>> orders = {expected->order};
    // A plain shuffle can put a transfer before its predecessors.
    std::vector<TransferIndex> shuffled = expected->order;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    orders.push_back(shuffled);
    {
      // Builds a random order that respects every dependency, picking uniformly among transfers
      // whose predecessors are all placed.
      const auto pairs = model_dependencies(phase->pending, phase->tile_count);
      std::vector<std::size_t> waiting(phase->pending.size(), 0);
      for (const auto& [b, a] : pairs) ++waiting[a];
      std::vector<TransferIndex> order;
      std::vector<TransferIndex> ready;
      for (TransferIndex i = 0; i < waiting.size(); ++i) {
        if (waiting[i] == 0) ready.push_back(i);
      }
      while (!ready.empty()) {
        const std::size_t pick = random() % ready.size();
        const TransferIndex next = ready[pick];
        ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
        order.push_back(next);
        for (const auto& [b, a] : pairs) {
          // A pick releases each transfer whose last waiting predecessor it was.
          if (b == next && --waiting[a] == 0) ready.push_back(a);
        }
      }
      orders.push_back(order);
    }
    // Each of the three orders is materialised by the library and the model, and the results must
    // match whether they place or fail.
    for (const auto& order : orders) {
      auto ordered =
          materialize_schedule_order(phase->topology, phase->pending, phase->bases, phase->tile_count, order, cache);
      const auto model = model_ordered(*phase, order);
      expect_same_result(ordered, model);
      if (!model) ++ordered_failed;
      if (ordered) cache.recycle(std::move(*ordered));
    }
  }
  // The rounds must reach the retry, refused placements and orders that do
  // not encode, not only the plain path.
  EXPECT_GT(retried, 0);
  // Some greedy phases must be refused outright.
  EXPECT_GT(failed, 0);
  // Some orders must fail, such as shuffles that do not encode.
  EXPECT_GT(ordered_failed, 0);
}

}  // namespace
}  // namespace orlo::codegen
