// Fuzzes the snapshot reader and the whole-snapshot check on arbitrary bytes.
//
// Every input must either be read, or be refused with a message of the form
// "{message} at line {L} column {C}" whose position lies inside the document
// (or just past its end). A snapshot that is read must survive writing it back
// as JSON, in both record forms, and reading it again unchanged. Its check must
// either pass, with every transfer within the hardware's limits, or fail with
// one of the error variants the check can raise, displayed in its documented
// form.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orlo/codegen/exchange/error.hpp"
#include "orlo/codegen/exchange/snapshot.hpp"
#include "orlo/codegen/exchange/snapshot_reader.hpp"
#include "orlo/target/hardware.hpp"

namespace {

using orlo::codegen::ExchangeLoweringErrorKind;
using orlo::codegen::ExchangeScheduleSnapshot;
using orlo::target::PhysicalTransfer;
using orlo::target::TransferWidth;

// Aborts instead of returning, so libFuzzer records the current input as a crash and keeps it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "snapshot fuzz finding: %s\n", what.c_str());
  std::abort();
}

// A positive decimal number without leading zeros at the end of `text`;
// removes it from `text`.
std::size_t take_trailing_number(std::string_view& text, std::string_view message) {
  // Counts digits backwards from the end of the text, for example 2 for "… column 12". The scan
  // stops at 20, so a run that is too long is still caught without reading all of it.
  std::size_t digits = 0;
  while (digits < text.size() && digits < 20 && text[text.size() - 1 - digits] >= '0' &&
         text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  const std::string_view number = text.substr(text.size() - digits);
  // The digits == 0 test runs first, so number[0] is never read from an empty view. A cap of 19
  // digits keeps std::stoull within 64 bits. The leading-zero test also refuses a lone "0", so
  // every position taken here is at least 1.
  if (digits == 0 || digits > 19 || number[0] == '0') fail(fmt::format("bad position in \"{}\"", message));
  text.remove_suffix(digits);
  return std::stoull(std::string(number));
}

void check_reader_error(std::string_view message, std::string_view document) {
  std::string_view rest = message;
  const std::size_t column = take_trailing_number(rest, message);
  if (!rest.ends_with(" column ")) fail(fmt::format("no column in \"{}\"", message));
  // Eight is the length of " column ", just as nine below is the length of " at line ".
  rest.remove_suffix(8);
  const std::size_t line = take_trailing_number(rest, message);
  if (!rest.ends_with(" at line ")) fail(fmt::format("no line in \"{}\"", message));
  rest.remove_suffix(9);
  if (rest.empty()) fail(fmt::format("empty reader message \"{}\"", message));

  // The position names a byte of the document, or the end of it.
  std::size_t line_start = 0;
  for (std::size_t seen = 1; seen < line; ++seen) {
    const std::size_t newline = document.find('\n', line_start);
    if (newline == std::string_view::npos) fail(fmt::format("line past the document in \"{}\"", message));
    line_start = newline + 1;
  }
  const std::size_t line_end = std::min(document.find('\n', line_start), document.size());
  if (line_start + column - 1 > line_end) fail(fmt::format("column past the line in \"{}\"", message));
}

// Writes one transfer either positionally or as an object with named keys. Any width other than
// Paired64 is written as "Word32".
void write_transfer(std::string& out, const PhysicalTransfer& transfer, bool arrays) {
  const std::string_view width = transfer.width == TransferWidth::Paired64 ? "Paired64" : "Word32";
  std::string destinations;
  for (const auto& endpoint : transfer.destinations) {
    if (!destinations.empty()) destinations += ',';
    destinations += fmt::format("[{},{}]", endpoint.tile, endpoint.address);
  }
  // The positional order is source, source addresses, [tile,address] destinations, words, width.
  // The round trip in the entry point only succeeds while read_snapshot reads fields in this
  // order.
  if (arrays) {
    out += fmt::format("[{},[{}],[{}],{},\"{}\"]", transfer.source, fmt::join(transfer.source_addresses, ","),
                       destinations, transfer.words, width);
  } else {
    out += fmt::format(
        "{{\"source\":{},\"source_addresses\":[{}],\"destinations\":[{}],\"words\":{},\"width\":\"{}\"}}",
        transfer.source, fmt::join(transfer.source_addresses, ","), destinations, transfer.words, width);
  }
}

// Commas go only between elements. The snapshot is wrapped as [schema_version, tile_count,
// [phases]] or as the matching object.
std::string write_snapshot(const ExchangeScheduleSnapshot& snapshot, bool arrays) {
  std::string phases;
  for (const auto& phase : snapshot.phases) {
    if (!phases.empty()) phases += ',';
    std::string transfers;
    for (const auto& transfer : phase.transfers) {
      if (!transfers.empty()) transfers += ',';
      write_transfer(transfers, transfer, arrays);
    }
    phases += arrays ? fmt::format("[{},[{}]]", phase.phase, transfers)
                     : fmt::format("{{\"phase\":{},\"transfers\":[{}]}}", phase.phase, transfers);
  }
  return arrays ? fmt::format("[{},{},[{}]]", snapshot.schema_version, snapshot.tile_count, phases)
                : fmt::format("{{\"schema_version\":{},\"tile_count\":{},\"phases\":[{}]}}", snapshot.schema_version,
                              snapshot.tile_count, phases);
}

// Computes in 64 bits so the end address cannot wrap. At 0xFFFFFFF0, three words (end 0xFFFFFFFC)
// fit, but four words (end 0x100000000) do not.
bool fits(std::uint32_t address, std::uint32_t words, std::uint32_t mask) {
  return (address & mask) == 0 && static_cast<std::uint64_t>(address) + 4 * static_cast<std::uint64_t>(words) <=
                                      UINT32_MAX;
}

// What an accepted transfer must satisfy.
bool within_limits(const PhysicalTransfer& transfer, std::uint16_t tile_count) {
  const bool paired = transfer.width == TransferWidth::Paired64;
  // Paired transfers need 8-byte aligned addresses, Word32 transfers 4-byte aligned ones.
  const std::uint32_t mask = paired ? 7 : 3;
  if (transfer.source >= tile_count || transfer.words == 0 ||
      transfer.words > orlo::target::HardwareTarget::exchange().maximum_transfer_words) {
    return false;
  }
  if (paired && (transfer.words < 128 || transfer.words % 2 != 0)) return false;
  if (transfer.source_addresses.empty() || transfer.destinations.empty()) return false;
  for (const std::uint32_t address : transfer.source_addresses) {
    if (!fits(address, transfer.words, mask)) return false;
  }
  // Each destination tile must be in range, differ from the source and appear once. A failed set
  // insertion marks a duplicate.
  std::set<std::uint16_t> tiles;
  for (const auto& endpoint : transfer.destinations) {
    if (endpoint.tile >= tile_count || endpoint.tile == transfer.source || !tiles.insert(endpoint.tile).second) {
      return false;
    }
    if (!fits(endpoint.address, transfer.words, mask)) return false;
  }
  return true;
}

// On acceptance, re-derives every limit the check must have enforced. On refusal, each kind the
// check may raise must show its fixed display form and carry no cause, and any other kind is a
// finding.
void check_validation(const ExchangeScheduleSnapshot& snapshot) {
  const auto valid = snapshot.validate();
  if (valid) {
    if (snapshot.schema_version != 4) fail("accepted another schema version");
    if (snapshot.tile_count == 0 || snapshot.tile_count > 1472) fail("accepted a tile count outside the topology");
    std::set<std::uint32_t> phases;
    for (const auto& phase : snapshot.phases) {
      if (!phases.insert(phase.phase).second) fail(fmt::format("accepted duplicate phase {}", phase.phase));
      for (const auto& transfer : phase.transfers) {
        if (!within_limits(transfer, snapshot.tile_count)) fail(fmt::format("accepted a bad transfer in phase {}", phase.phase));
      }
    }
    return;
  }
  const auto& error = valid.error();
  const std::string display = error.display();
  switch (error.kind()) {
    case ExchangeLoweringErrorKind::InvalidSnapshot:
      if (error.text().empty() || display != fmt::format("invalid exchange-schedule snapshot: {}", error.text())) {
        fail(fmt::format("bad snapshot message \"{}\"", display));
      }
      break;
    case ExchangeLoweringErrorKind::Overflow:
      if (display != "exchange address arithmetic overflowed") fail(fmt::format("bad overflow message \"{}\"", display));
      break;
    case ExchangeLoweringErrorKind::Exchange:
      // For the Exchange kind, exchange_error() returns the wrapped error, so the dereference has
      // a target.
      if (display.empty() || display != error.exchange_error()->display()) {
        fail(fmt::format("bad exchange message \"{}\"", display));
      }
      break;
    default:
      fail(fmt::format("the check raised \"{}\"", display));
  }
  if (error.cause()) fail(fmt::format("\"{}\" has a cause", display));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The raw bytes are the document unchanged. Line and column positions in reader errors are
  // therefore checked against exactly these bytes.
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const auto snapshot = orlo::codegen::read_snapshot(orlo::codegen::SnapshotBytes::from_string(document));
  if (!snapshot) {
    check_reader_error(snapshot.error(), document);
    return 0;
  }
  // Tries the object form first, then the array form. Each written text must read back equal to
  // the original, so the writer and reader agree on both record forms.
  for (const bool arrays : {false, true}) {
    const std::string written = write_snapshot(*snapshot, arrays);
    const auto again = orlo::codegen::read_snapshot(orlo::codegen::SnapshotBytes::from_string(written));
    if (!again) fail(fmt::format("a written snapshot does not read: {}", again.error()));
    if (*again != *snapshot) fail("a written snapshot reads differently");
  }
  // Runs only after both round trips have passed.
  check_validation(*snapshot);
  return 0;
}
