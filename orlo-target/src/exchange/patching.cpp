/*
 * Patches fields of encoded exchange rows in place. It sets the send-control bits of
 * payload-moving sends, the source address of the first explicit send and the receive address of
 * the first patchable receive control. It also sets the selector of a point receiver's template
 * row. Each function validates its argument before writing anything and reports failure through
 * ExchangeResult. patch_receiver_address steps over SENDPICP payload words so they are not read as
 * instructions.
 */
#include "orlo/target/exchange/patching.hpp"

#include "orlo/target/instruction.hpp"

namespace orlo::target {

namespace {

// A SENDPICP first word with direction bits set moves payload; with both
// direction bits clear it only issues incoming controls.
constexpr bool is_payload_send_control_pair(std::uint32_t word) {
  return is_send_control_pair(word) && (word & send_direction_mask) != 0;
}

}  // namespace

// Accepts values 1 to 7 and rejects a row with no patchable send before touching it. It then
// replaces the send-control field of every patchable word.
ExchangeResult<void> set_sender_control(Row& row, std::uint8_t send_control) {
  if (send_control < 1 || send_control > 7) return schedule_error("send control");
  bool patchable = false;
  for (const std::uint32_t word : row) {
    if (is_send(word) || is_send_off(word) || is_payload_send_control_pair(word)) {
      patchable = true;
      break;
    }
  }
  if (!patchable) return schedule_error("sender payload");
  for (std::uint32_t& word : row) {
    if (is_send(word) || is_send_off(word) || is_payload_send_control_pair(word)) {
      word = (word & ~send_control_bits_mask) | send_control;
    }
  }
  return {};
}

ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  for (std::uint32_t& word : row) {
    if (is_send(word)) return patch_sender_instruction(word, byte_address);
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

// The wide flag selects 8-byte source units (shift 3); otherwise units are 4 bytes (shift 2). The
// address must be a whole number of units, and its unit index must be at most
// maximum_send_source_word. For example, 0x40 with the wide flag stores 8, while 0x44 fails
// because 0x44 & 7 is 4.
ExchangeResult<void> patch_sender_instruction(std::uint32_t& instruction, std::uint32_t byte_address) {
  const bool patchable =
      is_send(instruction) || (is_send_control_pair(instruction) && send_control_bits(instruction) != 0);
  const unsigned shift = (instruction & send_wide_flag) != 0 ? 3 : 2;
  const std::uint32_t unit_mask = (1u << shift) - 1;
  if (!patchable || (byte_address & unit_mask) != 0 || (byte_address >> shift) > maximum_send_source_word) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  instruction = (instruction & ~send_source_mask) | ((byte_address >> shift) << send_source_shift);
  return {};
}

// The word index must fit within pic_data_mask. Only the first pair or PIC delay without its
// format flag is patched: a pair through its payload word, a delay in its own word.
ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if ((byte_address & 3u) != 0 || (byte_address >> 2) > pic_data_mask) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t word_address = byte_address >> 2;
  for (std::size_t index = 0; index < row.size(); ++index) {
    const std::uint32_t word = row[index];
    if (is_send_control_pair(word)) {
      if ((word & send_control_pair_format_flag) != 0) {
        ++index;  // a format control: step over its payload word
        continue;
      }
      if (index + 1 == row.size()) return schedule_error("truncated SENDPICP payload");
      row[index + 1] = (row[index + 1] & ~pic_data_mask) | word_address;
      return {};
    }
    if (is_delay_pic(word) && (word & pic_format_flag) == 0) {
      row[index] = (word & ~pic_data_mask) | word_address;
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(byte_address));
}

// row[0] picks which of the first 8 words of the shifted row receives source_physical in its
// selector bits. The result is the row moved down one word, with the last word left as Row{}
// initialized it. For example, patch index 3 patches what was row[4].
ExchangeResult<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= 8 || source_physical > xpic_selector_mask) return schedule_error("point receiver patch index");
  Row result{};
  for (std::size_t index = 0; index + 1 < row.size(); ++index) result[index] = row[index + 1];
  result[patch_index] = (result[patch_index] & ~xpic_selector_mask) | source_physical;
  return result;
}

}  // namespace orlo::target
