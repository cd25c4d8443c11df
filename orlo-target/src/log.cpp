/*
 * Sends log events to one process-wide sink, a callable that is empty while logging is off.
 * set_sink swaps in a new sink and returns the old one. CapturingSink installs a collector for its
 * own lifetime and puts the previous sink back when it is destroyed.
 */
#include "orlo/target/log.hpp"

namespace orlo::log {

namespace {
// The process's one sink; empty means logging is off.
Sink& current_sink() {
  static Sink sink;
  return sink;
}
}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const auto& entry : fields) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

Sink set_sink(Sink sink) { return std::exchange(current_sink(), std::move(sink)); }

bool enabled() { return static_cast<bool>(current_sink()); }

void emit(Event event) {
  if (auto& sink = current_sink()) sink(event);
}

CapturingSink::CapturingSink() {
  previous_ = set_sink([this](const Event& event) { events_.push_back(event); });
}

CapturingSink::~CapturingSink() { set_sink(std::move(previous_)); }

}  // namespace orlo::log
