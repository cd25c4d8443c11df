/*
 * Checks the instruction word encoders, classifiers and field extractors. Each encoder's output is
 * compared with a fixed word and then read back with that kind's predicate and its advance or
 * count extractor, so an encoding and its decoding must change together. Most encoders mask
 * out-of-range operands to their fields, while the explicit send encoder returns an error instead.
 * A final table checks that the classifiers never claim the same word twice.
 */
#include "orlo/target/instruction.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace orlo::target {
namespace {

// Encoded words and the cycles they occupy, read back with the advance
// extractor of their kind.
TEST(Instruction, DelayEncodersAndTheirAdvance) {
  // word is an encoder's output, expected is the raw word it must equal, and cycles is what the
  // kind's advance extractor must read back.
  struct Case {
    std::uint32_t word;
    std::uint32_t expected;
    std::uint32_t cycles;
  };
  // A delay's advance is its field plus one: delay(0) takes 1 cycle and delay(0x7FFFF) takes
  // 0x80000. encode_exchange_delay(0x80005) keeps only the low 19 bits, so 5 remains and it takes
  // 6 cycles.
  const Case delays[] = {
      {delay(0), 0x40A00000, 1},
      {delay(0x7FFFF), 0x40A7FFFF, 0x80000},
      {encode_exchange_delay(0x80005), 0x40A00005, 6},  // bits above the field are dropped
  };
  for (const auto& c : delays) {
    EXPECT_EQ(c.word, c.expected);
    EXPECT_TRUE(is_delay(c.word));
    EXPECT_EQ(delay_advance(c.word), c.cycles);
  }
  // A PIC delay's cycle field of 50 reads back as 51 cycles and 127 as 128. In the masked case the
  // cycle operand 0x80 drops to 0, leaving the bare base word with a one-cycle advance.
  const Case pic_delays[] = {
      // A 51-cycle pointer control whose data 0x14000 is byte address 0x50000.
      {delay_pic(50, 0, 0) | 0x14000, 0x61914000, 51},
      {encode_exchange_delay_pic(127, 1, 0x3FFFF), 0x63FFFFFF, 128},
      // Every operand masked to its field.
      {delay_pic(0x80, 2, 0x40000), 0x60000000, 1},
  };
  for (const auto& c : pic_delays) {
    EXPECT_EQ(c.word, c.expected);
    EXPECT_TRUE(is_delay_pic(c.word));
    EXPECT_EQ(delay_pic_advance(c.word), c.cycles);
  }
  // The XPIC cycle field holds 12 bits, so 0xFFF reads back as 4096 cycles and 0x1000 drops to 0,
  // which is 1 cycle. The data field holds 13 bits, so 0x1FFF survives and 0x2000 vanishes.
  const Case xpic_delays[] = {
      {delay_xpic(112, 0, 0), 0x641C0000, 113},
      {delay_xpic(0, 0, neutral_mux_selector), 0x64000640, 1},
      {encode_exchange_delay_xpic(0xFFF, 1, 0x1FFF), 0x67FFFFFF, 4096},
      {delay_xpic(0x1000, 2, 0x2000), 0x64000000, 1},
  };
  for (const auto& c : xpic_delays) {
    EXPECT_EQ(c.word, c.expected);
    EXPECT_TRUE(is_delay_xpic(c.word));
    EXPECT_EQ(delay_xpic_advance(c.word), c.cycles);
  }
}

// The value extractors add a flag to the low data when the middle operand is 1: pic_format_flag
// for PIC and xpic_paired_flag for XPIC.
TEST(Instruction, DelayControlValues) {
  EXPECT_EQ(delay_pic_value(0x61914000), 0x14000u);
  EXPECT_EQ(delay_pic_value(delay_pic(3, 1, 5)), pic_format_flag | 5);
  EXPECT_EQ(delay_xpic_value(delay_xpic(7, 1, neutral_mux_selector)), xpic_paired_flag | neutral_mux_selector);
}

// The count is stored minus one and send_count adds the one back. The control bits and base word
// read back unchanged.
TEST(Instruction, ExplicitSendEncodingAndFields) {
  struct Case {
    std::uint32_t count_minus_one, direction, base_word;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {63, 3, 0x3FFFF, 0x7FFFFFFB},
      {0, 5, 0x201, 0x7800100D},
      {0, 7, 0, 0x78000007},
  };
  for (const auto& c : cases) {
    const auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(*word, c.expected);
    EXPECT_TRUE(is_send(*word));
    EXPECT_EQ(send_count(*word), c.count_minus_one + 1);
    EXPECT_EQ(send_control_bits(*word), c.direction);
    EXPECT_EQ(send_source_word(*word), c.base_word);
  }
}

// Each case overflows exactly one field: count 64, control 8, base word 0x40000, or a count of
// 0xFFFFFFFF. Unlike send_off, an explicit send rejects these with a schedule error instead of
// masking them.
TEST(Instruction, ExplicitSendRejectsOperandsOutOfRange) {
  struct Case {
    std::uint32_t count_minus_one, direction, base_word;
  };
  const Case cases[] = {{64, 1, 0}, {0, 8, 0}, {0, 1, 0x40000}, {0xFFFFFFFF, 0, 0}};
  for (const auto& c : cases) {
    const auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
    ASSERT_FALSE(word.has_value());
    EXPECT_EQ(word.error(), ExchangeError::schedule("send instruction operand"));
  }
}

TEST(Instruction, OffsetSendSplitsItsCountAndMasksOperands) {
  struct Case {
    std::uint32_t word;
    std::uint32_t expected;
    std::uint32_t count;
  };
  const Case cases[] = {
      {send_off(4095, 2, 0), 0x77EFC002, 4096},
      {send_off(0, 1, 0), 0x70000001, 1},
      // count - 1 = 64: low field 0, high field 1; the full 11-bit operand.
      {send_off(64, 3, 0x7FF), 0x70007FFB, 65},
      // count - 1 above 12 bits, operand above 11 bits and control above 3 bits are dropped.
      {send_off(4096, 9, 0x800), 0x70000001, 1},
  };
  // send_off_count reassembles the count from both fields. In the last case the count field of
  // 4096 overflows to 0, so the word reads back as a one-word send.
  for (const auto& c : cases) {
    EXPECT_EQ(c.word, c.expected);
    EXPECT_TRUE(is_send_off(c.word));
    EXPECT_EQ(send_off_count(c.word), c.count);
  }
}

// Lists one entry per classifier so that kinds_of can report more than one match for a single
// word. None marks a word that no predicate accepts.
enum class Kind { None, Delay, DelayPic, DelayXpic, Send, SendOff, SendControl, SendControlPair, Sync };

// Runs every predicate instead of stopping at the first match, so any overlap between two
// classifiers shows up as a second entry.
std::vector<Kind> kinds_of(std::uint32_t word) {
  std::vector<Kind> kinds;
  if (is_delay(word)) kinds.push_back(Kind::Delay);
  if (is_delay_pic(word)) kinds.push_back(Kind::DelayPic);
  if (is_delay_xpic(word)) kinds.push_back(Kind::DelayXpic);
  if (is_send(word)) kinds.push_back(Kind::Send);
  if (is_send_off(word)) kinds.push_back(Kind::SendOff);
  if (is_send_control(word)) kinds.push_back(Kind::SendControl);
  if (is_send_control_pair(word)) kinds.push_back(Kind::SendControlPair);
  if (is_sync(word)) kinds.push_back(Kind::Sync);
  return kinds;
}

// Every word is at most one kind; payload sends are exactly the explicit and offset sends.
TEST(Instruction, ClassifiersRecogniseExactlyOneKind) {
  struct Case {
    std::uint32_t word;
    Kind kind;
  };
  // The None rows sit just past a kind's range: 0x40A80000 follows the largest delay word
  // 0x40A7FFFF, and 0x41800100 follows the largest Sync word 0x418000FF. The return word and the
  // zero word match nothing.
  const Case cases[] = {
      {0x40A00000, Kind::Delay},
      {0x40A7FFFF, Kind::Delay},
      {0x40A80000, Kind::None},
      {0x61914000, Kind::DelayPic},
      {0x64000640, Kind::DelayXpic},
      {0x67FFFFFF, Kind::DelayXpic},
      {0x7FFFFFFB, Kind::Send},
      {0x77EFC002, Kind::SendOff},
      {0x70000000, Kind::SendOff},
      {0x70100000, Kind::SendControl},
      {0x77FFFFFF, Kind::SendControl},
      {0xF0000000, Kind::SendControlPair},
      {0xF8000000, Kind::SendControlPair},
      {sync_word, Kind::Sync},
      {0x418000FF, Kind::Sync},
      {0x41800100, Kind::None},
      {return_word, Kind::None},
      {0x00000000, Kind::None},
      {0x68000000, Kind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.word);
    const auto kinds = kinds_of(c.word);
    if (c.kind == Kind::None) {
      EXPECT_TRUE(kinds.empty());
    } else {
      EXPECT_EQ(kinds, std::vector<Kind>{c.kind});
    }
    // Only explicit and offset sends count as payload sends; SENDPIC and SENDPICP words fail this
    // check even though they also move words.
    EXPECT_EQ(is_payload_send(c.word), c.kind == Kind::Send || c.kind == Kind::SendOff);
  }
}

TEST(Instruction, SendControlCarriesOneControlValue) {
  struct Case {
    std::uint32_t selector, data;
    bool pic;
    std::uint32_t value;
  };
  const Case cases[] = {
      {0, neutral_mux_selector, false, neutral_mux_selector},
      {0, 0x3E000 | neutral_mux_selector, false, neutral_mux_selector},  // bits 13..17 are not XPIC bits
      {1, 5, false, xpic_paired_flag | 5},
      {2, 0x14000, true, 0x14000},
      {3, 1, true, pic_format_flag | 1},
  };
  for (const auto& c : cases) {
    // The count field at bit 21 holds 5, so send_count reads 6. The selector at bit 18 picks the
    // stream: 0 and 1 are XPIC, with 1 adding the paired flag, and 2 and 3 are PIC, with 3 adding
    // the format flag.
    const std::uint32_t word = 0x70100000 | (5u << 21) | (c.selector << 18) | c.data;
    ASSERT_TRUE(is_send_control(word));
    EXPECT_EQ(send_count(word), 6u);
    EXPECT_EQ(send_control_is_pic(word), c.pic);
    EXPECT_EQ(send_control_value(word), c.value);
  }
}

TEST(Instruction, SendControlPairCarriesPicAndXpicValues) {
  // The first word holds count field 3 (4 words), source word 0x100 at bit 3 and control bits 5.
  // The payload word carries the XPIC value above bit 18 and the PIC data in its low 18 bits.
  const std::uint32_t first = 0xF0000000 | send_control_pair_format_flag | (3u << 21) | (0x100u << 3) | 5;
  const std::uint32_t payload = (0x2640u << 18) | 0x2ABCD;
  ASSERT_TRUE(is_send_control_pair(first));
  EXPECT_EQ(send_count(first), 4u);
  EXPECT_EQ(send_source_word(first), 0x100u);
  EXPECT_EQ(send_control_bits(first), 5u);
  EXPECT_EQ(send_control_pair_pic_value(first, payload), pic_format_flag | 0x2ABCD);
  EXPECT_EQ(send_control_pair_xpic_value(payload), xpic_paired_flag | neutral_mux_selector);
  // Without the format flag the PIC value is a receive pointer.
  EXPECT_EQ(send_control_pair_pic_value(first & ~send_control_pair_format_flag, payload), 0x2ABCDu);
}

}  // namespace
}  // namespace orlo::target
