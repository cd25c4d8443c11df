// Emitting and decoding one long tile exchange program, at growing sizes.
//
// The argument is the number of messages the tile sends. Every message of the
// raw-list benchmarks carries a SENDPIC and a SENDPICP and is followed by a
// timed control and a dummy SENDPICP (about 10 words per message); the
// schedule benchmarks place real multicast messages and receives on one tile.
// Each benchmark reports the fitted growth (expected linear) and words/s.
//
//   BM_BuildScheduledProgram  emission from sorted lists
//   BM_BuildShuffledProgram   the same lists in shuffled order (adds the sort)
//   BM_FinishSchedule         TileProgramSchedule::finish of a built schedule
//   BM_CheckFinishWith        the check-only emission of the schedule plus one message
//   BM_DiagnosePlanProgram    decoding the finished program
//   BM_ValidateTileProgram    decoding and comparing it with its schedule

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "orlo/target/exchange/emission.hpp"
#include "orlo/target/exchange/parse.hpp"
#include "orlo/target/exchange/patching.hpp"
#include "orlo/target/exchange/routes.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/instruction.hpp"
#include "orlo/target/topology.hpp"

namespace {

using namespace orlo::target;

constexpr std::uint32_t period = 200;

Row sender_row_of_100_words() {
  return Row{sync_word, *encode_send(63, 1, 0x100), send_off(35, 1, 0), return_word};
}

ReceiveEvent xpic_event(std::uint32_t cycles, std::uint32_t selector, ReceiveEventKind kind) {
  return {cycles, delay_xpic(0, 0, selector), kind};
}
ReceiveEvent pointer_event(std::uint32_t cycles, std::uint32_t word_address) {
  return {cycles, delay_pic(0, 0, word_address), ReceiveEventKind::Pointer};
}

struct RawLists {
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  std::uint32_t horizon = 0;
};

// `messages` periods of 200 cycles: a 100-word message at 10..110 with a
// control at 30 and a control pair at 60 inside it, then a control at 130 and
// a control pair at 150 outside it.
RawLists raw_lists(std::uint32_t messages) {
  RawLists lists;
  const Row row = sender_row_of_100_words();
  for (std::uint32_t index = 0; index < messages; ++index) {
    const std::uint32_t base = index * period;
    lists.senders.push_back({row, base + 10, base + 110});
    lists.events.push_back(xpic_event(base + 30, 5, ReceiveEventKind::OrdinarySource));
    lists.events.push_back(xpic_event(base + 60, 1600, ReceiveEventKind::OrdinaryNeutral));
    lists.events.push_back(pointer_event(base + 60, 0x400));
    lists.events.push_back(xpic_event(base + 130, 6, ReceiveEventKind::OrdinarySource));
    lists.events.push_back(pointer_event(base + 150, 0x800));
    lists.events.push_back(xpic_event(base + 150, 1600, ReceiveEventKind::OrdinaryNeutral));
  }
  lists.horizon = messages * period;
  return lists;
}

void report(benchmark::State& state, std::size_t words) {
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words));
  state.counters["words"] = static_cast<double>(words);
}

void BM_BuildScheduledProgram(benchmark::State& state) {
  const RawLists lists = raw_lists(static_cast<std::uint32_t>(state.range(0)));
  std::size_t words = 0;
  for (auto _ : state) {
    auto program = build_scheduled_program(lists.senders, lists.events, lists.horizon);
    if (!program) {
      state.SkipWithError(program.error().display().c_str());
      return;
    }
    words = program->size();
    benchmark::DoNotOptimize(program->data());
  }
  report(state, words);
}

void BM_BuildShuffledProgram(benchmark::State& state) {
  RawLists lists = raw_lists(static_cast<std::uint32_t>(state.range(0)));
  std::mt19937 random(7);
  std::shuffle(lists.senders.begin(), lists.senders.end(), random);
  // Events of one cycle keep their order (PIC and XPIC within a pair may be
  // in either order), so shuffle whole cycles' groups.
  std::stable_sort(lists.events.begin(), lists.events.end(), [](const ReceiveEvent& left, const ReceiveEvent& right) {
    return (left.cycles * 2654435761u) < (right.cycles * 2654435761u);
  });
  std::size_t words = 0;
  for (auto _ : state) {
    auto program = build_scheduled_program(lists.senders, lists.events, lists.horizon);
    if (!program) {
      state.SkipWithError(program.error().display().c_str());
      return;
    }
    words = program->size();
    benchmark::DoNotOptimize(program->data());
  }
  report(state, words);
}

// A tile (logical 2 of the first 8) that sends `messages` multicast messages
// of 100 words, each overlapped by a 40-word receive from another tile, placed
// in time order at their earliest offsets.
struct BusyTile {
  TileProgramSchedule schedule;
  Row next_sender{};
};

BusyTile busy_tile(std::uint32_t messages) {
  const Topology topology = *Topology::x612().prefix(8);
  constexpr std::uint16_t tile = 2;
  constexpr std::uint16_t others[] = {0, 1, 4, 5, 6, 7};
  BusyTile busy;
  std::uint32_t address = 0;
  for (std::uint32_t index = 0; index < messages; ++index) {
    const std::uint16_t other = others[index % 6];
    auto out = multicast(topology, tile, {other}, 100, 0);
    auto in = multicast(topology, other, {tile}, 40, 0);
    if (!out || !in) continue;
    const std::uint32_t requested = busy.schedule.event_cycles();
    if (auto offset = busy.schedule.earliest_sender_offset(out->sender, requested)) {
      (void)busy.schedule.append_sender_at(out->sender, *offset);
    }
    Row row = in->receivers[0];
    if (!patch_receiver_address(row, address)) continue;
    address = (address + 160) % 0x40000;
    if (auto offset = busy.schedule.earliest_receiver_offset(row, 40, requested)) {
      (void)busy.schedule.append_receiver_at(row, *offset, 40);
    }
  }
  busy.next_sender = multicast(topology, tile, {others[0]}, 100, 0)->sender;
  return busy;
}

void BM_FinishSchedule(benchmark::State& state) {
  const BusyTile busy = busy_tile(static_cast<std::uint32_t>(state.range(0)));
  std::size_t words = 0;
  for (auto _ : state) {
    auto program = busy.schedule.finish();
    if (!program) {
      state.SkipWithError(program.error().display().c_str());
      return;
    }
    words = program->size();
    benchmark::DoNotOptimize(program->data());
  }
  report(state, words);
}

void BM_CheckFinishWith(benchmark::State& state) {
  const BusyTile busy = busy_tile(static_cast<std::uint32_t>(state.range(0)));
  const auto offset = busy.schedule.earliest_sender_offset(busy.next_sender, busy.schedule.event_cycles());
  const auto placement = busy.schedule.check_sender_at(busy.next_sender, offset.value_or(0));
  if (!placement) {
    state.SkipWithError(placement.error().display().c_str());
    return;
  }
  std::size_t words = 0;
  // One set of buffers for every check, as the phase builder keeps them.
  detail::EmissionScratch scratch;
  for (auto _ : state) {
    auto program = check_finish_with(busy.schedule, *placement, scratch);
    if (!program) {
      state.SkipWithError(program.error().display().c_str());
      return;
    }
    words = program->size();
    benchmark::DoNotOptimize(program->data());
  }
  report(state, words);
}

void BM_DiagnosePlanProgram(benchmark::State& state) {
  const BusyTile busy = busy_tile(static_cast<std::uint32_t>(state.range(0)));
  const auto program = busy.schedule.finish();
  if (!program) {
    state.SkipWithError(program.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto diagnostic = diagnose_plan_program(*program, std::nullopt);
    benchmark::DoNotOptimize(diagnostic);
  }
  report(state, program->size());
}

void BM_ValidateTileProgram(benchmark::State& state) {
  const BusyTile busy = busy_tile(static_cast<std::uint32_t>(state.range(0)));
  const auto program = busy.schedule.finish();
  if (!program) {
    state.SkipWithError(program.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto diagnostic = validate_tile_program(2, busy.schedule, *program);
    if (!diagnostic) {
      state.SkipWithError(diagnostic.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(diagnostic);
  }
  report(state, program->size());
}

BENCHMARK(BM_BuildScheduledProgram)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_BuildShuffledProgram)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_FinishSchedule)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_CheckFinishWith)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_DiagnosePlanProgram)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);
BENCHMARK(BM_ValidateTileProgram)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
