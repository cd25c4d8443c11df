#pragma once

// A small, fully specified pseudo-random generator (SplitMix64). The standard
// library's engines are portable but its distributions are not, so every draw
// the synthesiser makes goes through the helpers below: the same seed gives the
// same snapshot on every platform and standard library.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orlo::synth {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  // An independent stream for one part of the output (for example one phase),
  // so that the parts do not shift each other's draws.
  static Random stream(std::uint64_t seed, std::uint64_t part) {
    Random mixer(seed ^ (part * 0xD1B54A32D192ED03ull));
    return Random(mixer.next());
  }

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, bound); bound 0 gives 0. Multiply-shift, no rejection: the
  // bias is below 2^-40 for the bounds used here.
  std::uint64_t below(std::uint64_t bound) {
    __extension__ using wide = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<wide>(next()) * bound) >> 64);
  }

  // Uniform in [low, high]; requires low <= high.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + below(high - low + 1); }

  // True with probability numerator / denominator.
  bool chance(std::uint64_t numerator, std::uint64_t denominator) { return below(denominator) < numerator; }

  // Fisher-Yates shuffle of the whole list.
  template <class T>
  void shuffle(std::vector<T>& values) {
    for (std::size_t index = values.size(); index > 1; --index) {
      std::swap(values[index - 1], values[below(index)]);
    }
  }

 private:
  std::uint64_t state_;
};

}  // namespace orlo::synth
