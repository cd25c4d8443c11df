#include "orlo/target/topology.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>

namespace orlo::target {

namespace {

constexpr std::array<std::uint16_t, x612_tile_count> make_x612_table() {
  std::array<std::uint16_t, x612_tile_count> table{};
  for (std::uint16_t logical = 0; logical < x612_tile_count; ++logical) {
    table[logical] = x612_logical_to_physical(logical);
  }
  return table;
}

constexpr std::array<std::uint16_t, x612_tile_count> x612_table = make_x612_table();

}  // namespace

ExchangeResult<Topology> Topology::create(std::vector<std::uint16_t> logical_to_physical) {
  if (logical_to_physical.empty()) return std::unexpected(ExchangeError::receiver_set());
  // One bit per possible 16-bit physical number.
  auto seen = std::make_unique<std::bitset<65536>>();
  for (const std::uint16_t physical : logical_to_physical) {
    if (seen->test(physical)) return std::unexpected(ExchangeError::receiver_set());
    seen->set(physical);
  }
  return Topology(std::move(logical_to_physical));
}

Topology Topology::x612() { return Topology(std::vector<std::uint16_t>(x612_table.begin(), x612_table.end())); }

ExchangeResult<Topology> Topology::prefix(std::uint16_t tile_count) const {
  if (tile_count == 0) return std::unexpected(ExchangeError::receiver_set());
  // A prefix of a non-empty table without repeats is itself non-empty and
  // without repeats, so the checks of create need not run again.
  const std::size_t count = std::min<std::size_t>(tile_count, logical_to_physical_.size());
  return Topology(std::vector<std::uint16_t>(logical_to_physical_.begin(),
                                             logical_to_physical_.begin() + static_cast<std::ptrdiff_t>(count)));
}

ExchangeResult<std::uint16_t> Topology::paired_logical(std::uint16_t logical) const {
  const auto physical_number = physical(logical);
  if (!physical_number) return std::unexpected(physical_number.error());
  const std::uint16_t partner = static_cast<std::uint16_t>(*physical_number ^ 2u);
  // The partner is defined as the first table index holding `partner`. The
  // table holds no value twice, so when index logical ^ 1 (the partner on any
  // X612 table) holds it, it is the only and therefore the first such index.
  const std::uint16_t guess = static_cast<std::uint16_t>(logical ^ 1u);
  if (guess < logical_to_physical_.size() && logical_to_physical_[guess] == partner) return guess;
  const auto found = std::find(logical_to_physical_.begin(), logical_to_physical_.end(), partner);
  if (found == logical_to_physical_.end()) return std::unexpected(ExchangeError::tile(logical));
  return static_cast<std::uint16_t>(found - logical_to_physical_.begin());
}

ExchangeResult<bool> Topology::paired_receiver_is_early(std::uint16_t receiver_logical,
                                                        std::uint16_t sender_logical) const {
  const auto receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const std::int32_t local = time_to_mux(*sender, *receiver);
  const std::int32_t borrowed = time_to_mux(*sender, *receiver ^ 2u);
  return local < borrowed;
}

}  // namespace orlo::target
