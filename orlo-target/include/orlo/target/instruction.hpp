#pragma once

// Exchange instruction words: bit layouts, encoders, classifiers and the
// field extractors that the route builder, row timing, program emitter and
// decoder share. Everything here is a branch-light constexpr function on
// 32-bit words; none of it allocates.
//
// Word kinds (bit 0 is the least significant bit):
//   Delay          0x40A00000 | n              (n: bits 0..18)          n + 1 cycles
//   PIC delay      0x60000000 | a<<19 | f<<18 | data(18 bits)           a + 1 cycles
//   XPIC delay     0x64000000 | a<<14 | p<<13 | selector(13 bits)       a + 1 cycles
//   Explicit send  0x78000000 | (count-1)<<21 | source<<3 | control     count cycles
//   Offset send    0x70000000 | low6(count-1)<<21 | high6(count-1)<<14 | operand<<3 | control
//   SENDPIC        0x70100000 | (count-1)<<21 | selector<<18 | data(18 bits)
//   SENDPICP       0xF0000000 | f<<27 | (count-1)<<21 | source<<3 | control, then a payload word
//                  (XPIC value << 18 | low 18 bits of the PIC value), counted with the first word
//   Sync           0x41800000 | number (the exchange rows use number 3)
//   Return         0x43A00000
// The send control (bits 0..2 of a send) is the direction mask in bits 0..1
// and the 64-bit granularity flag in bit 2.

#include <cstdint>
#include <string_view>

#include "orlo/target/exchange/row.hpp"
#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

// ---------------------------------------------------------------------------
// Recognition patterns: a word is of a kind when (word & mask) == pattern.
// The patterns are mutually exclusive.

inline constexpr std::uint32_t delay_mask = 0xFFF80000;
inline constexpr std::uint32_t delay_pattern = 0x40A00000;
inline constexpr std::uint32_t delay_pic_mask = 0xFC000000;
inline constexpr std::uint32_t delay_pic_pattern = 0x60000000;
inline constexpr std::uint32_t delay_xpic_mask = 0xFC000000;
inline constexpr std::uint32_t delay_xpic_pattern = 0x64000000;
inline constexpr std::uint32_t send_mask = 0xF8000000;
inline constexpr std::uint32_t send_pattern = 0x78000000;
inline constexpr std::uint32_t send_off_mask = 0xF8100000;
inline constexpr std::uint32_t send_off_pattern = 0x70000000;
inline constexpr std::uint32_t send_control_mask = 0xF8100000;
inline constexpr std::uint32_t send_control_pattern = 0x70100000;
inline constexpr std::uint32_t send_control_pair_mask = 0xF0000000;
inline constexpr std::uint32_t send_control_pair_pattern = 0xF0000000;
inline constexpr std::uint32_t sync_mask = 0xFFFFFF00;
inline constexpr std::uint32_t sync_pattern = 0x41800000;

// ---------------------------------------------------------------------------
// Fields.

// Advance (cycle count minus one) fields of the three delay kinds.
inline constexpr std::uint32_t delay_advance_mask = 0x0007FFFF;       // bits 0..18
inline constexpr std::uint32_t delay_pic_advance_mask = 0x03F80000;   // bits 19..25
inline constexpr unsigned delay_pic_advance_shift = 19;
inline constexpr std::uint32_t delay_xpic_advance_mask = 0x03FFC000;  // bits 14..25
inline constexpr unsigned delay_xpic_advance_shift = 14;

// Most cycles one word of each delay kind can occupy.
inline constexpr std::uint32_t maximum_delay_cycles = 0x80000;
inline constexpr std::uint32_t maximum_delay_pic_cycles = 0x80;
inline constexpr std::uint32_t maximum_delay_xpic_cycles = 0x1000;

// Most words one send word can move.
inline constexpr std::uint32_t maximum_send_words = 64;         // explicit send, SENDPIC, SENDPICP
inline constexpr std::uint32_t maximum_send_off_words = 4096;  // offset send

// Incoming control values carried by PIC/XPIC delays, SENDPIC and SENDPICP.
inline constexpr std::uint32_t pic_value_mask = 0x7FFFF;     // 19-bit PIC value
inline constexpr std::uint32_t pic_format_flag = 1u << 18;   // set: format, clear: receive pointer
inline constexpr std::uint32_t pic_data_mask = 0x3FFFF;      // pointer in 32-bit words, or format data
inline constexpr std::uint32_t xpic_value_mask = 0x3FFF;     // 14-bit XPIC value
inline constexpr std::uint32_t xpic_paired_flag = 1u << 13;  // set for a paired 64-bit receive
inline constexpr std::uint32_t xpic_selector_mask = 0x1FFF;  // incoming mux selector
// The mux selector that stops reception.
inline constexpr std::uint32_t neutral_mux_selector = 1600;

// Send control (bits 0..2 of every send word) and the source address field
// of explicit sends and SENDPICP first words.
inline constexpr std::uint32_t send_control_bits_mask = 0x7;
inline constexpr std::uint32_t send_direction_mask = 0x3;
inline constexpr std::uint32_t send_wide_flag = 0x4;          // source field counts 64-bit words
inline constexpr std::uint32_t send_source_mask = 0x1FFFF8;   // bits 3..20
inline constexpr unsigned send_source_shift = 3;
inline constexpr std::uint32_t maximum_send_source_word = 0x3FFFF;
// Flag of a SENDPICP first word that holds the PIC control's format flag.
inline constexpr std::uint32_t send_control_pair_format_flag = 1u << 27;

// ---------------------------------------------------------------------------
// Encoders. Only encode_send checks its operands; the others mask them.

// Delay of cycles + 1 cycles (cycles is the count minus one, at most 0x7FFFF).
constexpr std::uint32_t encode_exchange_delay(std::uint32_t cycles) {
  return delay_pattern | (cycles & delay_advance_mask);
}
constexpr std::uint32_t delay(std::uint32_t cycles) { return encode_exchange_delay(cycles); }

// PIC delay of a + 1 cycles with format flag b and data c.
constexpr std::uint32_t encode_exchange_delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return delay_pic_pattern | ((a << delay_pic_advance_shift) & delay_pic_advance_mask) |
         ((b << 18) & pic_format_flag) | (c & pic_data_mask);
}
constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return encode_exchange_delay_pic(a, b, c);
}

// XPIC delay of a + 1 cycles with paired flag b and mux selector c.
constexpr std::uint32_t encode_exchange_delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return delay_xpic_pattern | ((a << delay_xpic_advance_shift) & delay_xpic_advance_mask) |
         ((b << 13) & xpic_paired_flag) | (c & xpic_selector_mask);
}
constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return encode_exchange_delay_xpic(a, b, c);
}

inline constexpr std::string_view send_operand_reason = "send instruction operand";

// Explicit send of count_minus_one + 1 words from word address base_word.
// Fails with Schedule("send instruction operand") when count_minus_one > 63,
// direction > 7 or base_word > 0x3FFFF.
constexpr ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                    std::uint32_t base_word) {
  if (count_minus_one >= maximum_send_words || direction > send_control_bits_mask ||
      base_word > maximum_send_source_word) {
    return schedule_error(send_operand_reason);
  }
  return send_pattern | (count_minus_one << 21) | ((base_word << send_source_shift) & send_source_mask) | direction;
}

// Offset send of count_minus_one + 1 words (up to 4096) with an 11-bit operand.
// Bits of count_minus_one above bit 11 and of base_word above bit 10 are dropped.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return send_off_pattern | ((count_minus_one << 21) & 0x07E00000) | (((count_minus_one >> 6) << 14) & 0x000FC000) |
         ((base_word << 3) & 0x3FF8) | (direction & send_control_bits_mask);
}

// ---------------------------------------------------------------------------
// Classifiers.

constexpr bool is_delay(std::uint32_t word) { return (word & delay_mask) == delay_pattern; }
constexpr bool is_delay_pic(std::uint32_t word) { return (word & delay_pic_mask) == delay_pic_pattern; }
constexpr bool is_delay_xpic(std::uint32_t word) { return (word & delay_xpic_mask) == delay_xpic_pattern; }
// Explicit send.
constexpr bool is_send(std::uint32_t word) { return (word & send_mask) == send_pattern; }
// Offset send.
constexpr bool is_send_off(std::uint32_t word) { return (word & send_off_mask) == send_off_pattern; }
// SENDPIC: a send that also issues one incoming control.
constexpr bool is_send_control(std::uint32_t word) { return (word & send_control_mask) == send_control_pattern; }
// First word of a SENDPICP pair. The second (payload) word is not classified
// on its own: callers step over it, since it may match any pattern.
constexpr bool is_send_control_pair(std::uint32_t word) {
  return (word & send_control_pair_mask) == send_control_pair_pattern;
}
// A send that moves payload: explicit or offset send (not SENDPIC/SENDPICP).
constexpr bool is_payload_send(std::uint32_t word) { return is_send(word) || is_send_off(word); }
constexpr bool is_sync(std::uint32_t word) { return (word & sync_mask) == sync_pattern; }

// ---------------------------------------------------------------------------
// Field extractors. Each assumes the word is of the kind its name says.

// Cycles occupied by a Delay, PIC delay or XPIC delay word.
constexpr std::uint32_t delay_advance(std::uint32_t word) { return (word & delay_advance_mask) + 1; }
constexpr std::uint32_t delay_pic_advance(std::uint32_t word) {
  return ((word & delay_pic_advance_mask) >> delay_pic_advance_shift) + 1;
}
constexpr std::uint32_t delay_xpic_advance(std::uint32_t word) {
  return ((word & delay_xpic_advance_mask) >> delay_xpic_advance_shift) + 1;
}

// Words moved (= cycles occupied) by an explicit send, SENDPIC or SENDPICP first word.
constexpr std::uint32_t send_count(std::uint32_t word) { return ((word >> 21) & 0x3F) + 1; }
// Words moved (= cycles occupied) by an offset send.
constexpr std::uint32_t send_off_count(std::uint32_t word) {
  return ((((word >> 14) & 0x3F) << 6) | ((word >> 21) & 0x3F)) + 1;
}

// Send control (direction mask and 64-bit flag) of any send word.
constexpr std::uint32_t send_control_bits(std::uint32_t word) { return word & send_control_bits_mask; }
// Source address field of an explicit send or SENDPICP first word, in 32-bit
// words, or 64-bit words when the send control's bit 2 is set.
constexpr std::uint32_t send_source_word(std::uint32_t word) {
  return (word & send_source_mask) >> send_source_shift;
}

// Control value of a PIC delay (19 bits, format flag included) or an XPIC
// delay (14 bits, paired flag included).
constexpr std::uint32_t delay_pic_value(std::uint32_t word) { return word & pic_value_mask; }
constexpr std::uint32_t delay_xpic_value(std::uint32_t word) { return word & xpic_value_mask; }

// A SENDPIC carries a PIC control when its selector (bits 18..19) is 2 or 3,
// an XPIC control when it is 0 or 1.
constexpr bool send_control_is_pic(std::uint32_t word) { return (word & (1u << 19)) != 0; }
// The control value a SENDPIC carries: PIC ((selector - 2) << 18 | bits 0..17)
// or XPIC (selector << 13 | bits 0..12).
constexpr std::uint32_t send_control_value(std::uint32_t word) {
  return send_control_is_pic(word) ? (word & pic_value_mask)
                                   : (((word >> 18) & 1u) << 13) | (word & xpic_selector_mask);
}

// The PIC and XPIC values a SENDPICP pair carries.
constexpr std::uint32_t send_control_pair_pic_value(std::uint32_t first, std::uint32_t payload) {
  return (((first >> 27) & 1u) << 18) | (payload & pic_data_mask);
}
constexpr std::uint32_t send_control_pair_xpic_value(std::uint32_t payload) { return payload >> 18; }

}  // namespace orlo::target
