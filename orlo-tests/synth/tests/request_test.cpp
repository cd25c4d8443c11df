/*
 * Tests the request layer without synthesising anything: pattern names, the exact messages with
 * which plan_request refuses requests, how it resolves default phase counts and per-pattern
 * payload ranges, and the natural transfer counts derived from a tile count. plan_request returns
 * either a SynthPlan or an error string. A plan's range(pattern) gives an optional WordRange,
 * empty when that pattern is left out.
 */
#include "request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orlo::synth {
namespace {

TEST(RequestTest, PatternNamesRoundTrip) {
  for (const Pattern pattern : {Pattern::Halo, Pattern::Broadcast, Pattern::Gather, Pattern::Alltoall, Pattern::Paired,
                                Pattern::Repeat, Pattern::Model}) {
    // The round trip goes through the name; names are lower case, and matching is case sensitive,
    // since "Halo" is refused.
    EXPECT_EQ(pattern_from_name(pattern_name(pattern)), pattern);
  }
  EXPECT_EQ(pattern_name(Pattern::Alltoall), "alltoall");
  EXPECT_FALSE(pattern_from_name("Halo").has_value());
}

TEST(RequestTest, RefusesImpossibleRequests) {
  struct Case {
    SynthRequest request;
    std::string message;
  };
  // Minimum tile counts differ by pattern (broadcast 3, paired 4, halo and model 2). Alltoall on n
  // tiles caps transfers at n(n-1), which is 4 x 3 = 12 here. Paired payloads must be even and
  // within 128..4148, so neither 129..129 nor 127..127 holds one.
  const Case cases[] = {
      {{.pattern = Pattern::Broadcast, .tile_count = 2},
       "the broadcast pattern needs at least 3 tiles (a source and 2 destinations); asked for 2"},
      {{.pattern = Pattern::Paired, .tile_count = 3},
       "the paired pattern needs at least 4 tiles (a source pair and a destination pair); asked for 3"},
      {{.pattern = Pattern::Halo, .tile_count = 1},
       "the halo pattern needs at least 2 tiles (a source and a destination); asked for 1"},
      {{.pattern = Pattern::Model, .tile_count = 1},
       "the model pattern needs at least 2 tiles (a source and a destination); asked for 1"},
      {{.pattern = Pattern::Alltoall, .tile_count = 4, .transfers = 13},
       "the alltoall pattern on 4 tiles has at most 12 distinct transfers per phase (each tile sending once to every "
       "other tile); asked for 13"},
      {{.pattern = Pattern::Paired, .tile_count = 8, .minimum_words = 129, .maximum_words = 129},
       "paired transfers need an even payload of 128 to 4148 words; the payload range 129..129 holds none"},
      {{.pattern = Pattern::Paired, .tile_count = 8, .maximum_words = 127},
       "paired transfers need an even payload of 128 to 4148 words; the payload range 127..127 holds none"},
      {{.pattern = Pattern::Halo, .minimum_words = 10, .maximum_words = 9},
       "the smallest payload (10 words) exceeds the largest (9 words)"},
      {{.pattern = Pattern::Halo, .maximum_words = 4149}, "payload size 4149 is outside 1..4148 words"},
      {{.pattern = Pattern::Halo, .tile_count = 1473}, "tile count 1473 is outside 1..1472"},
      {{.pattern = Pattern::Halo, .tile_count = 0}, "tile count 0 is outside 1..1472"},
      {{.pattern = Pattern::Repeat, .transfers = 1'000'001},
       "at most 1000000 transfers per phase are supported; asked for 1000001"},
      {{.pattern = Pattern::Repeat, .phases = 1'000'001}, "at most 1000000 phases are supported; asked for 1000001"},
  };
  for (const Case& c : cases) {
    auto plan = plan_request(c.request);
    ASSERT_FALSE(plan.has_value()) << c.message;
    EXPECT_EQ(plan.error(), c.message);
  }
}

TEST(RequestTest, EmptyPhasesArePossibleOnAnyTileCount) {
  // With zero transfers, paired needs only one tile, and the unset phase count still resolves,
  // here to 4.
  auto plan = plan_request({.pattern = Pattern::Paired, .tile_count = 1, .transfers = 0});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->phases, 4u);
}

TEST(RequestTest, ResolvesDefaultsAndPayloadRanges) {
  // Model defaults resolve to 200 phases, halo payloads of 8..128 words and broadcast payloads of
  // 256..4148.
  auto model = plan_request({.pattern = Pattern::Model, .tile_count = 3});
  ASSERT_TRUE(model.has_value()) << model.error();
  EXPECT_EQ(model->phases, 200u);
  EXPECT_EQ(model->range(Pattern::Halo), (WordRange{8, 128}));
  EXPECT_EQ(model->range(Pattern::Broadcast), (WordRange{256, 4148}));
  // Too few tiles for paired transfers: a model leaves them out.
  EXPECT_FALSE(model->range(Pattern::Paired).has_value());

  // A single bound beyond the other default pulls that default along.
  auto halo = plan_request({.pattern = Pattern::Halo, .tile_count = 64, .minimum_words = 512});
  ASSERT_TRUE(halo.has_value());
  // A minimum of 512 exceeds halo's default maximum of 128, so the maximum rises to 512 and the
  // range becomes 512..512.
  EXPECT_EQ(halo->range(Pattern::Halo), (WordRange{512, 512}));
  auto broadcast = plan_request({.pattern = Pattern::Broadcast, .tile_count = 64, .maximum_words = 100});
  ASSERT_TRUE(broadcast.has_value());
  // Likewise, a maximum of 100 lies below broadcast's default minimum of 256, so the minimum falls
  // to 100.
  EXPECT_EQ(broadcast->range(Pattern::Broadcast), (WordRange{100, 100}));

  // Paired payloads are rounded into even counts of at least 128.
  auto paired = plan_request({.pattern = Pattern::Paired, .tile_count = 64, .minimum_words = 3, .maximum_words = 301});
  ASSERT_TRUE(paired.has_value());
  // For paired, 3..301 becomes 128..300: the minimum rises to 128 and the odd 301 rounds down to
  // 300; gather keeps the range as given.
  EXPECT_EQ(paired->range(Pattern::Paired), (WordRange{128, 300}));
  EXPECT_EQ(paired->range(Pattern::Gather), (WordRange{3, 301}));
}

TEST(RequestTest, NaturalSizesFollowTheTileCount) {
  // A 38 x 38 grid on the full board.
  EXPECT_EQ(halo_edge_count(1472), 2u * (38 * 37 + 38 * 37));
  // Two tiles share one edge and exchange 2 transfers; a single tile has no neighbour.
  EXPECT_EQ(halo_edge_count(2), 2u);
  EXPECT_EQ(halo_edge_count(1), 0u);
  // Alltoall is four transfers per tile, but 3 tiles have only 6 distinct ordered pairs, so the
  // count is capped below 4 x 3 = 12.
  EXPECT_EQ(natural_transfer_count(Pattern::Alltoall, 1472), 4u * 1472);
  EXPECT_EQ(natural_transfer_count(Pattern::Alltoall, 3), 6u);
  EXPECT_EQ(natural_transfer_count(Pattern::Gather, 1472), 1464u);
  EXPECT_EQ(natural_transfer_count(Pattern::Gather, 2), 1u);
  EXPECT_EQ(natural_transfer_count(Pattern::Broadcast, 1472), 92u);
}

}  // namespace
}  // namespace orlo::synth
