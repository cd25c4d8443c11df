#include "display_path.hpp"

#include <cstddef>
#include <cstdint>

namespace orlo::replay {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the sequence a lead byte opens, and the allowed range of the byte
// after it (later continuation bytes are always 0x80..0xBF); length 0 for a byte
// that cannot start a sequence.
struct LeadByte {
  std::size_t length;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

constexpr LeadByte classify(std::uint8_t byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    const LeadByte lead = classify(static_cast<std::uint8_t>(bytes[position]));
    if (lead.length == 0) {
      text += replacement_character;
      ++position;
      continue;
    }
    // Count the bytes that still fit the sequence; a shortfall is one ill-formed part.
    std::size_t valid = 1;
    while (valid < lead.length && position + valid < bytes.size()) {
      const auto byte = static_cast<std::uint8_t>(bytes[position + valid]);
      const std::uint8_t low = valid == 1 ? lead.second_low : std::uint8_t{0x80};
      const std::uint8_t high = valid == 1 ? lead.second_high : std::uint8_t{0xBF};
      if (byte < low || byte > high) break;
      ++valid;
    }
    if (valid == lead.length) {
      text.append(bytes.substr(position, valid));
    } else {
      text += replacement_character;
    }
    position += valid;
  }
  return text;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace orlo::replay
