/*
 * Checks the functions that fill addresses, sources and send controls into rows of exchange words.
 * `finalize_point_receiver` consumes a leading patch index and writes a source into the word it
 * names. `patch_receiver_address` writes a word address into the first pointer PIC control.
 * `patch_sender_instruction` and `patch_sender_address` write a scaled source field into a send.
 * `set_sender_control` rewrites send-control fields. Each failing case also checks that the row or
 * word is left as it was.
 */
#include "orlo/target/exchange/patching.hpp"
#include "orlo/target/instruction.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace orlo::target {
namespace {

// Dereferences the encoder's result, so only arguments the encoder accepts are passed in these
// tests.
std::uint32_t send_word(std::uint32_t count_minus_one, std::uint32_t control, std::uint32_t base_word) {
  return *encode_send(count_minus_one, control, base_word);
}

// First word of a SENDPICP: format flag, count - 1, source word, send control.
constexpr std::uint32_t pair_word(std::uint32_t format, std::uint32_t count_minus_one, std::uint32_t source,
                                  std::uint32_t control) {
  // Same bit layout as the SENDPICP helper in the parse tests, with the count already reduced by
  // one.
  return 0xF0000000u | (format << 27) | (count_minus_one << 21) | (source << 3) | control;
}

// The patch index 1 is dropped, the row shifts left by one, and word 1 of the shifted row, the
// 112-cycle XPIC delay, gets source 1411. A trailing 0 keeps the row at nine words.
TEST(Patching, PointToPointReceiverIsFinalisedThenAddressed) {
  // Receive template of a 10-word point-to-point transfer: patch index 1,
  // then Sync, the source-select XPIC delay and the receive tail.
  const Row receive_template = {1, sync_word, delay_xpic(112, 0, 0), delay_xpic(9, 0, 1600), delay_pic(41, 0, 0),
                                delay(14), return_word, 0, 0};
  auto row = finalize_point_receiver(receive_template, 1411);
  ASSERT_TRUE(row.has_value());
  const Row finalised = {sync_word, delay_xpic(112, 0, 1411), delay_xpic(9, 0, 1600), delay_pic(41, 0, 0),
                         delay(14), return_word, 0, 0, 0};
  EXPECT_EQ(*row, finalised);

  // The byte address becomes a word address, 0x5DC0C / 4. It goes into the pointer PIC delay, the
  // first PIC delay without the format flag.
  ASSERT_TRUE(patch_receiver_address(*row, 0x5DC0C).has_value());
  Row addressed = finalised;
  addressed[3] = delay_pic(41, 0, 0x5DC0C / 4);
  EXPECT_EQ(*row, addressed);
}

// Index 7 names the last template word, and 0x1FFF is the largest source accepted. A source of
// 0x2000, or an index of 8, is rejected.
TEST(Patching, FinalizePointReceiverBounds) {
  Row receive_template = {7, sync_word, 1, 2, 3, 4, 5, 6, delay_xpic(0, 1, 0x1FFF)};
  const auto last = finalize_point_receiver(receive_template, 0x1FFF);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)[7], delay_xpic(0, 1, 0x1FFF));
  EXPECT_EQ((*last)[8], 0u);

  EXPECT_EQ(finalize_point_receiver(receive_template, 0x2000).error(),
            ExchangeError::schedule("point receiver patch index"));
  receive_template[0] = 8;
  EXPECT_EQ(finalize_point_receiver(receive_template, 5).error(),
            ExchangeError::schedule("point receiver patch index"));
}

// Bit 2 of the send control selects 8-byte units: with control 5, 0x1008 becomes 0x1008 / 8 =
// 0x201. With control 1 the unit is 4 bytes, so 0x1004 becomes 0x401. The field holds at most
// 0x3FFFF. Offset sends, SENDPICPs with control 0, and PIC delays are rejected.
TEST(Patching, PatchSenderInstructionScalesByTheSendWidth) {
  struct Case {
    std::uint32_t word;
    std::uint32_t byte_address;
    bool ok;
    std::uint32_t field;  // the source field after a successful patch
  };
  const Case cases[] = {
      {send_word(63, 5, 0x3FFFF), 0x1008, true, 0x201},    // 64-bit units
      {send_word(63, 5, 0), 0x1004, false, 0},             // not 8-byte aligned
      {send_word(0, 1, 0x3FFFF), 0x1004, true, 0x401},     // 32-bit units
      {send_word(0, 1, 0), 0x1002, false, 0},              // not 4-byte aligned
      {send_word(0, 1, 0), 0xFFFFC, true, 0x3FFFF},        // largest 32-bit field
      {send_word(0, 1, 0), 0x100000, false, 0},            // field would be 0x40000
      {send_word(0, 5, 0), 0x1FFFF8, true, 0x3FFFF},       // largest 64-bit field
      {send_word(0, 5, 0), 0x200000, false, 0},            // field would be 0x40000
      {pair_word(1, 3, 7, 2), 0x40, true, 0x10},           // SENDPICP carrying payload
      {pair_word(0, 3, 7, 4), 0x40, true, 0x8},            // bit 2 alone still counts
      {pair_word(0, 3, 7, 0), 0x40, false, 0},             // control-only SENDPICP
      {send_off(64, 1, 0), 0x40, false, 0},                // offset send
      {delay_pic(41, 0, 0), 0x40, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word << " address 0x" << c.byte_address);
    std::uint32_t word = c.word;
    const auto result = patch_sender_instruction(word, c.byte_address);
    if (c.ok) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(send_source_word(word), c.field);
      // A patch may change only the bits under `send_source_mask`.
      EXPECT_EQ(word & ~send_source_mask, c.word & ~send_source_mask);
    } else {
      EXPECT_EQ(result.error(), ExchangeError::address(c.byte_address));
      EXPECT_EQ(word, c.word);
    }
  }
}

// The SENDPICP and the offset send are passed over. The 64-word explicit send gets 0x1004 / 4 =
// 0x401, and the later explicit send keeps its field. A misaligned address then fails without
// changing the row. A row with no explicit send fails with the address error.
TEST(Patching, PatchSenderAddressPatchesOnlyTheFirstExplicitSend) {
  // A SENDPICP with payload comes first; only explicit sends are patched.
  const Row row = {sync_word, pair_word(0, 0, 0, 1), 0, send_word(63, 1, 0), send_off(4, 1, 0), send_word(3, 1, 0),
                   return_word, 0, 0};
  Row patched = row;
  ASSERT_TRUE(patch_sender_address(patched, 0x1004).has_value());
  Row expected = row;
  expected[3] = send_word(63, 1, 0x401);
  EXPECT_EQ(patched, expected);

  EXPECT_EQ(patch_sender_address(patched, 0x1006).error(), ExchangeError::address(0x1006));
  EXPECT_EQ(patched, expected);

  Row no_send = {sync_word, delay(5), send_off(70, 2, 0), return_word, 0, 0, 0, 0, 0};
  EXPECT_EQ(patch_sender_address(no_send, 0x1000).error(), ExchangeError::address(0x1000));
}

// Control 5 replaces the field in the explicit send, the offset send and the pair that had control
// 1, while the format-flagged pair with control 4 keeps it. Controls 0 and 8 are rejected without
// changing the row. A row whose only send is a pair with control 4 reports "sender payload".
TEST(Patching, SetSenderControlRewritesEverySendButControlOnlyPairs) {
  const Row row = {sync_word,
                   delay(30),
                   send_word(63, 3, 0x10),
                   send_off(4, 3, 0),
                   pair_word(0, 1, 0x20, 1),
                   0x12345,
                   pair_word(1, 1, 0x20, 4),
                   0x12345,
                   return_word};
  Row patched = row;
  ASSERT_TRUE(set_sender_control(patched, 5).has_value());
  Row expected = row;
  expected[2] = send_word(63, 5, 0x10);
  expected[3] = send_off(4, 5, 0);
  expected[4] = pair_word(0, 1, 0x20, 5);
  EXPECT_EQ(patched, expected);

  for (const std::uint8_t control : {std::uint8_t{0}, std::uint8_t{8}}) {
    Row unchanged = row;
    EXPECT_EQ(set_sender_control(unchanged, control).error(), ExchangeError::schedule("send control"));
    EXPECT_EQ(unchanged, row);
  }

  Row no_payload = {sync_word, delay(3), pair_word(0, 0, 0, 4), 0x12345, return_word, 0, 0, 0, 0};
  EXPECT_EQ(set_sender_control(no_payload, 7).error(), ExchangeError::schedule("sender payload"));
}

// In each row the expected result replaces only the PIC data bits of one word, with 0x5DC0C / 4.
// Format PIC delays, and the payload of a format SENDPICP, are passed over. Later pointer words
// stay unchanged.
TEST(Patching, PatchReceiverAddressFindsTheFirstPointer) {
  struct Case {
    const char* name;
    Row row;
    std::size_t patched_index;  // word expected to receive the pointer
  };
  const Case cases[] = {
      // Multicast receive row of 100 words: the pointer placeholder 0x14000.
      {"multicast row",
       {sync_word, delay_xpic(40, 0, 5), delay_pic(53, 0, 0x14000), delay_xpic(47, 0, 1600), delay(56), return_word, 0,
        0, 0},
       2},
      {"format word skipped",
       {sync_word, delay_pic(0, 1, 1), delay(3), delay_pic(0, 0, 0), delay_pic(0, 0, 0), return_word, 0, 0, 0},
       3},
      // The payload word of a format SENDPICP is skipped even though it
      // reads as a pointer PIC delay; a pointer SENDPICP has its payload word
      // patched.
      {"SENDPICP pair",
       {sync_word, pair_word(1, 0, 0, 0), delay_pic(0, 0, 0), pair_word(0, 0, 0, 0), 0x64000, delay_pic(0, 0, 0),
        return_word, 0, 0},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row row = c.row;
    ASSERT_TRUE(patch_receiver_address(row, 0x5DC0C).has_value());
    Row expected = c.row;
    expected[c.patched_index] = (expected[c.patched_index] & ~pic_data_mask) | (0x5DC0C / 4);
    EXPECT_EQ(row, expected);
  }
}

// A misaligned address, or one whose word address would be 0x40000, fails. So does a row whose
// only plain PIC delay is the payload of a format pair. A SENDPICP in the last word fails as
// truncated. The largest accepted address, 0xFFFFC, stores 0x3FFFF.
TEST(Patching, PatchReceiverAddressFailuresLeaveTheRowUnchanged) {
  const Row pointer_row = {sync_word, delay_pic(0, 0, 0), return_word, 0, 0, 0, 0, 0, 0};
  const Row no_pointer = {sync_word, delay_pic(0, 1, 2), pair_word(1, 0, 0, 0), delay_pic(0, 0, 0), return_word, 0,
                          0, 0, 0};
  const Row truncated = {sync_word, delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), return_word,
                         pair_word(0, 0, 0, 0)};
  struct Case {
    Row row;
    std::uint32_t byte_address;
    ExchangeError error;
  };
  const Case cases[] = {
      {pointer_row, 0x1002, ExchangeError::address(0x1002)},
      {pointer_row, 0x100000, ExchangeError::address(0x100000)},
      {no_pointer, 0x1000, ExchangeError::address(0x1000)},
      {truncated, 0x1000, ExchangeError::schedule("truncated SENDPICP payload")},
  };
  for (const auto& c : cases) {
    Row row = c.row;
    EXPECT_EQ(patch_receiver_address(row, c.byte_address).error(), c.error) << c.error.debug();
    EXPECT_EQ(row, c.row);
  }
  Row largest = pointer_row;
  ASSERT_TRUE(patch_receiver_address(largest, 0xFFFFC).has_value());
  EXPECT_EQ(largest[1], delay_pic(0, 0, 0x3FFFF));
}

}  // namespace
}  // namespace orlo::target
