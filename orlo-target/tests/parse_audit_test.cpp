// Checks of the decoded-program text and of SENDPICP placement inside a
// message that the older tests leave open: every number in the text is
// decimal (word offsets, Sync numbers and unknown words included, where a
// hexadecimal slip would go unnoticed below 10), addresses are hexadecimal
// past five digits, and two control pairs in a row keep even alignment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orlo/target/exchange/emission.hpp"
#include "orlo/target/exchange/parse.hpp"
#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/instruction.hpp"

namespace orlo::target {
namespace {

using Words = std::vector<std::uint32_t>;

// One word of every kind, twelve words in all, so that word offsets reach 10.
const Words every_kind = {
    0x418000FF,                                                  // Sync 255
    delay(9),                                                    // 10 cycles
    0x12345678,                                                  // unknown
    send_off(99, 3, 42),                                         // offset send of 100 words, operand 42
    0x70100000u | (1u << 21) | (3u << 18) | 0x12345,             // SENDPIC of 2 words, PIC format control
    0xF0000000u | (1u << 27) | (4u << 21) | (0x1Fu << 3) | 6,    // SENDPICP of 5 words from word 31
    (0x2ABCu << 18) | 0x3FFF0,                                   //   its payload word
    delay_xpic(3, 1, 1600),                                      // paired neutral XPIC control, 4 cycles
    delay_pic(0, 1, 5),                                          // PIC format control, 1 cycle
    0x7800001F,                                                  // explicit send of 1 word from word 3
    delay(0),                                                    // word 10
    return_word,                                                 // word 11
};

TEST(PlanProgramText, EveryNumberIsDecimalAndAddressesAreHexadecimal) {
  const std::string operations[] = {
      "Sync(255)",
      "Delay",
      "Unknown(305419896)",
      "Send { encoding: Offset, words: 100, raw_operand: 42, send_control: Some(3), controls: [] }",
      "Send { encoding: Pic, words: 2, raw_operand: 74565, send_control: None, controls: [IncomingControl { "
      "stream: Pic, value: 336709 }] }",
      "Send { encoding: PicPair, words: 5, raw_operand: 31, send_control: Some(6), controls: [IncomingControl { "
      "stream: Xpic, value: 10940 }, IncomingControl { stream: Pic, value: 524272 }] }",
      "IncomingControl(IncomingControl { stream: Xpic, value: 9792 })",
      "IncomingControl(IncomingControl { stream: Pic, value: 262149 })",
      "Send { encoding: Explicit, words: 1, raw_operand: 3, send_control: Some(7), controls: [] }",
      "Delay",
      "Return",
  };
  const unsigned offsets[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11};
  const char* cycles[] = {"0..0",     "0..10",    "10..10",   "10..110",  "110..112", "112..117",
                          "117..121", "121..122", "122..123", "123..124", "124..124"};

  std::string by_offset;
  std::string by_address;
  for (std::size_t index = 0; index < std::size(operations); ++index) {
    const std::string rest = std::string(" cycles=") + cycles[index] + " " + operations[index] + "\n";
    by_offset += "word+" + std::to_string(offsets[index]) + rest;
    by_address += fmt::format("0x{:05x}", 0xFFFF0u + 4 * offsets[index]) + rest;
  }
  // Addresses pass 0xfffff: at least five digits, more when needed.
  EXPECT_NE(by_address.find("0x100004 cycles=112..117"), std::string::npos);

  const auto plain = diagnose_plan_program(every_kind, std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().debug();
  EXPECT_EQ(plain->render(), by_offset);
  EXPECT_EQ(plain->event_cycles, 124u);
  EXPECT_EQ(plain->row_words, 12u);

  const auto placed = diagnose_plan_program(every_kind, 0xFFFF0);
  ASSERT_TRUE(placed.has_value()) << placed.error().debug();
  EXPECT_EQ(placed->render(), by_address);
}

// Two control pairs riding on one message: after the first SENDPICP the
// program holds an even number of words again, so it runs right up to the
// second pair's issue cycle and that pair follows directly at an even index.
TEST(SenderMessageControls, PairAfterPairStaysAligned) {
  constexpr std::uint32_t direction = 1;
  constexpr std::uint32_t source_word = 0x100;
  const Row row = {sync_word, *encode_send(63, direction, source_word), send_off(35, direction, 0), return_word};
  const ReceiveEvent first[] = {{11, delay_xpic(0, 0, 5), ReceiveEventKind::OrdinarySource},
                                {11, delay_pic(0, 0, 0x80), ReceiveEventKind::Pointer}};
  const ReceiveEvent second[] = {{20, delay_pic(0, 0, 0x90), ReceiveEventKind::Pointer},
                                 {20, delay_xpic(0, 0, 1600), ReceiveEventKind::OrdinaryNeutral}};
  const std::vector<ReceiveEvent> events = {first[0], first[1], second[0], second[1]};
  const std::vector<ScheduledSenderRow> senders = {{row, 1, 101}};

  const auto program = build_scheduled_program(senders, events, 101);
  ASSERT_TRUE(program.has_value()) << program.error().debug();
  // delay 0..1, explicit send of 9 words 1..10, SENDPICP of 9 words 10..19
  // (controls at 11), SENDPICP of 64 words 19..83 (controls at 20), then 18
  // plain words.
  const auto pair_one = encode_send_control_pair(8, source_word + 9, direction, first);
  const auto pair_two = encode_send_control_pair(63, source_word + 18, direction, second);
  ASSERT_TRUE(pair_one && pair_two);
  EXPECT_EQ(*program, (Words{delay(0), *encode_send(8, direction, source_word), pair_one->first, pair_one->second,
                             pair_two->first, pair_two->second, send_off(17, direction, 0), return_word}));

  TileProgramSchedule schedule;
  schedule.apply_sender(SenderPlacement{senders[0], 101});
  ReceiverPlacement receive;
  receive.window.events = events;
  schedule.apply_receiver(receive);
  EXPECT_TRUE(validate_tile_program(0, schedule, *program).has_value());
}

}  // namespace
}  // namespace orlo::target
