/*
 * Keeps the schedule of one tile's exchange program: placed sender rows and receive events, with
 * indexes that answer placement queries without scanning. SenderIntervalIndex is a treap of sender
 * payload intervals keyed by start, each node carrying the gap to the next interval and the
 * largest gap in its subtree, so the first slot that fits a message is found by descent.
 * ReceiveEventIndex keeps receive events sorted by cycle. TileProgramSchedule uses both:
 * earliest_*_offset search for a free offset, check_*_at validate one without changing state, and
 * apply_* commit it, also keeping the cycle-ordered copies, the invalid event-group count and the
 * emission trace once prepare_ordered has built them.
 */
#include "orlo/target/exchange/tile_schedule.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace orlo::target {
namespace detail {
namespace {

// Gap of the last interval, which has no successor; first_fit relies on some node holding any
// length.
constexpr std::uint64_t unbounded_gap = std::numeric_limits<std::uint64_t>::max();

// Treap priorities: a fixed mix of the node's index, so that equal schedules
// built the same way have equal shapes.
std::uint32_t node_priority(std::size_t index) {
  std::uint64_t x = static_cast<std::uint64_t>(index) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>(x ^ (x >> 31));
}

}  // namespace

// Recomputes subtree_gap as the max of the node's own gap and its children's; each change to a
// node's gap or children must be followed by pull on it and then on each ancestor.
void SenderIntervalIndex::pull(std::int32_t node) {
  Node& n = nodes_[node];
  n.subtree_gap = n.gap;
  if (n.left >= 0) n.subtree_gap = std::max(n.subtree_gap, nodes_[n.left].subtree_gap);
  if (n.right >= 0) n.subtree_gap = std::max(n.subtree_gap, nodes_[n.right].subtree_gap);
}

// Splits the subtree into nodes with start below `key` (left) and the rest (right), reattaching
// children on the way back up and refreshing each visited node's subtree_gap.
void SenderIntervalIndex::split(std::int32_t node, std::uint32_t key, std::int32_t& left, std::int32_t& right) {
  if (node < 0) {
    left = right = -1;
    return;
  }
  if (nodes_[node].start < key) {
    std::int32_t rest_left = -1;
    split(nodes_[node].right, key, rest_left, right);
    nodes_[node].right = rest_left;
    left = node;
  } else {
    std::int32_t rest_right = -1;
    split(nodes_[node].left, key, left, rest_right);
    nodes_[node].left = rest_right;
    right = node;
  }
  pull(node);
}

// Treap insertion returning the new subtree root: descend by start until the inserted node
// outranks the current one by priority, then split that subtree at its start and hang the halves
// under it. Equal starts go right.
std::int32_t SenderIntervalIndex::insert_node(std::int32_t node, std::int32_t inserted) {
  if (node < 0) return inserted;
  if (nodes_[inserted].priority > nodes_[node].priority) {
    std::int32_t left = -1;
    std::int32_t right = -1;
    split(node, nodes_[inserted].start, left, right);
    nodes_[inserted].left = left;
    nodes_[inserted].right = right;
    pull(inserted);
    return inserted;
  }
  if (nodes_[inserted].start < nodes_[node].start) {
    const std::int32_t child = insert_node(nodes_[node].left, inserted);
    nodes_[node].left = child;
  } else {
    const std::int32_t child = insert_node(nodes_[node].right, inserted);
    nodes_[node].right = child;
  }
  pull(node);
  return node;
}

// Sets the gap of the node whose start equals `key` and repulls the whole search path; no gap
// changes when the key is absent.
void SenderIntervalIndex::set_gap(std::int32_t node, std::uint32_t key, std::uint64_t gap) {
  if (node < 0) return;
  Node& n = nodes_[node];
  if (key < n.start) {
    set_gap(n.left, key, gap);
  } else if (key > n.start) {
    set_gap(n.right, key, gap);
  } else {
    n.gap = gap;
  }
  pull(node);
}

// Node with the greatest start at or below `key`, or -1.
std::int32_t SenderIntervalIndex::floor(std::uint32_t key) const {
  std::int32_t best = -1;
  for (std::int32_t node = root_; node >= 0;) {
    if (nodes_[node].start <= key) {
      best = node;
      node = nodes_[node].right;
    } else {
      node = nodes_[node].left;
    }
  }
  return best;
}

// Node with the smallest start above `key`, or -1.
std::int32_t SenderIntervalIndex::higher(std::uint32_t key) const {
  std::int32_t best = -1;
  for (std::int32_t node = root_; node >= 0;) {
    if (nodes_[node].start > key) {
      best = node;
      node = nodes_[node].left;
    } else {
      node = nodes_[node].right;
    }
  }
  return best;
}

// Leftmost node with start at or after `key` whose gap holds `length` cycles, or -1. Subtrees
// whose subtree_gap is below `length` are skipped whole; nodes starting before `key` lead only
// right, and the left subtree is tried before the node itself to keep the result leftmost.
std::int32_t SenderIntervalIndex::first_gap(std::int32_t node, std::uint32_t key, std::uint64_t length) const {
  while (node >= 0 && nodes_[node].subtree_gap >= length) {
    const Node& n = nodes_[node];
    if (n.start < key) {
      node = n.right;
      continue;
    }
    if (const std::int32_t found = first_gap(n.left, key, length); found >= 0) return found;
    if (n.gap >= length) return node;
    node = n.right;
  }
  return -1;
}

// Neighbours are looked up before the new node joins the tree. The new node's gap runs to its
// successor's start, and the predecessor's gap is cut to end at the new start. Example: with [0,
// 10) and [30, 40) placed, inserting [15, 20) gives it gap 10 and shrinks the first gap from 20 to
// 5.
void SenderIntervalIndex::insert(std::uint32_t start, std::uint32_t end) {
  const std::int32_t before = floor(start);
  const std::int32_t after = higher(start);
  Node node;
  node.start = start;
  node.end = end;
  node.gap = after >= 0 ? std::uint64_t{nodes_[after].start} - end : unbounded_gap;
  node.subtree_gap = node.gap;
  node.priority = node_priority(nodes_.size());
  nodes_.push_back(node);
  root_ = insert_node(root_, static_cast<std::int32_t>(nodes_.size() - 1));
  if (before >= 0) set_gap(root_, nodes_[before].start, std::uint64_t{start} - nodes_[before].end);
}

std::optional<SenderIntervalIndex::Interval> SenderIntervalIndex::first_overlap(std::uint32_t start,
                                                                                std::uint64_t end) const {
  // Intervals are disjoint and sorted, so their ends are sorted too: the first
  // one ending after `start` is the only candidate that can come first.
  std::int32_t candidate = floor(start);
  // The floor interval only counts if it still runs past `start`; otherwise the next one after
  // `start` is the candidate.
  if (candidate < 0 || nodes_[candidate].end <= start) candidate = higher(start);
  if (candidate < 0 || nodes_[candidate].start >= end || nodes_[candidate].end <= start) return std::nullopt;
  return Interval{nodes_[candidate].start, nodes_[candidate].end};
}

// Earliest position at or after `start` where `length` cycles clear every interval. Example: with
// [10, 20) of gap 3 and [23, 40) of unbounded gap, start 12 and length 5 are blocked by [10, 20),
// whose gap is too small, so the result is 40.
std::uint64_t SenderIntervalIndex::first_fit(std::uint32_t start, std::uint64_t length) const {
  const auto blocking = first_overlap(start, std::uint64_t{start} + length);
  if (!blocking) return start;
  // Every position before the end of the first interval whose following gap
  // holds `length` cycles overlaps some interval; the last one always fits.
  const std::int32_t node = first_gap(root_, blocking->start, length);
  return nodes_[node].end;
}

bool SenderIntervalIndex::has_start(std::uint32_t cycles) const {
  const std::int32_t node = floor(cycles);
  return node >= 0 && nodes_[node].start == cycles;
}

bool SenderIntervalIndex::has_start_between(std::uint32_t first, std::uint32_t last) const {
  // Starts are distinct: the latest start at or before `last` decides.
  const std::int32_t node = floor(last);
  return node >= 0 && nodes_[node].start >= first;
}

namespace {

// Mixed comparisons let the standard binary searches compare entries with a bare cycle count in
// either argument order.
struct ByCycles {
  bool operator()(const ReceiveEventIndex::Entry& entry, std::uint32_t cycles) const { return entry.cycles < cycles; }
  bool operator()(std::uint32_t cycles, const ReceiveEventIndex::Entry& entry) const { return cycles < entry.cycles; }
};

}  // namespace

// upper_bound places the entry after those already at its cycle, so each cycle's entries stay in
// insertion order.
void ReceiveEventIndex::insert(std::uint32_t cycles, ReceiveEventKind kind) {
  // Receives are placed in time order, so new entries land near the end.
  const auto position = std::upper_bound(entries_.begin(), entries_.end(), cycles, ByCycles{});
  entries_.insert(position, Entry{cycles, kind});
}

// Removes one entry matching both cycle and kind, the earliest inserted among equals; returns
// false when none matches.
bool ReceiveEventIndex::erase(std::uint32_t cycles, ReceiveEventKind kind) {
  auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), cycles, ByCycles{});
  const auto found = std::find_if(first, last, [kind](const Entry& entry) { return entry.kind == kind; });
  if (found == last) return false;
  entries_.erase(found);
  return true;
}

// Whether any entry lies in [first, last], both ends included.
bool ReceiveEventIndex::any_between(std::uint32_t first, std::uint32_t last) const {
  const auto position = std::lower_bound(entries_.begin(), entries_.end(), first, ByCycles{});
  return position != entries_.end() && position->cycles <= last;
}

// Entries at exactly `cycles`, in insertion order.
std::span<const ReceiveEventIndex::Entry> ReceiveEventIndex::at(std::uint32_t cycles) const {
  const auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), cycles, ByCycles{});
  return {first, last};
}

}  // namespace detail

namespace {

constexpr std::uint32_t max_cycles = std::numeric_limits<std::uint32_t>::max();

// Difference clamped at 0, used for lower bounds on an offset that are already met when b is
// larger.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// Whether an existing event and a new one at the same cycle can both be issued.
bool can_share_cycle(ReceiveEventKind existing, ReceiveEventKind added) {
  // Two events may share a cycle only when one is a PIC kind and the other an XPIC kind; two of
  // the same family never can.
  return (is_pic(existing) && is_xpic(added)) || (is_xpic(existing) && is_pic(added));
}

// A sender timing must describe a non-empty payload interval, as every sender
// row's timing does.
ExchangeResult<void> check_sender_base(const SenderRowTiming& base) {
  if (base.end_cycles <= base.start_cycles) return schedule_error("sender payload");
  return {};
}

// Receive windows have at most this many events for any 9-word row; larger
// hand-made timings fall back to the heap.
constexpr std::size_t inline_window_events = 8;

}  // namespace

// True when a receive event sits at `start` or the cycle after; at the largest cycle only `start`
// is checked so the range does not wrap.
bool TileProgramSchedule::receive_event_at_send_start(std::uint32_t start) const {
  return event_index_.any_between(start, start == max_cycles ? start : start + 1);
}

// True when a sender starts at `cycles` or one cycle earlier; at 0 only 0 is checked.
bool TileProgramSchedule::sender_starts_at_or_before(std::uint32_t cycles) const {
  return sender_index_.has_start_between(cycles > 0 ? cycles - 1 : 0, cycles);
}

ExchangeResult<std::uint32_t> TileProgramSchedule::earliest_sender_offset(const Row& row,
                                                                          std::uint32_t requested) const {
  // The row is walked once at offset 0 and shifted per candidate by the overload below.
  const auto base = sender_row_timing(row, 0);
  if (!base) return std::unexpected(base.error());
  return earliest_sender_offset(*base, requested);
}

// Each pass either returns or raises the offset, so the loop ends at a free offset or an overflow
// error. An overlap jumps the whole blocked stretch through first_fit; a receive event at the send
// start only steps by one cycle. Example: base payload [2, 7) against a placed [3, 6) with nothing
// after it: first_fit(2, 5) gives 6, so offset becomes 4 and [6, 11) is free.
ExchangeResult<std::uint32_t> TileProgramSchedule::earliest_sender_offset(const SenderRowTiming& base,
                                                                          std::uint32_t requested) const {
  if (auto valid = check_sender_base(base); !valid) return std::unexpected(valid.error());
  const std::uint64_t length = base.end_cycles - base.start_cycles;
  std::uint32_t offset = requested;
  for (;;) {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (__builtin_add_overflow(base.start_cycles, offset, &start) ||
        __builtin_add_overflow(base.end_cycles, offset, &end)) {
      return schedule_error("send offset overflow");
    }
    if (sender_index_.first_overlap(start, end)) {
      // Every start before the first gap that holds the whole message
      // overlaps some placed sender: go straight there.
      const std::uint64_t next_start = sender_index_.first_fit(start, length);
      if (next_start < base.start_cycles) return schedule_error("send offset order");
      const std::uint64_t next = next_start - base.start_cycles;
      if (next > max_cycles) return schedule_error("send offset overflow");
      offset = static_cast<std::uint32_t>(next);
      continue;
    }
    if (receive_event_at_send_start(start)) {
      if (offset == max_cycles) return schedule_error("send offset overflow");
      ++offset;
      continue;
    }
    return offset;
  }
}

ExchangeResult<std::uint32_t> TileProgramSchedule::earliest_receiver_offset(const Row& row,
                                                                            std::uint32_t received_words,
                                                                            std::uint32_t requested) const {
  const auto base = receive_row_timing(row, 0);
  if (!base) return std::unexpected(base.error());
  return earliest_receiver_offset(*base, received_words, requested);
}

// With a stream open, the new receive's source (or its format start when it has no source) may not
// start before the stream's source ends, and its pointer may not come before the stream's payload
// ends. Example: stream source end 50 and base source 10 make the offset at least 40.
ExchangeResult<std::uint32_t> TileProgramSchedule::earliest_receiver_offset(const ReceiveRowTiming& base,
                                                                            std::uint32_t received_words,
                                                                            std::uint32_t requested) const {
  std::uint32_t offset = requested;
  if (receive_stream_) {
    const ReceiveStream& stream = *receive_stream_;
    const auto source = base.source_cycles ? base.source_cycles : base.format_start_cycles;
    if (!source) return schedule_error("receive source timing");
    offset = std::max(offset, saturating_sub(stream.source_end_cycles, *source));
    // The payload of the new receive may not start before the open stream's
    // payload ends. A receive that continues the stream's address drops its
    // pointer control, but its payload still starts at that control's cycle,
    // so the bound holds for it too (the append rejects anything earlier).
    if (base.pointer_address != stream.next_address && !base.pointer_cycles) {
      return schedule_error("receive pointer event");
    }
    // Only a present pointer control bounds the offset.
    if (base.pointer_cycles) offset = std::max(offset, saturating_sub(stream.pointer_end_cycles, *base.pointer_cycles));
  }

  // Windows of up to inline_window_events events are built on the stack; larger timings use the
  // vector.
  std::array<ReceiveEvent, inline_window_events> inline_events;
  std::vector<ReceiveEvent> heap_events;
  std::span<ReceiveEvent> events(inline_events);
  if (base.events.size() > inline_events.size()) {
    heap_events.resize(base.events.size());
    events = heap_events;
  }

  // Tries each offset upward by one until every emitted event fits.
  for (;;) {
    const auto window = scheduled_receive_window_into(base, offset, received_words, receive_stream_, events);
    if (!window) return std::unexpected(window.error());
    // The new ordinary source may take the place of the open stream's neutral control when it
    // starts exactly where that stream's source ends.
    const bool replaces_neutral = receive_stream_ && window->source_start == receive_stream_->source_end_cycles;

    bool blocked = false;
    for (const ReceiveEvent& added : events.first(window->event_count)) {
      for (const auto& existing : event_index_.at(added.cycles)) {
        const bool takes_neutral_place = replaces_neutral && added.kind == ReceiveEventKind::OrdinarySource &&
                                         existing.kind == ReceiveEventKind::OrdinaryNeutral;
        // Any existing event at the same cycle blocks unless the two pair as PIC and XPIC, or it
        // is the neutral control the new source replaces.
        if (!takes_neutral_place && !can_share_cycle(existing.kind, added.kind)) blocked = true;
      }
      // A sender starting at the event's cycle or the one before also blocks it.
      if (sender_starts_at_or_before(added.cycles)) blocked = true;
      if (blocked) break;
    }
    if (!blocked) return offset;
    if (offset == max_cycles) return schedule_error("receive offset overflow");
    ++offset;
  }
}

// Checks one offset without changing state: the payload may not overlap a placed sender, and no
// receive event may sit at its start cycle or the next.
ExchangeResult<SenderPlacement> TileProgramSchedule::check_sender_at(const Row& row,
                                                                     std::uint32_t schedule_offset) const {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing) return std::unexpected(timing.error());
  if (sender_index_.first_overlap(timing->start_cycles, timing->end_cycles)) {
    return schedule_error("overlapping outgoing messages");
  }
  if (receive_event_at_send_start(timing->start_cycles)) return schedule_error("unencodable initial send control");
  return SenderPlacement{ScheduledSenderRow{row, timing->start_cycles, timing->end_cycles}, timing->horizon_cycles};
}

// Same checks on a timing computed at offset 0, shifted by the offset.
ExchangeResult<SenderPlacement> TileProgramSchedule::check_sender_at(const Row& row, const SenderRowTiming& base,
                                                                     std::uint32_t schedule_offset) const {
  if (auto valid = check_sender_base(base); !valid) return std::unexpected(valid.error());
  const auto timing = sender_row_timing_from_base(base, schedule_offset);
  if (!timing) return std::unexpected(timing.error());
  if (sender_index_.first_overlap(timing->start_cycles, timing->end_cycles)) {
    return schedule_error("overlapping outgoing messages");
  }
  if (receive_event_at_send_start(timing->start_cycles)) return schedule_error("unencodable initial send control");
  return SenderPlacement{ScheduledSenderRow{row, timing->start_cycles, timing->end_cycles}, timing->horizon_cycles};
}

// Commits a placement without rechecking it; stays_plain_with is called before any member changes.
// Once the ordered views exist, the sender is inserted after those with an equal start, an overlap
// with its neighbours is recorded in senders_overlap_, and the trace is cut back to the sender's
// start.
void TileProgramSchedule::apply_sender(const SenderPlacement& placement) {
  if (plain_known_) plain_ = stays_plain_with(placement);
  event_cycles_ = std::max(event_cycles_, placement.horizon_cycles);
  senders_.push_back(placement.sender);
  sender_index_.insert(placement.sender.start_cycles, placement.sender.end_cycles);

  if (!ordered_ready_) return;
  const ScheduledSenderRow& sender = placement.sender;
  const auto [position, overlaps] = ordered_sender_slot(sender);
  if (overlaps) senders_overlap_ = true;
  ordered_senders_.insert(position, sender);
  trace_.invalidate(sender.start_cycles);
}

ExchangeResult<void> TileProgramSchedule::append_sender_at(const Row& row, std::uint32_t schedule_offset) {
  const auto placement = check_sender_at(row, schedule_offset);
  if (!placement) return std::unexpected(placement.error());
  apply_sender(*placement);
  return {};
}

// Validates a receive at `schedule_offset` against the open stream without changing state.
ExchangeResult<ReceiverPlacement> TileProgramSchedule::check_receiver_at(const ReceiveRowTiming& base,
                                                                         std::uint32_t schedule_offset,
                                                                         std::uint32_t received_words) const {
  auto window = scheduled_receive_window(base, schedule_offset, received_words, receive_stream_);
  if (!window) return std::unexpected(window.error());

  std::optional<std::uint32_t> next_address;
  if (window->pointer_address) {
    // Paired-64 items take 8 bytes and ordinary ones 4: 10 ordinary words from pointer address 256
    // make the next address 296.
    const std::uint32_t item_bytes = base.mode == ReceiveMode::Paired64 ? 8 : 4;
    std::uint32_t bytes = 0;
    std::uint32_t address = 0;
    if (__builtin_mul_overflow(received_words, item_bytes, &bytes) ||
        __builtin_add_overflow(*window->pointer_address, bytes, &address)) {
      return schedule_error("receive address overflow");
    }
    next_address = address;
  }

  bool replaces_neutral = false;
  if (receive_stream_) {
    const ReceiveStream& previous = *receive_stream_;
    // The new source may not start before the open stream's source ends, nor its payload before
    // that stream's payload ends.
    if (window->source_start < previous.source_end_cycles || window->payload_start < previous.pointer_end_cycles) {
      return schedule_error("overlapping receive streams");
    }
    // Only between two ordinary receives whose sources meet exactly does the new source write
    // replace the old neutral write.
    replaces_neutral = window->source_start == previous.source_end_cycles &&
                       previous.mode == ReceiveMode::Ordinary && base.mode == ReceiveMode::Ordinary;
  }

  // Becomes the open stream that the next receive is checked against.
  ReceiveStream stream{base.mode, window->source_end, window->payload_end, next_address};
  return ReceiverPlacement{std::move(*window), stream, replaces_neutral};
}

// Commits a receive placement: optionally removes the open stream's neutral event, then adds the
// new events to the unordered list, the event index and, once built, the cycle-ordered list.
void TileProgramSchedule::apply_receiver(const ReceiverPlacement& placement) {
  if (plain_known_) plain_ = stays_plain_with(placement);
  // The cycles of the event groups that change, for the count of groups that
  // cannot be issued and for the emission trace.
  std::array<std::uint32_t, inline_window_events + 1> inline_touched{};
  std::vector<std::uint32_t> heap_touched;
  std::span<std::uint32_t> touched;
  if (ordered_ready_) {
    touched = std::span<std::uint32_t>(inline_touched.data(), placement.window.events.size() + 1);
    if (touched.size() > inline_touched.size()) {
      heap_touched.resize(touched.size());
      touched = heap_touched;
    }
    std::size_t touched_count = 0;
    for (const ReceiveEvent& event : placement.window.events) touched[touched_count++] = event.cycles;
    if (placement.replaces_neutral && receive_stream_) touched[touched_count++] = receive_stream_->source_end_cycles;
    touched = touched.first(touched_count);
    std::sort(touched.begin(), touched.end());
    touched = touched.first(static_cast<std::size_t>(std::unique(touched.begin(), touched.end()) - touched.begin()));
    // Groups at touched cycles leave invalid_event_groups_ now and are recounted after the change,
    // keeping the count exact without a full rescan.
    for (const std::uint32_t cycles : touched) invalid_event_groups_ -= event_group_invalid(cycles) ? 1 : 0;
  }

  if (placement.replaces_neutral && receive_stream_) {
    // The new source write takes the place of the open stream's neutral write.
    const std::uint32_t cycles = receive_stream_->source_end_cycles;
    // The neutral is removed from the other lists only if the index had it.
    if (event_index_.erase(cycles, ReceiveEventKind::OrdinaryNeutral)) {
      // It belongs to the most recent receive, so it sits near the end.
      const auto found =
          std::find_if(receive_events_.rbegin(), receive_events_.rend(), [cycles](const ReceiveEvent& event) {
            return event.kind == ReceiveEventKind::OrdinaryNeutral && event.cycles == cycles;
          });
      // std::next(found).base() turns the reverse iterator into the forward iterator of the same
      // element.
      receive_events_.erase(std::next(found).base());
      if (ordered_ready_) {
        // The same event in cycle order: the last neutral write at that cycle.
        const auto ordered = std::find_if(ordered_events_.rbegin(), ordered_events_.rend(),
                                          [cycles](const ReceiveEvent& event) {
                                            return event.kind == ReceiveEventKind::OrdinaryNeutral &&
                                                   event.cycles == cycles;
                                          });
        ordered_events_.erase(std::next(ordered).base());
      }
    }
  }
  receive_events_.insert(receive_events_.end(), placement.window.events.begin(), placement.window.events.end());
  for (const ReceiveEvent& event : placement.window.events) event_index_.insert(event.cycles, event.kind);
  event_cycles_ = std::max(event_cycles_, placement.window.horizon);
  // receive_stream_ is replaced only after the old stream's neutral cycle has been used above.
  receive_stream_ = placement.stream;
  if (!ordered_ready_) return;

  for (const ReceiveEvent& event : placement.window.events) {
    // upper_bound puts each event after those already at its cycle, matching the stable sort in
    // prepare_ordered.
    const auto position = std::upper_bound(ordered_events_.begin(), ordered_events_.end(), event.cycles,
                                           [](std::uint32_t cycles, const ReceiveEvent& placed) {
                                             return cycles < placed.cycles;
                                           });
    ordered_events_.insert(position, event);
  }
  for (const std::uint32_t cycles : touched) invalid_event_groups_ += event_group_invalid(cycles) ? 1 : 0;
  // Without touched events only the horizon can change, and with it only the
  // steps that run up to it.
  trace_.invalidate(touched.empty() ? ~std::uint64_t{0} : std::uint64_t{touched.front()});
}

// Slot after every placed sender with the same start, and whether the new one overlaps its
// predecessor or successor there.
std::pair<std::vector<ScheduledSenderRow>::iterator, bool> TileProgramSchedule::ordered_sender_slot(
    const ScheduledSenderRow& sender) const {
  const auto position = std::upper_bound(ordered_senders_.begin(), ordered_senders_.end(), sender.start_cycles,
                                         [](std::uint32_t start, const ScheduledSenderRow& placed) {
                                           return start < placed.start_cycles;
                                         });
  const bool overlaps =
      (position != ordered_senders_.begin() && std::prev(position)->end_cycles > sender.start_cycles) ||
      (position != ordered_senders_.end() && sender.end_cycles > position->start_cycles);
  return {position, overlaps};
}

// Builds the cycle-ordered views lazily from a const method; until then apply_* update only the
// unordered lists and indexes. Stable sorts keep insertion order among equal cycles, as the later
// upper_bound insertions do.
void TileProgramSchedule::prepare_ordered() const {
  if (ordered_ready_) return;
  ordered_senders_ = senders_;
  std::stable_sort(ordered_senders_.begin(), ordered_senders_.end(),
                   [](const ScheduledSenderRow& left, const ScheduledSenderRow& right) {
                     return left.start_cycles < right.start_cycles;
                   });
  ordered_events_ = receive_events_;
  std::stable_sort(ordered_events_.begin(), ordered_events_.end(),
                   [](const ReceiveEvent& left, const ReceiveEvent& right) { return left.cycles < right.cycles; });
  senders_overlap_ = false;
  for (std::size_t index = 1; index < ordered_senders_.size(); ++index) {
    if (ordered_senders_[index - 1].end_cycles > ordered_senders_[index].start_cycles) senders_overlap_ = true;
  }
  invalid_event_groups_ = 0;
  // A group of events at one cycle is invalid when it holds more than two, or two that cannot
  // share an instruction.
  for (std::size_t begin = 0; begin < ordered_events_.size();) {
    std::size_t end = begin + 1;
    while (end < ordered_events_.size() && ordered_events_[end].cycles == ordered_events_[begin].cycles) ++end;
    const std::size_t size = end - begin;
    if (size > 2 ||
        (size == 2 && !receive_events_can_share_instruction(ordered_events_[begin], ordered_events_[begin + 1]))) {
      ++invalid_event_groups_;
    }
    begin = end;
  }
  // Any recorded trace predates the ordered views and is discarded.
  trace_ = detail::EmissionTrace{};
  ordered_ready_ = true;
}

// The returned window is the one that was applied.
ExchangeResult<ScheduledReceiverWindow> TileProgramSchedule::append_receiver_at(const Row& row,
                                                                                std::uint32_t schedule_offset,
                                                                                std::uint32_t received_words) {
  const auto base = receive_row_timing(row, 0);
  if (!base) return std::unexpected(base.error());
  auto placement = check_receiver_at(*base, schedule_offset, received_words);
  if (!placement) return std::unexpected(placement.error());
  apply_receiver(*placement);
  return std::move(placement->window);
}

// Reserves room for that many more senders and receive events in each list and index.
void TileProgramSchedule::reserve(std::size_t senders, std::size_t receive_events) {
  senders_.reserve(senders_.size() + senders);
  sender_index_.reserve(sender_index_.size() + senders);
  receive_events_.reserve(receive_events_.size() + receive_events);
  event_index_.reserve(receive_events_.size() + receive_events);
}

void TileProgramSchedule::raise_event_cycles(std::uint32_t cycles) {
  // Only the steps that run up to the horizon change.
  if (ordered_ready_ && cycles > event_cycles_) trace_.invalidate(~std::uint64_t{0});
  event_cycles_ = std::max(event_cycles_, cycles);
}

namespace detail {

// Steps are ordered by reach. Each step reaching `cycle` or later is dropped and the frontier
// rewinds to the state before the first of them, clearing any recorded error. Example: steps
// reaching 10, 20 and 30 with invalidate(15) keep only the first and resume from the second's
// `before`. When no step is dropped, an error is cleared only if it reached `cycle`.
void EmissionTrace::invalidate(std::uint64_t cycle) {
  const auto first = std::partition_point(steps.begin(), steps.end(),
                                          [cycle](const Step& step) { return step.reach < cycle; });
  if (first != steps.end()) {
    frontier = first->before;
    steps.erase(first, steps.end());
    error.reset();
  } else if (error && error_reach >= cycle) {
    error.reset();
  }
}

}  // namespace detail

}  // namespace orlo::target
