/*
 * Checks the helpers that turn receive controls into instruction words. They sort event kinds into
 * PIC and XPIC, read and rewrite the cycle advance of a word, and emit plain delays, split or
 * parity-aligned. They decide which controls may share a cycle and convert scheduled receive
 * events into timed delays and dummy SENDPICPs. They also encode SENDPIC and SENDPICP words.
 * Expected words are given as hex, and failures are matched against the exact schedule error
 * reason.
 */
#include "orlo/target/exchange/receive_controls.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace orlo::target {
namespace {

using Words = std::vector<std::uint32_t>;

// The low field holds cycles - 1, so plain_delay(1) is the bare base word and plain_delay(0x80000)
// fills the field; cycles must be at least 1.
constexpr std::uint32_t plain_delay(std::uint32_t cycles) { return 0x40A00000u | (cycles - 1); }

// Control words with advance field 0, as the row builders produce them.
ReceiveEvent source_event(std::uint32_t cycles, std::uint32_t tile) {
  // The source tile is ORed into the low bits of a fixed XPIC base word.
  return {cycles, 0x64000000u | tile, ReceiveEventKind::OrdinarySource};
}
ReceiveEvent neutral_event(std::uint32_t cycles) {
  // One fixed word; it carries no tile.
  return {cycles, 0x64000640u, ReceiveEventKind::OrdinaryNeutral};
}
ReceiveEvent pointer_event(std::uint32_t cycles, std::uint32_t byte_address) {
  // The field holds a word address, so byte address 0x50000 becomes data 0x14000.
  return {cycles, 0x60000000u | (byte_address / 4), ReceiveEventKind::Pointer};
}
ReceiveEvent format_event(std::uint32_t cycles, std::uint32_t data) {
  return {cycles, 0x60040000u | data, ReceiveEventKind::Format};
}

// Requires failure with exactly this schedule reason, not just any error.
void expect_reason(const ExchangeResult<void>& result, std::string_view reason) {
  ASSERT_FALSE(result.has_value()) << "expected failure: " << reason;
  EXPECT_EQ(result.error(), ExchangeError::schedule(reason));
}

TEST(ReceiveEventKind, FirstFourAreXpicLastTwoPic) {
  const ReceiveEventKind xpic[] = {ReceiveEventKind::OrdinarySource, ReceiveEventKind::OrdinaryNeutral,
                                   ReceiveEventKind::PairedSource, ReceiveEventKind::PairedNeutral};
  for (auto kind : xpic) {
    EXPECT_TRUE(is_xpic(kind));
    EXPECT_FALSE(is_pic(kind));
  }
  for (auto kind : {ReceiveEventKind::Pointer, ReceiveEventKind::Format}) {
    EXPECT_TRUE(is_pic(kind));
    EXPECT_FALSE(is_xpic(kind));
  }
  // The last XPIC kind compares below the first PIC kind in the enum order.
  EXPECT_LT(ReceiveEventKind::PairedNeutral, ReceiveEventKind::Pointer);
}

TEST(InstructionAdvance, EveryFormTakesItsCycleCount) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::optional<std::uint32_t> maximum;
  };
  // A plain delay advances its field + 1 (0x7FFFF gives 0x80000); only PIC and XPIC delays have a
  // timed maximum (128 and 4096); sync, return and unknown words advance 0.
  const Case cases[] = {
      {0x40A00000, 1, std::nullopt},         // plain delay 0
      {0x40A7FFFF, 0x80000, std::nullopt},   // longest plain delay
      {0x61914000, 51, 128},                 // PIC delay a = 50
      {0x63FC0000, 128, 128},                // longest PIC delay
      {0x641C0000, 113, 4096},               // XPIC delay a = 112
      {0x67FFC640, 4096, 4096},              // longest XPIC delay
      {0x7FFFFFFB, 64, std::nullopt},        // explicit send of 64 words
      {0xF1400000, 11, std::nullopt},        // SENDPICP of 11 words
      {0x70700005, 4, std::nullopt},         // SENDPIC of 4 words
      {0x77EFC002, 4096, std::nullopt},      // offset send of 4096 words
      {0x70000000, 1, std::nullopt},         // offset send of 1 word
      {0x41800003, 0, std::nullopt},         // sync
      {0x43A00000, 0, std::nullopt},         // return
      {0x00000000, 0, std::nullopt},         // unrecognised
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.word;
    EXPECT_EQ(maximum_timed_instruction_advance(c.word), c.maximum) << std::hex << c.word;
  }
}

TEST(PlanEventCycles, SkipsTheSendpicpPayloadWord) {
  // The payload word looks like a long plain delay; it must not be counted.
  const Words words = {0x41800003, plain_delay(9), plain_delay(1), 0xF1400000, 0x40A7FFFF, 0x43A00000};
  EXPECT_EQ(plan_event_cycles(words), 21u);
  EXPECT_EQ(plan_event_cycles(Words{}), 0u);
  // A SENDPICP that ends the list has no payload word to skip.
  EXPECT_EQ(plan_event_cycles(Words{plain_delay(2), 0xF0000000}), 3u);
}

TEST(PlanEventCycles, FailsWhenTheTotalLeaves32Bits) {
  // 0x1FFF * 0x80000 = 0xFFF80000, plus 0x7FFFF reaches exactly 0xFFFFFFFF; one more cycle must
  // fail instead of wrapping.
  Words words(0x1FFF, 0x40A7FFFF);  // 0x1FFF * 0x80000 cycles
  words.push_back(plain_delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(words), 0xFFFFFFFFu);
  words.push_back(plain_delay(1));
  ASSERT_FALSE(plan_event_cycles(words).has_value());
  EXPECT_EQ(plan_event_cycles(words).error(), ExchangeError::schedule("plan event horizon overflow"));
}

TEST(SetInstructionAdvance, RewritesOnlyTheAdvanceFieldWithinItsRange) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0x40A00005, 0x80000, 0x40A7FFFF},
      {0x40A7FFFF, 1, 0x40A00000},
      {0x61914000, 128, 0x63F94000},  // keeps the pointer data 0x14000
      {0x63F94000, 1, 0x60014000},
      {0x64000640, 4096, 0x67FFC640},  // keeps the neutral selector
      {0x67FFE005, 2, 0x64006005},     // keeps the paired flag and selector
  };
  // The rewrite is in place, and reading the advance back must return the value written.
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    ASSERT_TRUE(set_instruction_advance(word, c.advance).has_value()) << std::hex << c.word;
    EXPECT_EQ(word, c.expected) << std::hex << c.word;
    EXPECT_EQ(instruction_advance(word), c.advance);
  }
}

TEST(SetInstructionAdvance, RejectsOutOfRangeAdvancesAndNonDelays) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::string_view reason;
  };
  const Case cases[] = {
      {0x40A00000, 0, "zero event advance"},
      {0x78000001, 0, "zero event advance"},  // the zero check comes first
      {0x40A00000, 0x80001, "delay advance overflow"},
      {0x60000000, 129, "PIC delay advance overflow"},
      {0x64000000, 4097, "XPIC delay advance overflow"},
      {0x78000001, 1, "scheduled offset truncates a send"},  // explicit send
      {0x70000000, 1, "scheduled offset truncates a send"},  // offset send
      {0x70100000, 1, "scheduled offset truncates a send"},  // SENDPIC
      {0xF0000000, 1, "first scheduled event is not a delay"},  // SENDPICP
      {0x41800003, 1, "first scheduled event is not a delay"},
      {0x43A00000, 1, "first scheduled event is not a delay"},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    expect_reason(set_instruction_advance(word, c.advance), c.reason);
    // Each failure reason is reported before the word is touched.
    EXPECT_EQ(word, c.word) << "a failed rewrite leaves the word alone";
  }
}

TEST(AppendPlainDelay, SplitsIntoWordsOfAtMost0x80000Cycles) {
  struct Case {
    std::uint32_t from;
    std::uint32_t to;
    Words expected;
  };
  // Splits the distance into words of at most 0x80000 cycles: 0x80001 gives a full word plus a
  // 1-cycle word, and 3..0x100003 gives two full words.
  const Case cases[] = {
      {0, 0, {}},
      {7, 8, {0x40A00000}},
      {0, 0x80000, {0x40A7FFFF}},
      {0, 0x80001, {0x40A7FFFF, 0x40A00000}},
      {3, 0x100003, {0x40A7FFFF, 0x40A7FFFF}},
  };
  for (const auto& c : cases) {
    // A leading sync word shows that delays are appended after existing words, and event_cycles
    // ends at the target.
    Words words = {0x41800003};
    std::uint32_t event_cycles = c.from;
    ASSERT_TRUE(append_plain_delay(words, event_cycles, c.to).has_value());
    EXPECT_EQ(Words(words.begin() + 1, words.end()), c.expected) << c.from << ".." << c.to;
    EXPECT_EQ(event_cycles, c.to);
  }
  Words words;
  std::uint32_t event_cycles = 10;
  // A target before the current cycle fails and appends nothing.
  expect_reason(append_plain_delay(words, event_cycles, 9), "plan delay order");
  EXPECT_TRUE(words.empty());
}

TEST(AppendPlainDelayAligned, LeavesTheRequestedWordCountParity) {
  struct Case {
    std::size_t words_before;
    std::uint32_t distance;
    std::uint32_t parity;
    std::vector<std::uint32_t> chunks;  // cycles of each appended delay word
  };
  // The total word count modulo 2 must equal the parity. For 0x80001 at odd parity the usual two
  // words would be even, so it becomes 0x7FFFF + 1 + 1; for 1 word before and 2 cycles at odd
  // parity, one word would make 2, so it splits into 1 + 1.
  const Case cases[] = {
      {0, 9, 0, {8, 1}},  // one word would leave an odd count: the last cycle gets its own word
      {1, 9, 0, {9}},
      {0, 5, 1, {5}},
      {0, 0, 0, {}},
      {1, 0, 1, {}},
      {0, 0x80000, 0, {0x7FFFF, 1}},
      {0, 0x80001, 0, {0x80000, 1}},
      {0, 0x80001, 1, {0x7FFFF, 1, 1}},
      {1, 2, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    Words words(c.words_before, 0x41800003);
    std::uint32_t event_cycles = 100;
    ASSERT_TRUE(append_plain_delay_aligned(words, event_cycles, 100 + c.distance, c.parity).has_value())
        << c.words_before << " words, distance " << c.distance;
    Words expected(c.words_before, 0x41800003);
    for (auto chunk : c.chunks) expected.push_back(plain_delay(chunk));
    EXPECT_EQ(words, expected) << c.words_before << " words, distance " << c.distance;
    EXPECT_EQ(words.size() % 2, c.parity);
    EXPECT_EQ(event_cycles, 100 + c.distance);
  }
}

TEST(AppendPlainDelayAligned, FailsWhenNoCycleIsLeftToFixTheParity) {
  struct Case {
    std::size_t words_before;
    std::uint32_t from;
    std::uint32_t to;
    std::string_view reason;
  };
  // No delay words (distance 0) or exactly one (distance 1, since each word takes at least one
  // cycle) cannot change the parity as needed; a backward target fails ordering first.
  const Case cases[] = {
      {1, 5, 5, "SENDPICP instruction alignment"},
      {0, 5, 6, "SENDPICP instruction alignment"},
      {0, 6, 5, "plan delay order"},
  };
  for (const auto& c : cases) {
    Words words(c.words_before, 0x41800003);
    std::uint32_t event_cycles = c.from;
    expect_reason(append_plain_delay_aligned(words, event_cycles, c.to, 0), c.reason);
    // Failures append nothing.
    EXPECT_EQ(words.size(), c.words_before);
  }
}

TEST(ReceiveEventsCanShareInstruction, OnlyOnePicAndOneXpicAtOneCycle) {
  struct Case {
    ReceiveEvent left;
    ReceiveEvent right;
    bool shared;
  };
  // Only one PIC and one XPIC at the same cycle may share; two XPICs, two PICs or different cycles
  // may not, in either argument order.
  const Case cases[] = {
      {pointer_event(5, 0x100), source_event(5, 3), true},
      {neutral_event(5), format_event(5, 1), true},
      {source_event(5, 3), neutral_event(5), false},
      {pointer_event(5, 0x100), format_event(5, 1), false},
      {pointer_event(5, 0x100), source_event(6, 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receive_events_can_share_instruction(c.left, c.right), c.shared);
    EXPECT_EQ(receive_events_can_share_instruction(c.right, c.left), c.shared);
  }
}

TEST(ValidateReceiveEvents, RejectsGroupsNoInstructionCanIssue) {
  struct Case {
    std::vector<ReceiveEvent> events;
    bool valid;
  };
  // A cycle with three controls fails even if one PIC and one XPIC among them could pair.
  const Case cases[] = {
      {{}, true},
      {{source_event(5, 3), source_event(6, 4), neutral_event(7)}, true},
      {{pointer_event(5, 0x100), source_event(5, 3), neutral_event(9)}, true},
      {{source_event(5, 3), neutral_event(5)}, false},
      {{source_event(2, 1), pointer_event(5, 0x100), format_event(5, 1)}, false},
      {{pointer_event(5, 0x100), source_event(5, 3), neutral_event(5)}, false},
  };
  for (const auto& c : cases) {
    const auto result = validate_receive_events(c.events);
    if (c.valid) {
      EXPECT_TRUE(result.has_value()) << c.events.size() << " events";
    } else {
      expect_reason(result, "incompatible simultaneous receive controls");
    }
  }
}

TEST(AppendReceiveEvents, SingleEventsBecomeTimedDelaysWithinTheirReach) {
  Words words;
  std::uint32_t event_cycles = 100;
  // An XPIC control 5000 cycles away: 904 plain cycles, then the longest XPIC delay.
  ASSERT_TRUE(append_receive_events(words, event_cycles, std::vector{source_event(5100, 7)}, 5100, false));
  EXPECT_EQ(words, (Words{plain_delay(904), 0x67FFC007}));
  EXPECT_EQ(event_cycles, 5100u);

  // A PIC control needs the plain delay to leave exactly 128 cycles; a near
  // XPIC control needs none; the horizon is reached with plain delays.
  words.clear();
  event_cycles = 0;
  const std::vector events = {pointer_event(200, 0x50000), neutral_event(203)};
  ASSERT_TRUE(append_receive_events(words, event_cycles, events, 300, true));
  // 72 plain + 128 PIC delay reaches 200, a 3-cycle XPIC delay reaches 203, and 97 plain reaches
  // 300: 72 + 128 + 3 + 97 = 300.
  EXPECT_EQ(words, (Words{plain_delay(72), 0x63F94000, 0x64008640, plain_delay(97)}));
  EXPECT_EQ(event_cycles, 300u);
  EXPECT_EQ(plan_event_cycles(words), 300u);
}

TEST(AppendReceiveEvents, ControlPairsBecomeDummySendpicps) {
  // Byte address 0x50000 gives pointer data 0x14000, as the second SENDPICP word shows.
  const ReceiveEvent pointer = pointer_event(10, 0x50000);  // data 0x14000
  const ReceiveEvent source = source_event(10, 5);
  struct Case {
    const char* name;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    bool aligned;
    Words expected;
  };
  // A pair at cycle 10 becomes a SENDPICP with send control 0 starting at 9, one cycle before its
  // controls issue; 9 to the horizon 20 is the 11-cycle count.
  const Case cases[] = {
      // Cycle 9 must be reached with an even word count: delays of 8 and 1
      // cycles, then the SENDPICP at word index 2 runs until the horizon.
      {"aligned", {pointer, source}, 20, true, {plain_delay(8), plain_delay(1), 0xF1400000, 0x00154000}},
      {"unaligned", {source, pointer}, 20, false, {plain_delay(9), 0xF1400000, 0x00154000}},
      // The pair runs until one cycle before the next event's issue.
      {"bounded by the next event",
       {pointer, source, neutral_event(15)},
       100,
       false,
       {plain_delay(9), 0xF0800000, 0x00154000, 0x64000640, plain_delay(85)}},
      // At most 64 cycles, then plain delays to the horizon.
      {"capped at 64 cycles",
       {pointer_event(1, 0x50000), source_event(1, 5)},
       1000,
       false,
       {0xF7E00000, 0x00154000, plain_delay(936)}},
  };
  for (const auto& c : cases) {
    Words words;
    std::uint32_t event_cycles = 0;
    ASSERT_TRUE(append_receive_events(words, event_cycles, c.events, c.horizon, c.aligned)) << c.name;
    EXPECT_EQ(words, c.expected) << c.name;
    EXPECT_EQ(event_cycles, c.horizon) << c.name;
    EXPECT_EQ(plan_event_cycles(words), c.horizon) << c.name;
  }
}

TEST(AppendReceiveEvents, FailuresNameTheBrokenRule) {
  const ReceiveEvent pointer = pointer_event(10, 0x100);
  const ReceiveEvent source = source_event(10, 5);
  struct Case {
    std::size_t words_before;
    std::uint32_t from;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    bool aligned;
    std::string_view reason;
  };
  // In order: event before the current cycle; no cycle left to issue; a timed event whose word is
  // a plain delay; a pair at cycle 0, which cannot start one cycle earlier; horizon before the
  // pair; horizon 9, leaving the pair no cycles; the pair must start at 5 with an odd word count
  // and no room to realign; current cycle already past the pair's start; missing PIC or XPIC in a
  // pair; three controls at one cycle.
  const Case cases[] = {
      {0, 11, {source}, 20, false, "receive event order"},
      {0, 10, {source}, 20, false, "receive control issue interval"},
      {0, 0, {{10, 0x40A00000, ReceiveEventKind::OrdinarySource}}, 20, false, "receive timed event"},
      {0, 0, {pointer_event(0, 0x100), source_event(0, 5)}, 20, false, "receive control at phase entry"},
      {0, 0, {pointer, source}, 5, false, "receive control order"},
      {0, 0, {pointer, source}, 9, false, "empty SENDPICP interval"},
      {1, 5, {pointer_event(6, 0x100), source_event(6, 5)}, 20, true, "SENDPICP instruction alignment"},
      {0, 12, {pointer, source}, 20, false, "plan delay order"},
      {0, 12, {pointer, source}, 20, true, "plan delay order"},
      {0, 0, {source}, 5, false, "plan delay order"},  // horizon before the last event
      {0, 0, {source, neutral_event(10)}, 20, false, "SENDPICP PIC control"},
      {0, 0, {pointer, format_event(10, 1)}, 20, false, "SENDPICP XPIC control"},
      {0, 0, {pointer, source, neutral_event(10)}, 20, false, "incompatible simultaneous receive controls"},
  };
  for (const auto& c : cases) {
    // words_before sync words set the starting parity for the aligned case.
    Words words(c.words_before, 0x41800003);
    std::uint32_t event_cycles = c.from;
    expect_reason(append_receive_events(words, event_cycles, c.events, c.horizon, c.aligned), c.reason);
  }
}

TEST(EncodeSendControl, CarriesOneControlInASendpic) {
  struct Case {
    std::uint32_t count_minus_one;
    ReceiveEvent event;
    std::uint32_t word;
  };
  // The count field holds count - 1 (0..63), so the word's advance is the full count.
  const Case cases[] = {
      {3, source_event(0, 5), 0x70700005},                                 // XPIC, selector 0
      {63, {0, 0x64002005, ReceiveEventKind::PairedSource}, 0x77F40005},   // XPIC paired, selector 1
      {0, {0, 0x61914000, ReceiveEventKind::Pointer}, 0x70194000},         // PIC pointer, selector 2
      {0, format_event(0, 3), 0x701C0003},                                 // PIC format, selector 3
  };
  for (const auto& c : cases) {
    const auto word = encode_send_control(c.count_minus_one, c.event);
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(*word, c.word) << std::hex << c.word;
    EXPECT_EQ(instruction_advance(*word), c.count_minus_one + 1);
  }
  // 64 is one past the largest count - 1.
  const auto too_long = encode_send_control(64, source_event(0, 5));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), ExchangeError::schedule("SENDPIC count"));
}

TEST(EncodeSendControlPair, CarriesOnePicAndOneXpicControl) {
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  const std::vector pointer_source = {pointer_event(10, 0x50000), source_event(10, 5)};
  // Arguments are count - 1, source address, send control and the two events; 10 gives the
  // 11-cycle word.
  EXPECT_EQ(encode_send_control_pair(10, 0, 0, pointer_source), (Pair{0xF1400000, 0x00154000}));
  // Format flag, longest count, highest source address and every send-control bit.
  const std::vector format_neutral = {ReceiveEvent{3, 0x64002640, ReceiveEventKind::PairedNeutral},
                                      format_event(3, 1)};
  // Every operand at its maximum (63, 0x3FFFF, 7) fills the first word with ones, which still
  // advances 64 cycles.
  EXPECT_EQ(encode_send_control_pair(63, 0x3FFFF, 7, format_neutral), (Pair{0xFFFFFFFF, 0x99000001}));
  EXPECT_EQ(instruction_advance(0xFFFFFFFF), 64u);
}

TEST(EncodeSendControlPair, RejectsBadOperandsAndControls) {
  const ReceiveEvent pointer = pointer_event(10, 0x100);
  const ReceiveEvent source = source_event(10, 5);
  struct Case {
    std::uint32_t count_minus_one;
    std::uint32_t address;
    std::uint32_t control;
    std::vector<ReceiveEvent> events;
    std::string_view reason;
  };
  // Operand failures are count - 1 of 64, an address past 0x3FFFF, a control past 7 or not exactly
  // two events; a pair lacking its PIC or XPIC, or with events at different cycles, fails with its
  // own reason.
  const Case cases[] = {
      {64, 0, 0, {pointer, source}, "SENDPICP operand"},
      {0, 0x40000, 0, {pointer, source}, "SENDPICP operand"},
      {0, 0, 8, {pointer, source}, "SENDPICP operand"},
      {0, 0, 0, {pointer}, "SENDPICP operand"},
      {0, 0, 0, {pointer, source, neutral_event(10)}, "SENDPICP operand"},
      {0, 0, 0, {source, neutral_event(10)}, "SENDPICP PIC control"},
      {0, 0, 0, {pointer, format_event(10, 1)}, "SENDPICP XPIC control"},
      {0, 0, 0, {pointer, source_event(11, 5)}, "SENDPICP event time"},
  };
  for (const auto& c : cases) {
    const auto result = encode_send_control_pair(c.count_minus_one, c.address, c.control, c.events);
    ASSERT_FALSE(result.has_value()) << c.reason;
    EXPECT_EQ(result.error(), ExchangeError::schedule(c.reason));
  }
}

}  // namespace
}  // namespace orlo::target
