// Fuzzes the exchange-program decoder and its renderer on arbitrary word lists.
//
// Input layout: byte 0 bit 0 says whether a base address is given, byte 1 is a
// repeat count (0 means 1), bytes 2..5 the base address (little-endian); the
// rest are the program words (little-endian, a trailing partial word dropped),
// concatenated `repeat` times (at most 65536 words in all) so that long
// programs, whose cycle count can overflow, are reachable from short inputs.
//
// Every program must either decode into a well-formed diagnostic that renders
// one line per instruction, or fail with the decoder's own reasons, exactly
// when a walk over decode_operation with 64-bit sums says it must.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orlo/target/exchange/parse.hpp"

namespace {

using orlo::target::ExchangeErrorKind;
using orlo::target::PlanOperation;
using orlo::target::PlanProgramDiagnostic;
using orlo::target::SendEncoding;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "decoder fuzz finding: %s\n", what.c_str());
  std::abort();
}

std::uint32_t read_u32(const std::uint8_t* data) {
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// The reason the whole program must fail with, if any: decoding errors first,
// then the cycle overflow, then the address overflow, at the first instruction
// that has one.
std::optional<std::string_view> expected_failure(const std::vector<std::uint32_t>& words,
                                                 std::optional<std::uint32_t> base) {
  std::uint64_t cycle = 0;
  for (std::size_t offset = 0; offset < words.size();) {
    const auto decoded = orlo::target::decode_operation(words, offset);
    if (!decoded) return decoded.error().reason();
    cycle += decoded->advance;
    if (cycle > UINT32_MAX) return "diagnostic event horizon overflow";
    if (base && *base + 4 * static_cast<std::uint64_t>(offset) > UINT32_MAX) return "diagnostic row address overflow";
    offset += decoded->width;
  }
  return std::nullopt;
}

void check_diagnostic(const PlanProgramDiagnostic& diagnostic, const std::vector<std::uint32_t>& words,
                      std::optional<std::uint32_t> base) {
  if (diagnostic.row_words != words.size()) fail("row_words is not the word count");
  std::uint32_t offset = 0;
  std::uint32_t cycle = 0;
  for (const auto& instruction : diagnostic.instructions) {
    if (instruction.word_offset != offset) fail(fmt::format("instruction at word {} expected at {}", instruction.word_offset, offset));
    if (instruction.start_cycle != cycle) fail(fmt::format("word {} starts at cycle {} after {}", offset, instruction.start_cycle, cycle));
    const auto decoded = orlo::target::decode_operation(words, offset);
    if (!decoded) fail(fmt::format("word {} decodes alone with an error", offset));
    if (decoded->operation != instruction.operation) fail(fmt::format("word {} decodes differently alone", offset));
    if (instruction.end_cycle - instruction.start_cycle != decoded->advance) fail(fmt::format("word {} has the wrong advance", offset));
    const std::optional<std::uint32_t> address =
        base ? std::optional<std::uint32_t>(*base + 4 * offset) : std::nullopt;
    if (instruction.address != address) fail(fmt::format("word {} has the wrong address", offset));
    const auto* send = instruction.operation.get_if<PlanOperation::Send>();
    const std::uint32_t width = send != nullptr && send->encoding == SendEncoding::PicPair ? 2 : 1;
    if (decoded->width != width) fail(fmt::format("word {} has width {}", offset, decoded->width));
    if (send != nullptr && send->words != decoded->advance) fail(fmt::format("send at word {} advances by other than its words", offset));
    offset += width;
    cycle = instruction.end_cycle;
  }
  if (offset != words.size()) fail("instructions do not cover the program");
  if (diagnostic.event_cycles != cycle) fail("event_cycles is not the last instruction's end");

  // One line per instruction, each opened by its location and cycles.
  const std::string text = diagnostic.render();
  std::string_view rest = text;
  for (const auto& instruction : diagnostic.instructions) {
    const std::size_t line_end = rest.find('\n');
    if (line_end == std::string_view::npos) fail("render has fewer lines than instructions");
    const std::string_view line = rest.substr(0, line_end);
    const std::string location = instruction.address ? fmt::format("0x{:05x}", *instruction.address)
                                                     : fmt::format("word+{}", instruction.word_offset);
    const std::string opening =
        fmt::format("{} cycles={}..{} ", location, instruction.start_cycle, instruction.end_cycle);
    if (!line.starts_with(opening) || line.size() == opening.size()) fail(fmt::format("bad rendered line: {}", line));
    rest.remove_prefix(line_end + 1);
  }
  if (!rest.empty()) fail("render has more text than instructions");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const bool has_base = (data[0] & 1) != 0;
  const std::size_t repeat = data[1] == 0 ? 1 : data[1];
  const std::optional<std::uint32_t> base = has_base ? std::optional<std::uint32_t>(read_u32(data + 2)) : std::nullopt;

  std::vector<std::uint32_t> words;
  const std::size_t word_count = (size - 6) / 4;
  constexpr std::size_t max_words = 65536;
  for (std::size_t copy = 0; copy < repeat && words.size() + word_count <= max_words; ++copy) {
    for (std::size_t index = 0; index < word_count; ++index) words.push_back(read_u32(data + 6 + 4 * index));
  }

  const auto diagnostic = orlo::target::diagnose_plan_program(words, base);
  const auto expected = expected_failure(words, base);
  if (!diagnostic) {
    const auto& error = diagnostic.error();
    if (error.kind() != ExchangeErrorKind::Schedule) fail(fmt::format("non-schedule error: {}", error.display()));
    if (!expected) fail(fmt::format("failed with \"{}\" although every step fits", error.reason()));
    if (error.reason() != *expected) fail(fmt::format("failed with \"{}\" instead of \"{}\"", error.reason(), *expected));
    if (error.display() != fmt::format("exchange schedule is not encodable: {}", error.reason())) {
      fail(fmt::format("unexpected display: {}", error.display()));
    }
    return 0;
  }
  if (expected) fail(fmt::format("decoded although \"{}\" was due", *expected));
  check_diagnostic(*diagnostic, words, base);
  return 0;
}
