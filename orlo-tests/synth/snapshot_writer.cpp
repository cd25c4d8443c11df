/*
 * Writes exchange schedule snapshots as JSON text appended to a caller's string. Callers append
 * the head, then each phase with `first` set only on the first one, then the tail. The head leaves
 * the "phases" array open, phases add comma-separated records, and the tail closes it.
 * `snapshot_json` runs this sequence over a whole snapshot held in memory.
 */
#include "snapshot_writer.hpp"

#include <iterator>

#include <fmt/format.h>

namespace orlo::synth {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Every width other than Paired64 is written as "Word32".
std::string_view width_name(target::TransferWidth width) {
  return width == target::TransferWidth::Paired64 ? "Paired64" : "Word32";
}

}  // namespace

void append_snapshot_head(std::string& out, std::uint16_t tile_count, std::string_view comment) {
  out += "{\n  \"comment\": ";
  append_json_string(out, comment);
  fmt::format_to(std::back_inserter(out), ",\n  \"schema_version\": {},\n  \"tile_count\": {},\n  \"phases\": [",
                 codegen::exchange_snapshot_schema_version, tile_count);
}

void append_snapshot_phase(std::string& out, const codegen::ExchangeScheduleProblem& phase, bool first) {
  auto sink = std::back_inserter(out);
  // In fmt, doubled braces are literal braces. Each phase after the first is preceded by a comma.
  fmt::format_to(sink, "{}\n    {{\"phase\": {}, \"transfers\": [", first ? "" : ",", phase.phase);
  bool first_transfer = true;
  for (const target::PhysicalTransfer& transfer : phase.transfers) {
    fmt::format_to(sink, "{}\n      {{\"source\": {}, \"source_addresses\": [{}], \"destinations\": [",
                   first_transfer ? "" : ",", transfer.source, fmt::join(transfer.source_addresses, ", "));
    bool first_destination = true;
    for (const target::TransferEndpoint& destination : transfer.destinations) {
      fmt::format_to(sink, "{}[{}, {}]", first_destination ? "" : ", ", destination.tile, destination.address);
      first_destination = false;
    }
    fmt::format_to(sink, "], \"words\": {}, \"width\": \"{}\"}}", transfer.words, width_name(transfer.width));
    first_transfer = false;
  }
  // A phase with no transfers closes on its own line, as "transfers": []}.
  out += phase.transfers.empty() ? "]}" : "\n    ]}";
}

void append_snapshot_tail(std::string& out) { out += "\n  ]\n}\n"; }

std::string snapshot_json(const codegen::ExchangeScheduleSnapshot& snapshot, std::string_view comment) {
  std::string out;
  append_snapshot_head(out, snapshot.tile_count, comment);
  for (std::size_t index = 0; index < snapshot.phases.size(); ++index) {
    append_snapshot_phase(out, snapshot.phases[index], index == 0);
  }
  append_snapshot_tail(out);
  return out;
}

}  // namespace orlo::synth
