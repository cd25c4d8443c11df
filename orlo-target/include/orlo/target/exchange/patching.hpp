#pragma once

// In-place edits that specialise a row template for one concrete transfer:
// the send control of a paired sender, the source address of a sender, the
// incoming write pointer of a receiver and the source tile of a point-to-point
// receiver. Every check precedes the first write, so a failed edit leaves the
// row unchanged.

#include <cstdint>

#include "orlo/target/exchange/row.hpp"
#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

// Replaces the send control (bits 0..2) of every explicit send, every offset
// send and every SENDPICP first word whose direction bits (0..1) are not both
// zero. Fails with Schedule("send control") unless 1 <= send_control <= 7, and
// with Schedule("sender payload") when the row holds no such word.
ExchangeResult<void> set_sender_control(Row& row, std::uint8_t send_control);

// Applies patch_sender_instruction to the first explicit send of the row;
// Address(byte_address) when the row holds none.
ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address);

// Stores byte_address, in 8-byte units when bit 2 of the send control is set
// and in 4-byte units otherwise, in the 18-bit source field (bits 3..20) of an
// explicit send or of a SENDPICP first word with a non-zero send control.
// Address(byte_address) for any other word, a misaligned address or a field
// overflow.
ExchangeResult<void> patch_sender_instruction(std::uint32_t& instruction, std::uint32_t byte_address);

// Writes the word address byte_address / 4 into the first receive pointer of
// the row: the payload word of a SENDPICP whose PIC control is a pointer, or a
// PIC delay whose format flag is clear. Address(byte_address) for a misaligned
// or too large address or a row without a pointer; Schedule("truncated
// SENDPICP payload") when a pointer SENDPICP is the row's last word.
ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

// Turns a point-to-point receiver template (word 0: the index of the word that
// selects the incoming mux, words 1..8: the program) into a 9-word row whose
// mux selector is source_physical. Schedule("point receiver patch index") when
// the index is not below 8 or source_physical exceeds 0x1FFF.
ExchangeResult<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

}  // namespace orlo::target
