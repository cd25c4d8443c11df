#include "synthesize.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/target/hardware.hpp"
#include "random.hpp"

namespace orlo::synth {
namespace {

using target::PhysicalTransfer;
using target::TransferEndpoint;
using target::TransferWidth;

// Most destinations of one broadcast ("dozens").
constexpr std::uint32_t broadcast_group_limit = 48;
// Draws of one paired transfer before giving up; the route builder refuses
// only a few item counts per receiver row, so a handful of draws suffices.
constexpr int paired_attempts = 64;

constexpr std::uint32_t round_up8(std::uint32_t value) { return (value + 7u) & ~7u; }

// Per-tile bump allocation of transfer buffers within one phase. Each tile
// starts at a random place in its memory; when a buffer would pass the end
// of tile memory the tile starts again from the beginning, so late buffers of
// a busy tile may overlap earlier ones. Overlaps are legal: they only order
// the transfers involved.
class TileMemory {
 public:
  TileMemory(std::uint16_t tile_count, Random& random) : cursors_(tile_count) {
    for (std::uint32_t& cursor : cursors_) {
      cursor = tile_memory_begin + 8 * static_cast<std::uint32_t>(
                                           random.below((tile_memory_end - tile_memory_begin) / 8));
    }
  }

  // `bytes` at the tile's next address aligned to `alignment` (4 or 8).
  // Successive 4-aligned buffers of one tile are contiguous.
  std::uint32_t allocate(std::uint16_t tile, std::uint32_t bytes, std::uint32_t alignment = 8) {
    std::uint32_t& cursor = cursors_[tile];
    std::uint32_t address = (cursor + alignment - 1) & ~(alignment - 1);
    if (address + bytes > tile_memory_end) address = tile_memory_begin;
    cursor = address + bytes;
    return address;
  }

 private:
  std::vector<std::uint32_t> cursors_;
};

// Everything one phase is built from.
struct PhaseContext {
  PhaseContext(const SynthPlan& plan, const target::Topology& topology, Random random)
      : plan(plan),
        topology(topology),
        tile_count(plan.tile_count),
        random(random),
        memory(plan.tile_count, this->random),
        marks(plan.tile_count, 0) {}

  const SynthPlan& plan;
  const target::Topology& topology;
  std::uint16_t tile_count;
  Random random;
  TileMemory memory;
  std::vector<PhysicalTransfer> transfers;
  // Sampling marks: a tile is taken in the current sample when its mark equals `mark`.
  std::vector<std::uint32_t> marks;
  std::uint32_t mark = 0;

  std::uint16_t any_tile() { return static_cast<std::uint16_t>(random.below(tile_count)); }

  std::uint32_t words_in(WordRange range) {
    return static_cast<std::uint32_t>(random.between(range.minimum, range.maximum));
  }

  // `count` distinct tiles other than `excluded`, in draw order. Requires
  // count < tile_count.
  std::vector<std::uint16_t> distinct_tiles(std::uint32_t count, std::optional<std::uint16_t> excluded) {
    ++mark;
    if (excluded) marks[*excluded] = mark;
    std::vector<std::uint16_t> tiles;
    tiles.reserve(count);
    while (tiles.size() < count) {
      const std::uint16_t tile = any_tile();
      if (marks[tile] == mark) continue;
      marks[tile] = mark;
      tiles.push_back(tile);
    }
    return tiles;
  }

  // Appends a 32-bit transfer; the route builder accepts every 32-bit
  // transfer with encodable addresses, so a refusal is a defect of ours.
  std::expected<void, std::string> add_word_transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                                                     std::vector<TransferEndpoint> destinations, std::uint32_t words) {
    PhysicalTransfer transfer{source, std::move(source_addresses), std::move(destinations), words,
                              TransferWidth::Word32};
    if (!transfer_is_routable(topology, transfer)) {
      return std::unexpected(fmt::format("the route builder refuses a {}-word transfer from tile {} to {} tiles",
                                         words, source, transfer.destinations.size()));
    }
    transfers.push_back(std::move(transfer));
    return {};
  }

  // A single-destination 32-bit transfer between fresh buffers.
  std::expected<void, std::string> add_copy(std::uint16_t source, std::uint16_t destination, std::uint32_t words) {
    const std::uint32_t source_address = memory.allocate(source, words * 4);
    const std::uint32_t destination_address = memory.allocate(destination, words * 4);
    return add_word_transfer(source, {source_address}, {{destination, destination_address}}, words);
  }
};

// Tiles on a rows x columns grid (row-major logical numbers) exchange edge
// strips with their four neighbours. One round of all neighbour exchanges is
// one field; a larger count exchanges further fields, the last one partly.
std::expected<void, std::string> add_halo(PhaseContext& context, std::uint32_t count, WordRange range) {
  std::uint32_t columns = 1;
  while ((columns + 1) * (columns + 1) <= context.tile_count) ++columns;
  const std::uint32_t rows = context.tile_count / columns;

  struct Edge {
    std::uint16_t from;
    std::uint16_t to;
    bool vertical;
  };
  std::vector<Edge> edges;
  for (std::uint32_t tile = 0; tile < rows * columns; ++tile) {
    const std::uint32_t row = tile / columns;
    const std::uint32_t column = tile % columns;
    const auto from = static_cast<std::uint16_t>(tile);
    if (row > 0) edges.push_back({from, static_cast<std::uint16_t>(tile - columns), true});
    if (row + 1 < rows) edges.push_back({from, static_cast<std::uint16_t>(tile + columns), true});
    if (column > 0) edges.push_back({from, static_cast<std::uint16_t>(tile - 1), false});
    if (column + 1 < columns) edges.push_back({from, static_cast<std::uint16_t>(tile + 1), false});
  }

  if (edges.empty() && count > 0) return std::unexpected(std::string("a halo needs at least 2 tiles"));
  std::vector<std::size_t> selected;
  for (std::uint32_t remaining = count; remaining > 0;) {
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(remaining, edges.size()));
    // Rows of a block go north and south, its columns east and west.
    const std::uint32_t row_words = context.words_in(range);
    const std::uint32_t column_words = context.words_in(range);
    selected.resize(edges.size());
    for (std::size_t index = 0; index < edges.size(); ++index) selected[index] = index;
    if (take < edges.size()) {
      context.random.shuffle(selected);
      selected.resize(take);
      std::sort(selected.begin(), selected.end());
    }
    for (const std::size_t index : selected) {
      const Edge& edge = edges[index];
      auto added = context.add_copy(edge.from, edge.to, edge.vertical ? row_words : column_words);
      if (!added) return added;
    }
    remaining -= take;
  }
  return {};
}

// A few source tiles multicast weights to groups of 2 to dozens of tiles:
// half of the groups are runs of neighbouring tiles, half are scattered.
std::expected<void, std::string> add_broadcast(PhaseContext& context, std::uint32_t count, WordRange range) {
  const std::uint32_t tiles = context.tile_count;
  const std::uint32_t source_count = std::clamp<std::uint32_t>(tiles / 128, 1, 8);
  const std::vector<std::uint16_t> sources = context.distinct_tiles(source_count, std::nullopt);
  const std::uint32_t largest_group = std::min(broadcast_group_limit, tiles - 1);

  for (std::uint32_t index = 0; index < count; ++index) {
    const std::uint16_t source = sources[context.random.below(sources.size())];
    const auto group = static_cast<std::uint32_t>(context.random.between(2, largest_group));
    std::vector<std::uint16_t> receivers;
    if (context.random.chance(1, 2)) {
      receivers = context.distinct_tiles(group, source);
    } else {
      auto tile = static_cast<std::uint32_t>(context.any_tile());
      while (receivers.size() < group) {
        if (tile != source) receivers.push_back(static_cast<std::uint16_t>(tile));
        tile = (tile + 1) % tiles;
      }
    }
    std::sort(receivers.begin(), receivers.end());

    const std::uint32_t words = context.words_in(range);
    const std::uint32_t source_address = context.memory.allocate(source, words * 4);
    std::vector<TransferEndpoint> destinations;
    destinations.reserve(receivers.size());
    for (const std::uint16_t receiver : receivers) {
      destinations.push_back({receiver, context.memory.allocate(receiver, words * 4)});
    }
    auto added = context.add_word_transfer(source, {source_address}, std::move(destinations), words);
    if (!added) return added;
  }
  return {};
}

// Many tiles send equal-sized partial results to a few hot receivers, each
// receiver collecting them at contiguous addresses.
std::expected<void, std::string> add_gather(PhaseContext& context, std::uint32_t count, WordRange range) {
  const std::uint32_t tiles = context.tile_count;
  const std::uint32_t receiver_count = std::min<std::uint32_t>(std::clamp<std::uint32_t>(tiles / 184, 1, 8), tiles - 1);
  const std::vector<std::uint16_t> receivers = context.distinct_tiles(receiver_count, std::nullopt);
  std::vector<bool> is_receiver(tiles, false);
  for (const std::uint16_t receiver : receivers) is_receiver[receiver] = true;
  std::vector<std::uint16_t> senders;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    if (!is_receiver[tile]) senders.push_back(static_cast<std::uint16_t>(tile));
  }
  context.random.shuffle(senders);

  const std::uint32_t words = context.words_in(range);
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::size_t position = index % senders.size();
    const std::uint16_t sender = senders[position];
    const std::uint16_t receiver = receivers[position % receivers.size()];
    const std::uint32_t source_address = context.memory.allocate(sender, words * 4);
    const std::uint32_t destination_address = context.memory.allocate(receiver, words * 4, 4);
    auto added = context.add_word_transfer(sender, {source_address}, {{receiver, destination_address}}, words);
    if (!added) return added;
  }
  return {};
}

// A transpose: rounds of balanced permutations, in each of which every tile
// sends one chunk and receives one. Round r sends along a fixed shift of a
// random tile order, with a different shift per round, so no pair repeats.
std::expected<void, std::string> add_alltoall(PhaseContext& context, std::uint32_t count, WordRange range) {
  const std::uint32_t tiles = context.tile_count;
  if (count > tiles * (tiles - 1)) {
    return std::unexpected(fmt::format("an alltoall on {} tiles has at most {} transfers", tiles, tiles * (tiles - 1)));
  }
  std::vector<std::uint16_t> order(tiles);
  for (std::uint32_t tile = 0; tile < tiles; ++tile) order[tile] = static_cast<std::uint16_t>(tile);
  context.random.shuffle(order);
  std::vector<std::uint32_t> shifts(tiles - 1);
  for (std::uint32_t shift = 1; shift < tiles; ++shift) shifts[shift - 1] = shift;
  context.random.shuffle(shifts);

  const std::uint32_t words = context.words_in(range);
  std::uint32_t emitted = 0;
  for (std::size_t round = 0; emitted < count; ++round) {
    for (std::uint32_t position = 0; position < tiles && emitted < count; ++position, ++emitted) {
      const std::uint16_t destination = order[(position + shifts[round]) % tiles];
      auto added = context.add_copy(order[position], destination, words);
      if (!added) return added;
    }
  }
  return {};
}

// Paired64 copies from one tile (its partner stays idle) to one or a few
// complete tile pairs. Item counts that the route builder refuses for these
// tiles are drawn again.
std::expected<void, std::string> add_paired(PhaseContext& context, std::uint32_t count, WordRange range) {
  // Tiles 2k and 2k+1 form a pair; an odd last tile has no partner.
  const std::uint32_t pair_count = context.tile_count / 2;
  const std::uint32_t largest_fanout = std::min<std::uint32_t>(4, pair_count - 1);
  const std::uint32_t even_choices = (range.maximum - range.minimum) / 2 + 1;

  for (std::uint32_t index = 0; index < count; ++index) {
    bool placed = false;
    std::uint16_t source = 0;
    std::vector<TransferEndpoint> destinations;
    for (int attempt = 0; attempt < paired_attempts && !placed; ++attempt) {
      if (attempt % 8 == 0) {
        source = static_cast<std::uint16_t>(context.random.below(pair_count * 2));
        const std::uint32_t fanout =
            context.random.chance(2, 3) ? 1 : static_cast<std::uint32_t>(context.random.between(1, largest_fanout));
        // Sample destination pairs by their even tile, never the source's pair.
        ++context.mark;
        context.marks[source & ~1u] = context.mark;
        std::vector<std::uint16_t> firsts;
        while (firsts.size() < fanout) {
          const auto first = static_cast<std::uint16_t>(2 * context.random.below(pair_count));
          if (context.marks[first] == context.mark) continue;
          context.marks[first] = context.mark;
          firsts.push_back(first);
        }
        std::sort(firsts.begin(), firsts.end());
        destinations.clear();
        for (const std::uint16_t first : firsts) {
          destinations.push_back({first, 0});
          destinations.push_back({static_cast<std::uint16_t>(first + 1), 0});
        }
      }
      const auto words = static_cast<std::uint32_t>(range.minimum + 2 * context.random.below(even_choices));
      PhysicalTransfer transfer{source, {context.memory.allocate(source, words * 4)}, destinations, words,
                                TransferWidth::Paired64};
      for (TransferEndpoint& destination : transfer.destinations) {
        destination.address = context.memory.allocate(destination.tile, words * 4);
      }
      if (!transfer_is_routable(context.topology, transfer)) continue;
      context.transfers.push_back(std::move(transfer));
      placed = true;
    }
    if (!placed) {
      return std::unexpected(
          fmt::format("found no paired transfer from tile {} that the route builder accepts in {} draws", source,
                      paired_attempts));
    }
  }
  return {};
}

// Loop bodies: every tile sends along a random ring from a multi-buffered
// source (2 to 4 buffers, one per Repeat iteration), and receives either into
// one of its own source buffers (read/write overlap: order dependencies and
// element hazards), just past them (same SRAM element, no shared bytes) or
// into a fresh buffer. One transfer in five also feeds the next tile but one.
std::expected<void, std::string> add_repeat(PhaseContext& context, std::uint32_t count, WordRange range) {
  const std::uint32_t tiles = context.tile_count;
  struct Buffers {
    std::uint32_t base;
    std::uint32_t stride;
    std::uint32_t count;
    std::uint32_t words;
  };
  std::vector<std::uint16_t> ring(tiles);
  std::vector<Buffers> buffers(tiles);
  std::uint32_t emitted = 0;
  while (emitted < count) {
    for (std::uint32_t tile = 0; tile < tiles; ++tile) ring[tile] = static_cast<std::uint16_t>(tile);
    context.random.shuffle(ring);
    for (std::uint32_t position = 0; position < tiles; ++position) {
      Buffers& own = buffers[position];
      own.words = context.words_in(range);
      own.stride = round_up8(own.words * 4);
      own.count = static_cast<std::uint32_t>(context.random.between(2, 4));
      own.base = context.memory.allocate(ring[position], (own.count + 1) * own.stride);
    }
    for (std::uint32_t position = 0; position < tiles && emitted < count; ++position, ++emitted) {
      const Buffers& own = buffers[position];
      const std::uint32_t next = (position + 1) % tiles;
      const Buffers& theirs = buffers[next];
      const std::uint16_t source = ring[position];
      const std::uint16_t receiver = ring[next];

      const auto first = static_cast<std::uint32_t>(context.random.below(own.count));
      std::vector<std::uint32_t> source_addresses;
      for (std::uint32_t iteration = 0; iteration < own.count; ++iteration) {
        source_addresses.push_back(own.base + ((first + iteration) % own.count) * own.stride);
      }
      std::uint32_t address = 0;
      switch (context.random.below(4)) {
        case 0:
        case 1:
          address = theirs.base + static_cast<std::uint32_t>(context.random.below(theirs.count)) * theirs.stride;
          break;
        case 2:
          address = theirs.base + theirs.count * theirs.stride;
          break;
        default:
          address = context.memory.allocate(receiver, own.words * 4);
          break;
      }
      std::vector<TransferEndpoint> destinations{{receiver, address}};
      if (tiles >= 3 && context.random.chance(1, 5)) {
        const std::uint16_t further = ring[(position + 2) % tiles];
        destinations.push_back({further, context.memory.allocate(further, own.words * 4)});
      }
      auto added = context.add_word_transfer(source, std::move(source_addresses), std::move(destinations), own.words);
      if (!added) return added;
    }
  }
  return {};
}

std::expected<void, std::string> add_pattern(PhaseContext& context, Pattern pattern, std::uint32_t count) {
  const WordRange range = *context.plan.range(pattern);
  switch (pattern) {
    case Pattern::Halo:
      return add_halo(context, count, range);
    case Pattern::Broadcast:
      return add_broadcast(context, count, range);
    case Pattern::Gather:
      return add_gather(context, count, range);
    case Pattern::Alltoall:
      return add_alltoall(context, count, range);
    case Pattern::Paired:
      return add_paired(context, count, range);
    case Pattern::Repeat:
    case Pattern::Model:
      break;
  }
  return add_repeat(context, count, range);
}

// How often each basic pattern leads a model phase, in basic_patterns order.
constexpr std::array<std::uint32_t, basic_patterns.size()> model_weights{3, 2, 2, 2, 2, 2};

// Phase sizes of a model, as fractions of the tile count (sixteenths).
constexpr std::array<std::uint32_t, 8> model_size_sixteenths{1, 2, 4, 8, 12, 16, 24, 32};

std::uint32_t alltoall_limit(std::uint16_t tile_count) { return std::uint32_t{tile_count} * (tile_count - 1u); }

// A transfer count for one pattern of a model phase: a realistic size for the
// tile count, a sixteenth of it for broadcasts (each has dozens of receivers).
std::uint32_t model_pattern_size(PhaseContext& context, Pattern pattern) {
  const std::uint32_t sixteenths = model_size_sixteenths[context.random.below(model_size_sixteenths.size())];
  std::uint32_t size = std::max<std::uint32_t>(1, context.tile_count * sixteenths / 16);
  size += static_cast<std::uint32_t>(context.random.below(size / 8 + 1));
  if (pattern == Pattern::Broadcast) size = std::max<std::uint32_t>(1, size / 16);
  if (pattern == Pattern::Alltoall) size = std::min(size, alltoall_limit(context.tile_count));
  return size;
}

// One or two basic patterns; with --transfers the phase has exactly that many
// transfers, the second pattern taking a quarter.
std::expected<void, std::string> add_model(PhaseContext& context) {
  const std::optional<std::uint32_t> fixed = context.plan.transfers;
  const auto pick = [&](std::optional<Pattern> other, std::uint32_t share) -> std::optional<Pattern> {
    std::array<std::uint32_t, basic_patterns.size()> weights{};
    std::uint32_t total = 0;
    for (std::size_t index = 0; index < basic_patterns.size(); ++index) {
      const Pattern pattern = basic_patterns[index];
      const bool usable = context.plan.range(pattern) && pattern != other &&
                          !(fixed && pattern == Pattern::Alltoall && share > alltoall_limit(context.tile_count));
      weights[index] = usable ? model_weights[index] : 0;
      total += weights[index];
    }
    if (total == 0) return std::nullopt;
    std::uint64_t draw = context.random.below(total);
    for (std::size_t index = 0;; ++index) {
      if (draw < weights[index]) return basic_patterns[index];
      draw -= weights[index];
    }
  };

  const bool mixed = context.random.chance(1, 3);
  const std::uint32_t second_share = fixed ? *fixed / 4 : 0;
  const std::uint32_t first_share = fixed ? *fixed - (mixed ? second_share : 0) : 0;
  const std::optional<Pattern> first = pick(std::nullopt, first_share);
  if (!first) return std::unexpected(std::string("no pattern fits this model phase"));
  auto added = add_pattern(context, *first, fixed ? first_share : model_pattern_size(context, *first));
  if (!added || !mixed) return added;
  const std::optional<Pattern> second = pick(*first, second_share);
  if (!second) return add_pattern(context, *first, second_share);
  const std::uint32_t size = fixed ? second_share : std::max<std::uint32_t>(1, model_pattern_size(context, *second) / 4);
  return add_pattern(context, *second, size);
}

}  // namespace

bool transfer_is_routable(const target::Topology& topology, const target::PhysicalTransfer& transfer) {
  if (!transfer.resolve(topology, std::nullopt)) return false;
  if (transfer.width == TransferWidth::Word32 && transfer.destinations.size() == 1) {
    return transfer.resolve(topology, transfer.destinations.front().address).has_value();
  }
  return true;
}

std::expected<codegen::ExchangeScheduleProblem, std::string> synthesize_phase(const SynthPlan& plan,
                                                                              std::uint32_t index) {
  auto topology = target::HardwareTarget::topology().prefix(plan.tile_count);
  if (!topology) return std::unexpected(topology.error().display());

  Random random = Random::stream(plan.seed, index);
  codegen::ExchangeScheduleProblem problem;
  // Model phase numbers leave gaps, as the phases of a compiled application do.
  problem.phase = plan.pattern == Pattern::Model ? 3 * index + static_cast<std::uint32_t>(random.below(3)) : index;

  PhaseContext context(plan, *topology, random);
  std::expected<void, std::string> added;
  if (plan.pattern == Pattern::Model) {
    added = add_model(context);
  } else {
    added = add_pattern(context, plan.pattern,
                        plan.transfers.value_or(natural_transfer_count(plan.pattern, plan.tile_count)));
  }
  if (!added) return std::unexpected(fmt::format("phase {}: {}", problem.phase, added.error()));
  problem.transfers = std::move(context.transfers);

  auto pending = codegen::pending_from_problem(plan.tile_count, problem);
  if (!pending) {
    return std::unexpected(fmt::format("generated phase {} fails validation: {}", problem.phase,
                                       pending.error().display()));
  }
  return problem;
}

std::expected<codegen::ExchangeScheduleSnapshot, std::string> synthesize_snapshot(const SynthRequest& request) {
  auto plan = plan_request(request);
  if (!plan) return std::unexpected(plan.error());
  codegen::ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = codegen::exchange_snapshot_schema_version;
  snapshot.tile_count = plan->tile_count;
  snapshot.phases.reserve(plan->phases);
  for (std::uint32_t index = 0; index < plan->phases; ++index) {
    auto phase = synthesize_phase(*plan, index);
    if (!phase) return std::unexpected(phase.error());
    snapshot.phases.push_back(std::move(*phase));
  }
  return snapshot;
}

}  // namespace orlo::synth
