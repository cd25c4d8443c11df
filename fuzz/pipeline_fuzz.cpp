// Fuzzes the whole scheduling pipeline on small phases decoded from the input.
//
// Every phase must either be refused with an error value that is not a broken
// invariant or an emitter defect, or be scheduled into a phase that the
// schedule validator accepts; a second run must give the same result.
//
// Input layout, one field after another (a field past the end of the input
// reads as zero bytes):
//   tile count       1 byte   1 + b % 16
//   transfer count   1 byte   b % 8
//   per transfer:
//     flags          1 byte   bit 0: Paired64; bits 1..2: source addresses (0..3);
//                             bits 3..5: destinations (0..7); bit 6: each
//                             destination names a whole tile pair (2k, 2k + 1)
//     source         1 byte   b % (tile count + 1), so one value is out of range
//     words          2 bytes  Word32: v % 4200; Paired64: 126 + 2 * (v % 2013)
//     each source address, then each destination as (1 byte tile, address)
//   address          1 byte selector s, 2 bytes v: a region base chosen by
//                    s % 8 plus 8 * v, plus 4 when s & 8; region 7 reads a raw
//                    4-byte address instead
// Most decoded phases are therefore valid, with room for every refusal.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/codegen/exchange/schedule.hpp"
#include "orlo/codegen/exchange/snapshot.hpp"
#include "orlo/codegen/exchange/validator.hpp"

namespace {

using orlo::codegen::ExchangeLoweringError;
using orlo::codegen::ExchangeLoweringErrorKind;
using orlo::codegen::ExchangeScheduleProblem;
using orlo::target::ExchangeErrorKind;
using orlo::target::PhysicalTransfer;
using orlo::target::TransferEndpoint;
using orlo::target::TransferWidth;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pipeline fuzz finding: %s\n", what.c_str());
  std::abort();
}

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t u8() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16; }

  std::uint32_t address() {
    // Both SRAM regions, their boundary, the top of the standard region and an
    // area whose word addresses no longer fit an instruction field.
    constexpr std::uint32_t bases[] = {0x0, 0x4000, 0x20000, 0x50000, 0x7C000, 0x80000, 0xC0000};
    const std::uint8_t selector = u8();
    if (selector % 8 == 7) return u32();
    return bases[selector % 8] + 8 * static_cast<std::uint32_t>(u16()) + ((selector & 8) != 0 ? 4 : 0);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

ExchangeScheduleProblem decode_problem(ByteReader& reader, std::uint16_t tile_count) {
  ExchangeScheduleProblem problem{.phase = 5, .transfers = {}};
  const std::size_t transfer_count = reader.u8() % 8;
  for (std::size_t index = 0; index < transfer_count; ++index) {
    const std::uint8_t flags = reader.u8();
    PhysicalTransfer transfer;
    transfer.width = (flags & 1) != 0 ? TransferWidth::Paired64 : TransferWidth::Word32;
    transfer.source = static_cast<std::uint16_t>(reader.u8() % (tile_count + 1));
    const std::uint16_t words = reader.u16();
    transfer.words = transfer.width == TransferWidth::Paired64 ? 126 + 2 * (words % 2013u) : words % 4200u;
    for (std::size_t count = (flags >> 1) & 3; count > 0; --count) transfer.source_addresses.push_back(reader.address());
    for (std::size_t count = (flags >> 3) & 7; count > 0; --count) {
      const auto tile = static_cast<std::uint16_t>(reader.u8() % tile_count);
      const std::uint32_t address = reader.address();
      if ((flags & 0x40) == 0) {
        transfer.destinations.push_back(TransferEndpoint{tile, address});
        continue;
      }
      const auto first = static_cast<std::uint16_t>(tile & ~1U);
      transfer.destinations.push_back(TransferEndpoint{first, address});
      if (first + 1 < tile_count) transfer.destinations.push_back(TransferEndpoint{static_cast<std::uint16_t>(first + 1), address});
    }
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

// Reasons with which the builder's self-check rejects an emitted program; a
// phase failing with one of them exposes an emitter defect, not bad input.
bool is_emitter_defect(const ExchangeLoweringError& error) {
  constexpr std::string_view defects[] = {"encoded tile horizon mismatch", "unknown encoded exchange instruction",
                                          "encoded incoming-control mismatch", "encoded sender interval mismatch",
                                          "unexpected encoded outgoing interval"};
  const auto* exchange = error.exchange_error();
  if (exchange == nullptr || exchange->kind() != ExchangeErrorKind::Schedule) return false;
  for (const std::string_view reason : defects) {
    if (exchange->reason() == reason) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader reader(data, size);
  const auto tile_count = static_cast<std::uint16_t>(1 + reader.u8() % 16);
  const ExchangeScheduleProblem problem = decode_problem(reader, tile_count);

  const auto first = orlo::codegen::schedule_exchange_problem(tile_count, problem);
  const auto second = orlo::codegen::schedule_exchange_problem(tile_count, problem);
  if (first.has_value() != second.has_value()) fail("a second run succeeded differently");

  if (!first) {
    const ExchangeLoweringError& error = first.error();
    if (error != second.error()) fail(fmt::format("a second run failed differently: {} / {}", error, second.error()));
    if (error.kind() == ExchangeLoweringErrorKind::Invariant || is_emitter_defect(error)) {
      fail(fmt::format("scheduling failed with a defect: {}", error));
    }
    if (error.display().empty()) fail("an error without a message");
    return 0;
  }
  if (first->phase != second->phase) fail("a second run gave a different phase");
  if (*first != *second) fail("a second run gave different optimiser figures");
  const auto valid = orlo::codegen::validate_exchange_schedule(tile_count, problem, first->phase);
  if (!valid) fail(fmt::format("the validator rejects a scheduled phase: {}", valid.error()));
  return 0;
}
