/*
 * Turns one tile's scheduled outgoing messages and timed receive controls into exchange
 * instruction words, and checks whether a tentative placement would still encode. Emission orders
 * senders by start cycle and events by cycle, stably, then emit_program_step advances an
 * EmissionCursor one step at a time: a receive group before the next message, a message together
 * with the controls it carries as SENDPIC or SENDPICP words, a group after the last message, or
 * the closing delay and Return. The check_finish functions run that whole walk into reusable
 * scratch buffers. TileProgramSchedule keeps a lazily extended trace of each step's starting
 * cursor and reach, so a placement is re-emitted only from the first step it can change. A plain()
 * fast path skips emission entirely when every message and event is of a kind emission can always
 * encode.
 */
#include "orlo/target/exchange/emission.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "orlo/target/instruction.hpp"

namespace orlo::target {

namespace {

// Bits 21..26, the count-minus-one field of an explicit send; resize_send clears it before writing
// the new count.
constexpr std::uint32_t send_count_field_mask = 0x3Fu << 21;

// Whether the program's word count has the required parity.
bool word_count_has_parity(const std::vector<std::uint32_t>& words, std::uint32_t parity) {
  // Parity 0 asks for an even word count, so the next word written lands at an even index; 1 asks
  // for an odd count.
  return (words.size() & 1u) == parity;
}

// The end of the group of events sharing the cycle of events[begin].
std::size_t control_group_end(std::span<const ReceiveEvent> events, std::size_t begin) {
  // Relies on events being ordered by cycle. For cycles 5, 5, 9 and begin 0 the result is 2, so
  // events 0 and 1 form one group.
  std::size_t end = begin + 1;
  while (end < events.size() && events[end].cycles == events[begin].cycles) ++end;
  return end;
}

// `items` in order of `key`, ties in their given order. Already ordered input
// (the common case) is used in place; otherwise it is ordered into `storage`,
// through `keys` (key and position), which reuse their capacity.
template <class T, class Key>
std::span<const T> stably_ordered(std::span<const T> items, std::vector<T>& storage, std::vector<std::uint64_t>& keys,
                                  Key key) {
  // Compares by key only, so is_sorted accepts equal keys in any order; such input is already
  // stably ordered and is returned as is.
  const auto before = [&](const T& left, const T& right) { return key(left) < key(right); };
  // The returned span points into `items` here and into `storage` otherwise; it stays valid only
  // until `storage` is next changed.
  if (std::is_sorted(items.begin(), items.end(), before)) return items;
  keys.clear();
  for (std::size_t index = 0; index < items.size(); ++index) {
    // Key in the high 32 bits, position in the low 32, so one integer sort orders by key and
    // breaks ties by position. Keys [7, 3, 7] give entries (7,0), (3,1), (7,2), which sort to
    // positions 1, 0, 2. Keys and positions must each fit in 32 bits.
    keys.push_back((static_cast<std::uint64_t>(key(items[index])) << 32) | index);
  }
  std::sort(keys.begin(), keys.end());
  storage.clear();
  for (const std::uint64_t entry : keys) storage.push_back(items[entry & 0xFFFFFFFFu]);
  return storage;
}

// `items` followed by `extra` (already in order), stably ordered by `key`:
// merged when `items` is in order, else ordered through `joined`.
template <class T, class Key>
std::span<const T> stably_ordered_with(std::span<const T> items, std::span<const T> extra, std::vector<T>& joined,
                                       std::vector<T>& storage, std::vector<std::uint64_t>& keys, Key key) {
  const auto before = [&](const T& left, const T& right) { return key(left) < key(right); };
  if (std::is_sorted(items.begin(), items.end(), before)) {
    // Equal keys keep `items` first, as a stable order of the joined list would.
    storage.clear();
    // std::merge takes from the first range on equal keys, so an existing item precedes an added
    // one at the same key.
    std::merge(items.begin(), items.end(), extra.begin(), extra.end(), std::back_inserter(storage), before);
    return storage;
  }
  // Unordered input: join the lists, then sort by key and position; `extra` sits after `items` in
  // the joined list, so ties keep the same preference as the merge.
  joined.assign(items.begin(), items.end());
  joined.insert(joined.end(), extra.begin(), extra.end());
  return stably_ordered(std::span<const T>(joined), storage, keys, key);
}

using detail::EmissionScratch;

// Sort keys for the two lists: a sender's start cycle and an event's cycle.
std::uint32_t start_of(const ScheduledSenderRow& sender) { return sender.start_cycles; }
std::uint32_t cycles_of(const ReceiveEvent& event) { return event.cycles; }

}  // namespace

// Sets an explicit send to move `words` words (1..64) and keeps its other fields; words 10 writes
// 9 into the count field. Anything other than an explicit send, or a size outside 1..64, fails
// with "initial send size".
ExchangeResult<std::uint32_t> resize_send(std::uint32_t instruction, std::uint32_t words) {
  if (!is_send(instruction) || words < 1 || words > maximum_send_words) {
    return schedule_error("initial send size");
  }
  return (instruction & ~send_count_field_mask) | ((words - 1) << 21);
}

// Sums the words moved by the row's explicit and offset sends and picks the row's single explicit
// send as the message's initial instruction; all other words add nothing. A row with an explicit
// send of 64 and an offset send of 4096 gives initial = that explicit send, words = 4160. A second
// explicit send, no explicit send, or a sum past 32 bits each fail.
ExchangeResult<SenderPayload> sender_payload(const Row& row) {
  std::optional<std::uint32_t> initial;
  std::uint32_t total = 0;
  for (const std::uint32_t word : row) {
    std::uint32_t advance;
    if (is_send(word)) {
      if (initial) return schedule_error("multiple initial sends");
      initial = word;
      advance = send_count(word);
    } else if (is_send_off(word)) {
      advance = send_off_count(word);
    } else {
      continue;
    }
    if (__builtin_add_overflow(total, advance, &total)) return schedule_error("sender payload overflow");
  }
  if (!initial) return schedule_error("sender payload");
  return SenderPayload{*initial, total};
}

// Emits `count` payload words of the message as send words: the resized initial send while the
// message has not started, offset sends after it. Each word moves as many words as cycles it
// occupies, so event_cycles, sent and remaining all advance by each chunk. When final_word_parity
// is set, the word count after emission must have that parity.
ExchangeResult<void> emit_sender_words(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                       std::uint32_t initial_instruction, std::uint32_t direction,
                                       std::uint32_t& remaining, std::uint32_t& sent, bool& started,
                                       std::uint32_t count, std::optional<std::uint32_t> final_word_parity) {
  // `remaining` is what the message still has to send; a request beyond it would run past the
  // message's end.
  if (count > remaining) return schedule_error("sender payload overflow");
  if (count == 0) {
    // With nothing to emit, the message must already have begun: a control word cannot stand in
    // for its opening explicit send.
    if (!started) return schedule_error("unencodable initial send control");
    if (final_word_parity && !word_count_has_parity(words, *final_word_parity)) {
      // No words are emitted here, so a wrong parity cannot be corrected and the retryable
      // alignment error is returned.
      return schedule_error(sendpicp_alignment_reason);
    }
    return {};
  }
  // The words must not run the tile's clock past the 32-bit range.
  if (std::uint32_t end; __builtin_add_overflow(event_cycles, count, &end)) {
    return schedule_error("sender payload overflow");
  }

  // Greedy chunks: the first at most 64 words when it is the message's
  // explicit send, at most 4096 (an offset send) otherwise; every further one
  // at most 4096. Every chunk but the last is full.
  const std::uint32_t first = std::min(count, started ? maximum_send_off_words : maximum_send_words);
  const std::uint32_t rest = count - first;
  const std::uint32_t further = rest / maximum_send_off_words + (rest % maximum_send_off_words != 0 ? 1 : 0);
  const std::uint64_t chunk_count = 1 + static_cast<std::uint64_t>(further);

  // One more word flips the parity: split the last chunk of at least two words
  // into a single word followed by the rest.
  std::optional<std::uint64_t> split;
  // Each chunk costs one word, so the count after emission is words.size() + chunk_count unless a
  // chunk is split into two.
  if (final_word_parity && ((words.size() + chunk_count) & 1u) != *final_word_parity) {
    // The size of the last chunk; with the example above it is 840.
    const std::uint32_t last = further == 0 ? first : rest - (further - 1) * maximum_send_off_words;
    if (last >= 2) {
      // Splitting the last chunk into 1 and the rest adds exactly one word without changing the
      // total sent.
      split = chunk_count - 1;
    } else if (chunk_count >= 2) {
      // The last chunk is a single word, so the chunk before it, which is full and thus at least
      // two words, is split instead.
      split = chunk_count - 2;  // a full chunk
    } else {
      // One chunk of a single word cannot be split, so the parity cannot be reached.
      return schedule_error(sendpicp_alignment_reason);
    }
  }

  // Writes one chunk: the first chunk of the message resizes its explicit send, every later one is
  // an offset send with operand 0.
  const auto emit = [&](std::uint32_t chunk) -> ExchangeResult<void> {
    if (!started) {
      auto initial = resize_send(initial_instruction, chunk);
      if (!initial) return std::unexpected(initial.error());
      words.push_back(*initial);
      started = true;
    } else {
      // A continuation that sends from where the message left off.
      words.push_back(send_off(chunk - 1, direction, 0));
    }
    event_cycles += chunk;
    sent += chunk;
    remaining -= chunk;
    return {};
  };

  std::uint32_t left = count;
  for (std::uint64_t index = 0; left > 0; ++index) {
    // Recomputes the same chunk sizes as above: 64 until the message has started, then 4096.
    const std::uint32_t chunk = std::min(left, started ? maximum_send_off_words : maximum_send_words);
    left -= chunk;
    if (split && index == *split) {
      // Sends one word, then the rest of the chunk; after the first emit the message has started,
      // so the rest goes as an offset send.
      if (auto emitted = emit(1); !emitted) return emitted;
      if (auto emitted = emit(chunk - 1); !emitted) return emitted;
    } else {
      if (auto emitted = emit(chunk); !emitted) return emitted;
    }
  }

  // Confirms that the split achieved the requested parity.
  if (final_word_parity && !word_count_has_parity(words, *final_word_parity)) {
    return schedule_error(sendpicp_alignment_reason);
  }
  return {};
}

// Emits one outgoing message over [start_cycles, end_cycles), weaving in the receive controls
// whose cycles fall inside it. Controls sharing a cycle form a group: a group of one is carried by
// a SENDPIC, a group of two or more by a SENDPICP pair. Plain payload words fill the cycles
// between control words, and the whole message must end exactly at end_cycles.
ExchangeResult<void> append_sender_message(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                           const ScheduledSenderRow& sender, std::span<const ReceiveEvent> controls) {
  if (auto reached = append_plain_delay(words, event_cycles, sender.start_cycles); !reached) return reached;

  const auto payload = sender_payload(sender.row);
  if (!payload) return std::unexpected(payload.error());
  // Direction and source address of the initial send carry over to every continuation and SENDPICP
  // word.
  const std::uint32_t initial = payload->initial;
  const std::uint32_t direction = send_control_bits(initial);
  const std::uint32_t initial_source = send_source_word(initial);
  std::uint32_t remaining = payload->words;
  // Words sent so far; the SENDPICP source address is computed from it.
  std::uint32_t sent = 0;
  bool started = false;

  std::size_t begin = 0;
  while (begin < controls.size()) {
    const std::size_t end = control_group_end(controls, begin);
    const std::span<const ReceiveEvent> group = controls.subspan(begin, end - begin);
    // Two simultaneous controls need the paired SENDPICP, whose two words must start at an even
    // word count.
    const bool pair = group.size() >= 2;

    // The carrying send word starts one cycle before the control takes
    // effect; plain payload words fill the cycles up to it.
    const std::uint32_t cycles = group.front().cycles;
    // A control at cycle 0 would need its carrying word to start at cycle -1.
    if (cycles == 0) return schedule_error("send control at phase entry");
    const std::uint32_t control_start = cycles - 1;
    // Controls must come in cycle order, each after the words already emitted.
    if (control_start < event_cycles) return schedule_error("send control order");
    const std::uint32_t distance = control_start - event_cycles;
    // At least one payload word must be left for the carrying word itself. With remaining 10,
    // event_cycles 100 and a control at 111, control_start is 110 and distance 10, which would
    // leave none.
    if (distance >= remaining) return schedule_error("send control beyond payload");
    // For a pair, the plain words must leave the word count even so that the SENDPICP starts at an
    // even index.
    if (auto emitted = emit_sender_words(words, event_cycles, initial, direction, remaining, sent, started, distance,
                                         pair ? std::optional<std::uint32_t>(0) : std::nullopt);
        !emitted) {
      return emitted;
    }

    // The carrying word runs up to the next control's issue cycle (or the
    // message's end), at most 64 words.
    std::uint32_t next_boundary = sender.end_cycles;
    bool next_is_pair = false;
    if (end < controls.size()) {
      const std::uint32_t next_cycles = controls[end].cycles;
      // A next control at cycle 0 gives boundary 0, which fails the order check below.
      next_boundary = next_cycles > 0 ? next_cycles - 1 : 0;
      next_is_pair = control_group_end(controls, end) - end >= 2;
    }
    if (next_boundary < event_cycles) return schedule_error("send control order");
    std::uint32_t available = next_boundary - event_cycles;
    // Leave a plain payload word before the next SENDPICP to restore even alignment.
    if (next_is_pair && ((words.size() + group.size()) & 1u) != 0 && available > 1) --available;
    // Example: event_cycles 110, boundary 200 and 500 words remaining give a 64-word chunk; the
    // rest is sent as plain words before the next control.
    const std::uint32_t chunk = std::min({available, maximum_send_words, remaining});
    if (chunk == 0) return schedule_error("empty receive-control continuation");

    if (pair) {
      // The SENDPICP restates the message's current source address.
      std::uint32_t source;
      // The source of a SENDPICP is the address of the next unsent word, the initial source plus
      // the words already sent.
      if (__builtin_add_overflow(initial_source, sent, &source)) return schedule_error("SENDPICP source overflow");
      const auto encoded = encode_send_control_pair(chunk - 1, source, direction, group);
      if (!encoded) return std::unexpected(encoded.error());
      words.push_back(encoded->first);
      words.push_back(encoded->second);
    } else {
      // A SENDPIC continues from where the message left off.
      const auto encoded = encode_send_control(chunk - 1, group.front());
      if (!encoded) return std::unexpected(encoded.error());
      words.push_back(*encoded);
    }
    // The carrying word moves `chunk` payload words itself, so it advances the clock like a plain
    // send.
    event_cycles += chunk;
    sent += chunk;
    remaining -= chunk;
    begin = end;
  }

  // The end cycle cannot lie beyond the 32-bit range, so a payload that would
  // run the clock past it cannot end there.
  if (!started) {
    // No control started the message, so its explicit send opens it with up to 64 words and offset
    // sends carry the rest.
    const std::uint32_t chunk = std::min(remaining, maximum_send_words);
    const auto first = resize_send(initial, chunk);
    if (!first) return std::unexpected(first.error());
    if (__builtin_add_overflow(event_cycles, chunk, &event_cycles)) return schedule_error("sender payload horizon");
    words.push_back(*first);
    sent += chunk;
    remaining -= chunk;
  }
  while (remaining > 0) {
    // Offset sends of at most 4096 words each until the payload is exhausted.
    const std::uint32_t chunk = std::min(remaining, maximum_send_off_words);
    if (__builtin_add_overflow(event_cycles, chunk, &event_cycles)) return schedule_error("sender payload horizon");
    words.push_back(send_off(chunk - 1, direction, 0));
    remaining -= chunk;
  }

  // The payload must fill the interval exactly: a message starting at 100 with 150 words must have
  // end_cycles 250.
  if (event_cycles != sender.end_cycles) return schedule_error("sender payload horizon");
  return {};
}

namespace {

// The end of the group of events at the cycle of events[begin].
std::size_t event_group_end(std::span<const ReceiveEvent> events, std::size_t begin) {
  // Same grouping as control_group_end: the events that share the cycle of events[begin].
  std::size_t end = begin + 1;
  while (end < events.size() && events[end].cycles == events[begin].cycles) ++end;
  return end;
}

// The program of senders ordered by start cycle and events ordered by cycle,
// appended to `words`.
ExchangeResult<void> emit_ordered_program(std::span<const ScheduledSenderRow> senders,
                                          std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles,
                                          std::vector<std::uint32_t>& words) {
  // Senders are in start order, so checking neighbours suffices; touching intervals such as [0,
  // 10) and [10, 20) are allowed.
  for (std::size_t index = 1; index < senders.size(); ++index) {
    if (senders[index - 1].end_cycles > senders[index].start_cycles) {
      return schedule_error("overlapping outgoing messages");
    }
  }
  if (auto valid = validate_receive_events(events); !valid) return valid;

  // A fresh cursor starts at cycle 0 with no senders or events consumed; each step moves it until
  // the Return is written.
  detail::EmissionCursor cursor;
  while (!cursor.finished) {
    std::uint64_t reach = 0;
    if (auto emitted = detail::emit_program_step(senders, events, horizon_cycles, cursor, words, reach); !emitted) {
      return emitted;
    }
  }
  return {};
}

// Emission into the scratch word list.
ExchangeResult<std::span<const std::uint32_t>> check_ordered_program(std::span<const ScheduledSenderRow> senders,
                                                                     std::span<const ReceiveEvent> events,
                                                                     std::uint32_t horizon_cycles,
                                                                     EmissionScratch& scratch) {
  // The resulting span points into scratch.words and is valid until that buffer is next used.
  scratch.words.clear();
  if (auto emitted = emit_ordered_program(senders, events, horizon_cycles, scratch.words); !emitted) {
    return std::unexpected(emitted.error());
  }
  return std::span<const std::uint32_t>(scratch.words);
}

}  // namespace

ExchangeResult<std::vector<std::uint32_t>> build_scheduled_program(std::span<const ScheduledSenderRow> senders,
                                                                   std::span<const ReceiveEvent> receive_events,
                                                                   std::uint32_t horizon_cycles) {
  std::vector<ScheduledSenderRow> sender_storage;
  std::vector<ReceiveEvent> event_storage;
  std::vector<std::uint64_t> keys;
  // Both calls share `keys`; each clears it first and writes its result to its own storage, so the
  // first result survives the second call.
  const auto senders_in_order = stably_ordered(senders, sender_storage, keys, start_of);
  const auto events_in_order = stably_ordered(receive_events, event_storage, keys, cycles_of);

  std::vector<std::uint32_t> words;
  // Roughly a delay and a send word or two per message and a word or two per
  // control, plus the Return; the vector grows past this if needed.
  words.reserve(3 * senders_in_order.size() + 2 * events_in_order.size() + 2);
  if (auto emitted = emit_ordered_program(senders_in_order, events_in_order, horizon_cycles, words); !emitted) {
    return std::unexpected(emitted.error());
  }
  return words;
}

// Checks the schedule's full program as it stands, reusing the scratch buffers across calls.
ExchangeResult<std::span<const std::uint32_t>> check_finish(const TileProgramSchedule& schedule,
                                                            EmissionScratch& scratch) {
  const auto senders = stably_ordered(std::span<const ScheduledSenderRow>(schedule.senders()), scratch.ordered_senders,
                                      scratch.keys, start_of);
  const auto events =
      stably_ordered(std::span<const ReceiveEvent>(schedule.receive_events()), scratch.ordered_events, scratch.keys,
                     cycles_of);
  return check_ordered_program(senders, events, schedule.event_cycles(), scratch);
}

// The schedule with one more sender placed; the horizon grows to the placement's if that is later.
ExchangeResult<std::span<const std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                                 const SenderPlacement& placement,
                                                                 EmissionScratch& scratch) {
  const auto senders =
      stably_ordered_with(std::span<const ScheduledSenderRow>(schedule.senders()),
                          std::span<const ScheduledSenderRow>(&placement.sender, 1), scratch.joined_senders,
                          scratch.ordered_senders, scratch.keys, start_of);
  const auto events = stably_ordered(std::span<const ReceiveEvent>(schedule.receive_events()), scratch.ordered_events,
                                     scratch.keys, cycles_of);
  return check_ordered_program(senders, events, std::max(schedule.event_cycles(), placement.horizon_cycles), scratch);
}

// The schedule with a receiver placement's window events added, possibly replacing one existing
// neutral write.
ExchangeResult<std::span<const std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                                 const ReceiverPlacement& placement,
                                                                 EmissionScratch& scratch) {
  const auto senders = stably_ordered(std::span<const ScheduledSenderRow>(schedule.senders()),
                                      scratch.ordered_senders, scratch.keys, start_of);

  // The placement's source write replaces the open stream's last neutral
  // write at the cycle where that stream's source ends.
  const std::vector<ReceiveEvent>& existing = schedule.receive_events();
  std::span<const ReceiveEvent> kept = existing;
  if (placement.replaces_neutral && schedule.receive_stream()) {
    const std::uint32_t cycles = schedule.receive_stream()->source_end_cycles;
    // Searches from the back, so the latest matching neutral in list order is the one removed.
    const auto replaced = std::find_if(existing.rbegin(), existing.rend(), [cycles](const ReceiveEvent& event) {
      return event.kind == ReceiveEventKind::OrdinaryNeutral && event.cycles == cycles;
    });
    if (replaced != existing.rend()) {
      // std::next(...).base() converts the reverse iterator into a forward iterator to the same
      // element, which the two copies below skip.
      const auto position = std::next(replaced).base();
      scratch.kept_events.assign(existing.begin(), position);
      scratch.kept_events.insert(scratch.kept_events.end(), std::next(position), existing.end());
      kept = scratch.kept_events;
    }
  }
  const auto events = stably_ordered_with(kept, std::span<const ReceiveEvent>(placement.window.events),
                                          scratch.joined_events, scratch.ordered_events, scratch.keys, cycles_of);
  return check_ordered_program(senders, events, std::max(schedule.event_cycles(), placement.window.horizon), scratch);
}

namespace {

// A checked program copied out of the scratch it was built in.
ExchangeResult<std::vector<std::uint32_t>> owned(const ExchangeResult<std::span<const std::uint32_t>>& program) {
  // The scratch buffers are local to the caller, so the words must be copied before it returns.
  if (!program) return std::unexpected(program.error());
  return std::vector<std::uint32_t>(program->begin(), program->end());
}

}  // namespace

ExchangeResult<std::vector<std::uint32_t>> check_finish(const TileProgramSchedule& schedule) {
  EmissionScratch scratch;
  return owned(check_finish(schedule, scratch));
}

ExchangeResult<std::vector<std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                             const SenderPlacement& placement) {
  EmissionScratch scratch;
  return owned(check_finish_with(schedule, placement, scratch));
}

ExchangeResult<std::vector<std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                             const ReceiverPlacement& placement) {
  EmissionScratch scratch;
  return owned(check_finish_with(schedule, placement, scratch));
}

namespace detail {

// Performs one emission step and reports in `reach` the last cycle that the step's words depend
// on; later placements from that cycle on can change this step. Events before the next sender's
// start are issued in groups; events at or after it go with that sender's message.
ExchangeResult<void> emit_program_step(std::span<const ScheduledSenderRow> senders,
                                       std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles,
                                       EmissionCursor& cursor, std::vector<std::uint32_t>& words,
                                       std::uint64_t& reach) {
  const std::size_t begin = cursor.event_index;
  if (cursor.sender_index < senders.size()) {
    const ScheduledSenderRow& sender = senders[cursor.sender_index];
    if (begin < events.size() && events[begin].cycles < sender.start_cycles) {
      // A group of the events issued before the sender starts; the last of
      // them runs up to the sender's start.
      const std::size_t end = event_group_end(events, begin);
      // The last group before the sender runs up to the sender's start; any other group runs until
      // the next group's word begins.
      const bool last = end >= events.size() || events[end].cycles >= sender.start_cycles;
      reach = last ? sender.start_cycles : events[end].cycles;
      // The following word begins one cycle before the next group's cycle, or at the sender's
      // start itself.
      const std::uint32_t next_start =
          last ? sender.start_cycles : (events[end].cycles > 0 ? events[end].cycles - 1 : 0);
      if (auto issued = append_receive_group(words, cursor.event_cycles, events.subspan(begin, end - begin),
                                             next_start, true);
          !issued) {
        return issued;
      }
      cursor.event_index = end;
      return {};
    }
    // The delay that ends the events before the sender, then the message with
    // the events it carries.
    reach = sender.end_cycles;
    if (auto reached = append_plain_delay(words, cursor.event_cycles, sender.start_cycles); !reached) return reached;
    std::size_t carried_end = begin;
    while (carried_end < events.size() && events[carried_end].cycles <= sender.end_cycles) ++carried_end;
    if (auto emitted =
            append_sender_message(words, cursor.event_cycles, sender, events.subspan(begin, carried_end - begin));
        !emitted) {
      return emitted;
    }
    cursor.event_index = carried_end;
    ++cursor.sender_index;
    return {};
  }
  if (begin < events.size()) {
    // A group of the events after the last sender; the last one runs up to
    // the horizon.
    const std::size_t end = event_group_end(events, begin);
    const bool last = end >= events.size();
    // The last group's word runs to the horizon, so any later change can affect it.
    reach = last ? unbounded_reach : events[end].cycles;
    const std::uint32_t next_start = last ? horizon_cycles : (events[end].cycles > 0 ? events[end].cycles - 1 : 0);
    if (auto issued =
            append_receive_group(words, cursor.event_cycles, events.subspan(begin, end - begin), next_start, true);
        !issued) {
      return issued;
    }
    cursor.event_index = end;
    return {};
  }
  reach = unbounded_reach;
  // Pads up to the horizon, then closes the program.
  if (auto reached = append_plain_delay(words, cursor.event_cycles, horizon_cycles); !reached) return reached;
  words.push_back(return_word);
  cursor.finished = true;
  return {};
}

}  // namespace detail

namespace {

// Steps of the program of `senders` and `events` from `cursor` (indices into
// those lists) to its end.
ExchangeResult<void> emit_rest(std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> events,
                               std::uint32_t horizon_cycles, detail::EmissionCursor cursor,
                               std::vector<std::uint32_t>& words) {
  // The words are thrown away; the placeholder only reproduces the parity of the real program's
  // word count so that alignment choices come out as they would in full emission.
  words.assign(cursor.odd_words ? 1 : 0, 0);
  while (!cursor.finished) {
    std::uint64_t reach = 0;
    if (auto emitted = detail::emit_program_step(senders, events, horizon_cycles, cursor, words, reach); !emitted) {
      return emitted;
    }
  }
  return {};
}

bool group_cannot_issue(std::span<const ReceiveEvent> group) {
  // Three or more events never fit one instruction; two fit only when
  // receive_events_can_share_instruction allows it.
  return group.size() > 2 || (group.size() == 2 && !receive_events_can_share_instruction(group[0], group[1]));
}

}  // namespace

// Emits further steps, recording each step's starting cursor and reach, until a recorded step
// reaches `cycle`, emission finishes or a step fails. `words` is a scratch buffer reset before
// each step, holding one placeholder word when the program so far has odd length.
void TileProgramSchedule::extend_trace(std::uint64_t cycle, std::vector<std::uint32_t>& words) const {
  prepare_ordered();
  // An earlier call already traced far enough.
  if (!trace_.steps.empty() && trace_.steps.back().reach >= cycle) return;
  while (!trace_.frontier.finished && !trace_.error) {
    detail::EmissionCursor cursor = trace_.frontier;
    words.assign(cursor.odd_words ? 1 : 0, 0);
    std::uint64_t reach = 0;
    if (auto emitted = detail::emit_program_step(ordered_senders_, ordered_events_, event_cycles_, cursor, words,
                                                 reach);
        !emitted) {
      // The failure is kept with its step's reach, so later checks that leave this step unchanged
      // can report it without re-emitting.
      trace_.error = emitted.error();
      trace_.error_reach = reach;
      return;
    }
    // The placeholder makes words.size() carry the whole program's parity, so this records the
    // parity after the step.
    cursor.odd_words = (words.size() & 1u) != 0;
    trace_.steps.push_back(detail::EmissionTrace::Step{trace_.frontier, reach});
    trace_.frontier = cursor;
    if (reach >= cycle) return;
  }
}

// Whether the existing events at `cycles` form a group that cannot be issued; ordered_events_ must
// be sorted by cycle.
bool TileProgramSchedule::event_group_invalid(std::uint32_t cycles) const {
  const auto first = std::lower_bound(ordered_events_.begin(), ordered_events_.end(), cycles,
                                      [](const ReceiveEvent& event, std::uint32_t value) {
                                        return event.cycles < value;
                                      });
  auto last = first;
  while (last != ordered_events_.end() && last->cycles == cycles) ++last;
  return group_cannot_issue(std::span<const ReceiveEvent>(first, last));
}

// Re-emits the program from the first traced step whose reach is at or after `cycle`; steps before
// it end before `cycle` and are unaffected by a change there. partition_point relies on the
// recorded reach values not decreasing.
template <class Suffix>
ExchangeResult<void> TileProgramSchedule::check_from_trace(std::uint64_t cycle, std::uint32_t horizon,
                                                           const Suffix& suffix, EmissionScratch& scratch) const {
  extend_trace(cycle, scratch.trace_words);
  const auto resume = std::partition_point(trace_.steps.begin(), trace_.steps.end(),
                                           [cycle](const detail::EmissionTrace::Step& step) {
                                             return step.reach < cycle;
                                           });
  detail::EmissionCursor start;
  if (resume != trace_.steps.end()) {
    start = resume->before;
  } else {
    // The program emitted so far fails at a step the placement leaves as it is.
    if (trace_.error && trace_.error_reach < cycle) return std::unexpected(*trace_.error);
    start = trace_.frontier;
  }
  // `suffix` builds the sender and event lists from the resume point, with the placement applied.
  suffix(start, scratch.suffix_senders, scratch.suffix_events);
  detail::EmissionCursor cursor = start;
  // The suffix lists start at the resume point, so the indices restart at 0 while the cycle and
  // parity are kept.
  cursor.event_index = 0;
  cursor.sender_index = 0;
  return emit_rest(scratch.suffix_senders, scratch.suffix_events, horizon, cursor, scratch.words);
}

ExchangeResult<void> TileProgramSchedule::check_encodable_with(const SenderPlacement& placement) const {
  EmissionScratch scratch;
  return check_encodable_with(placement, scratch);
}

ExchangeResult<void> TileProgramSchedule::check_encodable_with(const ReceiverPlacement& placement) const {
  EmissionScratch scratch;
  return check_encodable_with(placement, scratch);
}

namespace {

// A receive event that emission can always issue alone: a PIC or XPIC delay,
// whose advance field takes every advance from 1 to its maximum (a word that
// also reads as a plain delay would have its advance set as one).
bool plain_event(const ReceiveEvent& event) {
  // A word that has a maximum advance and is not a plain delay: a PIC or XPIC delay.
  return maximum_timed_instruction_advance(event.instruction).has_value() && !is_delay(event.instruction);
}

// A sender row that emission can always send over its interval: one
// explicit send and as many payload words as the interval has cycles.
bool plain_sender(const ScheduledSenderRow& sender) {
  // Its payload fills a non-empty interval exactly, so emission needs no receive control inside
  // it.
  const auto payload = sender_payload(sender.row);
  return payload && sender.end_cycles > sender.start_cycles &&
         payload->words == sender.end_cycles - sender.start_cycles;
}

}  // namespace

bool TileProgramSchedule::plain() const {
  // Computed once and then reused.
  if (!plain_known_) {
    plain_ = plain_from_lists();
    plain_known_ = true;
  }
  return plain_;
}

bool TileProgramSchedule::plain_from_lists() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;
  intervals.reserve(senders_.size());
  for (const ScheduledSenderRow& sender : senders_) {
    // Every sender must be plain, end by the horizon and have no receive event at its start cycle.
    if (!plain_sender(sender) || sender.end_cycles > event_cycles_ || receive_event_at_send_start(sender.start_cycles)) {
      return false;
    }
    intervals.emplace_back(sender.start_cycles, sender.end_cycles);
  }
  std::sort(intervals.begin(), intervals.end());
  for (std::size_t index = 1; index < intervals.size(); ++index) {
    // Touching intervals are allowed, overlapping ones are not.
    if (intervals[index - 1].second > intervals[index].first) return false;
  }
  std::vector<std::uint32_t> cycles;
  cycles.reserve(receive_events_.size());
  for (const ReceiveEvent& event : receive_events_) {
    // Every event needs a cycle in 1..horizon, a plain word and no sender for which
    // sender_starts_at_or_before holds at its cycle.
    if (event.cycles == 0 || event.cycles > event_cycles_ || !plain_event(event) ||
        sender_starts_at_or_before(event.cycles)) {
      return false;
    }
    cycles.push_back(event.cycles);
  }
  std::sort(cycles.begin(), cycles.end());
  // No two events share a cycle, so each group is a single event.
  return std::adjacent_find(cycles.begin(), cycles.end()) == cycles.end();
}

// Also needs the new sender to be plain and to end by the horizon, which grows to the placement's
// if that is later.
bool TileProgramSchedule::stays_plain_with(const SenderPlacement& placement) const {
  // The placement was checked against this schedule: it overlaps no sender
  // and no receive event lies at its first two cycles.
  return plain() && plain_sender(placement.sender) &&
         placement.sender.end_cycles <= std::max(event_cycles_, placement.horizon_cycles);
}

bool TileProgramSchedule::stays_plain_with(const ReceiverPlacement& placement) const {
  if (!plain()) return false;
  // The horizon of the combined schedule.
  const std::uint32_t horizon = std::max(event_cycles_, placement.window.horizon);
  // The open stream's neutral write that the placement's source write replaces.
  std::optional<std::uint32_t> replaced;
  if (placement.replaces_neutral && receive_stream_) replaced = receive_stream_->source_end_cycles;
  std::uint32_t previous = 0;
  for (const ReceiveEvent& event : placement.window.events) {
    // Strictly increasing and after cycle 0, so no two added events share a cycle.
    if (event.cycles <= previous || event.cycles > horizon) return false;
    previous = event.cycles;
    if (!plain_event(event) || sender_starts_at_or_before(event.cycles)) return false;
    // Counts the existing events at this cycle, not counting the one neutral write being replaced;
    // any left would turn this event into a group.
    std::size_t kept = 0;
    bool neutral_removed = false;
    for (const auto& existing : event_index_.at(event.cycles)) {
      if (replaced && *replaced == event.cycles && !neutral_removed &&
          existing.kind == ReceiveEventKind::OrdinaryNeutral) {
        neutral_removed = true;
        continue;
      }
      ++kept;
    }
    if (kept > 0) return false;
  }
  return true;
}

ExchangeResult<void> TileProgramSchedule::check_encodable_with(const SenderPlacement& placement,
                                                               EmissionScratch& scratch) const {
  // A plain result can always be emitted, so no emission is needed.
  if (stays_plain_with(placement)) return {};
  prepare_ordered();
  // Existing overlapping senders already fail emission, so the full check reports the error
  // emission would give.
  if (senders_overlap_) {
    const auto program = check_finish_with(*this, placement, scratch);
    if (!program) return std::unexpected(program.error());
    return {};
  }
  const ScheduledSenderRow& sender = placement.sender;
  // Emission first rejects overlapping senders; the placed ones never overlap.
  if (ordered_sender_slot(sender).second) return schedule_error("overlapping outgoing messages");
  if (invalid_event_groups_ > 0) return schedule_error("incompatible simultaneous receive controls");

  const std::uint32_t horizon = std::max(event_cycles_, placement.horizon_cycles);
  // A new sender cannot change any step that ends before its start cycle.
  return check_from_trace(sender.start_cycles, horizon,
                          [&](const detail::EmissionCursor& from, std::vector<ScheduledSenderRow>& senders,
                              std::vector<ReceiveEvent>& events) {
                            senders.assign(ordered_senders_.begin() + static_cast<std::ptrdiff_t>(from.sender_index),
                                           ordered_senders_.end());
                            // upper_bound puts the new sender after existing ones with the same
                            // start, as the stable order of the joined list does.
                            const auto at = std::upper_bound(senders.begin(), senders.end(), sender.start_cycles,
                                                             [](std::uint32_t start, const ScheduledSenderRow& placed) {
                                                               return start < placed.start_cycles;
                                                             });
                            senders.insert(at, sender);
                            events.assign(ordered_events_.begin() + static_cast<std::ptrdiff_t>(from.event_index),
                                          ordered_events_.end());
                          },
                          scratch);
}

// Checks a receiver placement by re-emitting from the earliest cycle it touches, after first
// counting the event groups it makes unissuable.
ExchangeResult<void> TileProgramSchedule::check_encodable_with(const ReceiverPlacement& placement,
                                                               EmissionScratch& scratch) const {
  if (stays_plain_with(placement)) return {};
  prepare_ordered();
  const std::vector<ReceiveEvent>& added = placement.window.events;
  // Overlapping senders or unordered added events fall back to the full check, which handles both.
  if (senders_overlap_ || !std::is_sorted(added.begin(), added.end(), [](const ReceiveEvent& left,
                                                                          const ReceiveEvent& right) {
        return left.cycles < right.cycles;
      })) {
    const auto program = check_finish_with(*this, placement, scratch);
    if (!program) return std::unexpected(program.error());
    return {};
  }

  // The open stream's last neutral write that the placement's source write
  // replaces, as a position in the ordered events.
  std::optional<std::size_t> removed;
  if (placement.replaces_neutral && receive_stream_) {
    const std::uint32_t cycles = receive_stream_->source_end_cycles;
    const auto first = std::lower_bound(ordered_events_.begin(), ordered_events_.end(), cycles,
                                        [](const ReceiveEvent& event, std::uint32_t value) {
                                          return event.cycles < value;
                                        });
    // The loop keeps the last match, as the reverse search in check_finish_with does, provided
    // ordered_events_ keeps the list order for equal cycles.
    for (auto it = first; it != ordered_events_.end() && it->cycles == cycles; ++it) {
      if (it->kind == ReceiveEventKind::OrdinaryNeutral) {
        removed = static_cast<std::size_t>(it - ordered_events_.begin());
      }
    }
  }

  // The earliest cycle the placement changes: the removed neutral's cycle or the first added
  // event's. With neither, only the final unbounded steps are re-emitted.
  std::uint64_t cycle = detail::unbounded_reach;
  if (removed) cycle = ordered_events_[*removed].cycles;
  if (!added.empty()) cycle = std::min<std::uint64_t>(cycle, added.front().cycles);

  // The groups the placement touches, before and after.
  std::size_t invalid = invalid_event_groups_;
  {
    // Up to 16 touched cycles fit on the stack; more use the heap.
    std::array<std::uint32_t, 16> inline_touched{};
    std::vector<std::uint32_t> heap_touched;
    std::span<std::uint32_t> touched;
    const std::size_t count = added.size() + (removed ? 1 : 0);
    if (count <= inline_touched.size()) {
      touched = std::span<std::uint32_t>(inline_touched.data(), count);
    } else {
      heap_touched.resize(count);
      touched = heap_touched;
    }
    std::size_t fill = 0;
    for (const ReceiveEvent& event : added) touched[fill++] = event.cycles;
    if (removed) touched[fill++] = ordered_events_[*removed].cycles;
    std::sort(touched.begin(), touched.end());
    const auto unique_end = std::unique(touched.begin(), touched.end());
    for (auto it = touched.begin(); it != unique_end; ++it) {
      const std::uint32_t cycles = *it;
      // Removes the old group's share of the count, then adds the new group's below.
      if (event_group_invalid(cycles)) --invalid;
      // The group after the placement: the kept events, then the added ones.
      std::array<ReceiveEvent, 3> group{};
      std::size_t size = 0;
      const auto first = std::lower_bound(ordered_events_.begin(), ordered_events_.end(), cycles,
                                          [](const ReceiveEvent& event, std::uint32_t value) {
                                            return event.cycles < value;
                                          });
      for (auto event = first; event != ordered_events_.end() && event->cycles == cycles; ++event) {
        if (removed && static_cast<std::size_t>(event - ordered_events_.begin()) == *removed) continue;
        if (size < group.size()) group[size] = *event;
        ++size;
      }
      for (const ReceiveEvent& event : added) {
        if (event.cycles != cycles) continue;
        if (size < group.size()) group[size] = event;
        ++size;
      }
      // Example: one existing event at cycle 40 plus an added one at 40 gives a group of two,
      // invalid unless the two can share an instruction.
      if (group_cannot_issue(std::span<const ReceiveEvent>(group.data(), std::min(size, group.size())))) ++invalid;
    }
  }
  if (invalid > 0) return schedule_error("incompatible simultaneous receive controls");

  const std::uint32_t horizon = std::max(event_cycles_, placement.window.horizon);
  return check_from_trace(cycle, horizon,
                          [&](const detail::EmissionCursor& from, std::vector<ScheduledSenderRow>& senders,
                              std::vector<ReceiveEvent>& events) {
                            senders.assign(ordered_senders_.begin() + static_cast<std::ptrdiff_t>(from.sender_index),
                                           ordered_senders_.end());
                            events.clear();
                            // The kept events from the resume point merged with
                            // the added ones, kept events first on equal cycles.
                            std::size_t next = from.event_index;
                            // Kept events whose cycle is at or before each added event's go first,
                            // matching the stable order of kept events followed by added ones.
                            for (const ReceiveEvent& event : added) {
                              while (next < ordered_events_.size() && ordered_events_[next].cycles <= event.cycles) {
                                if (!removed || next != *removed) events.push_back(ordered_events_[next]);
                                ++next;
                              }
                              events.push_back(event);
                            }
                            for (; next < ordered_events_.size(); ++next) {
                              if (!removed || next != *removed) events.push_back(ordered_events_[next]);
                            }
                          },
                          scratch);
}

// The full program of the schedule as it stands, built in its own buffers.
ExchangeResult<std::vector<std::uint32_t>> TileProgramSchedule::finish() const {
  return build_scheduled_program(senders(), receive_events(), event_cycles());
}

}  // namespace orlo::target
