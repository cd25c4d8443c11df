/*
 * Checks that a lowered standalone exchange phase agrees with the scheduling problem it came from,
 * and returns the first broken invariant as an error. validate_exchange_schedule first compares
 * the phase id, the per-tile array lengths, the repeat patches and the overall horizon. It then
 * walks the tiles in order: it decodes each program, checks the active flag and matches every
 * activity to its transfer. It also rejects conflicting bus intervals and memory accesses, and
 * counts the activities per transfer. Those counts, gathered across all tiles, are checked only
 * after the loop. bus_intervals_overlap is a helper that reuses a caller-owned scratch vector
 * across tiles and kinds.
 */
#include "orlo/codegen/exchange/validator.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "orlo/codegen/exchange/materialized.hpp"
#include "orlo/target/exchange/parse.hpp"
#include "orlo/target/hardware.hpp"

namespace orlo::codegen {

namespace {

using target::TransferWidth;

// Sorted (start, end) bus intervals of one kind; true when two neighbours overlap.
bool bus_intervals_overlap(const std::vector<ExchangeActivity>& activities, ExchangeActivityKind kind,
                           std::vector<std::pair<std::uint32_t, std::uint32_t>>& scratch) {
  // The caller reuses one scratch vector for every tile and both kinds, so clearing it stops
  // intervals from a previous call from leaking into this check.
  scratch.clear();
  for (const auto& activity : activities) {
    if (activity.kind == kind) scratch.emplace_back(activity.start_cycle, activity.end_cycle);
  }
  std::sort(scratch.begin(), scratch.end());
  for (std::size_t i = 1; i < scratch.size(); ++i) {
    // Intervals are half-open, so ends that only touch pass. For example, (0, 4) and (4, 8) give 4
    // < 4, which is false.
    if (scratch[i].first < scratch[i - 1].second) return true;
  }
  return false;
}

}  // namespace

LoweringResult<void> validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                                const PhysicalExchangePhase& phase) {
  const std::uint32_t p = problem.phase;
  const auto& transfers = problem.transfers;

  // The phase must carry the same index as the problem snapshot it is checked against.
  if (phase.id.index() != p) {
    return invariant_error(fmt::format("phase id {} differs from snapshot phase {}", phase.id.index(), p));
  }

  // All six per-tile arrays must have exactly tile_count entries. Checking this first keeps every
  // later phase.xxx[t] access in range.
  const std::array<std::pair<const char*, std::size_t>, 6> lengths = {{
      {"active", phase.active.size()},
      {"programs", phase.programs.size()},
      {"incoming bases", phase.incoming_bases.size()},
      {"tile horizons", phase.tile_event_cycles.size()},
      {"activities", phase.activities.size()},
      {"repeat patches", phase.repeat_patches.size()},
  }};
  for (const auto& [name, length] : lengths) {
    if (length != tile_count) {
      return invariant_error(fmt::format("phase {} has {} {} entries for {} tiles", p, length, name, tile_count));
    }
  }

  // Any non-empty patch list rejects the whole phase; only empty lists are accepted here.
  for (const auto& patches : phase.repeat_patches) {
    if (!patches.empty()) {
      return invariant_error(fmt::format("standalone phase {} unexpectedly contains repeat patches", p));
    }
  }

  // The phase horizon must equal the largest tile horizon. With no tiles the maximum stays 0, so
  // event_cycles must be 0.
  std::uint32_t maximum_tile_horizon = 0;
  for (std::uint32_t cycles : phase.tile_event_cycles) maximum_tile_horizon = std::max(maximum_tile_horizon, cycles);
  if (phase.event_cycles != maximum_tile_horizon) {
    return invariant_error(fmt::format("phase {} horizon {} differs from maximum tile horizon {}", p,
                                       phase.event_cycles, maximum_tile_horizon));
  }

  // The counters are indexed by transfer and filled across every tile. receive_counts holds one
  // slot per destination so that each endpoint can be required exactly once at the end.
  std::vector<std::uint32_t> send_counts(transfers.size(), 0);
  std::vector<std::uint32_t> partner_busy_counts(transfers.size(), 0);
  std::vector<std::vector<std::uint32_t>> receive_counts(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) receive_counts[i].assign(transfers[i].destinations.size(), 0);

  // Partners of Paired64 sources, looked up on the full board.
  const target::Topology board = target::HardwareTarget::topology();
  // These partner tiles must be active even if they run no transfer of their own. A set collapses
  // several paired transfers that share one partner. A failed partner lookup is returned unchanged
  // as the error.
  std::set<std::uint16_t> reserved_paired_sources;
  for (const auto& transfer : transfers) {
    if (transfer.width != TransferWidth::Paired64) continue;
    auto partner = board.paired_logical(transfer.source);
    if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
    reserved_paired_sources.insert(*partner);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> scratch;
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    const std::uint32_t tile_horizon = phase.tile_event_cycles[t];
    // A program that fails to decode ends validation with the decoder's error. Otherwise its
    // decoded horizon must equal the recorded tile horizon.
    auto decoded = target::diagnose_plan_program(phase.programs[t], std::nullopt);
    if (!decoded) return std::unexpected(ExchangeLoweringError(decoded.error()));
    if (decoded->event_cycles != tile_horizon) {
      return invariant_error(fmt::format("phase {} tile {} decoded horizon {} differs from {}", p, t,
                                         decoded->event_cycles, tile_horizon));
    }

    const auto& activities = phase.activities[t];
    // A tile must be active exactly when it has activities or is a reserved paired partner, and
    // also exactly when its horizon is non-zero. For example, a tile with no activities and
    // horizon 0 must be inactive.
    const bool expected_active = !activities.empty() || reserved_paired_sources.contains(t);
    if (phase.active[t] != expected_active || phase.active[t] != (tile_horizon != 0)) {
      return invariant_error(fmt::format("phase {} tile {} has inconsistent active state", p, t));
    }

    for (const auto& activity : activities) {
      // Each activity must keep start <= bus end <= memory end <= tile horizon.
      if (!(activity.start_cycle <= activity.end_cycle && activity.end_cycle <= activity.memory_end_cycle &&
            activity.memory_end_cycle <= tile_horizon)) {
        return invariant_error(
            fmt::format("phase {} tile {} transfer {} has invalid cycle interval", p, t, activity.transfer));
      }
      const std::uint32_t i = activity.transfer;
      // The transfer index is range-checked here, before transfers[i] and the counters are indexed
      // with it.
      if (i >= transfers.size()) {
        return invariant_error(fmt::format("phase {} tile {} references missing transfer {}", p, t, i));
      }
      const auto& transfer = transfers[i];
      if (activity.words != transfer.words) {
        return invariant_error(fmt::format("phase {} tile {} transfer {} has wrong word count", p, t, i));
      }
      // Only the first source address is compared. A transfer with no source addresses never
      // matches, so any send or partner-busy activity that points to it fails.
      const bool source_address_matches =
          !transfer.source_addresses.empty() && activity.address == transfer.source_addresses.front();
      switch (activity.kind) {
        case ExchangeActivityKind::Send:
          if (transfer.source != t || !source_address_matches) {
            return invariant_error(fmt::format("phase {} transfer {} has a mismatched send activity", p, i));
          }
          ++send_counts[i];
          break;
        case ExchangeActivityKind::Receive: {
          const auto& destinations = transfer.destinations;
          // A receive must name one destination by both tile and address. The matched
          // destination's position selects its counter, so a duplicate receive pushes that count
          // to 2 and fails the final check.
          auto match = std::find_if(destinations.begin(), destinations.end(), [&](const auto& endpoint) {
            return endpoint.tile == t && endpoint.address == activity.address;
          });
          if (match == destinations.end()) {
            return invariant_error(
                fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}", p, i, t));
          }
          ++receive_counts[i][static_cast<std::size_t>(match - destinations.begin())];
          break;
        }
        case ExchangeActivityKind::PartnerBusy: {
          // For a non-paired transfer this stays empty, and an empty optional never equals t, so
          // every partner-busy activity of a Word32 transfer is rejected.
          std::optional<std::uint16_t> expected_partner;
          if (transfer.width == TransferWidth::Paired64) {
            auto partner = board.paired_logical(transfer.source);
            if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
            expected_partner = *partner;
          }
          if (expected_partner != t || !source_address_matches) {
            return invariant_error(fmt::format("phase {} transfer {} has a mismatched partner-busy activity", p, i));
          }
          ++partner_busy_counts[i];
          break;
        }
      }
    }

    // Sends are compared only with sends and receives only with receives, so one tile may send and
    // receive over the same cycles.
    for (auto kind : {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
      if (bus_intervals_overlap(activities, kind, scratch)) {
        return invariant_error(fmt::format("phase {} tile {} has overlapping {} bus intervals", p, t, kind));
      }
    }

    // For each send and receive whose memory windows, up to memory_end_cycle, overlap in time,
    // every source address of the send is tested against the receive's span.
    // transfers[send.transfer] is in range because the loop above already checked every index.
    for (const auto& send : activities) {
      if (send.kind != ExchangeActivityKind::Send) continue;
      const auto& source_addresses = transfers[send.transfer].source_addresses;
      for (const auto& receive : activities) {
        if (receive.kind != ExchangeActivityKind::Receive) continue;
        if (!(send.start_cycle < receive.memory_end_cycle && receive.start_cycle < send.memory_end_cycle)) continue;
        for (std::uint32_t address : source_addresses) {
          if (spans_share_effective_memory_element(address, send.words, receive.address, receive.words)) {
            return invariant_error(
                fmt::format("phase {} tile {} overlaps send/receive access to one SRAM element", p, t));
          }
        }
      }
    }

    // A partner-busy interval may not overlap any activity of another transfer on the same tile.
    // This uses bus end cycles, not memory end cycles, and activities of the same transfer are
    // allowed to overlap it.
    for (const auto& busy : activities) {
      if (busy.kind != ExchangeActivityKind::PartnerBusy) continue;
      for (const auto& other : activities) {
        if (other.transfer != busy.transfer && other.start_cycle < busy.end_cycle &&
            busy.start_cycle < other.end_cycle) {
          return invariant_error(
              fmt::format("phase {} tile {} overlaps partner-busy and local bus intervals", p, t));
        }
      }
    }
  }

  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // Exactly one send is required per transfer; zero or duplicate sends both fail.
    if (send_counts[i] != 1) {
      return invariant_error(fmt::format("phase {} transfer {} has {} send activities", p, i, send_counts[i]));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // A Paired64 transfer needs exactly one partner-busy activity, and every other width needs
    // none.
    const std::uint32_t expected = transfers[i].width == TransferWidth::Paired64 ? 1 : 0;
    if (partner_busy_counts[i] != expected) {
      return invariant_error(fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}", p, i,
                                         partner_busy_counts[i], expected));
    }
  }
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    for (std::uint32_t count : receive_counts[i]) {
      // Every destination must have received exactly once. A destination that no tile ever
      // received stays at 0 and fails here.
      if (count != 1) {
        return invariant_error(
            fmt::format("phase {} transfer {} does not have exactly one activity per destination", p, i));
      }
    }
  }
  return {};
}

}  // namespace orlo::codegen
