// Growth of one greedy materialisation with the number of transfers, on
// synthesised phases of 1472 tiles holding 2,500 to 20,000 point-to-point and
// multicast transfers.
//
// Each tile hands out its SRAM from one running cursor, so no two transfers
// touch the same bytes (no order dependencies) while sends and receives of one
// tile share 16 KiB elements all the time (the overlap check is busy). After
// the runs the growth exponent k of CPU time ~ transfers^k is fitted by least
// squares over log(time) and log(transfers); about 1 means linear growth.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "orlo/codegen/exchange/materialized.hpp"
#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/target/topology.hpp"

namespace {

using namespace orlo;

constexpr std::uint16_t tile_count = 1472;

// A small deterministic generator, so every run schedules the same phase.
struct Lcg {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  }
};

codegen::ExchangeScheduleProblem synthesised_phase(std::size_t transfers) {
  Lcg random;
  std::vector<std::uint32_t> cursor(tile_count, 0x10000);
  const auto allocate = [&](std::uint16_t tile, std::uint32_t words) {
    const std::uint32_t address = cursor[tile];
    cursor[tile] += (words * 4 + 7) & ~7u;
    return address;
  };
  codegen::ExchangeScheduleProblem problem{1, {}};
  problem.transfers.reserve(transfers);
  while (problem.transfers.size() < transfers) {
    target::PhysicalTransfer transfer;
    transfer.source = static_cast<std::uint16_t>(random.next(tile_count));
    transfer.words = 1 + random.next(256);
    transfer.width = target::TransferWidth::Word32;
    transfer.source_addresses = {allocate(transfer.source, transfer.words)};
    // One in eight is a multicast to 2..4 tiles.
    const std::uint32_t fanout = random.next(8) == 0 ? 2 + random.next(3) : 1;
    while (transfer.destinations.size() < fanout) {
      const auto tile = static_cast<std::uint16_t>(random.next(tile_count));
      bool taken = tile == transfer.source;
      for (const auto& endpoint : transfer.destinations) taken = taken || endpoint.tile == tile;
      if (!taken) transfer.destinations.push_back({tile, allocate(tile, transfer.words)});
    }
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

struct Prepared {
  target::Topology topology;
  std::vector<codegen::PendingTransfer> pending;
  std::vector<std::optional<std::uint32_t>> bases;
};

Prepared prepare(std::size_t transfers) {
  auto pending = codegen::pending_from_problem(tile_count, synthesised_phase(transfers));
  if (!pending) {
    std::fprintf(stderr, "synthesised phase refused: %s\n", pending.error().display().c_str());
    std::abort();
  }
  auto bases = codegen::incoming_bases(*pending, tile_count);
  if (!bases) std::abort();
  return Prepared{*target::Topology::x612().prefix(tile_count), std::move(*pending), std::move(*bases)};
}

void BM_GreedyMaterialization(benchmark::State& state) {
  const Prepared phase = prepare(static_cast<std::size_t>(state.range(0)));
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    auto schedule = codegen::materialize_greedy_schedule(phase.topology, phase.pending, phase.bases, tile_count);
    if (!schedule) {
      state.SkipWithError(schedule.error().display().c_str());
      return;
    }
    horizon = schedule->horizon;
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["transfers"] = static_cast<double>(phase.pending.size());
  state.counters["horizon"] = horizon;
  state.counters["lower_bound"] = codegen::endpoint_work_lower_bound(phase.pending, tile_count);
}
BENCHMARK(BM_GreedyMaterialization)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// The same placements in the greedy schedule's order, without the list
// scheduler: how much of the growth is placement itself.
void BM_OrderMaterialization(benchmark::State& state) {
  const Prepared phase = prepare(static_cast<std::size_t>(state.range(0)));
  const auto greedy = codegen::materialize_greedy_schedule(phase.topology, phase.pending, phase.bases, tile_count);
  if (!greedy) {
    state.SkipWithError(greedy.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto schedule =
        codegen::materialize_schedule_order(phase.topology, phase.pending, phase.bases, tile_count, greedy->order);
    if (!schedule) {
      state.SkipWithError(schedule.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["transfers"] = static_cast<double>(phase.pending.size());
}
BENCHMARK(BM_OrderMaterialization)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// Keeps the CPU time per iteration of every run, per benchmark, for the fit.
class FittingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto found = run.counters.find("transfers");
      if (found == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      seconds_[name.substr(0, name.find('/'))][found->second.value] =
          run.cpu_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  void print_exponents() const {
    for (const auto& [name, seconds] : seconds_) {
      if (seconds.size() < 2) continue;
      double mean_x = 0, mean_y = 0;
      for (const auto& [transfers, time] : seconds) {
        mean_x += std::log(transfers);
        mean_y += std::log(time);
      }
      mean_x /= static_cast<double>(seconds.size());
      mean_y /= static_cast<double>(seconds.size());
      double covariance = 0, variance = 0;
      for (const auto& [transfers, time] : seconds) {
        covariance += (std::log(transfers) - mean_x) * (std::log(time) - mean_y);
        variance += (std::log(transfers) - mean_x) * (std::log(transfers) - mean_x);
      }
      std::printf("%s: CPU time grows as transfers^%.2f (%zu sizes, %.0f to %.0f transfers)\n", name.c_str(),
                  covariance / variance, seconds.size(), seconds.begin()->first, seconds.rbegin()->first);
    }
  }

 private:
  std::map<std::string, std::map<double, double>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FittingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_exponents();
  benchmark::Shutdown();
  return 0;
}
