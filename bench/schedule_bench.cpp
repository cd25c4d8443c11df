// Time of one whole scheduling run (schedule_exchange_problem) on synthesised
// phases of 1472 tiles, and of its optimiser steps on their own.
//
// Phase shapes (second argument):
//   0 mixed:   one transfer in eight is a multicast to 2..4 tiles; every tile
//              hands out its SRAM from a running cursor, so no transfer
//              depends on another;
//   1 p2p:     point-to-point only, so the matching-wave order is tried too;
//   2 forward: as mixed, but one transfer in four sends data its source tile
//              received earlier in the phase (read-after-write dependencies),
//              and one in eight repeats over two source addresses.
// Counters: the greedy horizon, the final horizon, the improvements accepted
// and the endpoint lower bound.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "orlo/codegen/exchange/materialized.hpp"
#include "orlo/codegen/exchange/neighborhood.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/codegen/exchange/schedule.hpp"
#include "orlo/target/hardware.hpp"

namespace {

using namespace orlo;

constexpr std::uint16_t tile_count = 1472;

enum Shape : int { Mixed = 0, PointToPoint = 1, Forward = 2 };

// A small deterministic generator, so every run schedules the same phase.
struct Lcg {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  }
};

codegen::ExchangeScheduleProblem synthesised_phase(std::size_t transfers, Shape shape) {
  Lcg random;
  std::vector<std::uint32_t> cursor(tile_count, 0x10000);
  const auto allocate = [&](std::uint16_t tile, std::uint32_t words) {
    const std::uint32_t address = cursor[tile];
    cursor[tile] += (words * 4 + 7) & ~7u;
    return address;
  };
  // Per tile, a region it has received into: (address, words).
  std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> received(tile_count);
  codegen::ExchangeScheduleProblem problem{7, {}};
  problem.transfers.reserve(transfers);
  while (problem.transfers.size() < transfers) {
    target::PhysicalTransfer transfer;
    transfer.source = static_cast<std::uint16_t>(random.next(tile_count));
    transfer.width = target::TransferWidth::Word32;
    const auto& forwarded = received[transfer.source];
    if (shape == Forward && forwarded && random.next(4) == 0) {
      transfer.words = forwarded->second;
      transfer.source_addresses = {forwarded->first};
    } else {
      transfer.words = 1 + random.next(256);
      transfer.source_addresses = {allocate(transfer.source, transfer.words)};
      if (shape == Forward && random.next(8) == 0) {
        transfer.source_addresses.push_back(allocate(transfer.source, transfer.words));
      }
    }
    const std::uint32_t fanout = shape != PointToPoint && random.next(8) == 0 ? 2 + random.next(3) : 1;
    while (transfer.destinations.size() < fanout) {
      const auto tile = static_cast<std::uint16_t>(random.next(tile_count));
      bool taken = tile == transfer.source;
      for (const auto& endpoint : transfer.destinations) taken = taken || endpoint.tile == tile;
      if (taken) continue;
      const std::uint32_t address = allocate(tile, transfer.words);
      transfer.destinations.push_back({tile, address});
      received[tile] = std::pair{address, transfer.words};
    }
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

struct Prepared {
  codegen::ExchangeScheduleProblem problem;
  target::Topology topology;
  std::vector<codegen::PendingTransfer> pending;
  std::vector<std::optional<std::uint32_t>> bases;
};

Prepared prepare(const benchmark::State& state) {
  codegen::ExchangeScheduleProblem problem =
      synthesised_phase(static_cast<std::size_t>(state.range(0)), static_cast<Shape>(state.range(1)));
  auto pending = codegen::pending_from_problem(tile_count, problem);
  if (!pending) {
    std::fprintf(stderr, "synthesised phase refused: %s\n", pending.error().display().c_str());
    std::abort();
  }
  auto bases = codegen::incoming_bases(*pending, tile_count);
  if (!bases) std::abort();
  return Prepared{std::move(problem), *target::HardwareTarget::topology().prefix(tile_count), std::move(*pending),
                  std::move(*bases)};
}

void BM_ScheduleExchangeProblem(benchmark::State& state) {
  const Prepared phase = prepare(state);
  std::optional<codegen::ExchangeScheduleRun> last;
  for (auto _ : state) {
    auto run = codegen::schedule_exchange_problem(tile_count, phase.problem);
    if (!run) {
      state.SkipWithError(run.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(run);
    last = std::move(*run);
  }
  state.counters["initial"] = last->initial_horizon;
  state.counters["horizon"] = last->phase.event_cycles;
  state.counters["improvements"] = static_cast<double>(last->neighborhood_improvements);
  state.counters["lower_bound"] = last->endpoint_lower_bound;
}

// The optimiser after the greedy schedule: matching waves (p2p only) and the
// whole descent, each iteration from a fresh copy of the greedy schedule.
void BM_ImprovePendingSchedule(benchmark::State& state) {
  const Prepared phase = prepare(state);
  auto greedy = codegen::materialize_greedy_schedule(phase.topology, phase.pending, phase.bases, tile_count);
  if (!greedy) {
    state.SkipWithError(greedy.error().display().c_str());
    return;
  }
  std::size_t improvements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    codegen::MaterializedSchedule incumbent = *greedy;
    state.ResumeTiming();
    codegen::OptimizedSchedule optimized = codegen::improve_pending_schedule(
        phase.topology, phase.pending, phase.bases, tile_count, std::move(incumbent), codegen::full_duplex_kind);
    improvements = optimized.neighborhood_improvements;
    benchmark::DoNotOptimize(optimized);
  }
  state.counters["improvements"] = static_cast<double>(improvements);
}

// One critical-neighbourhood candidate order from the greedy schedule.
void BM_CriticalNeighborhoodOrder(benchmark::State& state) {
  const Prepared phase = prepare(state);
  auto greedy = codegen::materialize_greedy_schedule(phase.topology, phase.pending, phase.bases, tile_count);
  if (!greedy) {
    state.SkipWithError(greedy.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto order = codegen::critical_neighborhood_order(phase.pending, tile_count, *greedy);
    benchmark::DoNotOptimize(order);
  }
}

void shapes(benchmark::internal::Benchmark* benchmark) {
  for (const int shape : {Mixed, PointToPoint, Forward}) {
    for (const int transfers : {2500, 20000}) benchmark->Args({transfers, shape});
  }
  benchmark->ArgNames({"transfers", "shape"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ScheduleExchangeProblem)->Apply(shapes);
BENCHMARK(BM_ImprovePendingSchedule)->Apply(shapes);
BENCHMARK(BM_CriticalNeighborhoodOrder)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
