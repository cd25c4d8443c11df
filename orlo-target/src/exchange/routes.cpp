#include "orlo/target/exchange/routes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>

#include <fmt/ranges.h>

#include "orlo/target/exchange/patching.hpp"
#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/hardware.hpp"
#include "orlo/target/instruction.hpp"
#include "orlo/target/log.hpp"

namespace orlo::target {

namespace {

constexpr std::string_view log_target = "orlo_target::exchange";

// The receive window base in 32-bit words: the pointer multicast receive rows
// carry until the destination address is patched in.
constexpr std::uint32_t window_base_word = orlo21_exchange_constants.window_base / 4;

// Point-to-point data reaches the receiver's mux at this cycle, whatever the
// sender; the receiver's source select waits for it.
constexpr std::int64_t point_mux_cycle = 112;

// Highest cycle a multicast may start at or a receiver's source select may
// wait for (the 12-bit advance field of an XPIC delay).
constexpr std::int64_t maximum_multicast_cycle = 4095;

// Index, in the point-to-point receiver template, of the source-select control
// (counted after the patch index itself is removed).
constexpr std::uint32_t point_receiver_patch_index = 1;

// Fills a row word by word.
class RowWriter {
 public:
  explicit RowWriter(Row& row) : row_(row) {}
  void push(std::uint32_t word) { row_[size_++] = word; }

 private:
  Row& row_;
  std::size_t size_ = 0;
};

// Receive-window row offset of a tile: twice its row on the board.
constexpr std::uint32_t receiver_phase(std::uint16_t physical) { return (static_cast<std::uint32_t>(physical) >> 6) * 2; }

// Sender row: the payload runs from cycle `start` to start + count − 1, and the
// row lasts at least 6 cycles.
ExchangeResult<Row> sender_row(std::uint32_t start, std::uint32_t send_control, std::uint32_t count) {
  Row row{};
  RowWriter writer(row);
  writer.push(sync_word);
  if (start >= 1) writer.push(delay(start - 1));
  const auto send = encode_send(std::min(count, maximum_send_words) - 1, send_control, 0);
  if (!send) return std::unexpected(send.error());
  writer.push(*send);
  if (count > maximum_send_words) writer.push(send_off(count - maximum_send_words - 1, send_control, 0));
  const std::int64_t trailing = 4 - (static_cast<std::int64_t>(start) - 1) - static_cast<std::int64_t>(count);
  if (trailing >= 0) writer.push(delay(static_cast<std::uint32_t>(trailing)));
  writer.push(return_word);
  return row;
}

// The words after a receiver's source select: stop listening after `count`
// words, set the receive pointer in time for the payload and wait for it.
void push_receive_tail(RowWriter& writer, std::uint32_t count, std::uint32_t phase, std::uint32_t pointer) {
  if (count <= 51) {
    writer.push(delay_xpic(count - 1, 0, neutral_mux_selector));
    writer.push(delay_pic(51 - count + phase, 0, pointer));
    writer.push(delay(count + 4));
  } else if (count == 52) {
    writer.push(delay_pic(phase + 50, 0, pointer));
    writer.push(delay_xpic(0, 0, neutral_mux_selector));
    writer.push(delay(56));
  } else {
    writer.push(delay_pic(phase + 51, 0, pointer));
    writer.push(delay_xpic(count - 53, 0, neutral_mux_selector));
    writer.push(delay(56));
  }
  writer.push(return_word);
}

// Receiver tiles sorted for duplicate and membership tests; lists of usual
// size stay on the stack.
class SortedTiles {
 public:
  explicit SortedTiles(const std::vector<std::uint16_t>& tiles) {
    if (tiles.size() <= inline_.size()) {
      std::copy(tiles.begin(), tiles.end(), inline_.begin());
      view_ = std::span<std::uint16_t>(inline_.data(), tiles.size());
    } else {
      heap_ = tiles;
      view_ = std::span<std::uint16_t>(heap_);
    }
    std::sort(view_.begin(), view_.end());
  }
  SortedTiles(const SortedTiles&) = delete;
  SortedTiles& operator=(const SortedTiles&) = delete;

  bool has_duplicates() const { return std::adjacent_find(view_.begin(), view_.end()) != view_.end(); }
  bool contains(std::uint16_t tile) const { return std::binary_search(view_.begin(), view_.end(), tile); }

 private:
  std::array<std::uint16_t, 64> inline_;
  std::vector<std::uint16_t> heap_;
  std::span<std::uint16_t> view_;
};

// paired_receiver_row, building its words in `words` so that one buffer serves
// every receiver of a plan.
ExchangeResult<Row> build_paired_receiver_row(const Topology& topology, std::uint16_t sender_logical,
                                              std::uint16_t receiver_logical, std::uint32_t count,
                                              std::int32_t minimum_double_mux, std::vector<std::uint32_t>& words) {
  const auto sender = topology.physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = topology.physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  // Shift the epoch so that the earliest paired receiver's source event lands
  // at cycle 1 or later.
  const std::int64_t epoch_shift = std::max<std::int64_t>(1 - static_cast<std::int64_t>(minimum_double_mux), 0);
  const std::int64_t source_event = paired_time_to_mux(*sender, *receiver) + epoch_shift;
  if (source_event < 0) return schedule_error("paired source timing");
  // Bounded by 2^31 plus a few thousand cycles (epoch shift of the smallest
  // minimum plus the largest fabric time and receiver phase), so the source
  // event, format start and pointer stay inside 32 bits.
  const auto source_cycles = static_cast<std::uint32_t>(source_event);
  const std::uint32_t format_start = source_cycles + 51 + receiver_phase(*receiver);
  // The format end (format start + count) is the latest event whenever the
  // horizon can overflow, so that overflow is found before any event cycle
  // wraps. Coincident controls need a count of at most 53 + receiver phase,
  // which never overflows, so checking here reports the same error as
  // checking after the sort.
  if (static_cast<std::uint64_t>(format_start) + count + 7 > std::numeric_limits<std::uint32_t>::max()) {
    return schedule_error("paired receive horizon overflow");
  }

  const auto early = topology.paired_receiver_is_early(receiver_logical, sender_logical);
  if (!early) return std::unexpected(early.error());

  std::array<ReceiveEvent, 5> events{};
  std::size_t event_count = 0;
  if (*early) {
    // The lane-1 tile of a pair listens to the sender's partner.
    const std::uint32_t selector = *sender ^ (*receiver & 2u);
    events[event_count++] = {source_cycles, delay_xpic(0, 1, selector), ReceiveEventKind::PairedSource};
    events[event_count++] = {source_cycles + count, delay_xpic(0, 1, neutral_mux_selector),
                             ReceiveEventKind::PairedNeutral};
  }
  events[event_count++] = {format_start, delay_pic(0, 1, direction(*sender, *receiver)), ReceiveEventKind::Format};
  events[event_count++] = {format_start + 2, delay_pic(0, 0, 0), ReceiveEventKind::Pointer};
  events[event_count++] = {format_start + count, delay_pic(0, 1, 0), ReceiveEventKind::Format};

  // Stable insertion sort by cycles: equal cycles keep the order above.
  for (std::size_t i = 1; i < event_count; ++i) {
    const ReceiveEvent event = events[i];
    std::size_t j = i;
    for (; j > 0 && events[j - 1].cycles > event.cycles; --j) events[j] = events[j - 1];
    events[j] = event;
  }
  for (std::size_t i = 1; i < event_count; ++i) {
    if (events[i - 1].cycles == events[i].cycles) return schedule_error("paired receive coincident controls");
  }
  const std::span<const ReceiveEvent> sorted(events.data(), event_count);
  if (auto valid = validate_receive_events(sorted); !valid) return std::unexpected(valid.error());

  std::uint32_t horizon = 0;
  if (__builtin_add_overflow(sorted.back().cycles, 7u, &horizon)) {
    return schedule_error("paired receive horizon overflow");
  }

  words.clear();
  words.push_back(sync_word);
  std::uint32_t cursor = 0;
  if (auto appended = append_receive_events(words, cursor, sorted, horizon, false); !appended) {
    return std::unexpected(appended.error());
  }
  words.push_back(return_word);
  if (words.size() > row_words) return schedule_error("paired receive row capacity");

  Row row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

}  // namespace

ExchangeResult<void> validate_count(std::uint32_t count) {
  if (count == 0 || count > orlo21_exchange_constants.maximum_transfer_words) {
    return std::unexpected(ExchangeError::count(count));
  }
  return {};
}

ExchangeResult<MulticastPlan> point_to_point(const Topology& topology, std::uint16_t sender_logical,
                                             std::uint16_t receiver_logical, std::uint32_t count) {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  const auto sender = topology.physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = topology.physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  const std::uint32_t send_direction = direction(*sender, *receiver);
  const std::int32_t mux_time = time_to_mux(*sender, *receiver);
  const std::int64_t sender_delay = point_mux_cycle - 1 - mux_time;
  if (sender_delay < -1 || sender_delay > static_cast<std::int64_t>(delay_advance_mask)) {
    return schedule_error("sender delay");
  }

  MulticastPlan plan;
  auto sender_result = sender_row(static_cast<std::uint32_t>(sender_delay + 1), send_direction, count);
  if (!sender_result) return std::unexpected(sender_result.error());
  plan.sender = *sender_result;

  Row receiver_row{};
  RowWriter writer(receiver_row);
  writer.push(point_receiver_patch_index);
  writer.push(sync_word);
  // Source select; the sender's mux number is patched in when resolved.
  writer.push(delay_xpic(static_cast<std::uint32_t>(point_mux_cycle), 0, 0));
  push_receive_tail(writer, count, receiver_phase(*receiver), 0);
  plan.receivers.push_back(receiver_row);

  ORLO_DEBUG(log_target, "assembled point-to-point exchange", orlo::log::field("sender_logical", sender_logical),
             orlo::log::field("receiver_logical", receiver_logical), orlo::log::field("count", count));
  return plan;
}

ExchangeResult<MulticastPlan> multicast(const Topology& topology, std::uint16_t sender_logical,
                                        const std::vector<std::uint16_t>& receiver_logical, std::uint32_t count,
                                        std::uint32_t schedule_offset) {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto source = topology.physical(sender_logical);
  if (!source) return std::unexpected(source.error());
  const std::uint16_t source_physical = *source;

  // The receivers must be distinct tiles of the topology, other than the sender.
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());
  const auto& table = topology.logical_to_physical();
  std::int32_t minimum_mux = 0;
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::uint16_t receiver = receiver_logical[i];
    if (receiver == sender_logical || receiver >= table.size()) {
      return std::unexpected(ExchangeError::receiver_set());
    }
    const std::int32_t mux_time = time_to_mux(source_physical, table[receiver]);
    minimum_mux = i == 0 ? mux_time : std::min(minimum_mux, mux_time);
  }
  if (receiver_logical.size() > 1 && SortedTiles(receiver_logical).has_duplicates()) {
    return std::unexpected(ExchangeError::receiver_set());
  }

  // Start as early as every receiver's mux can follow the first word.
  const auto natural_start = static_cast<std::uint32_t>(std::max<std::int32_t>(-minimum_mux, 0));
  std::uint32_t start_cycle = 0;
  if (__builtin_add_overflow(natural_start, schedule_offset, &start_cycle) || start_cycle > maximum_multicast_cycle) {
    return schedule_error("multicast start cycle");
  }
  const std::uint32_t send_direction =
      receiver_logical.size() == 1 ? direction(source_physical, table[receiver_logical[0]]) : 3u;

  MulticastPlan plan;
  auto sender_result = sender_row(start_cycle, send_direction, count);
  if (!sender_result) return std::unexpected(sender_result.error());
  plan.sender = *sender_result;

  plan.receivers.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    const std::uint16_t physical = table[receiver];
    const std::int64_t receive_cycle = static_cast<std::int64_t>(start_cycle) + time_to_mux(source_physical, physical);
    if (receive_cycle < 0 || receive_cycle > maximum_multicast_cycle) return schedule_error("multicast receive cycle");
    Row row{};
    RowWriter writer(row);
    writer.push(sync_word);
    // Listen to the sender's mux from cycle receive_cycle + 1 on.
    writer.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical));
    push_receive_tail(writer, count, receiver_phase(physical), window_base_word);
    plan.receivers.push_back(row);
  }

  ORLO_DEBUG(log_target, "assembled multicast exchange", orlo::log::field("sender_logical", sender_logical),
             orlo::log::field("receiver_logical", receiver_logical), orlo::log::field("count", count),
             orlo::log::field("schedule_offset", schedule_offset));
  return plan;
}

ExchangeResult<MulticastPlan> paired_multicast(const Topology& topology, std::uint16_t sender_logical,
                                               const std::vector<std::uint16_t>& receivers, std::uint32_t count) {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  if (count < maximum_send_words) return std::unexpected(ExchangeError::count(count));
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(ExchangeError::receiver_set());

  const SortedTiles receiver_set(receivers);
  if (receiver_set.has_duplicates() || receiver_set.contains(sender_logical)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  const auto partner = topology.paired_logical(sender_logical);
  if (!partner) return std::unexpected(partner.error());
  if (receiver_set.contains(*partner)) return std::unexpected(ExchangeError::receiver_set());
  // Receivers come as complete pairs.
  for (const std::uint16_t receiver : receivers) {
    const auto receiver_partner = topology.paired_logical(receiver);
    if (!receiver_partner || !receiver_set.contains(*receiver_partner)) {
      return std::unexpected(ExchangeError::receiver_set());
    }
  }

  auto plan = multicast(topology, sender_logical, receivers, count, 0);
  if (!plan) return plan;
  const auto& table = topology.logical_to_physical();
  const std::uint16_t sender_physical = table[sender_logical];

  // 64-bit sending (bit 2) towards the one pair, or both ways to several.
  const std::uint32_t send_control = receivers.size() == 2 ? (direction(sender_physical, table[receivers[0]]) | 4u) : 7u;
  if (auto set = set_sender_control(plan->sender, static_cast<std::uint8_t>(send_control)); !set) {
    return std::unexpected(set.error());
  }

  std::int32_t minimum_double_mux = paired_time_to_mux(sender_physical, table[receivers[0]]);
  for (const std::uint16_t receiver : receivers) {
    minimum_double_mux = std::min(minimum_double_mux, paired_time_to_mux(sender_physical, table[receiver]));
  }

  std::vector<std::uint32_t> words;
  words.reserve(2 * row_words);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    auto row = build_paired_receiver_row(topology, sender_logical, receivers[i], count, minimum_double_mux, words);
    if (!row) return std::unexpected(row.error());
    plan->receivers[i] = *row;
  }
  return plan;
}

ExchangeResult<Row> paired_receiver_row(const Topology& topology, std::uint16_t sender_logical,
                                        std::uint16_t receiver_logical, std::uint32_t count,
                                        std::int32_t minimum_double_mux) {
  std::vector<std::uint32_t> words;
  words.reserve(2 * row_words);
  return build_paired_receiver_row(topology, sender_logical, receiver_logical, count, minimum_double_mux, words);
}

}  // namespace orlo::target
