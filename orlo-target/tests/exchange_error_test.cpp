/*
 * Tests that each ExchangeError variant renders both a display text and a debug text, and that fmt
 * formatting uses the display text. It also checks that only the schedule reason "SENDPICP
 * instruction alignment" counts as a retryable alignment failure. Finally it checks that
 * structured log fields are evaluated only while a capturing sink is installed.
 */
#include "orlo/target/exchange_error.hpp"
#include "orlo/target/log.hpp"

#include <gtest/gtest.h>

namespace orlo::target {
namespace {

// The address variant shows the same value in lowercase hexadecimal in its display text but in
// decimal in its debug text (0x5dc0c against 384012), so the two renderers format numbers
// differently.
TEST(ExchangeError, DisplayAndDebugTextsOfEveryVariant) {
  struct Case {
    ExchangeError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("plan delay order"), "exchange schedule is not encodable: plan delay order",
       "Schedule(\"plan delay order\")"},
      {ExchangeError::plan_offset_range(1, 2),
       "exchange event offset 1 cycles from the phase-entry sync exceeds the encodable maximum of 2 cycles",
       "PlanOffsetRange { cycles: 1, maximum: 2 }"},
      {ExchangeError::address(0x5DC0C), "tile address 0x5dc0c is not encodable", "Address(384012)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Plain fmt formatting must go through display(), not debug().
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
  }
}

// The check compares the reason text, so a different schedule reason such as "SENDPICP operand"
// and a non-schedule variant both report false.
TEST(ExchangeError, AlignmentReasonIsRecognisedByTextOnly) {
  EXPECT_TRUE(ExchangeError::schedule("SENDPICP instruction alignment").is_retryable_alignment());
  EXPECT_FALSE(ExchangeError::schedule("SENDPICP operand").is_retryable_alignment());
  EXPECT_FALSE(ExchangeError::tile(0).is_retryable_alignment());
  // Equal reasons compare equal even when stored at different addresses.
  std::string copy = "plan delay order";
  // Equality compares the reason's contents; a std::string copy has a different address and must
  // still match the literal.
  EXPECT_EQ(ExchangeError::schedule("plan delay order"), ExchangeError::schedule(copy));
}

TEST(StructuredLog, FieldsAreFormattedOnlyWhenASinkIsInstalled) {
  int formatted = 0;
  auto counted = [&formatted] {
    ++formatted;
    return 7;
  };
  // With no sink installed, the field expression must not be evaluated, so counted() does not run
  // and formatted stays 0.
  ORLO_DEBUG("orlo_target::exchange", "quiet", orlo::log::field("value", counted()));
  EXPECT_EQ(formatted, 0);
  {
    // The sink is active only for this block; once it is destroyed, logging is disabled again, so
    // only the one call inside the block evaluates counted().
    orlo::log::CapturingSink sink;
    ORLO_DEBUG("orlo_target::exchange", "loud", orlo::log::field("value", counted()));
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].target, "orlo_target::exchange");
    EXPECT_EQ(sink.events()[0].message, "loud");
    ASSERT_NE(sink.events()[0].field("value"), nullptr);
    EXPECT_EQ(*sink.events()[0].field("value"), "7");
  }
  EXPECT_FALSE(orlo::log::enabled());
  EXPECT_EQ(formatted, 1);
}

}  // namespace
}  // namespace orlo::target
