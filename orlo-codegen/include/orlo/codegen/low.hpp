#pragma once

// Small identifier types of the scheduler.

#include <cstdint>

namespace orlo::codegen {

// A physical exchange phase ID.
class ExchangePhaseId {
 public:
  constexpr ExchangePhaseId() = default;
  static constexpr ExchangePhaseId from_index(std::uint32_t index) { return ExchangePhaseId(index); }
  constexpr std::uint32_t index() const { return index_; }
  friend constexpr bool operator==(ExchangePhaseId, ExchangePhaseId) = default;

 private:
  constexpr explicit ExchangePhaseId(std::uint32_t index) : index_(index) {}
  std::uint32_t index_ = 0;
};

// Identifies the source data of a transfer inside the scheduler.
class LowShardId {
 public:
  constexpr LowShardId() = default;
  static constexpr LowShardId from_index(std::uint32_t index) { return LowShardId(index); }
  constexpr std::uint32_t index() const { return index_; }
  friend constexpr bool operator==(LowShardId, LowShardId) = default;
  friend constexpr auto operator<=>(LowShardId, LowShardId) = default;

 private:
  constexpr explicit LowShardId(std::uint32_t index) : index_(index) {}
  std::uint32_t index_ = 0;
};

}  // namespace orlo::codegen
