/*
 * Checks read_snapshot on JSON text and SnapshotBytes::load on files. A record may be an object
 * with its keys in any order, or an array with its fields in a fixed order, and the two forms can
 * be mixed one record at a time. Unknown keys holding any type are skipped at any depth, and keys
 * and width names are compared after their escapes are decoded. A failure yields one string naming
 * the first problem in document order, followed by its 1-based line and column. A fixture gives
 * each file test its own temporary directory, and the loader tests read from it.
 */
#include "orlo/codegen/exchange/snapshot_reader.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace orlo::codegen {
namespace {

using target::PhysicalTransfer;
using target::TransferEndpoint;
using target::TransferWidth;

std::expected<ExchangeScheduleSnapshot, std::string> read(std::string_view text) {
  return read_snapshot(SnapshotBytes::from_string(text));
}

// A snapshot whose only phase holds `transfers`, written on line 2, so that a
// column on line 2 is the 1-based offset into `transfers`.
std::string with_transfers(std::string_view transfers) {
  return "{\"schema_version\":4,\"tile_count\":4,\"phases\":[{\"phase\":1,\"transfers\":[\n" + std::string(transfers) +
         "\n]}]}";
}

// Covers both widths, u32 extremes for an address and a phase, and the u16 extreme 65535 as a
// destination tile. It also has a transfer with two destinations and a phase with no transfers.
// Reading does not reject tile 65535 even though tile_count is 8.
ExchangeScheduleSnapshot example_snapshot() {
  return ExchangeScheduleSnapshot{
      .schema_version = 4,
      .tile_count = 8,
      .phases = {
          {.phase = 3,
           .transfers = {PhysicalTransfer{.source = 0,
                                          .source_addresses = {4096},
                                          .destinations = {TransferEndpoint{1, 8192}},
                                          .words = 2,
                                          .width = TransferWidth::Word32},
                         PhysicalTransfer{.source = 4,
                                          .source_addresses = {256, 4294967295},
                                          .destinations = {TransferEndpoint{6, 512}, TransferEndpoint{65535, 0}},
                                          .words = 4,
                                          .width = TransferWidth::Paired64}}},
          {.phase = 4294967295, .transfers = {}},
      }};
}

// Array positions follow the field order of example_snapshot: a snapshot is [schema_version,
// tile_count, phases], a phase is [phase, transfers], and a transfer is [source, source_addresses,
// destinations, words, width]. Endpoints are two-element arrays in both forms. The reversed second
// transfer and second phase show that the object form takes keys in any order.
TEST(SnapshotReader, ObjectAndArrayFormsReadTheSameRecords) {
  const auto objects = read(R"({
    "schema_version": 4, "tile_count": 8,
    "phases": [
      {"phase": 3, "transfers": [
        {"source": 0, "source_addresses": [4096], "destinations": [[1, 8192]], "words": 2, "width": "Word32"},
        {"width": "Paired64", "words": 4, "destinations": [[6, 512], [65535, 0]],
         "source_addresses": [256, 4294967295], "source": 4}
      ]},
      {"transfers": [], "phase": 4294967295}
    ]
  })");
  ASSERT_TRUE(objects) << objects.error();
  EXPECT_EQ(*objects, example_snapshot());

  const auto arrays = read(R"([4, 8, [
      [3, [[0, [4096], [[1, 8192]], 2, "Word32"],
           [4, [256, 4294967295], [[6, 512], [65535, 0]], 4, "Paired64"]]],
      [4294967295, []]]])");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(*arrays, example_snapshot());

  // The forms mix freely, one record at a time.
  const auto mixed = read(with_transfers(
      R"([0, [4096], [[1, 8192]], 2, "Word32"], {"source": 0, "source_addresses": [4096], "destinations": [[1, 8192]], "words": 2, "width": "Word32"})"));
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ(mixed->phases.at(0).transfers.size(), 2u);
  // Equal transfers from the two forms show that each record picks its form independently of its
  // neighbours.
  EXPECT_EQ(mixed->phases[0].transfers[0], mixed->phases[0].transfers[1]);
}

// skipped holds every JSON value type, escapes including a surrogate pair, and raw UTF-8. It also
// has a schema_version key nested inside an unknown object, which must not count as the top-level
// field. Its ten keys are distinct, and it is spliced once into the top level, a phase and a
// transfer, because a key repeated within one object is rejected.
TEST(SnapshotReader, UnknownKeysOfEveryTypeAreSkippedAtEveryLevel) {
  const std::string skipped =
      R"("n": null, "t": true, "f": false, "i": -12, "x": 1.5e-3, "s": "a \"quoted\" \\ \u00e9 \ud83d\ude00 é",
      "l": [1, [2, {"k": [null]}], "x", {}], "o": {"schema_version": "not this one", "deep": {"deeper": [[], {}]}},
      "e": [], "m": {})";
  const auto snapshot = read("{" + skipped + R"(, "schema_version": 4, "tile_count": 8, "phases": [
      {)" + skipped + R"(, "phase": 3, "transfers": [
        {"source": 0, )" + skipped +
                             R"(, "source_addresses": [4096], "destinations": [[1, 8192]], "words": 2, "width": "Word32"},
        {"width": "Paired64", "words": 4, "destinations": [[6, 512], [65535, 0]],
         "source_addresses": [256, 4294967295], "source": 4, )" +
                             skipped + R"(}
      ]},
      {"transfers": [], "phase": 4294967295, "comment": "last"}
    ], "comment": {"a": [1, 2, 3]}})");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(*snapshot, example_snapshot());
}

TEST(SnapshotReader, EscapedKeysAndWidthsAreDecodedBeforeMatching) {
  const auto snapshot = read(with_transfers(
      R"({"sour\u0063e": 0, "source_addresses": [4096], "destinations": [[1, 8192]], "words": 2, "width": "Paired\u00364"})"));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->phases.at(0).transfers.at(0).source, 0);
  EXPECT_EQ(snapshot->phases[0].transfers[0].width, TransferWidth::Paired64);

  EXPECT_EQ(read(R"({"tile_count":4,"tile\u005fcount":4})").error(), "duplicate field `tile_count` at line 1 column 17");
}

TEST(SnapshotReader, DeeplyNestedUnknownValuesAreSkippedWithoutRecursion) {
  const std::size_t depth = 200000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // 200000 levels of empty lists are read as the unknown value of deep, and the record must still
  // read.
  const auto snapshot = read(R"({"schema_version":4,"tile_count":1,"phases":[],"deep":)" + nested + "}");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(snapshot->phases.empty());

  const std::string unclosed = R"({"deep":)" + std::string(depth, '[') + "1";
  // An unclosed chain is reported at column unclosed.size() + 1, just past the last character,
  // where input ends.
  EXPECT_EQ(read(unclosed).error(), fmt::format("EOF while parsing a list at line 1 column {}", unclosed.size() + 1));
  const std::string mismatched = R"({"deep":)" + std::string(depth, '{');
  // The first { at column 9 opens an unknown object, so the second { at column 10 is refused as a
  // key and the rest of the chain is never reached.
  EXPECT_EQ(read(mismatched).error(), "key must be a string at line 1 column 10");
}

// One document and the exact message that reading it must produce.
struct MalformedCase {
  std::string document;
  std::string message;
};

TEST(SnapshotReader, MalformedDocumentsAreRejectedWithTheirPosition) {
  // A missing field or a wrong length is reported at the closing brace or bracket, after every
  // member is counted, so six elements give length 6. A wrong type or value is reported at the
  // value's first character. Integers reject -0 and every float spelling, shown normalised as 4.0,
  // 15.0 or inf, and width names are case-sensitive.
  const MalformedCase cases[] = {
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n\t ", "EOF while parsing a value at line 2 column 3"},
      {R"({"schema_version":4,)", "EOF while parsing an object at line 1 column 21"},
      {R"({"schema_version":4 "tile_count":4})", "expected `,` or `}` at line 1 column 21"},
      {R"({"schema_version" 4})", "expected `:` at line 1 column 19"},
      {R"({4:4})", "key must be a string at line 1 column 2"},
      {R"({"schema_version":4,})", "trailing comma at line 1 column 21"},
      {R"([4,4,[],])", "trailing comma at line 1 column 9"},
      {R"([4,4,[] 5])", "expected `,` or `]` at line 1 column 9"},
      {R"([4,4,[)", "EOF while parsing a value at line 1 column 7"},
      {R"([4,4,[[1)", "EOF while parsing a list at line 1 column 9"},
      {R"({"schema_version":4,"tile_count":4,"phases":[]} x)", "trailing characters at line 1 column 49"},
      {R"({"schema_version":4,"tile_count":4,"phases":[]}{})", "trailing characters at line 1 column 48"},
      {R"({"schema_version":04})", "invalid number at line 1 column 20"},
      {R"({"schema_version":-})", "invalid number at line 1 column 20"},
      {R"({"schema_version":1.})", "invalid number at line 1 column 21"},
      {R"({"x":[1,2,,3]})", "expected value at line 1 column 11"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":nul)", "EOF while parsing a value at line 1 column 9"},
      {R"({"x":"abc)", "EOF while parsing a string at line 1 column 10"},
      {R"({"x":"a\qb"})", "invalid escape at line 1 column 9"},
      {R"({"x":"\u12g4"})", "invalid escape at line 1 column 11"},
      {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"x\":\"a\xff\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"x\":\"\xc3\x28\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"x\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"schema_version\":4,\"tile_count\":4,\"phases\":[]}\n\n  \xc3\xa9", "trailing characters at line 3 column 3"},
      {R"({"sch\ud800ema_version":4})", "invalid unicode code point at line 1 column 12"},
      // Records.
      {R"(5)", "invalid type: integer `5`, expected struct ExchangeScheduleSnapshot at line 1 column 1"},
      {R"( null)", "invalid type: null, expected struct ExchangeScheduleSnapshot at line 1 column 2"},
      {R"({"schema_version":4,"tile_count":4})", "missing field `phases` at line 1 column 35"},
      {R"({"phases":[],"schema_version":4})", "missing field `tile_count` at line 1 column 32"},
      {R"({"schema_version":4,"tile_count":4,"phases":[],"tile_count":5})",
       "duplicate field `tile_count` at line 1 column 48"},
      {R"({"note":1,"schema_version":4,"note":2})", "duplicate field `note` at line 1 column 30"},
      {R"([4,4])", "invalid length 2, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 column 5"},
      {R"([4,4,[],[]])", "invalid length 4, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 column 11"},
      {R"([4,4,{}])", "invalid type: map, expected a sequence at line 1 column 6"},
      {R"([4,4,[true]])", "invalid type: boolean `true`, expected struct ExchangeScheduleProblem at line 1 column 7"},
      {R"([4,4,[[1]]])", "invalid length 1, expected struct ExchangeScheduleProblem with 2 elements at line 1 column 9"},
      {R"([4,4,[{"phase":1}]])", "missing field `transfers` at line 1 column 17"},
      // Integers.
      {R"([4,65536,[]])", "invalid value: integer `65536`, expected u16 at line 1 column 4"},
      {R"([4,-1,[]])", "invalid value: integer `-1`, expected u16 at line 1 column 4"},
      {R"([-0,1,[]])", "invalid value: integer `-0`, expected u32 at line 1 column 2"},
      {R"([4294967296,1,[]])", "invalid value: integer `4294967296`, expected u32 at line 1 column 2"},
      {R"([99999999999999999999,1,[]])", "invalid value: integer `99999999999999999999`, expected u32 at line 1 column 2"},
      {R"([4.0,1,[]])", "invalid type: floating point `4.0`, expected u32 at line 1 column 2"},
      {R"([4e0,1,[]])", "invalid type: floating point `4.0`, expected u32 at line 1 column 2"},
      {R"([4,1.5e1,[]])", "invalid type: floating point `15.0`, expected u16 at line 1 column 4"},
      {R"([-2.5,1,[]])", "invalid type: floating point `-2.5`, expected u32 at line 1 column 2"},
      {R"([1e999,1,[]])", "invalid type: floating point `inf`, expected u32 at line 1 column 2"},
      {R"(["4",1,[]])", "invalid type: string \"4\", expected u32 at line 1 column 2"},
      {R"([4,[1],[]])", "invalid type: sequence, expected u16 at line 1 column 4"},
      // Transfers, on line 2 of with_transfers().
      {with_transfers(R"([0, [4096], [[1, 8192]], 2])"),
       "invalid length 4, expected struct PhysicalTransfer with 5 elements at line 2 column 27"},
      {with_transfers(R"([0, [4096], [[1, 8192]], 2, "Word32", null])"),
       "invalid length 6, expected struct PhysicalTransfer with 5 elements at line 2 column 43"},
      {with_transfers(R"("x")"), "invalid type: string \"x\", expected struct PhysicalTransfer at line 2 column 1"},
      {with_transfers(R"({"source":0,"source_addresses":[4096],"destinations":[[1,8192]],"words":2})"),
       "missing field `width` at line 2 column 74"},
      {with_transfers(R"([0, [4096], [[1]], 2, "Word32"])"),
       "invalid length 1, expected tuple struct TransferEndpoint with 2 elements at line 2 column 16"},
      {with_transfers(R"([0, [4096], [[1, 2, 3]], 2, "Word32"])"),
       "invalid length 3, expected tuple struct TransferEndpoint with 2 elements at line 2 column 22"},
      {with_transfers(R"([0, [4096], [{"tile": 1}], 2, "Word32"])"),
       "invalid type: map, expected tuple struct TransferEndpoint at line 2 column 14"},
      {with_transfers(R"([0, [4096], [[1, -8192]], 2, "Word32"])"),
       "invalid value: integer `-8192`, expected u32 at line 2 column 18"},
      {with_transfers(R"([0, 4096, [[1, 8192]], 2, "Word32"])"),
       "invalid type: integer `4096`, expected a sequence at line 2 column 5"},
      {with_transfers(R"([0, [4096], [[1, 8192]], 2, "Word64"])"),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 2 column 29"},
      {with_transfers(R"([0, [4096], [[1, 8192]], 2, "word32"])"),
       "unknown variant `word32`, expected `Word32` or `Paired64` at line 2 column 29"},
      {with_transfers(R"([0, [4096], [[1, 8192]], 2, 1])"),
       "invalid type: integer `1`, expected a string at line 2 column 29"},
      {with_transfers(R"([0, [4096], [[1, 8192]], 2, ["Word32"]])"),
       "invalid type: sequence, expected a string at line 2 column 29"},
  };
  for (const auto& [document, message] : cases) {
    const auto result = read(document);
    ASSERT_FALSE(result) << document;
    EXPECT_EQ(result.error(), message) << document;
  }
}

TEST(SnapshotReader, TheFirstProblemInDocumentOrderIsReported) {
  // A range error comes before a later syntax error, and a bad field before
  // the missing fields of its object.
  EXPECT_EQ(read(R"({"tile_count":70000,"x":[}])").error(), "invalid value: integer `70000`, expected u16 at line 1 column 15");
  EXPECT_EQ(read(R"({"tile_count":"x"})").error(), "invalid type: string \"x\", expected u16 at line 1 column 15");
  // A repeated key is reported before its value is looked at.
  EXPECT_EQ(read(R"({"phases":[],"phases":{)").error(), "duplicate field `phases` at line 1 column 14");
}

// Gives each test its own directory under the temp path, named from the process id and the test
// name, so concurrent runs and tests do not share files. TearDown removes the directory with
// everything inside it.
class SnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("snapshot_reader_test_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path write(const std::string& name, std::string_view text) {
    const auto path = directory_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned, so a later load sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path directory_;
};

TEST_F(SnapshotFile, LoadsTheWholeFile) {
  const std::string text = R"({"schema_version":4,"tile_count":2,"phases":[{"phase":9,"transfers":[]}]})";
  const auto bytes = SnapshotBytes::load(write("snapshot.json", text));
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(bytes->view(), text);
  const auto snapshot = read_snapshot(*bytes);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->phases.at(0).phase, 9u);

  const auto empty = SnapshotBytes::load(write("empty.json", ""));
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(read_snapshot(*empty).error(), "EOF while parsing a value at line 1 column 1");
}

// A missing file fails with opened false, while a directory gives opened true, so its failure
// comes after opening. In both cases text is the operating system's error description.
TEST_F(SnapshotFile, ReportsTheOperatingSystemError) {
  EXPECT_EQ(SnapshotBytes::load(directory_ / "missing.json").error(),
            (SnapshotLoadError{.opened = false, .text = "No such file or directory"}));
  EXPECT_EQ(SnapshotBytes::load(directory_).error(), (SnapshotLoadError{.opened = true, .text = "Is a directory"}));
}

}  // namespace
}  // namespace orlo::codegen
