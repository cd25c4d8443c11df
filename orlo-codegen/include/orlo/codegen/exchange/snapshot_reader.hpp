#pragma once

// Reading an exchange-schedule snapshot from its JSON text.
//
// The document's root is a snapshot record. Records are JSON objects keyed by
// field name, or arrays holding the field values in declaration order:
//   snapshot  {"schema_version", "tile_count", "phases"}
//   phase     {"phase", "transfers"}
//   transfer  {"source", "source_addresses", "destinations", "words", "width"}
// An endpoint is always the array [tile, address]; a width is the string
// "Word32" or "Paired64". Every key is required, unknown keys are skipped with
// their value, a key given twice in one object is an error, integers must fit
// their field and have no fraction or exponent, and only whitespace may follow
// the root value.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "orlo/codegen/exchange/snapshot.hpp"

namespace orlo::codegen {

// The bytes of one snapshot document, followed by the zeroed padding that the
// reader needs after the last byte. Move-only.
// Why a snapshot file could not be loaded: the operating system's text, e.g.
// "No such file or directory", and whether the file had been opened (so that
// reading it, or holding it in memory, failed rather than opening it).
struct SnapshotLoadError {
  bool opened = false;
  std::string text;

  friend bool operator==(const SnapshotLoadError&, const SnapshotLoadError&) = default;
};

class SnapshotBytes {
 public:
  // Reads the whole file with one open and one pass of reads. A directory
  // opens but fails to read with "Is a directory"; a file larger than the
  // memory the process can have fails with "Cannot allocate memory".
  static std::expected<SnapshotBytes, SnapshotLoadError> load(const std::filesystem::path& path);
  // A copy of `text`, padded.
  static SnapshotBytes from_string(std::string_view text);

  // The document bytes, without the padding.
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  SnapshotBytes(std::unique_ptr<char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Reads the snapshot record from `bytes`. On failure the error is the reader's
// message followed by the 1-based position of the byte where the problem was
// found, e.g. "missing field `phases` at line 1 column 42", or "Cannot allocate
// memory" when the records do not fit in memory.
std::expected<ExchangeScheduleSnapshot, std::string> read_snapshot(const SnapshotBytes& bytes);

}  // namespace orlo::codegen
