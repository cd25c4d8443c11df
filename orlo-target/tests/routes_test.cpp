#include "orlo/target/exchange/routes.hpp"
#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/instruction.hpp"
#include "orlo/target/log.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace orlo::target {
namespace {

const Topology& board() {
  static const Topology topology = Topology::x612();
  return topology;
}

// X612 logical tiles and their physical numbers used below.
constexpr std::uint16_t tile_phys40 = 920;  // physical 40
constexpr std::uint16_t tile_phys5 = 182;   // physical 5

struct TimedControl {
  std::uint32_t cycles;
  std::uint32_t word;
  friend bool operator==(const TimedControl&, const TimedControl&) = default;
};

// Walks a row as the tile would: every PIC/XPIC delay takes effect at the end
// of its advance. Returns the controls in order; `length` gets the row's total
// cycle count.
std::vector<TimedControl> timed_controls(const Row& row, std::uint32_t& length) {
  std::vector<TimedControl> controls;
  length = 0;
  for (const std::uint32_t word : row) {
    length += instruction_advance(word);
    if (is_delay_pic(word) || is_delay_xpic(word)) controls.push_back({length, word});
  }
  return controls;
}

TEST(Routes, ValidateCountAcceptsOneToTheTransferLimit) {
  EXPECT_TRUE(validate_count(1).has_value());
  EXPECT_TRUE(validate_count(4148).has_value());
  EXPECT_EQ(validate_count(0).error(), ExchangeError::count(0));
  EXPECT_EQ(validate_count(4149).error(), ExchangeError::count(4149));
  EXPECT_EQ(validate_count(4149).error().display(), "exchange count 4149 is outside 1..=4148");
}

TEST(Routes, PointToPointSenderDelayMeetsTheFixedMuxCycle) {
  // Physical 0 to physical 2: mux time -28, so the payload starts at 140.
  const auto plan = point_to_point(board(), 0, 1, 10);
  ASSERT_TRUE(plan.has_value());
  const Row sender = {0x41800003, 0x40A0008B /* Delay(139) */, 0x79200001 /* send 10, direction 1 */,
                      0x43A00000, 0, 0, 0, 0, 0};
  EXPECT_EQ(plan->sender, sender);
  ASSERT_EQ(plan->receivers.size(), 1u);

  // The payload reaches the receiver's mux at cycle 112 for any sender: the
  // receive template is the same from physical 2 to physical 0 (mux time -29).
  const auto reverse = point_to_point(board(), 1, 0, 10);
  ASSERT_TRUE(reverse.has_value());
  EXPECT_EQ(reverse->sender[1], 0x40A0008Cu);  // Delay(140)
  EXPECT_EQ(reverse->receivers, plan->receivers);

  // Beyond 64 words an offset send carries the rest.
  const auto long_plan = point_to_point(board(), 0, 1, 100);
  ASSERT_TRUE(long_plan.has_value());
  const Row long_sender = {0x41800003, 0x40A0008B, 0x7FE00001 /* send 64 */, 0x74600001 /* offset send 36 */,
                           0x43A00000, 0, 0, 0, 0};
  EXPECT_EQ(long_plan->sender, long_sender);
}

TEST(Routes, PointToPointReceiveTemplates) {
  struct Case {
    std::uint16_t receiver;
    std::uint32_t count;
    Row expected;
  };
  const Case cases[] = {
      // Receiver physical 2, phase 0.
      {1, 10, {1, 0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E, 0x43A00000, 0, 0}},
      {1, 52, {1, 0x41800003, 0x641C0000, 0x61900000, 0x64000640, 0x40A00038, 0x43A00000, 0, 0}},
      {1, 100, {1, 0x41800003, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0}},
      // Receiver physical 64, phase 2: the pointer control waits 2 cycles longer.
      {2, 10, {1, 0x41800003, 0x641C0000, 0x64024640, 0x61580000, 0x40A0000E, 0x43A00000, 0, 0}},
      // Counts at the ends of the tail's ranges.
      {1, 1, {1, sync_word, delay_xpic(112, 0, 0), delay_xpic(0, 0, 1600), delay_pic(50, 0, 0), delay(5),
              return_word, 0, 0}},
      {1, 51, {1, sync_word, delay_xpic(112, 0, 0), delay_xpic(50, 0, 1600), delay_pic(0, 0, 0), delay(55),
               return_word, 0, 0}},
      {1, 53, {1, sync_word, delay_xpic(112, 0, 0), delay_pic(51, 0, 0), delay_xpic(0, 0, 1600), delay(56),
               return_word, 0, 0}},
      {1, 4148, {1, sync_word, delay_xpic(112, 0, 0), delay_pic(51, 0, 0), delay_xpic(4095, 0, 1600), delay(56),
                 return_word, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "receiver " << c.receiver << " count " << c.count);
    const auto plan = point_to_point(board(), 0, c.receiver, c.count);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->receivers.size(), 1u);
    EXPECT_EQ(plan->receivers[0], c.expected);
  }
}

TEST(Routes, PointToPointErrorsInCheckOrder) {
  // Physical 1504 to physical 0 has mux time 114: the sender would have to
  // start before the sync.
  const auto far = Topology::create({1504, 0});
  ASSERT_TRUE(far.has_value());
  struct Case {
    const Topology* topology;
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {&board(), 0, 1, 0, ExchangeError::count(0)},
      {&board(), 0, 1, 4149, ExchangeError::count(4149)},
      {&board(), 3, 3, 0, ExchangeError::count(0)},
      {&board(), 3, 3, 10, ExchangeError::duplicate_tile()},
      {&board(), 1500, 1600, 10, ExchangeError::tile(1500)},
      {&board(), 0, 1472, 10, ExchangeError::tile(1472)},
      {&*far, 0, 1, 10, ExchangeError::schedule("sender delay")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const auto plan = point_to_point(*c.topology, c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
  // Mux time 112 is the latest the sender can follow: its row starts sending at once.
  const auto edge = Topology::create({1504, 64});
  ASSERT_TRUE(edge.has_value());
  ASSERT_EQ(time_to_mux(1504, 64), 112);
  const auto plan = point_to_point(*edge, 0, 1, 10);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->sender[1] & 0xFFFFFFF8u, 0x79200000u);
}

TEST(Routes, MulticastStartsWhenTheEarliestReceiverCanFollow) {
  // Physical 0 to physical 64 and 66: mux times -31 and -30, start cycle 31,
  // both directions.
  const auto plan = multicast(board(), 0, {2, 3}, 10, 0);
  ASSERT_TRUE(plan.has_value());
  const Row sender = {sync_word, delay(30), 0x79200003 /* send 10, control 3 */, return_word, 0, 0, 0, 0, 0};
  EXPECT_EQ(plan->sender, sender);
  // Each receiver listens to physical 0 from cycle start + mux time + 1 on;
  // the pointer holds the receive window base until resolved.
  const std::vector<Row> receivers = {
      {sync_word, 0x64000000 /* XPIC(0, 0, 0) */, delay_xpic(9, 0, 1600), delay_pic(43, 0, 0x14000), delay(14),
       return_word, 0, 0, 0},
      {sync_word, 0x64004000 /* XPIC(1, 0, 0) */, delay_xpic(9, 0, 1600), delay_pic(43, 0, 0x14000), delay(14),
       return_word, 0, 0, 0},
  };
  EXPECT_EQ(plan->receivers, receivers);

  // A schedule offset delays the sender and every receiver alike.
  const auto offset = multicast(board(), 0, {3, 2}, 10, 5);
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->sender[1], delay(35));
  EXPECT_EQ(offset->receivers[0][1], delay_xpic(6, 0, 0));
  EXPECT_EQ(offset->receivers[1][1], delay_xpic(5, 0, 0));
}

TEST(Routes, MulticastSendControlAndSenderRowShape) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    Row sender_row;
  };
  const Case cases[] = {
      // Physical 40 to physical 5: mux time 31 >= 0, so start 0 and no leading
      // delay; one receiver, so its direction (2). A trailing delay pads short
      // payloads to 6 cycles.
      {tile_phys40, {tile_phys5}, 5, {sync_word, 0x78800002, delay(0), return_word, 0, 0, 0, 0, 0}},
      {tile_phys40, {tile_phys5}, 3, {sync_word, 0x78400002, delay(2), return_word, 0, 0, 0, 0, 0}},
      {tile_phys40, {tile_phys5}, 6, {sync_word, 0x78A00002, return_word, 0, 0, 0, 0, 0, 0}},
      // The reverse route goes the other way (direction 1), mux time -19.
      {tile_phys5, {tile_phys40}, 5, {sync_word, delay(18), 0x78800001, return_word, 0, 0, 0, 0, 0}},
      // 64 words fit one explicit send; the 65th goes into an offset send.
      {0, {2, 3}, 64, {sync_word, delay(30), 0x7FE00003, return_word, 0, 0, 0, 0, 0}},
      {0, {2, 3}, 65, {sync_word, delay(30), 0x7FE00003, 0x70000003, return_word, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sender " << c.sender << " count " << c.count);
    const auto plan = multicast(board(), c.sender, c.receivers, c.count, 0);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->sender, c.sender_row);
    std::uint32_t length = 0;
    timed_controls(plan->sender, length);
    EXPECT_GE(length, 6u);
  }
  const auto single = multicast(board(), tile_phys40, {tile_phys5}, 5, 0);
  ASSERT_TRUE(single.has_value());
  const Row receiver = {sync_word,   delay_xpic(31, 0, 40), delay_xpic(4, 0, 1600), delay_pic(46, 0, 0x14000),
                        delay(9),    return_word,           0,                      0,
                        0};
  EXPECT_EQ(single->receivers, std::vector<Row>{receiver});
}

TEST(Routes, MulticastErrors) {
  const std::uint32_t max_offset = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {0, {}, 0, 0, ExchangeError::count(0)},
      {0, {1}, 4149, 0, ExchangeError::count(4149)},
      {1472, {}, 10, 0, ExchangeError::tile(1472)},
      {0, {}, 10, 0, ExchangeError::receiver_set()},
      {0, {2, 3, 2}, 10, 0, ExchangeError::receiver_set()},
      {0, {2, 0}, 10, 0, ExchangeError::receiver_set()},
      {0, {0}, 10, 0, ExchangeError::receiver_set()},
      {0, {2, 1472}, 10, 0, ExchangeError::receiver_set()},
      // Start cycle 31 + 4065 = 4096 is beyond the limit; the sum may not wrap.
      {0, {2, 3}, 10, 4065, ExchangeError::schedule("multicast start cycle")},
      {0, {2, 3}, 10, max_offset, ExchangeError::schedule("multicast start cycle")},
      // Start cycle 4095 is allowed, but the receiver's mux time 31 takes its
      // source select past 4095.
      {tile_phys40, {tile_phys5}, 10, 4095, ExchangeError::schedule("multicast receive cycle")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const auto plan = multicast(board(), c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
  EXPECT_TRUE(multicast(board(), 0, {2, 3}, 10, 4064).has_value());
  EXPECT_TRUE(multicast(board(), tile_phys40, {tile_phys5}, 10, 4064).has_value());
}

TEST(Routes, PairedMulticastWorkedExample) {
  // Physical 0 to the pair physical 64, 66 with 64 items.
  const auto plan = paired_multicast(board(), 0, {2, 3}, 64);
  ASSERT_TRUE(plan.has_value());
  // Start cycle 31; 64-bit sending towards the one pair: control 1 | 4.
  const Row sender = {0x41800003, 0x40A0001E /* Delay(30) */, 0x7FE00005, 0x43A00000, 0, 0, 0, 0, 0};
  EXPECT_EQ(plan->sender, sender);
  ASSERT_EQ(plan->receivers.size(), 2u);

  // Logical 2 is the early tile: it selects the source (selector 0) and later
  // the neutral mux; both tiles set format start (data 1), pointer and format end.
  const Row early = {0x41800003, 0x64002000, 0x61A40001, 0x60080000, 0x64022640,
                     0x61A40000, 0x40A00006, 0x43A00000, 0};
  const Row late = {0x41800003, 0x61AC0001, 0x60080000, 0x61EC0000, 0x40A00006, 0x43A00000, 0, 0, 0};
  EXPECT_EQ(plan->receivers[0], early);
  EXPECT_EQ(plan->receivers[1], late);

  std::uint32_t horizon = 0;
  const std::vector<TimedControl> early_controls = {
      {1, delay_xpic(0, 1, 0)},    {54, delay_pic(52, 1, 1)},  {56, delay_pic(1, 0, 0)},
      {65, delay_xpic(8, 1, 1600)}, {118, delay_pic(52, 1, 0)},
  };
  EXPECT_EQ(timed_controls(plan->receivers[0], horizon), early_controls);
  EXPECT_EQ(horizon, 125u);
  const std::vector<TimedControl> late_controls = {
      {54, delay_pic(53, 1, 1)}, {56, delay_pic(1, 0, 0)}, {118, delay_pic(61, 1, 0)}};
  EXPECT_EQ(timed_controls(plan->receivers[1], horizon), late_controls);
  EXPECT_EQ(horizon, 125u);
}

TEST(Routes, PairedMulticastSendControlAndLaneSelectors) {
  // Two pairs: both directions, 64-bit. Receivers keep their list order.
  const auto plan = paired_multicast(board(), 0, {3, 2, 4, 5}, 64);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->sender[2] & 7u, 7u);
  ASSERT_EQ(plan->receivers.size(), 4u);
  EXPECT_EQ(plan->receivers[0][1] & 0xFC000000u, 0x60000000u);  // logical 3: late, starts with a PIC
  EXPECT_EQ(plan->receivers[1][1] & 0xFC003FFFu, 0x64002000u);  // logical 2: early, selector 0

  // Physical 0 to the pair physical 1409, 1411: here the lane-1 tile
  // (logical 47) is early and listens to the sender's partner, physical 2.
  const auto lane1 = paired_multicast(board(), 0, {46, 47}, 64);
  ASSERT_TRUE(lane1.has_value());
  EXPECT_EQ(lane1->receivers[0][1] & 0xFC000000u, 0x60000000u);
  EXPECT_EQ(lane1->receivers[1][1], 0x64002002u);  // XPIC(0, 1, 2)
}

TEST(Routes, PairedMulticastErrors) {
  const auto three = board().prefix(3);
  ASSERT_TRUE(three.has_value());
  struct Case {
    const Topology* topology;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {&board(), 0, {}, 0, ExchangeError::count(0)},
      {&board(), 0, {}, 63, ExchangeError::count(63)},
      {&board(), 0, {2, 3}, 4149, ExchangeError::count(4149)},
      {&board(), 0, {}, 64, ExchangeError::receiver_set()},
      {&board(), 0, {2}, 64, ExchangeError::receiver_set()},
      {&board(), 0, {2, 2}, 64, ExchangeError::receiver_set()},
      {&board(), 0, {0, 1}, 64, ExchangeError::receiver_set()},
      // Receiver checks precede the sender's partner lookup.
      {&board(), 1472, {0, 0}, 64, ExchangeError::receiver_set()},
      {&board(), 1472, {2, 3}, 64, ExchangeError::tile(1472)},
      {&*three, 2, {0, 1}, 64, ExchangeError::tile(2)},
      {&board(), 0, {1, 2}, 64, ExchangeError::receiver_set()},   // the sender's partner
      {&board(), 0, {2, 4}, 64, ExchangeError::receiver_set()},   // incomplete pairs
      {&board(), 0, {1472, 1473}, 64, ExchangeError::receiver_set()},
      // Physical 0 to the pair 448, 450 (phase 14): after 65 items the early
      // tile's neutral control falls on its format start.
      {&board(), 0, {14, 15}, 65, ExchangeError::schedule("paired receive coincident controls")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const auto plan = paired_multicast(*c.topology, c.sender, c.receivers, c.count);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(Routes, PairedReceiverRowErrorsAndCapacity) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    std::int32_t minimum_double_mux;
    ExchangeError error;
  };
  const Case cases[] = {
      {1472, 2, 64, -30, ExchangeError::tile(1472)},
      {0, 1472, 64, -30, ExchangeError::tile(1472)},
      // A minimum above the receiver's own time leaves its source event before the sync.
      {0, 2, 64, 5, ExchangeError::schedule("paired source timing")},
      // Neutral control on format start (1 + 53 = 54) or on the pointer (1 + 55 = 56).
      {0, 2, 53, -30, ExchangeError::schedule("paired receive coincident controls")},
      {0, 2, 55, -30, ExchangeError::schedule("paired receive coincident controls")},
      // A late epoch needs a plain delay before the source select and a long
      // payload another before the neutral control: 10 words.
      {0, 2, 5000, -10000, ExchangeError::schedule("paired receive row capacity")},
      // Format end past 32 bits, whether or not a wrapped end would fall on
      // the source event (1 + 53 + count = 2^32 + 1).
      {0, 2, std::numeric_limits<std::uint32_t>::max(), -30,
       ExchangeError::schedule("paired receive horizon overflow")},
      {0, 2, std::numeric_limits<std::uint32_t>::max() - 52, -30,
       ExchangeError::schedule("paired receive horizon overflow")},
      {0, 2, 1u << 31, std::numeric_limits<std::int32_t>::min(),
       ExchangeError::schedule("paired receive horizon overflow")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const auto row = paired_receiver_row(board(), c.sender, c.receiver, c.count, c.minimum_double_mux);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error(), c.error);
  }

  // Either delay alone still fits: exactly 9 words.
  for (const auto& [count, minimum] : {std::pair{5000u, -30}, std::pair{64u, -10000}}) {
    const auto row = paired_receiver_row(board(), 0, 2, count, minimum);
    ASSERT_TRUE(row.has_value());
    std::uint32_t horizon = 0;
    const auto controls = timed_controls(*row, horizon);
    ASSERT_EQ(controls.size(), 5u);
    const std::uint32_t source = 1 + static_cast<std::uint32_t>(-30 - minimum);
    EXPECT_EQ(controls[0].cycles, source);
    EXPECT_EQ(controls[3].cycles, source + count);           // neutral after the payload
    EXPECT_EQ(controls[4].cycles, source + 53 + count);      // format end
    EXPECT_EQ(horizon, source + 53 + count + 7);
  }
  // The same row as inside paired_multicast.
  const auto plan = paired_multicast(board(), 0, {2, 3}, 64);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(paired_receiver_row(board(), 0, 3, 64, -30), plan->receivers[1]);
}

TEST(Routes, AssemblyEventsCarryTheRouteFields) {
  orlo::log::CapturingSink sink;
  ASSERT_TRUE(point_to_point(board(), 0, 1, 10).has_value());
  ASSERT_TRUE(multicast(board(), 0, {2, 3}, 10, 5).has_value());
  ASSERT_FALSE(multicast(board(), 0, {2, 2}, 10, 0).has_value());
  ASSERT_FALSE(point_to_point(board(), 0, 0, 10).has_value());
  // The paired route assembles its 32-bit multicast first.
  ASSERT_TRUE(paired_multicast(board(), 0, {2, 3}, 64).has_value());

  const auto& events = sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "orlo_target::exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  const std::vector<orlo::log::Field> point_fields = {
      {"sender_logical", "0"}, {"receiver_logical", "1"}, {"count", "10"}};
  EXPECT_EQ(events[0].fields, point_fields);

  EXPECT_EQ(events[1].target, "orlo_target::exchange");
  EXPECT_EQ(events[1].message, "assembled multicast exchange");
  const std::vector<orlo::log::Field> multicast_fields = {
      {"sender_logical", "0"}, {"receiver_logical", "[2, 3]"}, {"count", "10"}, {"schedule_offset", "5"}};
  EXPECT_EQ(events[1].fields, multicast_fields);

  EXPECT_EQ(events[2].message, "assembled multicast exchange");
  ASSERT_NE(events[2].field("count"), nullptr);
  EXPECT_EQ(*events[2].field("count"), "64");
}

}  // namespace
}  // namespace orlo::target
