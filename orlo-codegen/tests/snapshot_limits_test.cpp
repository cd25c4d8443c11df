// Snapshots at the edges of size: enormous strings and numbers, deep nesting
// and long lists are read, skipped or refused with a positioned message, never
// a crash or a recursion through the stack.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orlo/codegen/exchange/snapshot_reader.hpp"

namespace orlo::codegen {
namespace {

// Wraps the text in SnapshotBytes and reads it, giving either the snapshot or the reader's error
// message as a string.
std::expected<ExchangeScheduleSnapshot, std::string> read(std::string_view text) {
  return read_snapshot(SnapshotBytes::from_string(text));
}

// Returns count copies of part back to back. It reserves the full size first, so a 16 MiB result
// is built without regrowing.
std::string repeated(std::string_view part, std::size_t count) {
  std::string text;
  text.reserve(part.size() * count);
  for (std::size_t index = 0; index < count; ++index) text += part;
  return text;
}

// big is 16 << 20 = 16,777,216 bytes, and deep is the nesting depth of the object and list chains
// below.
constexpr std::size_t big = std::size_t{16} << 20;
constexpr std::size_t deep = 200000;

// Each value is read as the unknown key "x" between tile_count and phases, and the snapshot must
// come out exactly as if that key were absent. The escaped string repeats an 8-character escape
// pair big / 8 times, so it is also 16 MiB of text.
TEST(SnapshotLimits, EnormousUnknownValuesAreSkipped) {
  const std::string values[] = {
      "\"" + std::string(big, 'a') + "\"",
      "\"" + repeated("\\u00e9\\n", big / 8) + "\"",
      std::string(big, '9'),
      "-1.5e-" + std::string(1 << 20, '9'),
      "1e" + std::string(1 << 20, '9'),
      repeated("{\"a\":", deep) + "1" + std::string(deep, '}'),
      repeated("[{\"a\":", deep) + "[]" + repeated("}]", deep),
  };
  for (const auto& value : values) {
    const auto snapshot = read(R"({"schema_version":4,"tile_count":1,"x":)" + value + R"(,"phases":[]})");
    // Only the first 200 characters of a failure are printed, since a message may quote the whole
    // enormous input.
    ASSERT_TRUE(snapshot) << snapshot.error().substr(0, 200);
    EXPECT_EQ(*snapshot, (ExchangeScheduleSnapshot{.schema_version = 4, .tile_count = 1, .phases = {}}));
  }

  const std::string key(big, 'k');
  const auto snapshot = read(R"({"schema_version":4,")" + key + R"(":[1],"tile_count":1,"phases":[]})");
  ASSERT_TRUE(snapshot) << snapshot.error().substr(0, 200);
  // Unknown keys are also checked for repeats. The second key follows `{"`, the key and `":1,`, so
  // its opening quote is at column key.size() + 7, and the message quotes the whole key.
  EXPECT_EQ(read(R"({")" + key + R"(":1,")" + key + R"(":2})").error(),
            fmt::format("duplicate field `{}` at line 1 column {}", key, key.size() + 7));
}

TEST(SnapshotLimits, EnormousFieldValuesAreRefusedAtTheirPosition) {
  // Whatever the reader says about the value, it says it about schema_version,
  // whose value starts at column 19.
  const std::string values[] = {
      std::string(1 << 20, '9'), "-" + std::string(1 << 20, '9'), "1e" + std::string(1 << 20, '9'),
      "0." + std::string(1 << 20, '0') + "1", "\"" + std::string(1 << 20, 's') + "\"",
  };
  for (const auto& value : values) {
    const auto snapshot = read(R"({"schema_version":)" + value + "}");
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(snapshot.error().starts_with("invalid ")) << snapshot.error().substr(0, 200);
    EXPECT_TRUE(snapshot.error().ends_with(", expected u32 at line 1 column 19")) << snapshot.error().substr(0, 200);
  }

  const std::string width(big, 'W');
  // In the array form, column 28 is the opening quote of the width string, the fifth element of
  // the only transfer of the only phase.
  EXPECT_EQ(read(R"([4,2,[[1,[[0,[0],[[1,0]],1,")" + width + R"("]]]]])").error(),
            fmt::format("unknown variant `{}`, expected `Word32` or `Paired64` at line 1 column 28", width));
}

// Builds 20000 phases numbered 0 to 19999, each with a one-address transfer. A last phase numbered
// 20000 follows, whose single transfer lists 200000 addresses ending in 8192.
TEST(SnapshotLimits, LongListsReadAndValidate) {
  constexpr std::size_t phase_count = 20000;
  constexpr std::size_t address_count = 200000;
  std::string phases;
  for (std::size_t phase = 0; phase < phase_count; ++phase) {
    phases += fmt::format(R"({{"phase":{},"transfers":[[1,[4096],[[0,64]],2,"Word32"]]}},)", phase);
  }
  const std::string addresses = repeated("4096,", address_count - 1) + "8192";
  const auto snapshot = read(fmt::format(R"({{"schema_version":4,"tile_count":2,"phases":[{}{{"phase":{},"transfers":[
      [0,[{}],[[1,0]],4,"Word32"]]}}]}})",
                                         phases, phase_count, addresses));
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->phases.size(), phase_count + 1);
  EXPECT_EQ(snapshot->phases[phase_count - 1].phase, phase_count - 1);
  const auto& repeated_addresses = snapshot->phases.back().transfers.at(0).source_addresses;
  ASSERT_EQ(repeated_addresses.size(), address_count);
  EXPECT_EQ(repeated_addresses.back(), 8192u);
  const auto valid = snapshot->validate();
  EXPECT_TRUE(valid) << valid.error().display();
}

}  // namespace
}  // namespace orlo::codegen
