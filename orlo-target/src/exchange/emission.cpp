#include "orlo/target/exchange/emission.hpp"

#include <algorithm>
#include <iterator>

#include "orlo/target/instruction.hpp"

namespace orlo::target {

namespace {

constexpr std::uint32_t send_count_field_mask = 0x3Fu << 21;

// Whether the program's word count has the required parity.
bool word_count_has_parity(const std::vector<std::uint32_t>& words, std::uint32_t parity) {
  return (words.size() & 1u) == parity;
}

// The end of the group of events sharing the cycle of events[begin].
std::size_t control_group_end(std::span<const ReceiveEvent> events, std::size_t begin) {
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
  const auto before = [&](const T& left, const T& right) { return key(left) < key(right); };
  if (std::is_sorted(items.begin(), items.end(), before)) return items;
  keys.clear();
  for (std::size_t index = 0; index < items.size(); ++index) {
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
    std::merge(items.begin(), items.end(), extra.begin(), extra.end(), std::back_inserter(storage), before);
    return storage;
  }
  joined.assign(items.begin(), items.end());
  joined.insert(joined.end(), extra.begin(), extra.end());
  return stably_ordered(std::span<const T>(joined), storage, keys, key);
}

// Buffers reused by the check-only emissions; after the first few checks of a
// run none of them allocates.
struct EmissionScratch {
  std::vector<ScheduledSenderRow> joined_senders;
  std::vector<ScheduledSenderRow> ordered_senders;
  std::vector<ReceiveEvent> kept_events;
  std::vector<ReceiveEvent> joined_events;
  std::vector<ReceiveEvent> ordered_events;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> words;
};

EmissionScratch& emission_scratch() {
  thread_local EmissionScratch scratch;
  return scratch;
}

std::uint32_t start_of(const ScheduledSenderRow& sender) { return sender.start_cycles; }
std::uint32_t cycles_of(const ReceiveEvent& event) { return event.cycles; }

}  // namespace

ExchangeResult<std::uint32_t> resize_send(std::uint32_t instruction, std::uint32_t words) {
  if (!is_send(instruction) || words < 1 || words > maximum_send_words) {
    return schedule_error("initial send size");
  }
  return (instruction & ~send_count_field_mask) | ((words - 1) << 21);
}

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

ExchangeResult<void> emit_sender_words(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                       std::uint32_t initial_instruction, std::uint32_t direction,
                                       std::uint32_t& remaining, std::uint32_t& sent, bool& started,
                                       std::uint32_t count, std::optional<std::uint32_t> final_word_parity) {
  if (count > remaining) return schedule_error("sender payload overflow");
  if (count == 0) {
    if (!started) return schedule_error("unencodable initial send control");
    if (final_word_parity && !word_count_has_parity(words, *final_word_parity)) {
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
  if (final_word_parity && ((words.size() + chunk_count) & 1u) != *final_word_parity) {
    const std::uint32_t last = further == 0 ? first : rest - (further - 1) * maximum_send_off_words;
    if (last >= 2) {
      split = chunk_count - 1;
    } else if (chunk_count >= 2) {
      split = chunk_count - 2;  // a full chunk
    } else {
      return schedule_error(sendpicp_alignment_reason);
    }
  }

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
    const std::uint32_t chunk = std::min(left, started ? maximum_send_off_words : maximum_send_words);
    left -= chunk;
    if (split && index == *split) {
      if (auto emitted = emit(1); !emitted) return emitted;
      if (auto emitted = emit(chunk - 1); !emitted) return emitted;
    } else {
      if (auto emitted = emit(chunk); !emitted) return emitted;
    }
  }

  if (final_word_parity && !word_count_has_parity(words, *final_word_parity)) {
    return schedule_error(sendpicp_alignment_reason);
  }
  return {};
}

ExchangeResult<void> append_sender_message(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                                           const ScheduledSenderRow& sender, std::span<const ReceiveEvent> controls) {
  if (auto reached = append_plain_delay(words, event_cycles, sender.start_cycles); !reached) return reached;

  const auto payload = sender_payload(sender.row);
  if (!payload) return std::unexpected(payload.error());
  const std::uint32_t initial = payload->initial;
  const std::uint32_t direction = send_control_bits(initial);
  const std::uint32_t initial_source = send_source_word(initial);
  std::uint32_t remaining = payload->words;
  std::uint32_t sent = 0;
  bool started = false;

  std::size_t begin = 0;
  while (begin < controls.size()) {
    const std::size_t end = control_group_end(controls, begin);
    const std::span<const ReceiveEvent> group = controls.subspan(begin, end - begin);
    const bool pair = group.size() >= 2;

    // The carrying send word starts one cycle before the control takes
    // effect; plain payload words fill the cycles up to it.
    const std::uint32_t cycles = group.front().cycles;
    if (cycles == 0) return schedule_error("send control at phase entry");
    const std::uint32_t control_start = cycles - 1;
    if (control_start < event_cycles) return schedule_error("send control order");
    const std::uint32_t distance = control_start - event_cycles;
    if (distance >= remaining) return schedule_error("send control beyond payload");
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
      next_boundary = next_cycles > 0 ? next_cycles - 1 : 0;
      next_is_pair = control_group_end(controls, end) - end >= 2;
    }
    if (next_boundary < event_cycles) return schedule_error("send control order");
    std::uint32_t available = next_boundary - event_cycles;
    // Leave a plain payload word before the next SENDPICP to restore even alignment.
    if (next_is_pair && ((words.size() + group.size()) & 1u) != 0 && available > 1) --available;
    const std::uint32_t chunk = std::min({available, maximum_send_words, remaining});
    if (chunk == 0) return schedule_error("empty receive-control continuation");

    if (pair) {
      // The SENDPICP restates the message's current source address.
      std::uint32_t source;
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
    event_cycles += chunk;
    sent += chunk;
    remaining -= chunk;
    begin = end;
  }

  // The end cycle cannot lie beyond the 32-bit range, so a payload that would
  // run the clock past it cannot end there.
  if (!started) {
    const std::uint32_t chunk = std::min(remaining, maximum_send_words);
    const auto first = resize_send(initial, chunk);
    if (!first) return std::unexpected(first.error());
    if (__builtin_add_overflow(event_cycles, chunk, &event_cycles)) return schedule_error("sender payload horizon");
    words.push_back(*first);
    sent += chunk;
    remaining -= chunk;
  }
  while (remaining > 0) {
    const std::uint32_t chunk = std::min(remaining, maximum_send_off_words);
    if (__builtin_add_overflow(event_cycles, chunk, &event_cycles)) return schedule_error("sender payload horizon");
    words.push_back(send_off(chunk - 1, direction, 0));
    remaining -= chunk;
  }

  if (event_cycles != sender.end_cycles) return schedule_error("sender payload horizon");
  return {};
}

namespace {

// The program of senders ordered by start cycle and events ordered by cycle,
// appended to `words`.
ExchangeResult<void> emit_ordered_program(std::span<const ScheduledSenderRow> senders,
                                          std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles,
                                          std::vector<std::uint32_t>& words) {
  for (std::size_t index = 1; index < senders.size(); ++index) {
    if (senders[index - 1].end_cycles > senders[index].start_cycles) {
      return schedule_error("overlapping outgoing messages");
    }
  }
  if (auto valid = validate_receive_events(events); !valid) return valid;

  std::uint32_t event_cycles = 0;
  std::size_t next = 0;
  for (const ScheduledSenderRow& sender : senders) {
    std::size_t before_end = next;
    while (before_end < events.size() && events[before_end].cycles < sender.start_cycles) ++before_end;
    if (auto issued = append_receive_events(words, event_cycles, events.subspan(next, before_end - next),
                                            sender.start_cycles, true);
        !issued) {
      return issued;
    }
    std::size_t carried_end = before_end;
    while (carried_end < events.size() && events[carried_end].cycles <= sender.end_cycles) ++carried_end;
    if (auto emitted =
            append_sender_message(words, event_cycles, sender, events.subspan(before_end, carried_end - before_end));
        !emitted) {
      return emitted;
    }
    next = carried_end;
  }

  if (auto issued = append_receive_events(words, event_cycles, events.subspan(next), horizon_cycles, true); !issued) {
    return issued;
  }
  words.push_back(return_word);
  return {};
}

// Emission into the scratch word list.
ExchangeResult<std::span<const std::uint32_t>> check_ordered_program(std::span<const ScheduledSenderRow> senders,
                                                                     std::span<const ReceiveEvent> events,
                                                                     std::uint32_t horizon_cycles,
                                                                     EmissionScratch& scratch) {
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

ExchangeResult<std::span<const std::uint32_t>> check_finish(const TileProgramSchedule& schedule) {
  EmissionScratch& scratch = emission_scratch();
  const auto senders = stably_ordered(std::span<const ScheduledSenderRow>(schedule.senders()), scratch.ordered_senders,
                                      scratch.keys, start_of);
  const auto events =
      stably_ordered(std::span<const ReceiveEvent>(schedule.receive_events()), scratch.ordered_events, scratch.keys,
                     cycles_of);
  return check_ordered_program(senders, events, schedule.event_cycles(), scratch);
}

ExchangeResult<std::span<const std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                                 const SenderPlacement& placement) {
  EmissionScratch& scratch = emission_scratch();
  const auto senders =
      stably_ordered_with(std::span<const ScheduledSenderRow>(schedule.senders()),
                          std::span<const ScheduledSenderRow>(&placement.sender, 1), scratch.joined_senders,
                          scratch.ordered_senders, scratch.keys, start_of);
  const auto events = stably_ordered(std::span<const ReceiveEvent>(schedule.receive_events()), scratch.ordered_events,
                                     scratch.keys, cycles_of);
  return check_ordered_program(senders, events, std::max(schedule.event_cycles(), placement.horizon_cycles), scratch);
}

ExchangeResult<std::span<const std::uint32_t>> check_finish_with(const TileProgramSchedule& schedule,
                                                                 const ReceiverPlacement& placement) {
  EmissionScratch& scratch = emission_scratch();
  const auto senders = stably_ordered(std::span<const ScheduledSenderRow>(schedule.senders()),
                                      scratch.ordered_senders, scratch.keys, start_of);

  // The placement's source write replaces the open stream's last neutral
  // write at the cycle where that stream's source ends.
  const std::vector<ReceiveEvent>& existing = schedule.receive_events();
  std::span<const ReceiveEvent> kept = existing;
  if (placement.replaces_neutral && schedule.receive_stream()) {
    const std::uint32_t cycles = schedule.receive_stream()->source_end_cycles;
    const auto replaced = std::find_if(existing.rbegin(), existing.rend(), [cycles](const ReceiveEvent& event) {
      return event.kind == ReceiveEventKind::OrdinaryNeutral && event.cycles == cycles;
    });
    if (replaced != existing.rend()) {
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

ExchangeResult<std::vector<std::uint32_t>> TileProgramSchedule::finish() const {
  return build_scheduled_program(senders(), receive_events(), event_cycles());
}

}  // namespace orlo::target
