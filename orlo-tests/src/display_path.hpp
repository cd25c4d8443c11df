#pragma once

// Paths as shown in messages and output lines: the path's bytes read as UTF-8,
// with every ill-formed part replaced.

#include <filesystem>
#include <string>
#include <string_view>

namespace orlo::replay {

// `bytes` as valid UTF-8: each maximal ill-formed subsequence (a byte that cannot
// start a sequence, or the longest prefix of a sequence that cannot be completed)
// becomes one U+FFFD replacement character.
std::string lossy_utf8(std::string_view bytes);

// The path's native bytes through lossy_utf8.
std::string display_path(const std::filesystem::path& path);

}  // namespace orlo::replay
