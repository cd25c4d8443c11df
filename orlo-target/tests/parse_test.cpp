/*
 * Checks how encoded exchange words are decoded, timed and checked against a tile schedule.
 * `decode_operation` turns the word at an offset into one operation with its cycle advance and
 * word width. `diagnose_plan_program` walks a whole program with it, giving each instruction a
 * cycle interval and, given a base, a byte address. `validate_tile_program` compares a program
 * with a `TileProgramSchedule` and reports the first kind of mismatch it finds. Checks run in a
 * fixed order: horizon, then unknown words, then incoming controls, then sender intervals.
 */
#include "orlo/target/exchange/parse.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/instruction.hpp"
#include "orlo/target/log.hpp"

namespace orlo::target {
namespace {

using Words = std::vector<std::uint32_t>;
using Send = PlanOperation::Send;

// Build expected controls on the PIC or XPIC stream from a raw value, so the case tables stay
// short.
constexpr IncomingControl pic(std::uint32_t value) { return {IncomingControlStream::Pic, value}; }
constexpr IncomingControl xpic(std::uint32_t value) { return {IncomingControlStream::Xpic, value}; }

PlanOperation control_op(IncomingControl control) { return {PlanOperation::IncomingControl{control}}; }

// The first word of a SENDPICP of `count` words.
constexpr std::uint32_t sendpicp(std::uint32_t count, std::uint32_t format_flag, std::uint32_t source_word,
                                 std::uint32_t send_control) {
  // Packs the fields in the order the decoder reads them back: for example `sendpicp(2, 0, 0, 0)`
  // stores count field 1 at bit 21 and gives 0xF0200000. The payload word must follow as a
  // separate word.
  return 0xF0000000u | (format_flag << 27) | ((count - 1) << 21) | (source_word << 3) | send_control;
}
// An explicit send of `count` words from address 0.
constexpr std::uint32_t explicit_send(std::uint32_t count, std::uint32_t send_control) {
  // For example, `explicit_send(64, 1)` stores 63 in the count field and 1 as the send control.
  return 0x78000000u | ((count - 1) << 21) | send_control;
}
// A SENDPIC of `count` words with selector (bits 18..19) and data.
constexpr std::uint32_t sendpic(std::uint32_t count, std::uint32_t selector, std::uint32_t data) {
  // For example, `sendpic(3, 1, 0x640)` has count field 2, selector 1 and data 0x640. It decodes
  // to 3 words with an XPIC control of 0x2640, because selector 1 adds 0x2000 to the data.
  return 0x70100000u | ((count - 1) << 21) | (selector << 18) | data;
}

// Fails the test unless the result is an error of the schedule kind carrying exactly `reason`.
// `ASSERT_FALSE` returns before `error()` is read on a success.
template <class T>
void expect_reason(const ExchangeResult<T>& result, std::string_view reason) {
  ASSERT_FALSE(result.has_value()) << "expected failure: " << reason;
  EXPECT_TRUE(result.error().is_schedule(reason)) << "got " << result.error().debug() << ", expected " << reason;
}

// Each case decodes a one- or two-word program at offset 0 and checks the operation, the cycles it
// advances and the words it consumes. Return, sync and unknown words advance 0 cycles. A delay
// field of n advances n + 1, so `delay(7)` gives 8 and the largest field gives 0x80000.
TEST(DecodeOperation, EveryWordKind) {
  struct Case {
    std::string_view name;
    Words words;
    PlanOperation operation;
    std::uint32_t advance;
    std::uint32_t width;
  };
  const Case cases[] = {
      {"return", {0x43A00000}, {PlanOperation::Return{}}, 0, 1},
      {"sync 3", {0x41800003}, {PlanOperation::Sync{3}}, 0, 1},
      {"sync 255", {0x418000FF}, {PlanOperation::Sync{255}}, 0, 1},
      {"word 0", {0}, {PlanOperation::Unknown{0}}, 0, 1},
      {"unrecognised word", {0x12345678}, {PlanOperation::Unknown{0x12345678}}, 0, 1},
      {"plain delay", {delay(7)}, {PlanOperation::Delay{}}, 8, 1},
      {"longest plain delay", {0x40A7FFFF}, {PlanOperation::Delay{}}, 0x80000, 1},
      // A PIC delay with advance field 4 ends 5 cycles after it starts.
      {"pointer PIC delay", {delay_pic(4, 0, 0x14000)}, control_op(pic(0x14000)), 5, 1},
      {"format PIC delay", {delay_pic(127, 1, 2)}, control_op(pic(0x40002)), 128, 1},
      {"neutral XPIC delay", {delay_xpic(0, 0, 1600)}, control_op(xpic(1600)), 1, 1},
      {"paired XPIC delay", {delay_xpic(0xFFF, 1, 5)}, control_op(xpic(0x2005)), 4096, 1},
      {"explicit send", {0x7FFFFFFB}, {Send{SendEncoding::Explicit, 64, 0x3FFFF, 3, {}}}, 64, 1},
      // Count field bits 21..26 = 3 and bits 14..19 = 1: (1 << 6 | 3) + 1 words.
      {"offset send",
       {0x70000000u | (3u << 21) | (1u << 14) | (0x7FFu << 3) | 6},
       {Send{SendEncoding::Offset, 68, 0x7FF, 6, {}}},
       68,
       1},
      {"longest offset send", {send_off(4095, 2, 0)}, {Send{SendEncoding::Offset, 4096, 0, 2, {}}}, 4096, 1},
      {"SENDPIC with XPIC control",
       {sendpic(3, 1, 0x640)},
       {Send{SendEncoding::Pic, 3, 0x640, std::nullopt, {xpic(0x2640)}}},
       3,
       1},
      {"SENDPIC with PIC format control",
       {sendpic(64, 3, 0x3FFFF)},
       {Send{SendEncoding::Pic, 64, 0x3FFFF, std::nullopt, {pic(0x7FFFF)}}},
       64,
       1},
      {"SENDPICP",
       {sendpicp(2, 0, 0, 0), (1600u << 18) | 64},
       {Send{SendEncoding::PicPair, 2, 0, 0, {xpic(1600), pic(64)}}},
       2,
       2},
      {"SENDPICP with format flag and source",
       {sendpicp(10, 1, 0x3FFFF, 5), (0x3FFFu << 18) | 1},
       {Send{SendEncoding::PicPair, 10, 0x3FFFF, 5, {xpic(0x3FFF), pic(0x40001)}}},
       10,
       2},
  };
  // `SCOPED_TRACE` tags each failure with the case name, because one loop covers every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_operation(c.words, 0);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug();
    EXPECT_EQ(decoded->operation, c.operation) << fmt::format("{}", decoded->operation);
    EXPECT_EQ(decoded->advance, c.advance);
    EXPECT_EQ(decoded->width, c.width);
  }
}

// Encoding a receive event as a send control and decoding it must return the event's own control.
// For PIC that is the low 19 bits of its instruction, and for XPIC the low 14 bits.
TEST(DecodeOperation, GivesBackTheValuesTheControlEncodersCarry) {
  const ReceiveEvent events[] = {
      {9, delay_xpic(0, 0, 1600), ReceiveEventKind::OrdinaryNeutral},
      {9, delay_xpic(0, 1, 37), ReceiveEventKind::PairedSource},
      {9, delay_pic(0, 0, 0x2ABCD), ReceiveEventKind::Pointer},
      {9, delay_pic(0, 1, 1), ReceiveEventKind::Format},
  };
  for (const auto& event : events) {
    const IncomingControl expected = is_pic(event.kind) ? pic(event.instruction & 0x7FFFF)
                                                        : xpic(event.instruction & 0x3FFF);
    // A single-word send carries exactly one control, which the check below reads from the `Send`
    // variant.
    auto word = encode_send_control(4, event);
    ASSERT_TRUE(word.has_value());
    auto decoded = decode_operation(Words{*word}, 0);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->operation.get_if<Send>()->controls, std::vector<IncomingControl>{expected});
  }
  const ReceiveEvent pair[] = {events[3], events[1]};
  // The pair encoder's first argument is the count minus one: 7 decodes as 8 words. The XPIC value
  // keeps the paired flag as 0x2000, giving 0x2025 for source 37.
  auto words = encode_send_control_pair(7, 0x1234, 3, pair);
  ASSERT_TRUE(words.has_value());
  auto decoded = decode_operation(Words{words->first, words->second}, 0);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->operation,
            (PlanOperation{Send{SendEncoding::PicPair, 8, 0x1234, 3, {xpic(0x2000 | 37), pic(0x40001)}}}));
}

// A SENDPICP in the last word has no payload word after it, so both the single decode and the
// whole-program walk fail with the same reason.
TEST(DecodeOperation, LoneSendpicpFirstWordIsTruncated) {
  const Words words = {delay(0), sendpicp(2, 0, 0, 0)};
  expect_reason(decode_operation(words, 1), "truncated SENDPICP payload");
  expect_reason(diagnose_plan_program(words, std::nullopt), "truncated SENDPICP payload");
  // Its payload word is read at any offset, not only at the start.
  EXPECT_TRUE(decode_operation(Words{sendpicp(2, 0, 0, 0), 0}, 0).has_value());
}

// An empty program succeeds with no instructions, zero cycles and zero words, and renders as an
// empty string.
TEST(DiagnosePlanProgram, EmptyProgram) {
  auto diagnostic = diagnose_plan_program({}, std::nullopt);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_TRUE(diagnostic->instructions.empty());
  EXPECT_EQ(diagnostic->event_cycles, 0u);
  EXPECT_EQ(diagnostic->row_words, 0u);
  EXPECT_EQ(diagnostic->render(), "");
}

// Delay 0..8, Delay 8..9, Sync at 9, a SENDPICP pair 9..11, then delays to 40 and Return.
const Words example_program = {
    delay(7), delay(0), 0x41800003, sendpicp(2, 0, 0, 0), (1600u << 18) | 64, delay(27), delay_xpic(0, 0, 1600),
    0x43A00000,
};

// Walks the example program: the Sync and Return take zero cycles, and the final horizon is 40.
// The program has 8 words but 7 instructions, because the SENDPICP payload word is consumed with
// its first word.
TEST(DiagnosePlanProgram, TimesEveryInstructionAndRendersIt) {
  auto diagnostic = diagnose_plan_program(example_program, std::nullopt);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ(diagnostic->event_cycles, 40u);
  EXPECT_EQ(diagnostic->row_words, 8u);
  ASSERT_EQ(diagnostic->instructions.size(), 7u);
  const auto& pair = diagnostic->instructions[3];
  EXPECT_EQ(pair, (DecodedPlanInstruction{3, std::nullopt, 9, 11,
                                          {Send{SendEncoding::PicPair, 2, 0, 0, {xpic(1600), pic(64)}}}}));
  // The instruction after the two-word pair starts at word 5, not 4.
  EXPECT_EQ(diagnostic->instructions[4].word_offset, 5u);  // the payload word is skipped
  EXPECT_EQ(diagnostic->render(),
            "word+0 cycles=0..8 Delay\n"
            "word+1 cycles=8..9 Delay\n"
            "word+2 cycles=9..9 Sync(3)\n"
            "word+3 cycles=9..11 Send { encoding: PicPair, words: 2, raw_operand: 0, send_control: Some(0), "
            "controls: [IncomingControl { stream: Xpic, value: 1600 }, IncomingControl { stream: Pic, value: 64 }] }\n"
            "word+5 cycles=11..39 Delay\n"
            "word+6 cycles=39..40 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"
            "word+7 cycles=40..40 Return\n");
}

// The explicit send takes 64 cycles, 0..64, and the offset send takes 68, 64..132. The word 0
// decodes as Unknown and advances nothing. `delay_pic(4, ...)` then spans 5 cycles, 135..140.
TEST(DiagnosePlanProgram, RendersOtherOperations) {
  const Words words = {0x7FFFFFFB, send_off(67, 1, 5), sendpic(3, 1, 0x640), 0, delay_pic(4, 0, 0x40)};
  auto diagnostic = diagnose_plan_program(words, std::nullopt);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ(diagnostic->render(),
            "word+0 cycles=0..64 Send { encoding: Explicit, words: 64, raw_operand: 262143, send_control: Some(3), "
            "controls: [] }\n"
            "word+1 cycles=64..132 Send { encoding: Offset, words: 68, raw_operand: 5, send_control: Some(1), "
            "controls: [] }\n"
            "word+2 cycles=132..135 Send { encoding: Pic, words: 3, raw_operand: 1600, send_control: None, "
            "controls: [IncomingControl { stream: Xpic, value: 9792 }] }\n"
            "word+3 cycles=135..135 Unknown(0)\n"
            "word+4 cycles=135..140 IncomingControl(IncomingControl { stream: Pic, value: 64 })\n");
}

// Each word adds 4 bytes to the base: instruction 3 sits at 0x100 + 3 * 4 = 0x10C, and instruction
// 4 at 0x100 + 5 * 4 = 0x114, past the payload word. Addresses are printed in lowercase hex padded
// to at least five digits, so 0xABCDEF shows all six digits.
TEST(DiagnosePlanProgram, BaseAddressGivesByteAddresses) {
  auto diagnostic = diagnose_plan_program(example_program, 0x100);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ(diagnostic->instructions[3].address, std::optional<std::uint32_t>{0x10C});
  EXPECT_EQ(diagnostic->instructions[4].address, std::optional<std::uint32_t>{0x114});
  const std::string text = diagnostic->render();
  EXPECT_TRUE(text.starts_with("0x00100 cycles=0..8 Delay\n0x00104 cycles=8..9 Delay\n")) << text;
  EXPECT_TRUE(text.ends_with("0x0011c cycles=40..40 Return\n")) << text;

  auto wide = diagnose_plan_program(Words{0x43A00000}, 0xABCDEF);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->render(), "0xabcdef cycles=0..0 Return\n");
}

// With one delay fewer, the horizon is 8191 * 0x80000 = 0xFFF80000, the largest reachable here.
TEST(DiagnosePlanProgram, OverflowsFail) {
  // 8192 delays of 0x80000 cycles reach 2^32.
  Words long_program(8192, 0x40A7FFFF);
  expect_reason(diagnose_plan_program(long_program, std::nullopt), "diagnostic event horizon overflow");
  long_program.pop_back();
  auto longest = diagnose_plan_program(long_program, std::nullopt);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->event_cycles, 0xFFF80000u);

  // From base 0xFFFFFFF8 the two rows sit at 0xFFFFFFF8 and 0xFFFFFFFC. From 0xFFFFFFFC the second
  // row would need 0x100000000, which does not fit in 32 bits.
  const Words two = {0x43A00000, 0x43A00000};
  EXPECT_TRUE(diagnose_plan_program(two, 0xFFFFFFF8).has_value());
  expect_reason(diagnose_plan_program(two, 0xFFFFFFFC), "diagnostic row address overflow");
  // Without a base no address is computed.
  EXPECT_TRUE(diagnose_plan_program(two, std::nullopt).has_value());
}


// A tile that first receives 10 words (source and pointer written together at
// cycle 1, so the program issues them with a dummy SENDPICP), then receives 10
// more words (source at 21, neutral at 31, pointer at 73), and sends a message
// of 100 words over [48, 148) that carries the pointer control at 73.
class ValidateTileProgram : public ::testing::Test {
 protected:
  // The sender row spans 28 + 64 + 36 = 128 cycles after its start at 20, so the schedule horizon
  // is 148. Its message starts at 20 + 28 = 48.
  void SetUp() override {
    const Row first_receive = {sync_word, sendpicp(1, 0, 0, 0), 0x40, delay_xpic(9, 0, 1600), return_word};
    const Row second_receive = {sync_word,          delay_xpic(0, 0, 0), delay_xpic(9, 0, 1600),
                                delay_pic(41, 0, 0x14000), delay(14),    return_word};
    const Row sender = {sync_word, delay(27), explicit_send(64, 1), send_off(35, 1, 0), return_word};
    ASSERT_TRUE(schedule.append_receiver_at(first_receive, 0, 10).has_value());
    ASSERT_TRUE(schedule.append_receiver_at(second_receive, 20, 10).has_value());
    ASSERT_TRUE(schedule.append_sender_at(sender, 20).has_value());
    ASSERT_EQ(schedule.event_cycles(), 148u);
  }

  // The schedule the programs below are validated against; each test run gets a fresh one from
  // `SetUp`.
  TileProgramSchedule schedule;
  // The program emitted for the schedule.
  const Words program = {
      sendpicp(10, 0, 0, 0), 0x40,  // 0..10: dummy pair, source 0 and pointer 0x40 at 1
      delay_xpic(0, 0, 1600),       // 10..11: neutral at 11
      delay_xpic(9, 0, 0),          // 11..21: source at 21
      delay_xpic(9, 0, 1600),       // 21..31: neutral at 31
      delay(16),                    // 31..48
      explicit_send(24, 1),         // 48..72
      sendpic(64, 2, 0x14000),      // 72..136: pointer 0x14000 at 73
      send_off(11, 1, 0),           // 136..148
      return_word,
  };
};

// Each case edits the emitted program. When a program breaks several rules, the expected reason
// shows which check runs first. Index 9 is `return_word`, so inserting there adds words just
// before the return.
TEST_F(ValidateTileProgram, AcceptsTheEmittedProgramAndChecksInOrder) {
  auto insert = [](Words words, std::size_t at, std::initializer_list<std::uint32_t> inserted) {
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), inserted);
    return words;
  };
  // Removes one word and puts the replacement words in its place, so a one-word send can become a
  // send plus a delay of the same total length.
  auto replace = [](Words words, std::size_t at, std::initializer_list<std::uint32_t> replacement) {
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(at));
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), replacement);
    return words;
  };
  struct Case {
    std::string_view name;
    Words words;
    std::optional<std::string_view> reason;
  };
  // In the failing cases the edits keep the total at 148 cycles except where the horizon is the
  // point. For example, `delay(17)` then `explicit_send(23, 1)` starts the message at 49 instead
  // of 48, and `delay(63)` in place of the SENDPIC keeps 64 cycles but drops the pointer control.
  const Case cases[] = {
      {"as emitted", program, std::nullopt},
      {"one cycle more", insert(program, 9, {delay(0)}), "encoded tile horizon mismatch"},
      {"horizon is checked before unknown words", insert(program, 9, {delay(0), 0}),
       "encoded tile horizon mismatch"},
      {"unknown word", insert(program, 9, {0}), "unknown encoded exchange instruction"},
      {"unknown word is checked before controls", replace(insert(program, 9, {0}), 3, {delay_xpic(9, 0, 2)}),
       "unknown encoded exchange instruction"},
      {"source from another tile", replace(program, 3, {delay_xpic(9, 0, 2)}), "encoded incoming-control mismatch"},
      {"neutral one cycle late", replace(replace(program, 2, {delay_xpic(1, 0, 1600)}), 3, {delay_xpic(8, 0, 0)}),
       "encoded incoming-control mismatch"},
      {"controls are checked before senders", replace(program, 7, {delay(63)}), "encoded incoming-control mismatch"},
      {"message starts late", replace(replace(program, 5, {delay(17)}), 6, {explicit_send(23, 1)}),
       "encoded sender interval mismatch"},
      {"one-cycle gap inside the message", replace(program, 6, {explicit_send(23, 1), delay(0)}),
       "encoded sender interval mismatch"},
      {"message ends early", replace(program, 8, {send_off(10, 1, 0), delay(0)}), "encoded sender interval mismatch"},
      // Send control 0 marks the dummy pair as no message; any other makes it one.
      {"dummy pair with a send control", replace(program, 0, {sendpicp(10, 0, 0, 1)}),
       "unexpected encoded outgoing interval"},
      {"explicit send before the message", replace(program, 5, {explicit_send(17, 2)}),
       "unexpected encoded outgoing interval"},
      {"explicit send with send control 0 is no message", replace(program, 5, {explicit_send(17, 0)}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_tile_program(3, schedule, c.words);
    // An accepted program yields the same diagnostic as `diagnose_plan_program` gives for it.
    if (c.reason) {
      expect_reason(result, *c.reason);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(*result, *diagnose_plan_program(c.words, std::nullopt));
    }
  }
}

// A valid program logs nothing. Each control mismatch adds one event with the tile, the index of
// the first differing entry, both list lengths, both entries, and windows of the sorted lists.
TEST_F(ValidateTileProgram, ControlMismatchEventDescribesTheFirstDifference) {
  orlo::log::CapturingSink sink;
  ASSERT_TRUE(validate_tile_program(3, schedule, program).has_value());
  EXPECT_TRUE(sink.events().empty());

  // Sorted by cycle, then PIC before XPIC: (1, Pic), (1, Xpic), (11, ..), (21, ..), (31, ..), (73, Pic).
  Words other_source = program;
  other_source[3] = delay_xpic(9, 0, 2);
  // Changing the source at word 3 alters the fourth sorted entry, at cycle 21, so `first_mismatch`
  // is 3 and both lists keep length 6.
  expect_reason(validate_tile_program(3, schedule, other_source), "encoded incoming-control mismatch");
  // The message without its control: the actual list is a prefix of the expected one.
  Words no_pointer = program;
  // An explicit send of 64 words keeps the 72..136 timing but carries no control, so the actual
  // list is 5 entries long.
  no_pointer[7] = explicit_send(64, 1);
  expect_reason(validate_tile_program(12, schedule, no_pointer), "encoded incoming-control mismatch");

  ASSERT_EQ(sink.events().size(), 2u);
  for (const auto& event : sink.events()) {
    EXPECT_EQ(event.target, "orlo_target::exchange::parse");
    EXPECT_EQ(event.message, "encoded incoming controls differ from the phase schedule");
  }
  const std::string c1p = "(1, IncomingControl { stream: Pic, value: 64 })";
  const std::string c1x = "(1, IncomingControl { stream: Xpic, value: 0 })";
  const std::string c11 = "(11, IncomingControl { stream: Xpic, value: 1600 })";
  const std::string c21 = "(21, IncomingControl { stream: Xpic, value: 0 })";
  const std::string c31 = "(31, IncomingControl { stream: Xpic, value: 1600 })";
  const std::string c73 = "(73, IncomingControl { stream: Pic, value: 81920 })";
  const std::string other = "(21, IncomingControl { stream: Xpic, value: 2 })";
  // With the mismatch at index 3 the windows cover all six entries. With the mismatch at index 5,
  // below, they start at index 2. In both cases the windows begin three entries before the first
  // mismatch.
  const std::vector<orlo::log::Field> changed = {
      {"tile", "3"},
      {"first_mismatch", "3"},
      {"actual_len", "6"},
      {"expected_len", "6"},
      {"actual", "Some(" + other + ")"},
      {"expected", "Some(" + c21 + ")"},
      {"actual_window", fmt::format("[{}, {}, {}, {}, {}, {}]", c1p, c1x, c11, other, c31, c73)},
      {"expected_window", fmt::format("[{}, {}, {}, {}, {}, {}]", c1p, c1x, c11, c21, c31, c73)},
  };
  EXPECT_EQ(sink.events()[0].fields, changed);
  const std::vector<orlo::log::Field> missing = {
      {"tile", "12"},
      {"first_mismatch", "5"},
      {"actual_len", "5"},
      {"expected_len", "6"},
      {"actual", "None"},
      {"expected", "Some(" + c73 + ")"},
      {"actual_window", fmt::format("[{}, {}, {}]", c11, c21, c31)},
      {"expected_window", fmt::format("[{}, {}, {}, {}]", c11, c21, c31, c73)},
  };
  EXPECT_EQ(sink.events()[1].fields, missing);
}

// An empty schedule has horizon 0, so only a bare return passes. One extra delay cycle, or a
// 64-cycle send, is reported as a horizon mismatch.
TEST(ValidateTileProgramEmpty, EmptyScheduleTakesTheReturnProgram) {
  const TileProgramSchedule empty;
  EXPECT_TRUE(validate_tile_program(0, empty, Words{return_word}).has_value());
  expect_reason(validate_tile_program(0, empty, Words{delay(0), return_word}), "encoded tile horizon mismatch");
  expect_reason(validate_tile_program(0, empty, Words{0x7FFFFFFB, return_word}), "encoded tile horizon mismatch");
}

}  // namespace
}  // namespace orlo::target
