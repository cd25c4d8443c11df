#pragma once

// The record of everything placed on one tile during one exchange phase: the
// outgoing messages it sends, the timed incoming-control writes it issues for
// what it receives, its open receive stream and its horizon. The phase builder
// keeps one per tile, asks it for the earliest offset at which a new row fits,
// appends the row at the chosen offset, and finally emits it as the tile's
// exchange program.
//
// Rules that keep the finished program encodable:
//   - senders never overlap;
//   - initial-control rule: a message must begin with an explicit send of at
//     least one word before it can carry a control, and a control carried by
//     a send is issued one cycle before it takes effect, so no receive event
//     may take effect at a sender's start cycle or the cycle after it;
//   - two receive events share a cycle only as one PIC and one XPIC control,
//     except that a new ordinary source that starts exactly where the open
//     ordinary stream's source ends replaces that stream's neutral control.
//
// Alongside the lists in append order the schedule keeps two indexes (senders
// by start cycle with the free gap after each, receive events by cycle), so
// that every lookup and every placement costs logarithmic time in what is
// already placed. Appends check everything before changing anything: a failed
// append leaves the schedule as it was.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orlo/target/exchange/receive_controls.hpp"
#include "orlo/target/exchange/row.hpp"
#include "orlo/target/exchange/row_timing.hpp"
#include "orlo/target/exchange_error.hpp"

namespace orlo::target {

// One placed outgoing message; it occupies [start_cycles, end_cycles).
struct ScheduledSenderRow {
  Row row{};
  std::uint32_t start_cycles = 0;
  std::uint32_t end_cycles = 0;

  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

// A checked sender placement, ready to be applied to the schedule it was
// checked against (unchanged since).
struct SenderPlacement {
  ScheduledSenderRow sender;
  std::uint32_t horizon_cycles = 0;

  friend bool operator==(const SenderPlacement&, const SenderPlacement&) = default;
};

// A checked receiver placement, ready to be applied to the schedule it was
// checked against (unchanged since).
struct ReceiverPlacement {
  ScheduledReceiverWindow window;
  // The stream that the placement opens.
  ReceiveStream stream;
  // The new source write takes the place of the open stream's neutral write.
  bool replaces_neutral = false;

  friend bool operator==(const ReceiverPlacement&, const ReceiverPlacement&) = default;
};

namespace detail {

// Disjoint, non-empty cycle intervals ordered by start, each with the length of
// the free gap up to the next one. A treap stored in one vector, so copies are
// plain vector copies; every operation takes expected logarithmic time.
class SenderIntervalIndex {
 public:
  struct Interval {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };

  std::size_t size() const { return nodes_.size(); }
  void reserve(std::size_t intervals) { nodes_.reserve(intervals); }
  // Adds [start, end), which overlaps no stored interval.
  void insert(std::uint32_t start, std::uint32_t end);
  // The first stored interval (in cycle order) that overlaps [start, end).
  std::optional<Interval> first_overlap(std::uint32_t start, std::uint64_t end) const;
  // The smallest x >= start such that [x, x + length) overlaps nothing.
  std::uint64_t first_fit(std::uint32_t start, std::uint64_t length) const;
  // Whether some interval starts exactly at `cycles`.
  bool has_start(std::uint32_t cycles) const;
  // Whether some interval starts in [first, last].
  bool has_start_between(std::uint32_t first, std::uint32_t last) const;

 private:
  struct Node {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    // Cycles free after this interval, up to the next one (unbounded for the last).
    std::uint64_t gap = 0;
    // Largest gap in this node's subtree.
    std::uint64_t subtree_gap = 0;
    std::uint32_t priority = 0;
    std::int32_t left = -1;
    std::int32_t right = -1;
  };

  void pull(std::int32_t node);
  void split(std::int32_t node, std::uint32_t key, std::int32_t& left, std::int32_t& right);
  std::int32_t insert_node(std::int32_t node, std::int32_t inserted);
  void set_gap(std::int32_t node, std::uint32_t key, std::uint64_t gap);
  // Last node with start <= key, first node with start > key (-1 when none).
  std::int32_t floor(std::uint32_t key) const;
  std::int32_t higher(std::uint32_t key) const;
  // First node in order with start >= key and gap >= length (-1 when none).
  std::int32_t first_gap(std::int32_t node, std::uint32_t key, std::uint64_t length) const;

  std::vector<Node> nodes_;
  std::int32_t root_ = -1;
};

// Receive events by cycle: (cycles, kind) pairs, sorted by cycles.
class ReceiveEventIndex {
 public:
  struct Entry {
    std::uint32_t cycles = 0;
    ReceiveEventKind kind = ReceiveEventKind::OrdinarySource;
  };

  void insert(std::uint32_t cycles, ReceiveEventKind kind);
  void reserve(std::size_t events) { entries_.reserve(events); }
  // Removes one entry equal to (cycles, kind); false when there is none.
  bool erase(std::uint32_t cycles, ReceiveEventKind kind);
  // Whether some entry lies in [first, last].
  bool any_between(std::uint32_t first, std::uint32_t last) const;
  // The entries at `cycles`.
  std::span<const Entry> at(std::uint32_t cycles) const;

 private:
  std::vector<Entry> entries_;
};

// Where the emission of a tile program stands: the next receive event and
// sender to emit (indices into the ordered lists), the cycle reached, whether
// the word count so far is odd, and whether the Return word is out.
struct EmissionCursor {
  std::size_t event_index = 0;
  std::size_t sender_index = 0;
  std::uint32_t event_cycles = 0;
  bool odd_words = false;
  bool finished = false;
};

// The emission of a schedule's own program, recorded step by step as far as
// it has been needed. A step is one group of receive events issued while the
// tile is idle, or one sender message with the delay before it and the events
// it carries, or the final delay and Return word. Each step records the cursor
// before it and its reach: the last cycle whose contents the step depends on
// (unbounded for the steps that depend on the horizon). A change at cycle c
// or later leaves every step whose reach lies before c, and the cursor after
// it, as it was.
struct EmissionTrace {
  struct Step {
    EmissionCursor before;
    std::uint64_t reach = 0;
  };
  std::vector<Step> steps;
  // The cursor after the last recorded step.
  EmissionCursor frontier;
  // Set when the step at the frontier fails; its reach is error_reach.
  std::optional<ExchangeError> error;
  std::uint64_t error_reach = 0;

  // Forgets every step a change at `cycle` or later can affect.
  void invalidate(std::uint64_t cycle);
};

// The reusable buffers of the check-only emissions (emission.hpp).
struct EmissionScratch;

}  // namespace detail

class TileProgramSchedule {
 public:
  // Outgoing messages in append order; pairwise non-overlapping.
  const std::vector<ScheduledSenderRow>& senders() const { return senders_; }
  // Receive events (cycles from the phase-entry sync) in append order, not sorted.
  const std::vector<ReceiveEvent>& receive_events() const { return receive_events_; }
  // The tile's horizon: the largest horizon of anything placed; 0 when nothing was.
  std::uint32_t event_cycles() const { return event_cycles_; }
  // The most recent receive; absent before the first.
  const std::optional<ReceiveStream>& receive_stream() const { return receive_stream_; }

  // The smallest offset >= requested at which `row` can be sent from this tile:
  // no overlap with a placed message, no receive event at the new start cycle
  // or the cycle after it. Fails with "send offset overflow".
  ExchangeResult<std::uint32_t> earliest_sender_offset(const Row& row, std::uint32_t requested) const;
  // The same from the row's timing at offset 0.
  ExchangeResult<std::uint32_t> earliest_sender_offset(const SenderRowTiming& base, std::uint32_t requested) const;

  // The smallest offset >= requested at which receive `row` of received_words
  // items can be placed: after the open stream's source and payload, with no
  // receive event colliding with a placed one and none at a sender's start
  // cycle or the cycle after it. An offset returned here is accepted by
  // append_receiver_at.
  ExchangeResult<std::uint32_t> earliest_receiver_offset(const Row& row, std::uint32_t received_words,
                                                         std::uint32_t requested) const;
  // The same from the row's receive timing at offset 0.
  ExchangeResult<std::uint32_t> earliest_receiver_offset(const ReceiveRowTiming& base, std::uint32_t received_words,
                                                         std::uint32_t requested) const;

  // Records the sender row at `schedule_offset`. Fails with "overlapping
  // outgoing messages" or "unencodable initial send control".
  ExchangeResult<void> append_sender_at(const Row& row, std::uint32_t schedule_offset);

  // Records the receive row at `schedule_offset` and returns its window. Fails
  // with "receive address overflow" or "overlapping receive streams".
  ExchangeResult<ScheduledReceiverWindow> append_receiver_at(const Row& row, std::uint32_t schedule_offset,
                                                             std::uint32_t received_words);

  // The two halves of append_sender_at: every check, then the change. Apply a
  // placement only to the schedule it was checked against, unchanged since.
  ExchangeResult<SenderPlacement> check_sender_at(const Row& row, std::uint32_t schedule_offset) const;
  ExchangeResult<SenderPlacement> check_sender_at(const Row& row, const SenderRowTiming& base,
                                                  std::uint32_t schedule_offset) const;
  void apply_sender(const SenderPlacement& placement);

  // The two halves of append_receiver_at, from the row's timing at offset 0.
  ExchangeResult<ReceiverPlacement> check_receiver_at(const ReceiveRowTiming& base, std::uint32_t schedule_offset,
                                                      std::uint32_t received_words) const;
  void apply_receiver(const ReceiverPlacement& placement);

  // Makes room for `senders` more outgoing messages and `receive_events` more
  // receive events (capacity only; nothing observable changes).
  void reserve(std::size_t senders, std::size_t receive_events);

  // Raises the horizon to at least `cycles` without placing anything (the
  // partner tile of a paired sender stays busy until the sender's horizon).
  void raise_event_cycles(std::uint32_t cycles);

  // The tile's exchange program for the phase (emission); the schedule is not changed.
  ExchangeResult<std::vector<std::uint32_t>> finish() const;

  // Whether the program would still emit with the placement (checked against
  // this schedule, unchanged since) applied: nothing, or the error its
  // emission would stop with. The same answer as emitting the whole program,
  // found by emitting only from the last recorded point of this schedule's
  // own emission that the placement cannot affect. The emission runs in
  // `scratch`, or in buffers local to the call.
  ExchangeResult<void> check_encodable_with(const SenderPlacement& placement, detail::EmissionScratch& scratch) const;
  ExchangeResult<void> check_encodable_with(const ReceiverPlacement& placement,
                                            detail::EmissionScratch& scratch) const;
  ExchangeResult<void> check_encodable_with(const SenderPlacement& placement) const;
  ExchangeResult<void> check_encodable_with(const ReceiverPlacement& placement) const;

  // Whether the program is plain and stays plain with the placement (checked
  // against this schedule, unchanged since) applied; see plain_.
  bool stays_plain_with(const SenderPlacement& placement) const;
  bool stays_plain_with(const ReceiverPlacement& placement) const;

  // The senders ordered by start cycle and the receive events ordered by
  // cycle, ties in append order: the order in which emission takes them.
  const std::vector<ScheduledSenderRow>& ordered_senders() const {
    prepare_ordered();
    return ordered_senders_;
  }
  const std::vector<ReceiveEvent>& ordered_events() const {
    prepare_ordered();
    return ordered_events_;
  }

  // Schedules are equal when their senders, receive events, horizons and
  // receive streams are.
  friend bool operator==(const TileProgramSchedule& left, const TileProgramSchedule& right) {
    return left.event_cycles_ == right.event_cycles_ && left.receive_stream_ == right.receive_stream_ &&
           left.senders_ == right.senders_ && left.receive_events_ == right.receive_events_;
  }

 private:
  // Whether a receive event takes effect at `start` or at start + 1 (saturating).
  bool receive_event_at_send_start(std::uint32_t start) const;
  // Whether a sender starts at `cycles` or at cycles - 1.
  bool sender_starts_at_or_before(std::uint32_t cycles) const;

  // Records the emission of this schedule's program up to the first step
  // whose reach is at least `cycle` (or to its end or first failure);
  // `words` is the buffer each step is emitted into.
  void extend_trace(std::uint64_t cycle, std::vector<std::uint32_t>& words) const;
  // The shared part of both check_encodable_with: `cycle` is the first cycle
  // the placement changes, `horizon` the tile horizon after it, and the
  // ordered lists from the resume point on are built by `suffix`; the
  // emission runs in `scratch`.
  template <class Suffix>
  ExchangeResult<void> check_from_trace(std::uint64_t cycle, std::uint32_t horizon, const Suffix& suffix,
                                        detail::EmissionScratch& scratch) const;
  // Whether some group of ordered events at `cycles` cannot be issued.
  bool event_group_invalid(std::uint32_t cycles) const;
  // Where `sender` goes among the ordered senders (after every one starting
  // no later), and whether it overlaps a neighbour there.
  std::pair<std::vector<ScheduledSenderRow>::iterator, bool> ordered_sender_slot(
      const ScheduledSenderRow& sender) const;

  std::vector<ScheduledSenderRow> senders_;
  std::vector<ReceiveEvent> receive_events_;
  std::uint32_t event_cycles_ = 0;
  std::optional<ReceiveStream> receive_stream_;

  // Whether the program is plain: every receive event is alone at its cycle,
  // lies after cycle 0, within the horizon and clear of every sender's first
  // two cycles, and is a PIC or XPIC delay that takes any advance up to its
  // maximum; every sender row has one explicit send and as many payload words
  // as its interval has cycles, and no two senders overlap. Emission of a
  // plain program issues every event by a timed delay or a single-control
  // send and cannot fail, so encoding checks on it need no emission.
  bool plain() const;
  // Whether the whole program is plain, from the lists.
  bool plain_from_lists() const;
  // Kept only from the first encoding check on (plain placement does not
  // need it): plain_known_ says whether plain_ holds the answer.
  mutable bool plain_known_ = false;
  mutable bool plain_ = true;

  // Builds the ordered lists and their counts from the lists in append order
  // the first time they are needed; from then on every append keeps them.
  void prepare_ordered() const;

  // Kept only once prepare_ordered has run (encoding checks need them; plain
  // placement does not).
  mutable bool ordered_ready_ = false;
  mutable std::vector<ScheduledSenderRow> ordered_senders_;
  mutable std::vector<ReceiveEvent> ordered_events_;
  // Groups of ordered events at one cycle that no instruction can issue.
  mutable std::size_t invalid_event_groups_ = 0;
  // Set when two ordered senders overlap (never, through the checked appends).
  mutable bool senders_overlap_ = false;
  // Empty until the ordered lists are kept.
  mutable detail::EmissionTrace trace_;

  detail::SenderIntervalIndex sender_index_;
  detail::ReceiveEventIndex event_index_;
};

}  // namespace orlo::target
