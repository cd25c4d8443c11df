// Property: a tile schedule that emission accepts gives a program that
// validate_tile_program accepts and that decodes back to every scheduled
// incoming control at its cycle. Schedules are built at random from real
// route rows: one tile sends multicast and paired messages and receives
// multicast, point-to-point and paired transfers, at random requested offsets.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/target/exchange/parse.hpp"
#include "orlo/target/exchange/patching.hpp"
#include "orlo/target/exchange/routes.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::target {
namespace {

// The tile under test and the other tiles of an 8-tile prefix of the board,
// as complete pairs (the tile's own partner is 3).
constexpr std::uint16_t tile = 2;
constexpr std::uint16_t partner = 3;
constexpr std::uint16_t others[] = {0, 1, 4, 5, 6, 7};

using Timed = std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>;

// The controls a decoded program issues, as (cycle, stream, value), sorted: a
// PIC or XPIC delay writes when it ends, a send carrying controls one cycle
// after it starts.
std::vector<Timed> decoded_controls(const PlanProgramDiagnostic& diagnostic) {
  std::vector<Timed> controls;
  for (const auto& instruction : diagnostic.instructions) {
    if (const auto* control = instruction.operation.get_if<PlanOperation::IncomingControl>()) {
      controls.emplace_back(instruction.end_cycle, static_cast<std::uint8_t>(control->control.stream),
                            control->control.value);
    } else if (const auto* send = instruction.operation.get_if<PlanOperation::Send>()) {
      for (const auto& carried : send->controls) {
        controls.emplace_back(instruction.start_cycle + 1, static_cast<std::uint8_t>(carried.stream), carried.value);
      }
    }
  }
  std::sort(controls.begin(), controls.end());
  return controls;
}

std::vector<Timed> scheduled_controls(const TileProgramSchedule& schedule) {
  std::vector<Timed> controls;
  for (const auto& event : schedule.receive_events()) {
    if (is_pic(event.kind)) {
      controls.emplace_back(event.cycles, std::uint8_t{0}, event.instruction & 0x7FFFF);
    } else {
      controls.emplace_back(event.cycles, std::uint8_t{1}, event.instruction & 0x3FFF);
    }
  }
  std::sort(controls.begin(), controls.end());
  return controls;
}

class RandomTile {
 public:
  explicit RandomTile(std::uint32_t seed) : random_(seed), topology_(*Topology::x612().prefix(8)) {}

  // Places one random transfer at its earliest offset from a random request;
  // returns the new schedule when placement and emission both succeed.
  std::optional<TileProgramSchedule> place(const TileProgramSchedule& schedule) {
    const std::uint32_t requested = uniform(0, schedule.event_cycles() + 40);
    TileProgramSchedule next = schedule;
    switch (uniform(0, 4)) {
      case 0: {
        auto plan = multicast(topology_, tile, {pick_other()}, count(1), 0);
        if (!plan || !patch_sender_address(plan->sender, 4 * uniform(0, 0x3FFFF)).has_value()) return std::nullopt;
        if (!append_sender(next, plan->sender, requested)) return std::nullopt;
        break;
      }
      case 1: {
        const std::uint16_t receiver = others[2 * uniform(0, 2)];
        auto plan = paired_multicast(topology_, tile, {receiver, static_cast<std::uint16_t>(receiver + 1)}, count(64));
        if (!plan || !append_sender(next, plan->sender, requested)) return std::nullopt;
        break;
      }
      case 2: {
        const std::uint32_t words = count(1);
        auto plan = multicast(topology_, pick_other(), {tile}, words, uniform(0, 3));
        if (!plan || !append_receiver(next, plan->receivers[0], words, requested)) return std::nullopt;
        break;
      }
      case 3: {
        const std::uint16_t sender = pick_other();
        const std::uint32_t words = count(1);
        auto plan = point_to_point(topology_, sender, tile, words);
        if (!plan) return std::nullopt;
        auto row = finalize_point_receiver(plan->receivers[0], *topology_.physical(sender));
        if (!row || !append_receiver(next, *row, words, requested)) return std::nullopt;
        break;
      }
      default: {
        const std::uint32_t items = count(64);
        auto plan = paired_multicast(topology_, pick_other(), {tile, partner}, items);
        if (!plan || !append_receiver(next, plan->receivers[0], items, requested)) return std::nullopt;
        break;
      }
    }
    if (!next.finish().has_value()) return std::nullopt;
    return next;
  }

 private:
  std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random_);
  }
  std::uint16_t pick_other() { return others[uniform(0, 5)]; }
  // Mostly short transfers, so that many of them meet inside one message.
  std::uint32_t count(std::uint32_t minimum) {
    const std::uint32_t limit = uniform(0, 9) == 0 ? 4148 : 120;
    return uniform(minimum, std::max(minimum, limit));
  }

  bool append_sender(TileProgramSchedule& schedule, const Row& row, std::uint32_t requested) {
    auto offset = schedule.earliest_sender_offset(row, requested);
    return offset && schedule.append_sender_at(row, *offset).has_value();
  }

  bool append_receiver(TileProgramSchedule& schedule, Row row, std::uint32_t words, std::uint32_t requested) {
    // Half of the receives continue the open stream in memory, when it has an address.
    const auto& stream = schedule.receive_stream();
    std::uint32_t address = 4 * uniform(0, 0x3FFFF - 4148 * 2);
    if (stream && stream->next_address && uniform(0, 1) == 0 && *stream->next_address % 8 == 0) {
      address = *stream->next_address;
    }
    if (!patch_receiver_address(row, address).has_value()) return false;
    auto offset = schedule.earliest_receiver_offset(row, words, requested);
    return offset && schedule.append_receiver_at(row, *offset, words).has_value();
  }

  std::mt19937 random_;
  Topology topology_;
};

TEST(ProgramRoundTrip, EmittedSchedulesValidateAndDecodeToTheirControls) {
  std::size_t checked = 0;
  std::size_t sendpics = 0;        // SENDPIC, always inside a message
  std::size_t message_pairs = 0;   // SENDPICP inside a message
  std::size_t dummy_pairs = 0;     // SENDPICP with send control 0
  std::size_t offset_sends = 0;
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    RandomTile random(seed);
    TileProgramSchedule schedule;
    for (int step = 0; step < 24; ++step) {
      auto next = random.place(schedule);
      if (!next) continue;
      schedule = std::move(*next);

      auto words = schedule.finish();
      ASSERT_TRUE(words.has_value());
      auto diagnostic = validate_tile_program(tile, schedule, *words);
      ASSERT_TRUE(diagnostic.has_value()) << "seed " << seed << " step " << step << ": "
                                          << diagnostic.error().display() << "\n"
                                          << diagnose_plan_program(*words, std::nullopt)->render();
      EXPECT_EQ(diagnostic->event_cycles, schedule.event_cycles());
      ASSERT_EQ(decoded_controls(*diagnostic), scheduled_controls(schedule)) << "seed " << seed << " step " << step;
      ++checked;
      for (const auto& instruction : diagnostic->instructions) {
        const auto* send = instruction.operation.get_if<PlanOperation::Send>();
        if (send == nullptr) continue;
        if (send->encoding == SendEncoding::Offset) ++offset_sends;
        if (send->encoding == SendEncoding::Pic) ++sendpics;
        if (send->encoding == SendEncoding::PicPair) ++(send->send_control == std::uint8_t{0} ? dummy_pairs : message_pairs);
      }
    }
  }
  // The random schedules reach every way a program issues controls and sends.
  EXPECT_GT(checked, 1000u);
  EXPECT_GT(sendpics, 50u);
  EXPECT_GT(message_pairs, 50u);
  EXPECT_GT(dummy_pairs, 50u);
  EXPECT_GT(offset_sends, 50u);
}

}  // namespace
}  // namespace orlo::target
