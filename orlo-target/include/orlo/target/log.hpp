#pragma once

// A minimal structured-log facility: debug events with a target, a message and
// named fields. Nothing is recorded unless a sink is installed; when none is,
// ORLO_DEBUG does not even evaluate or format its fields.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orlo::log {

struct Field {
  std::string_view name;
  std::string value;

  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  std::string_view target;
  std::string_view message;
  std::vector<Field> fields;

  // The value of the named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` (an empty function removes it) and returns the previous one.
Sink set_sink(Sink sink);
bool enabled();
void emit(Event event);

// A field whose value is formatted with `{}`.
template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// Captures every event while alive; restores the previous sink on destruction.
class CapturingSink {
 public:
  CapturingSink();
  ~CapturingSink();
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  const std::vector<Event>& events() const { return events_; }

 private:
  std::vector<Event> events_;
  Sink previous_;
};

}  // namespace orlo::log

// ORLO_DEBUG("orlo_target::exchange", "assembled multicast exchange",
//            orlo::log::field("source", s), ...);
#define ORLO_DEBUG(target, message, ...)                                 \
  do {                                                                   \
    if (::orlo::log::enabled()) {                                        \
      ::orlo::log::emit(::orlo::log::Event{(target), (message), {__VA_ARGS__}}); \
    }                                                                    \
  } while (false)
