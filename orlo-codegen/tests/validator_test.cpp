/*
 * Checks validate_exchange_schedule on one phase of four tiles, comparing the displayed result
 * string. word_fixture and paired_fixture build schedules that pass; each failing case copies one,
 * breaks a single invariant and expects its message behind the invariant prefix. Every fixture
 * calls set_horizons before it fills activities by tile index. The validator gets the fixture's
 * tile count, the phase's transfers and the built phase, and failure() reduces its result to
 * "PASS" or the error text.
 */
#include "orlo/codegen/exchange/validator.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "scheduled_phase_fixture.hpp"

#include "orlo/target/instruction.hpp"

namespace orlo::codegen {
namespace {

using target::PhysicalTransfer;
using target::TransferWidth;

using testing::program_of;

// Arguments follow the ExchangeActivity field order: transfer index, kind, bus start and end
// cycles, memory end cycle, address, word count.
ExchangeActivity activity(std::uint32_t transfer, ExchangeActivityKind kind, std::uint32_t start, std::uint32_t end,
                          std::uint32_t memory_end, std::uint32_t address, std::uint32_t words) {
  return ExchangeActivity{transfer, kind, start, end, memory_end, address, words};
}

// tile_count is passed to the validator, so every per-tile list of the phase must have this many
// entries.
struct Fixture {
  std::uint16_t tile_count = 4;
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;

  // Sets the per-tile lists from the horizons; activities are filled by the caller.
  void set_horizons(std::vector<std::uint32_t> horizons) { testing::set_horizons(phase, horizons); }
};

// One Word32 transfer 0 -> 1 of 10 words; tile 0 busy until 100, tile 1 until 150.
Fixture word_fixture() {
  Fixture f;
  f.problem.phase = 7;
  f.problem.transfers.push_back(PhysicalTransfer{0, {0x1000}, {{1, 0x2000}}, 10, TransferWidth::Word32});
  f.phase.id = ExchangePhaseId::from_index(7);
  // Tiles 2 and 3 get horizon 0 and no activity, so they are idle; the empty-phase test shows that
  // all-idle tiles are valid.
  f.set_horizons({100, 150, 0, 0});
  // Memory end 100 on tile 0 and 150 on tile 1 equal their horizons; the "memory end past horizon"
  // case raises one by a cycle to break the interval rule.
  f.phase.activities[0] = {activity(0, ExchangeActivityKind::Send, 10, 20, 100, 0x1000, 10)};
  f.phase.activities[1] = {activity(0, ExchangeActivityKind::Receive, 30, 40, 150, 0x2000, 10)};
  return f;
}

// One Paired64 transfer from tile 0 (partner 1) to the pair 2, 3, and a Word32 transfer 3 -> 1.
Fixture paired_fixture() {
  Fixture f;
  f.problem.phase = 7;
  f.problem.transfers.push_back(
      PhysicalTransfer{0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 4, TransferWidth::Paired64});
  f.problem.transfers.push_back(PhysicalTransfer{3, {0x3000}, {{1, 0x4000}}, 4, TransferWidth::Word32});
  f.phase.id = ExchangePhaseId::from_index(7);
  // Each horizon equals the latest memory end on its tile: 60, 200 (receive of transfer 1), 80,
  // and 120 (send of transfer 1).
  f.set_horizons({60, 200, 80, 120});
  f.phase.activities[0] = {activity(0, ExchangeActivityKind::Send, 10, 12, 60, 0x1000, 4)};
  f.phase.activities[1] = {activity(0, ExchangeActivityKind::PartnerBusy, 10, 60, 60, 0x1000, 4),
                           activity(1, ExchangeActivityKind::Receive, 150, 154, 200, 0x4000, 4)};
  f.phase.activities[2] = {activity(0, ExchangeActivityKind::Receive, 40, 44, 80, 0x2000, 4)};
  f.phase.activities[3] = {activity(0, ExchangeActivityKind::Receive, 40, 44, 80, 0x2000, 4),
                           activity(1, ExchangeActivityKind::Send, 100, 104, 120, 0x3000, 4)};
  return f;
}

// Reduces the result to "PASS" or the error's display text, so one EXPECT_EQ covers both outcomes.
std::string failure(const Fixture& f) {
  auto result = validate_exchange_schedule(f.tile_count, f.problem, f.phase);
  return result ? std::string("PASS") : result.error().display();
}

TEST(ValidateExchangeSchedule, AcceptsConsistentPhases) {
  EXPECT_EQ(failure(word_fixture()), "PASS");
  EXPECT_EQ(failure(paired_fixture()), "PASS");

  // A phase with no transfers and every horizon 0 is accepted.
  Fixture empty;
  empty.problem.phase = 3;
  empty.phase.id = ExchangePhaseId::from_index(3);
  empty.set_horizons({0, 0, 0, 0});
  EXPECT_EQ(failure(empty), "PASS");

  // Bus intervals that touch do not overlap.
  auto touching = word_fixture();
  // Tile 0's second send starts at cycle 20, where its first ends; because this passes, a bus
  // interval does not include its end cycle. Tile 2 gets horizon 90 to match the new receive's
  // memory end.
  touching.problem.transfers.push_back(PhysicalTransfer{0, {0x9000}, {{2, 0x2000}}, 10, TransferWidth::Word32});
  touching.set_horizons({100, 150, 90, 0});
  touching.phase.activities[0].push_back(activity(1, ExchangeActivityKind::Send, 20, 30, 90, 0x9000, 10));
  touching.phase.activities[2] = {activity(1, ExchangeActivityKind::Receive, 50, 60, 90, 0x2000, 10)};
  EXPECT_EQ(failure(touching), "PASS");
}

TEST(ValidateExchangeSchedule, ReportsEachBrokenInvariant) {
  struct Case {
    const char* name;
    std::function<Fixture()> make;
    const char* message;
  };
  const std::string prefix = "exchange-schedule invariant failed: ";
  const Case cases[] = {
      {"id", [] { auto f = word_fixture(); f.phase.id = ExchangePhaseId::from_index(8); return f; },
       "phase id 8 differs from snapshot phase 7"},
      {"active length", [] { auto f = word_fixture(); f.phase.active.push_back(false); return f; },
       "phase 7 has 5 active entries for 4 tiles"},
      {"patch length", [] { auto f = word_fixture(); f.phase.repeat_patches.pop_back(); return f; },
       "phase 7 has 3 repeat patches entries for 4 tiles"},
      {"patches", [] { auto f = word_fixture(); f.phase.repeat_patches[2].push_back({}); return f; },
       "standalone phase 7 unexpectedly contains repeat patches"},
      {"phase horizon", [] { auto f = word_fixture(); f.phase.event_cycles = 151; return f; },
       "phase 7 horizon 151 differs from maximum tile horizon 150"},
      {"decoded horizon",
       [] {
         // The phase horizon is lowered too, so it still matches the maximum and only tile 1's
         // decoded horizon of 150 disagrees.
         auto f = word_fixture();
         f.phase.tile_event_cycles[1] = 149;
         f.phase.event_cycles = 149;
         return f;
       },
       "phase 7 tile 1 decoded horizon 150 differs from 149"},
      {"active flag", [] { auto f = word_fixture(); f.phase.active[2] = true; return f; },
       "phase 7 tile 2 has inconsistent active state"},
      {"idle tile with horizon",
       [] {
         // Tile 2 gets horizon 5 but no activity, which the active-state rule rejects.
         auto f = word_fixture();
         f.set_horizons({100, 150, 5, 0});
         return f;
       },
       "phase 7 tile 2 has inconsistent active state"},
      {"memory end past horizon", [] { auto f = word_fixture(); f.phase.activities[0][0].memory_end_cycle = 101; return f; },
       "phase 7 tile 0 transfer 0 has invalid cycle interval"},
      {"end before start", [] { auto f = word_fixture(); f.phase.activities[1][0].end_cycle = 29; return f; },
       "phase 7 tile 1 transfer 0 has invalid cycle interval"},
      {"missing transfer", [] { auto f = word_fixture(); f.phase.activities[0][0].transfer = 5; return f; },
       "phase 7 tile 0 references missing transfer 5"},
      {"word count", [] { auto f = word_fixture(); f.phase.activities[0][0].words = 11; return f; },
       "phase 7 tile 0 transfer 0 has wrong word count"},
      {"send address", [] { auto f = word_fixture(); f.phase.activities[0][0].address = 0x1004; return f; },
       "phase 7 transfer 0 has a mismatched send activity"},
      {"send on wrong tile",
       [] {
         // Tile 1 is not transfer 0's source; the extra send is rejected as mismatched before the
         // send count of 2 is looked at.
         auto f = word_fixture();
         f.phase.activities[1].push_back(activity(0, ExchangeActivityKind::Send, 100, 110, 150, 0x1000, 10));
         return f;
       },
       "phase 7 transfer 0 has a mismatched send activity"},
      {"receive address", [] { auto f = word_fixture(); f.phase.activities[1][0].address = 0x2004; return f; },
       "phase 7 transfer 0 has an unexpected receive activity on tile 1"},
      {"partner busy on a word transfer",
       [] {
         // A Word32 transfer has no partner, so a partner-busy activity for it is mismatched.
         auto f = word_fixture();
         f.phase.activities[0].push_back(activity(0, ExchangeActivityKind::PartnerBusy, 10, 20, 100, 0x1000, 10));
         return f;
       },
       "phase 7 transfer 0 has a mismatched partner-busy activity"},
      {"overlapping sends",
       [] {
         // The added send 19..25 shares cycle 19 with the send 10..20.
         auto f = word_fixture();
         f.phase.activities[0].push_back(activity(0, ExchangeActivityKind::Send, 19, 25, 100, 0x1000, 10));
         return f;
       },
       "phase 7 tile 0 has overlapping Send bus intervals"},
      {"overlapping receives",
       [] {
         // The added receive 35..45 overlaps the receive 30..40 on cycles 35..39.
         auto f = word_fixture();
         f.phase.activities[1].push_back(activity(0, ExchangeActivityKind::Receive, 35, 45, 150, 0x2000, 10));
         return f;
       },
       "phase 7 tile 1 has overlapping Receive bus intervals"},
      {"send and receive share an element",
       [] {
         // Tile 0 receives into 0x1800 over 50..90 while its send of transfer 0 reads 0x1000 over
         // 10..100; the expected message places both addresses in one SRAM element.
         auto f = word_fixture();
         f.problem.transfers.push_back(PhysicalTransfer{1, {0x8000}, {{0, 0x1800}}, 10, TransferWidth::Word32});
         f.phase.activities[0].push_back(activity(1, ExchangeActivityKind::Receive, 50, 60, 90, 0x1800, 10));
         f.phase.activities[1].push_back(activity(1, ExchangeActivityKind::Send, 5, 15, 40, 0x8000, 10));
         return f;
       },
       "phase 7 tile 0 overlaps send/receive access to one SRAM element"},
      {"a later source address shares an element",
       [] {
         // The same clash arises through the transfer's second source address 0x5000 and a receive
         // at 0x4800, so every source address of a send is checked, not only the first.
         auto f = word_fixture();
         f.problem.transfers[0].source_addresses.push_back(0x5000);
         f.problem.transfers.push_back(PhysicalTransfer{1, {0x8000}, {{0, 0x4800}}, 10, TransferWidth::Word32});
         f.phase.activities[0].push_back(activity(1, ExchangeActivityKind::Receive, 50, 60, 90, 0x4800, 10));
         f.phase.activities[1].push_back(activity(1, ExchangeActivityKind::Send, 5, 15, 40, 0x8000, 10));
         return f;
       },
       "phase 7 tile 0 overlaps send/receive access to one SRAM element"},
      {"two sends",
       [] {
         // The second send 20..30 only touches 10..20, so no overlap is reported and the send
         // count of 2 fails.
         auto f = word_fixture();
         f.phase.activities[0].push_back(activity(0, ExchangeActivityKind::Send, 20, 30, 100, 0x1000, 10));
         return f;
       },
       "phase 7 transfer 0 has 2 send activities"},
      {"missing receive",
       [] {
         // Tile 3 becomes a destination but gets no receive activity.
         auto f = word_fixture();
         f.problem.transfers[0].destinations.push_back({3, 0x2000});
         return f;
       },
       "phase 7 transfer 0 does not have exactly one activity per destination"},
      {"partner busy overlaps a local receive",
       [] {
         // The receive 59..63 on tile 1 enters the partner-busy window 10..60.
         auto f = paired_fixture();
         f.phase.activities[1][1].start_cycle = 59;
         f.phase.activities[1][1].end_cycle = 63;
         return f;
       },
       "phase 7 tile 1 overlaps partner-busy and local bus intervals"},
      {"partner busy missing",
       [] {
         auto f = paired_fixture();
         f.phase.activities[1].erase(f.phase.activities[1].begin());
         return f;
       },
       "phase 7 transfer 0 has 0 partner-busy activities, expected 1"},
      {"partner busy on the wrong tile",
       [] {
         // Tile 2 is a destination of transfer 0, not the sender's partner, so this partner-busy
         // activity is mismatched.
         auto f = paired_fixture();
         f.phase.activities[2].push_back(activity(0, ExchangeActivityKind::PartnerBusy, 10, 60, 60, 0x1000, 4));
         return f;
       },
       "phase 7 transfer 0 has a mismatched partner-busy activity"},
  };
  for (const auto& c : cases) {
    // Every case expects the invariant prefix; messages of other error kinds are tested
    // separately.
    EXPECT_EQ(failure(c.make()), prefix + c.message) << c.name;
  }
}

TEST(ValidateExchangeSchedule, ReservedPartnerWithoutActivitiesMustBeActive) {
  auto f = paired_fixture();
  // Tile 1 keeps only the partner-busy role taken away: it has no activity
  // left but is still the reserved partner, so it must stay active.
  f.problem.transfers.pop_back();
  f.phase.activities[1].clear();
  f.phase.activities[3].pop_back();
  // Tile 1 keeps horizon 0 and no activity, the state that counts as idle for tiles without a
  // role.
  f.set_horizons({60, 0, 80, 120});
  EXPECT_EQ(failure(f), "exchange-schedule invariant failed: phase 7 tile 1 has inconsistent active state");
}

TEST(ValidateExchangeSchedule, UndecodableProgramKeepsItsOwnMessage) {
  auto f = word_fixture();
  f.phase.programs[0] = {0xF0000000};  // a control pair without its payload word
  // No invariant prefix: a program that cannot be decoded is reported as an encoding error, not as
  // an invariant failure.
  EXPECT_EQ(failure(f), "exchange schedule is not encodable: truncated SENDPICP payload");
}

}  // namespace
}  // namespace orlo::codegen
