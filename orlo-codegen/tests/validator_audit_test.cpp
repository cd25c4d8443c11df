// Order of the checks of the schedule validator, of the per-transfer checks of
// the pending list and of the snapshot check that runs them: each case breaks
// two rules and expects the message of the one that is checked first.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scheduled_phase_fixture.hpp"

#include "orlo/codegen/exchange/pending.hpp"
#include "orlo/codegen/exchange/snapshot.hpp"
#include "orlo/codegen/exchange/validator.hpp"
#include "orlo/target/instruction.hpp"

namespace orlo::codegen {
namespace {

using target::PhysicalTransfer;
using target::TransferWidth;

// Short names for the enumerators and widths used in the activity literals below.
constexpr auto Send = ExchangeActivityKind::Send;
constexpr auto Receive = ExchangeActivityKind::Receive;
constexpr auto PartnerBusy = ExchangeActivityKind::PartnerBusy;
constexpr auto Paired = TransferWidth::Paired64;
constexpr auto Word = TransferWidth::Word32;

using testing::program_of;

// Pairs a phase's transfers with the phase under test; each case edits a fresh copy from base().
struct Scheduled {
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;

  // base() assigns activities by tile index right after this call, so the call must already give
  // activities one entry per tile.
  void set_horizons(const std::vector<std::uint32_t>& horizons) { testing::set_horizons(phase, horizons); }
};

// Phase 7 on four tiles. Transfer 0: Paired64 from tile 0 (partner 1) to the
// pair 2, 3. Transfer 1: Word32 from tile 3 to tile 1. Valid as built.
Scheduled base() {
  Scheduled s;
  s.problem.phase = 7;
  s.problem.transfers = {PhysicalTransfer{0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 4, Paired},
                         PhysicalTransfer{3, {0x3000}, {{1, 0x4000}}, 4, Word}};
  s.phase.id = ExchangePhaseId::from_index(7);
  // Each horizon equals the latest memory end on its tile: 60, 200, 80, and 120 from tile 3's
  // send.
  s.set_horizons({60, 200, 80, 120});
  // Activity fields in order: transfer, kind, bus start, bus end, memory end, address, words.
  s.phase.activities[0] = {{0, Send, 10, 12, 60, 0x1000, 4}};
  // Tile 1's partner-busy window 10..60 for transfer 0 ends before its receive of transfer 1
  // starts at 150.
  s.phase.activities[1] = {{0, PartnerBusy, 10, 60, 60, 0x1000, 4}, {1, Receive, 150, 154, 200, 0x4000, 4}};
  s.phase.activities[2] = {{0, Receive, 40, 44, 80, 0x2000, 4}};
  // Tile 3's receive 40..44 ends before its own send of transfer 1 starts at 100.
  s.phase.activities[3] = {{0, Receive, 40, 44, 80, 0x2000, 4}, {1, Send, 100, 104, 120, 0x3000, 4}};
  return s;
}

// Reduces the result to "PASS" or the error's display text, so each case compares one string.
std::string outcome(const Scheduled& s) {
  const auto result = validate_exchange_schedule(4, s.problem, s.phase);
  return result ? std::string("PASS") : result.error().display();
}

TEST(ValidatorAudit, FirstBrokenRuleInCheckOrderWins) {
  struct Case {
    const char* name;
    std::function<void(Scheduled&)> change;
    std::string message;  // without the Invariant prefix unless it is "PASS" or an Exchange error
    // False for errors that are not invariant failures, such as the out-of-range tile; their text
    // is compared as written.
    bool invariant = true;
  };
  const std::vector<Case> cases = {
      // Every list name of the length check, and the list order.
      {"programs length", [](Scheduled& s) { s.phase.programs.pop_back(); }, "phase 7 has 3 programs entries for 4 tiles"},
      {"bases length", [](Scheduled& s) { s.phase.incoming_bases.push_back(0); },
       "phase 7 has 5 incoming bases entries for 4 tiles"},
      {"horizons length", [](Scheduled& s) { s.phase.tile_event_cycles.clear(); },
       "phase 7 has 0 tile horizons entries for 4 tiles"},
      {"activities length", [](Scheduled& s) { s.phase.activities.pop_back(); },
       "phase 7 has 3 activities entries for 4 tiles"},
      {"active before activities",
       [](Scheduled& s) {
         // Both lists are one short and the message names active, so active's length is checked
         // before activities'.
         s.phase.activities.pop_back();
         s.phase.active.pop_back();
       },
       "phase 7 has 3 active entries for 4 tiles"},
      {"id before lengths",
       [](Scheduled& s) {
         // A wrong id and a short active list: the id is compared before any list length.
         s.phase.id = ExchangePhaseId::from_index(9);
         s.phase.active.pop_back();
       },
       "phase id 9 differs from snapshot phase 7"},
      {"patches before horizon",
       [](Scheduled& s) {
         // A repeat patch on tile 3 and a phase horizon of 1 instead of 200; the patch rule is
         // reported first.
         s.phase.repeat_patches[3].push_back({});
         s.phase.event_cycles = 1;
       },
       "standalone phase 7 unexpectedly contains repeat patches"},
      {"horizon before partner lookup",
       [](Scheduled& s) {
         // Source 1500 fails the partner lookup and horizon 1 fails the phase horizon; the phase
         // horizon is reported.
         s.problem.transfers[0].source = 1500;
         s.phase.event_cycles = 1;
       },
       "phase 7 horizon 1 differs from maximum tile horizon 200"},
      // The partner lookup on the whole board precedes every tile check.
      {"partner lookup before tiles",
       [](Scheduled& s) {
         s.problem.transfers[0].source = 1500;
         // Tile 0's horizon 61 no longer matches its program's 60 but keeps the maximum at 200, so
         // the phase horizon passes and the out-of-range source is reported before tile 0 is
         // examined.
         s.phase.tile_event_cycles[0] = 61;
         s.phase.event_cycles = 200;
       },
       "logical tile 1500 is out of range", false},
      // All checks of one tile come before any check of the next tile.
      {"tile 1 overlap before tile 2 horizon",
       [](Scheduled& s) {
         // Tile 1's receive now spans 59..63 and meets partner-busy 10..60 at cycle 59, while tile
         // 2's horizon 81 disagrees with its program; tile 1's failure comes first.
         s.phase.activities[1][1].start_cycle = 59;
         s.phase.activities[1][1].end_cycle = 63;
         s.phase.tile_event_cycles[2] = 81;
       },
       "phase 7 tile 1 overlaps partner-busy and local bus intervals"},
      {"decoded horizon before active state",
       [](Scheduled& s) {
         // Horizon 0 on a sending tile breaks both the decoded horizon (60) and the active state;
         // event_cycles 200 keeps the phase check passing.
         s.phase.tile_event_cycles[0] = 0;
         s.phase.event_cycles = 200;
       },
       "phase 7 tile 0 decoded horizon 60 differs from 0"},
      {"active state is tested against the horizon too",
       [](Scheduled& s) {
         // Tile 2 is flagged active and still has an activity, yet with horizon and activity
         // cycles at 0 it fails the active-state rule, so that rule also looks at the horizon.
         s.phase.active[2] = true;
         s.phase.programs[2] = program_of(0);
         s.phase.tile_event_cycles[2] = 0;
         s.phase.activities[2][0] = {0, Receive, 0, 0, 0, 0x2000, 4};
       },
       "phase 7 tile 2 has inconsistent active state"},
      {"active state before activities",
       [](Scheduled& s) {
         // Tile 0 is marked inactive though it sends, and its send has 5 words instead of 4; the
         // active state is reported before any activity rule.
         s.phase.active[0] = false;
         s.phase.activities[0][0].words = 5;
       },
       "phase 7 tile 0 has inconsistent active state"},
      // Activities are checked one after the other, all rules for each.
      {"earlier activity's rule wins",
       [](Scheduled& s) {
         // Tile 3's first activity has the wrong word count and its second ends at 99 before it
         // starts at 100; the earlier activity wins.
         s.phase.activities[3][0].words = 5;
         s.phase.activities[3][1].end_cycle = 99;
       },
       "phase 7 tile 3 transfer 0 has wrong word count"},
      {"interval before missing transfer",
       [](Scheduled& s) {
         // The second activity names missing transfer 9 and its memory end 121 passes tile 3's
         // horizon 120; the interval is checked before the transfer lookup.
         s.phase.activities[3][1].transfer = 9;
         s.phase.activities[3][1].memory_end_cycle = 121;
       },
       "phase 7 tile 3 transfer 9 has invalid cycle interval"},
      {"word count before kind", [](Scheduled& s) { s.phase.activities[0][0] = {0, Receive, 10, 12, 60, 0x1000, 5}; },
       "phase 7 tile 0 transfer 0 has wrong word count"},
      {"partner-busy address", [](Scheduled& s) { s.phase.activities[1][0].address = 0x1008; },
       "phase 7 transfer 0 has a mismatched partner-busy activity"},
      {"receive at another transfer's destination address", [](Scheduled& s) { s.phase.activities[2][0].address = 0x4000; },
       "phase 7 transfer 0 has an unexpected receive activity on tile 2"},
      {"every activity before bus overlap",
       [](Scheduled& s) {
         // Starting at 42 makes the send overlap the added send 100..104, whose address 0x3004 is
         // wrong; that later activity's address rule still precedes the bus overlap.
         s.phase.activities[3][1].start_cycle = 42;
         s.phase.activities[3].push_back({1, Send, 100, 104, 120, 0x3004, 4});
       },
       "phase 7 transfer 1 has a mismatched send activity"},
      {"send overlap before receive overlap",
       [](Scheduled& s) {
         // Transfers 2 and 3 give tile 3 a second send (102..106 against 100..104) and a second
         // receive (42..46 against 40..44); the Send bus is checked before the Receive bus.
         s.problem.transfers.push_back(PhysicalTransfer{3, {0x5000}, {{2, 0x6000}}, 4, Word});
         s.problem.transfers.push_back(PhysicalTransfer{0, {0x7000}, {{3, 0x8000}}, 4, Word});
         s.phase.activities[3].push_back({2, Send, 102, 106, 120, 0x5000, 4});
         s.phase.activities[3].push_back({3, Receive, 42, 46, 80, 0x8000, 4});
         s.phase.activities[2].push_back({2, Receive, 50, 54, 80, 0x6000, 4});
         s.phase.activities[0].push_back({3, Send, 20, 24, 60, 0x7000, 4});
       },
       "phase 7 tile 3 has overlapping Send bus intervals"},
      {"bus overlap before memory overlap",
       [](Scheduled& s) {
         // The receive on tile 3 at 42..46 writes 0x3000, which tile 3's send reads over 100..120;
         // the receive bus overlap with 40..44 is reported before the memory overlap up to 110.
         s.problem.transfers.push_back(PhysicalTransfer{0, {0x7000}, {{3, 0x3000}}, 4, Word});
         s.phase.activities[3].push_back({2, Receive, 42, 46, 110, 0x3000, 4});
         s.phase.activities[0].push_back({2, Send, 20, 24, 60, 0x7000, 4});
       },
       "phase 7 tile 3 has overlapping Receive bus intervals"},
      {"memory overlap before partner-busy overlap",
       [](Scheduled& s) {
         // Tile 1 receives into the element that its own send of transfer 2 reads.
         s.problem.transfers.push_back(PhysicalTransfer{1, {0x4100}, {{2, 0x100}}, 4, Word});
         // This send at 50..54 also lies inside tile 1's partner-busy window 10..60, and its
         // memory window to 160 reaches the receive of transfer 1 at 150; the memory rule is
         // reported.
         s.phase.activities[1].push_back({2, Send, 50, 54, 160, 0x4100, 4});
         s.phase.activities[2].push_back({2, Receive, 60, 64, 80, 0x100, 4});
       },
       "phase 7 tile 1 overlaps send/receive access to one SRAM element"},
      {"send memory window ending where the receive starts", [](Scheduled& s) {
         // The send's memory window ends at 150, the cycle where tile 1's receive of transfer 1
         // starts, and passes, so the end cycle is not part of the window; starting at 64 clears
         // partner-busy, which ends at 60.
         s.problem.transfers.push_back(PhysicalTransfer{1, {0x4100}, {{2, 0x100}}, 4, Word});
         s.phase.activities[1].push_back({2, Send, 64, 66, 150, 0x4100, 4});
         s.phase.activities[2].push_back({2, Receive, 60, 64, 80, 0x100, 4});
       },
       "PASS"},
      {"send memory window one cycle into the receive", [](Scheduled& s) {
         // With memory end 151 the windows share cycle 150 and the check fails.
         s.problem.transfers.push_back(PhysicalTransfer{1, {0x4100}, {{2, 0x100}}, 4, Word});
         s.phase.activities[1].push_back({2, Send, 64, 66, 151, 0x4100, 4});
         s.phase.activities[2].push_back({2, Receive, 60, 64, 80, 0x100, 4});
       },
       "phase 7 tile 1 overlaps send/receive access to one SRAM element"},
      {"two partner-busy intervals of different transfers",
       [](Scheduled& s) {
         // A second paired send from tile 0 puts partner-busy 58..60 on tile 1, inside the first
         // window 10..60; two partner-busy windows on one tile count as an overlap.
         s.problem.transfers.push_back(PhysicalTransfer{0, {0x1000}, {{2, 0x9000}, {3, 0x9000}}, 4, Paired});
         s.phase.activities[0].push_back({2, Send, 58, 59, 60, 0x1000, 4});
         s.phase.activities[1].push_back({2, PartnerBusy, 58, 60, 60, 0x1000, 4});
         s.phase.activities[2].push_back({2, Receive, 70, 74, 80, 0x9000, 4});
         s.phase.activities[3].push_back({2, Receive, 70, 74, 80, 0x9000, 4});
       },
       "phase 7 tile 1 overlaps partner-busy and local bus intervals"},
      // Transfer counts: all sends, then all partner-busy counts, then receives.
      {"send count of a later transfer before partner-busy count",
       [](Scheduled& s) {
         // Tile 1 loses transfer 0's partner-busy and tile 3 loses transfer 1's send; the later
         // transfer's missing send is reported first.
         s.phase.activities[1].erase(s.phase.activities[1].begin());
         s.phase.activities[3].pop_back();
       },
       "phase 7 transfer 1 has 0 send activities"},
      {"partner-busy count of a later transfer before receive count",
       [](Scheduled& s) {
         // Transfer 1 becomes a paired send from tile 0 with no partner-busy, and tile 2 loses its
         // receive of transfer 0 but is made idle so tile checks pass; transfer 1's partner-busy
         // count precedes transfer 0's receive count.
         s.problem.transfers[1].width = Paired;
         s.phase.activities[2].clear();
         s.phase.active[2] = false;
         s.phase.programs[2] = program_of(0);
         s.phase.tile_event_cycles[2] = 0;
         s.problem.transfers[1].source = 0;
         s.phase.activities[3].pop_back();
         s.phase.activities[0].push_back({1, Send, 20, 24, 60, 0x3000, 4});
       },
       "phase 7 transfer 1 has 0 partner-busy activities, expected 1"},
  };
  const std::string prefix = "exchange-schedule invariant failed: ";
  for (const Case& c : cases) {
    Scheduled s = base();
    c.change(s);
    // Only invariant messages carry the prefix; "PASS" and other error kinds are compared as
    // written.
    const std::string expected = c.message == "PASS" || !c.invariant ? c.message : prefix + c.message;
    EXPECT_EQ(outcome(s), expected) << c.name;
  }
}

// Builds a transfer that is Word32 unless a width is given.
PhysicalTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> addresses,
                          std::vector<target::TransferEndpoint> destinations, std::uint32_t words,
                          TransferWidth width = Word) {
  return PhysicalTransfer{source, std::move(addresses), std::move(destinations), words, width};
}

TEST(PendingAudit, ChecksRunInOrderPerAddressAndPerDestination) {
  struct Case {
    const char* name;
    PhysicalTransfer bad;
    const char* message;  // InvalidSnapshot text; "" for Overflow; nullptr when accepted
  };
  // Each bad transfer breaks two rules. Destination tile 0 is rejected when the transfer's own
  // source is 0, yet the last case uses tiles 0 and 1, already named by transfer 0, and passes.
  const std::vector<Case> cases = {
      {"word count before paired payload", transfer(0, {0}, {{2, 0}}, 0, Paired),
       "phase 9 transfer 1 has invalid word count 0"},
      {"paired payload before source addresses", transfer(0, {}, {{2, 0}}, 126, Paired),
       "phase 9 transfer 1 has invalid 126-word paired payload"},
      {"source addresses before destinations", transfer(0, {}, {}, 1), "phase 9 transfer 1 has no source addresses"},
      {"alignment before overflow of one address", transfer(0, {0xFFFFFFF2}, {{1, 0}}, 8),
       "phase 9 transfer 1 has unaligned source address 0xfffffff2"},
      {"first address overflows before second is unaligned", transfer(0, {0xFFFFFFF0, 0x2}, {{1, 0}}, 8), ""},
      {"sources before destinations", transfer(0, {0x4}, {{0, 0}}, 128, Paired),
       "phase 9 transfer 1 has unaligned source address 0x4"},
      {"first destination's alignment before second's tile", transfer(0, {0}, {{1, 0xABC6}, {7, 0}}, 1),
       "phase 9 transfer 1 has unaligned destination address 0xabc6"},
      {"first destination's overflow before second's tile", transfer(0, {0}, {{1, 0xFFFFFFFC}, {7, 0}}, 2), ""},
      {"tile before alignment of one destination", transfer(0, {0}, {{0, 0x2}}, 1),
       "phase 9 transfer 1 has invalid destination tile 0"},
      {"paired destinations are 8-aligned", transfer(0, {0}, {{2, 0x10}, {3, 0x1004}}, 128, Paired),
       "phase 9 transfer 1 has unaligned destination address 0x1004"},
      {"a tile named by another transfer is free", transfer(2, {0}, {{0, 0}, {1, 0}}, 1), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Transfer 0, one word from tile 1 to tile 0, is valid, so every error comes from transfer 1
    // and reads "phase 9 transfer 1".
    const auto result = pending_from_problem(4, ExchangeScheduleProblem{9, {transfer(1, {0}, {{0, 0}}, 1), c.bad}});
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else if (std::string(c.message).empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ExchangeLoweringError::overflow());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ExchangeLoweringError::invalid_snapshot(c.message));
    }
  }
}

TEST(SnapshotAudit, PhasesAreCheckedOneAfterTheOther) {
  // overflowing starts at 0xFFFFFFFC with 2 words; the third case expects its overflow error
  // unchanged.
  const PhysicalTransfer good = transfer(0, {0}, {{1, 0}}, 1);
  const PhysicalTransfer no_destination = transfer(0, {0}, {}, 1);
  const PhysicalTransfer overflowing = transfer(0, {0xFFFFFFFC}, {{1, 0}}, 2);
  struct Case {
    const char* name;
    std::vector<ExchangeScheduleProblem> phases;
    ExchangeLoweringError expected;
  };
  // Phase 6 fails before the repeated phase 5 is reached, and a repeated id fails before that
  // phase's transfers, so each phase is checked fully before the next.
  const std::vector<Case> cases = {
      {"a bad transfer before a later duplicate", {{5, {good}}, {6, {good, no_destination}}, {5, {}}},
       ExchangeLoweringError::invalid_snapshot("phase 6 transfer 1 has no destinations")},
      {"a duplicate before its own transfers", {{5, {good}}, {5, {no_destination}}},
       ExchangeLoweringError::invalid_snapshot("duplicate phase 5")},
      {"transfer errors keep their variant", {{5, {overflowing}}}, ExchangeLoweringError::overflow()},
  };
  for (const Case& c : cases) {
    const ExchangeScheduleSnapshot snapshot{.schema_version = 4, .tile_count = 4, .phases = c.phases};
    const auto result = snapshot.validate();
    ASSERT_FALSE(result.has_value()) << c.name;
    // Comparing whole errors also checks the variant, so an overflow must not come back as an
    // invalid-snapshot text.
    EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().display();
  }
}

}  // namespace
}  // namespace orlo::codegen
