#include "orlo/target/exchange/emission.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "orlo/target/exchange/patching.hpp"
#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/exchange/routes.hpp"
#include "orlo/target/exchange/tile_schedule.hpp"
#include "orlo/target/instruction.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::target {
namespace {

using Words = std::vector<std::uint32_t>;

// Every message below sends eastwards-only (send control 1) from word address 0x100.
constexpr std::uint32_t direction = 1;
constexpr std::uint32_t source_word = 0x100;

constexpr std::uint32_t plain_delay(std::uint32_t cycles) { return 0x40A00000u | (cycles - 1); }

// A sender row moving `words` words: an explicit send of up to 64, then offset sends.
Row sender_row(std::uint32_t words) {
  Row row{};
  std::size_t position = 0;
  row[position++] = sync_word;
  const std::uint32_t first = std::min<std::uint32_t>(words, 64);
  row[position++] = *encode_send(first - 1, direction, source_word);
  for (std::uint32_t left = words - first; left > 0;) {
    const std::uint32_t chunk = std::min<std::uint32_t>(left, 4096);
    row[position++] = send_off(chunk - 1, direction, 0);
    left -= chunk;
  }
  row[position] = return_word;
  return row;
}

ScheduledSenderRow sender_at(std::uint32_t start, std::uint32_t words) {
  return {sender_row(words), start, start + words};
}

// Control words with advance field 0, as the row builders produce them.
ReceiveEvent source_event(std::uint32_t cycles, std::uint32_t tile = 5) {
  return {cycles, 0x64000000u | tile, ReceiveEventKind::OrdinarySource};
}
ReceiveEvent pointer_event(std::uint32_t cycles, std::uint32_t byte_address) {
  return {cycles, 0x60000000u | (byte_address / 4), ReceiveEventKind::Pointer};
}

// The program, which must emit and advance exactly to the horizon.
Words emitted(std::vector<ScheduledSenderRow> senders, std::vector<ReceiveEvent> events, std::uint32_t horizon) {
  const auto words = build_scheduled_program(senders, events, horizon);
  EXPECT_TRUE(words.has_value()) << words.error().debug();
  if (!words) return {};
  EXPECT_EQ(plan_event_cycles(*words), horizon);
  return *words;
}

template <class T>
void expect_reason(const ExchangeResult<T>& result, std::string_view reason) {
  ASSERT_FALSE(result.has_value()) << "expected failure: " << reason;
  EXPECT_EQ(result.error(), ExchangeError::schedule(reason));
}

TEST(BuildScheduledProgram, EmptyScheduleIsTheReturnWord) {
  EXPECT_EQ(emitted({}, {}, 0), (Words{0x43A00000}));
  const auto finished = TileProgramSchedule{}.finish();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(*finished, (Words{0x43A00000}));
}

TEST(BuildScheduledProgram, MessageWithoutControlsSendsAnExplicitSendThenOffsetSends) {
  struct Case {
    std::uint32_t words;
    Words sends;
  };
  const Case cases[] = {
      {1, {0x78000801}},
      {64, {0x7FE00801}},
      {100, {0x7FE00801, 0x74600001}},               // 64, then 36
      {4148, {0x7FE00801, 0x766FC001}},              // 64, then 4084
      {4161, {0x7FE00801, 0x77EFC001, 0x70000001}},  // 64, 4096, 1
  };
  for (const auto& c : cases) {
    // Starts at cycle 10 and leaves 5 idle cycles before the horizon.
    Words expected = {plain_delay(10)};
    expected.insert(expected.end(), c.sends.begin(), c.sends.end());
    expected.push_back(plain_delay(5));
    expected.push_back(return_word);
    EXPECT_EQ(emitted({sender_at(10, c.words)}, {}, 10 + c.words + 5), expected) << c.words << " words";
  }
}

TEST(BuildScheduledProgram, ControlsRideOnTheMessage) {
  // At start + 2: an explicit send of one word, then a SENDPIC issued one cycle
  // before the control takes effect.
  EXPECT_EQ(emitted({sender_at(10, 100)}, {source_event(12)}, 110),
            (Words{plain_delay(10), 0x78000801, 0x77F00005, 0x74400001, return_word}));
  // At end_cycles: the SENDPIC is the message's last payload word.
  EXPECT_EQ(emitted({sender_at(10, 100)}, {source_event(110)}, 110),
            (Words{plain_delay(10), 0x7FE00801, 0x74400001, 0x70100005, return_word}));
}

TEST(BuildScheduledProgram, ControlsBeforeTheFirstSenderAreIssuedUpToItsStart) {
  // An XPIC delay completing at cycle 5, plain delays up to 10, then the message.
  EXPECT_EQ(emitted({sender_at(10, 1)}, {source_event(5)}, 11),
            (Words{delay_xpic(4, 0, 5), plain_delay(5), 0x78000801, return_word}));
}

TEST(BuildScheduledProgram, ControlPairInAMessageStartsAtAnEvenWordIndex) {
  // SENDPICP of 64 words restating the source after 9 sent words, carrying XPIC 5 and pointer 0x80.
  const std::uint32_t sendpicp = 0xF7E00849;
  const std::uint32_t sendpicp_payload = 0x00140080;
  // Word 0 is the delay, so nine plain words in one explicit send leave the pair at index 2.
  EXPECT_EQ(emitted({sender_at(1, 100)}, {source_event(11), pointer_event(11, 0x200)}, 101),
            (Words{plain_delay(1), 0x79000801, sendpicp, sendpicp_payload, 0x73400001, return_word}));
  // With no delay first the nine words are split (1 + 8) to move the pair to index 2.
  EXPECT_EQ(emitted({sender_at(0, 100)}, {pointer_event(10, 0x200), source_event(10)}, 100),
            (Words{0x78000801, 0x70E00001, 0xF7E00849, sendpicp_payload, 0x73400001, return_word}));
}

TEST(BuildScheduledProgram, SingleControlLeavesAPlainWordBeforeTheNextPair) {
  // The SENDPIC at word 2 would leave the pair at odd index 3; it stops one
  // cycle short so that an offset send of one word moves the pair to index 4.
  const auto words = emitted({sender_at(10, 100)}, {source_event(13), source_event(20, 7), pointer_event(20, 0x200)},
                             110);
  const auto pair = encode_send_control_pair(63, source_word + 9, direction,
                                             std::vector{source_event(20, 7), pointer_event(20, 0x200)});
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(words, (Words{plain_delay(10), *encode_send(1, direction, source_word),
                          *encode_send_control(5, source_event(13)), send_off(0, direction, 0), pair->first,
                          pair->second, send_off(26, direction, 0), return_word}));
}

TEST(BuildScheduledProgram, OrdersSendersAndEventsByCycle) {
  // Given out of order; emitted as: control at 3, message at 10, control at
  // 20, message at 30, control at 40.
  const auto words =
      emitted({sender_at(30, 2), sender_at(10, 4)}, {source_event(40), source_event(3), source_event(20)}, 45);
  EXPECT_EQ(words, (Words{delay_xpic(2, 0, 5), plain_delay(7), *encode_send(3, direction, source_word),
                          delay_xpic(5, 0, 5), plain_delay(10), *encode_send(1, direction, source_word),
                          delay_xpic(7, 0, 5), plain_delay(5), return_word}));
}

TEST(BuildScheduledProgram, UnencodableSchedulesFailWithTheirReason) {
  struct Case {
    std::string_view reason;
    std::vector<ScheduledSenderRow> senders;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
  };
  const Row no_explicit_send = {sync_word, send_off(9, direction, 0), return_word};
  const Case cases[] = {
      {"overlapping outgoing messages", {sender_at(100, 100), sender_at(10, 100)}, {}, 200},
      {"unencodable initial send control", {sender_at(10, 100)}, {source_event(11)}, 110},
      {"send control order", {sender_at(10, 100)}, {source_event(10)}, 110},
      {"send control at phase entry", {sender_at(0, 100)}, {source_event(0)}, 100},
      // Senders whose end does not match their payload.
      {"send control beyond payload", {{sender_row(100), 10, 200}}, {source_event(150)}, 200},
      {"sender payload horizon", {{sender_row(100), 10, 105}}, {}, 110},
      {"sender payload", {{no_explicit_send, 10, 20}}, {}, 20},
      // A pair at cycle 2 of a message starting at 0: the one payload word
      // before it cannot be split to reach an even index.
      {"SENDPICP instruction alignment", {sender_at(0, 100)}, {source_event(2), pointer_event(2, 0)}, 100},
      // Failures of the control emitters pass through.
      {"incompatible simultaneous receive controls", {}, {source_event(5), source_event(5, 6)}, 10},
      {"plan delay order", {sender_at(10, 100)}, {}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    expect_reason(build_scheduled_program(c.senders, c.events, c.horizon), c.reason);
  }
}

TEST(AppendSenderMessage, ControlPastTheEndOfTheMessageHasNoWordToRideOn) {
  // The payload reaches cycle 50 (the sender's end) before the control's issue cycle.
  Words words;
  std::uint32_t event_cycles = 0;
  expect_reason(append_sender_message(words, event_cycles, {sender_row(100), 10, 50}, std::vector{source_event(51)}),
                "empty receive-control continuation");
}

TEST(EmitSenderWords, SplitsTheLastChunkOfTwoOrMoreWordsToFixParity) {
  // 4097 words of a started message are 4096 + 1; the single last word cannot
  // be split, so the 4096-word chunk becomes 1 + 4095.
  Words words;
  std::uint32_t event_cycles = 20;
  std::uint32_t remaining = 5000;
  std::uint32_t sent = 3;
  bool started = true;
  ASSERT_TRUE(emit_sender_words(words, event_cycles, 0, direction, remaining, sent, started, 4097, 1).has_value());
  EXPECT_EQ(words, (Words{send_off(0, direction, 0), send_off(4094, direction, 0), send_off(0, direction, 0)}));
  EXPECT_EQ(event_cycles, 20u + 4097);
  EXPECT_EQ(remaining, 5000u - 4097);
  EXPECT_EQ(sent, 3u + 4097);
}

TEST(EmitSenderWords, RejectsWhatCannotBeSent) {
  const std::uint32_t initial = *encode_send(63, direction, source_word);
  struct Case {
    std::string_view reason;
    bool started;
    std::uint32_t remaining;
    std::uint32_t count;
    std::optional<std::uint32_t> parity;
    std::size_t words_before;
  };
  const Case cases[] = {
      {"sender payload overflow", true, 10, 11, std::nullopt, 0},
      {"unencodable initial send control", false, 10, 0, std::nullopt, 0},
      {"SENDPICP instruction alignment", true, 10, 0, 0, 1},  // nothing to send, parity wrong
      {"SENDPICP instruction alignment", false, 10, 1, 0, 0},  // one word cannot be split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Words words(c.words_before, plain_delay(1));
    std::uint32_t event_cycles = 0;
    std::uint32_t remaining = c.remaining;
    std::uint32_t sent = 0;
    bool started = c.started;
    expect_reason(
        emit_sender_words(words, event_cycles, initial, direction, remaining, sent, started, c.count, c.parity),
        c.reason);
  }
}

TEST(SenderPayload, FindsTheExplicitSendAndCountsEveryPayloadWord) {
  const auto payload = sender_payload(sender_row(4148));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, (SenderPayload{0x7FE00801, 4148}));

  const std::uint32_t explicit_send = *encode_send(3, direction, 0);
  expect_reason(sender_payload(Row{sync_word, explicit_send, explicit_send, return_word}), "multiple initial sends");
  expect_reason(sender_payload(Row{sync_word, plain_delay(4), send_off(9, direction, 0), return_word}),
                "sender payload");
}

TEST(SenderPayload, AMalformedRowFailsTheEncodingCheckOfAnOtherwisePlainTile) {
  // The row's timing accepts two explicit sends; emission does not, and the
  // check must say so although no receive event makes the tile hard to encode.
  const std::uint32_t explicit_send = *encode_send(3, direction, 0);
  const Row row{sync_word, explicit_send, explicit_send, return_word};
  TileProgramSchedule schedule;
  const auto placement = schedule.check_sender_at(row, 10);
  ASSERT_TRUE(placement.has_value());
  expect_reason(schedule.check_encodable_with(*placement), "multiple initial sends");
}

TEST(ResizeSend, SetsTheCountOfAnExplicitSendOnly) {
  EXPECT_EQ(resize_send(0x7FE00801, 1), 0x78000801u);
  EXPECT_EQ(resize_send(0x78000801, 64), 0x7FE00801u);
  expect_reason(resize_send(0x7FE00801, 0), "initial send size");
  expect_reason(resize_send(0x7FE00801, 65), "initial send size");
  expect_reason(resize_send(send_off(3, direction, 0), 4), "initial send size");
}

// finish() of a copy of the schedule after the placement.
template <class Placement>
ExchangeResult<Words> finish_after(TileProgramSchedule schedule, const Placement& placement) {
  if constexpr (std::is_same_v<Placement, SenderPlacement>) {
    schedule.apply_sender(placement);
  } else {
    schedule.apply_receiver(placement);
  }
  return schedule.finish();
}

ExchangeResult<Words> as_words(const ExchangeResult<std::span<const std::uint32_t>>& program) {
  if (!program) return std::unexpected(program.error());
  return Words(program->begin(), program->end());
}

TEST(CheckFinish, GivesFinishResultForTheScheduleWithOnePlacementMore) {
  // Random schedules of tile 2 on the first 8 tiles: multicast messages out,
  // multicast and paired receives in (half of them continuing the open
  // stream's address), each tried at a few offsets from its earliest one.
  const Topology topology = *Topology::x612().prefix(8);
  constexpr std::uint16_t tile = 2;
  constexpr std::uint16_t others[] = {0, 1, 4, 5, 6, 7};
  std::size_t compared = 0;
  std::size_t failed = 0;
  std::size_t replacing = 0;
  std::size_t unordered = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    const auto uniform = [&](std::uint32_t low, std::uint32_t high) {
      return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    TileProgramSchedule schedule;
    for (int step = 0; step < 30; ++step) {
      const std::uint16_t other = others[uniform(0, 5)];
      const std::uint32_t words = uniform(0, 9) == 0 ? uniform(64, 4148) : uniform(1, 150);
      const std::uint32_t requested = uniform(0, schedule.event_cycles() + 10);
      std::optional<SenderPlacement> sender;
      std::optional<ReceiverPlacement> receiver;
      if (uniform(0, 2) == 0) {
        auto plan = multicast(topology, tile, {other}, words, 0);
        ASSERT_TRUE(plan && patch_sender_address(plan->sender, 4 * uniform(0, 0x3FFFF)));
        const auto offset = schedule.earliest_sender_offset(plan->sender, requested);
        ASSERT_TRUE(offset.has_value());
        auto placement = schedule.check_sender_at(plan->sender, *offset + uniform(0, 3));
        if (placement) sender = *placement;
      } else {
        // A paired receive comes from the odd tile of another pair, into tiles 2 and 3.
        const bool paired = uniform(0, 2) == 0 && other % 2 == 0 && words >= 64;
        auto plan = paired ? paired_multicast(topology, other + 1, {tile, 3}, words)
                           : multicast(topology, other, {tile}, words, 0);
        if (!plan) continue;
        Row row = plan->receivers[0];
        const auto& stream = schedule.receive_stream();
        const bool continues = stream && stream->next_address && uniform(0, 1) == 0;
        ASSERT_TRUE(patch_receiver_address(row, continues ? *stream->next_address : 8 * uniform(0, 0x1F000)));
        const auto base = receive_row_timing(row, 0);
        ASSERT_TRUE(base.has_value());
        const auto offset = schedule.earliest_receiver_offset(*base, words, requested);
        if (!offset) continue;
        auto placement = schedule.check_receiver_at(*base, *offset + uniform(0, 3), words);
        if (placement) receiver = std::move(*placement);
      }
      if (!sender && !receiver) continue;

      const auto expected = sender ? finish_after(schedule, *sender) : finish_after(schedule, *receiver);
      const auto checked =
          as_words(sender ? check_finish_with(schedule, *sender) : check_finish_with(schedule, *receiver));
      ASSERT_EQ(checked, expected) << "seed " << seed << " step " << step;
      ++compared;
      replacing += receiver && receiver->replaces_neutral ? 1 : 0;
      unordered += std::ranges::is_sorted(schedule.receive_events(), {}, &ReceiveEvent::cycles) ? 0 : 1;
      if (!expected) {
        ++failed;
        continue;
      }
      sender ? schedule.apply_sender(*sender) : schedule.apply_receiver(*receiver);
      ASSERT_EQ(as_words(check_finish(schedule)), schedule.finish());
    }
  }
  // The overlay paths that matter are taken: a receive replacing the open
  // stream's neutral write, events appended out of cycle order, and failures.
  EXPECT_GT(compared, 500u);
  EXPECT_GT(replacing, 50u);
  EXPECT_GT(unordered, 200u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace orlo::target
