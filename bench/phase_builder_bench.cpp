// Placing N transfers through the phase program builder, all of them on one
// busy tile, in the order the scheduler uses: offset search from cycle 0,
// timing at the found offset, append. A tile that already holds thousands of
// rows should not make each further placement cost thousands of steps, so the
// time per transfer should stay about flat as N grows.
//
//   BM_PlaceSends/N       tile 0 sends every transfer (to tiles 1..63 in turn)
//   BM_PlaceReceives/N    tile 0 receives every transfer (from tiles 1..63 in turn)
//   BM_PlaceSendsValidated/N  as BM_PlaceSends with the encoding-checking search,
//                         which emits the source and receiver programs for every
//                         candidate offset and so grows with the program length

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "orlo/target/exchange/phase_builder.hpp"
#include "orlo/target/topology.hpp"

namespace {

using orlo::target::PhaseProgramBuilder;
using orlo::target::PhysicalTransfer;
using orlo::target::ResolvedTransfer;
using orlo::target::Topology;
using orlo::target::TransferWidth;

constexpr std::uint16_t tile_count = 64;
constexpr std::uint32_t transfer_words = 12;

std::vector<ResolvedTransfer> busy_tile_transfers(std::int64_t count, bool busy_tile_sends) {
  const Topology topology = *Topology::x612().prefix(tile_count);
  std::vector<ResolvedTransfer> transfers;
  transfers.reserve(static_cast<std::size_t>(count));
  for (std::int64_t index = 0; index < count; ++index) {
    const auto other = static_cast<std::uint16_t>(1 + index % (tile_count - 1));
    const auto address = static_cast<std::uint32_t>((index % 1024) * 0x100);
    const std::uint16_t source = busy_tile_sends ? 0 : other;
    const std::uint16_t destination = busy_tile_sends ? other : 0;
    const PhysicalTransfer transfer{source, {address}, {{destination, address}}, transfer_words, TransferWidth::Word32};
    auto resolved = transfer.resolve(topology, std::nullopt);
    if (!resolved) std::abort();
    transfers.push_back(std::move(*resolved));
  }
  return transfers;
}

void place_all(benchmark::State& state, bool busy_tile_sends, bool validate_encoding) {
  const auto transfers = busy_tile_transfers(state.range(0), busy_tile_sends);
  for (auto _ : state) {
    auto builder = PhaseProgramBuilder::create(tile_count);
    for (const ResolvedTransfer& transfer : transfers) {
      const auto offset = validate_encoding ? builder.earliest_transfer_offset(transfer, 0)
                                            : builder.earliest_transfer_offset_deferred(transfer, 0);
      if (!offset) std::abort();
      const auto timing = builder.transfer_timing_at(transfer, *offset);
      if (!timing) std::abort();
      const auto placed = builder.append_transfer_at(transfer, *offset);
      if (!placed) std::abort();
    }
    benchmark::DoNotOptimize(builder.event_cycles());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlaceSends(benchmark::State& state) { place_all(state, true, false); }
void BM_PlaceReceives(benchmark::State& state) { place_all(state, false, false); }
void BM_PlaceSendsValidated(benchmark::State& state) { place_all(state, true, true); }

BENCHMARK(BM_PlaceSends)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceReceives)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlaceSendsValidated)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
