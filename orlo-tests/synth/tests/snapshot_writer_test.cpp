/*
 * Tests snapshot_json, which renders an ExchangeScheduleSnapshot and a comment as JSON text. One
 * test compares the output with exact expected bytes; the other reads the text back with
 * codegen::read_snapshot and compares the result with the original. Transfers are
 * brace-initialised in field order: source, source addresses, (tile, address) destinations, words
 * and width.
 */
#include "snapshot_writer.hpp"

#include <string>

#include <gtest/gtest.h>

#include "orlo/codegen/exchange/snapshot_reader.hpp"

namespace orlo::synth {
namespace {

using codegen::ExchangeScheduleSnapshot;
using target::TransferWidth;

TEST(SnapshotWriterTest, WritesTheObjectFormOneTransferPerLine) {
  const ExchangeScheduleSnapshot snapshot{
      .schema_version = 4,
      .tile_count = 4,
      .phases = {{.phase = 3,
                  .transfers = {{0, {4096, 4352}, {{1, 8192}}, 8, TransferWidth::Word32},
                                {2, {16384}, {{0, 8192}, {1, 12288}}, 128, TransferWidth::Paired64}}},
                 {.phase = 9, .transfers = {}}},
  };
  // The layout is fixed: the comment first, then one line per phase header and one line per
  // transfer, destinations as [tile, address] arrays, width by name, and an empty phase written
  // inline with [].
  EXPECT_EQ(snapshot_json(snapshot, "written by a test"),
            "{\n"
            "  \"comment\": \"written by a test\",\n"
            "  \"schema_version\": 4,\n"
            "  \"tile_count\": 4,\n"
            "  \"phases\": [\n"
            "    {\"phase\": 3, \"transfers\": [\n"
            "      {\"source\": 0, \"source_addresses\": [4096, 4352], \"destinations\": [[1, 8192]], \"words\": 8, "
            "\"width\": \"Word32\"},\n"
            "      {\"source\": 2, \"source_addresses\": [16384], \"destinations\": [[0, 8192], [1, 12288]], "
            "\"words\": 128, \"width\": \"Paired64\"}\n"
            "    ]},\n"
            "    {\"phase\": 9, \"transfers\": []}\n"
            "  ]\n"
            "}\n");
}

TEST(SnapshotWriterTest, ReadsBackAsTheSameSnapshot) {
  const ExchangeScheduleSnapshot empty{.schema_version = 4, .tile_count = 1, .phases = {}};
  // Each field is taken to a maximum (phase, address and words 4294967295, tile 65535), so
  // narrowing or signed printing on the way through the text would show up as a mismatch.
  const ExchangeScheduleSnapshot extremes{
      .schema_version = 4,
      .tile_count = 1472,
      .phases = {{.phase = 4294967295u,
                  .transfers = {{1471, {4294967292u, 0}, {{0, 0}, {65535, 4294967295u}}, 4294967295u,
                                 TransferWidth::Word32}}}},
  };
  // The comment is escaped and skipped by the reader.
  for (const std::string_view comment : {"plain", "quote \" backslash \\ newline \n tab \t"}) {
    for (const ExchangeScheduleSnapshot& snapshot : {empty, extremes}) {
      // The reader skips the comment, so equality here shows that escaping kept the JSON readable,
      // not that the comment survives.
      auto read = codegen::read_snapshot(codegen::SnapshotBytes::from_string(snapshot_json(snapshot, comment)));
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, snapshot);
    }
  }
}

}  // namespace
}  // namespace orlo::synth
