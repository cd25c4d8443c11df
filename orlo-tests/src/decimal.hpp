#pragma once

// Plain decimal numbers on the command lines of phase_replay and
// synth_snapshot.

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace orlo {

// Reads `text` as a plain decimal number in the range of `Unsigned`: digits
// only, no sign, no base prefix, no exponent, no surrounding blanks.
template <class Unsigned>
std::optional<Unsigned> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orlo
