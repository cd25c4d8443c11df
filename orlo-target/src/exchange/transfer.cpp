/*
 * Turns a physical transfer description into a resolved transfer. It first checks that there is a
 * source address and that the payload aligns. It then picks one of three plans: a paired 64-bit
 * multicast that also reserves the source's partner tile, a point-to-point receive into an
 * incoming base that already equals the destination, or an ordinary multicast. Finally it writes
 * the first source address into the sender row and each destination address into its receiver row.
 * Any failing step's error is passed back unchanged as an unexpected value.
 */
#include "orlo/target/exchange/transfer.hpp"

#include <utility>

#include "orlo/target/exchange/patching.hpp"

namespace orlo::target {

ExchangeResult<ResolvedTransfer> PhysicalTransfer::resolve(const Topology& topology,
                                                           std::optional<std::uint32_t> incoming_base) const {
  // front() is read on the next line, so an empty source list has to be refused before it.
  if (source_addresses.empty()) return schedule_error("missing transfer source address");
  const std::uint32_t first_source_address = source_addresses.front();
  const auto items = item_count();
  // When item_count yields no value, the payload is reported as unaligned; otherwise that count
  // becomes the resolved word count and the item count passed to every planner.
  if (!items) return schedule_error("unaligned transfer payload");

  ResolvedTransfer resolved;
  resolved.source = source;
  resolved.receivers = destination_tiles();
  resolved.words = *items;

  // A single 32-bit destination whose receive base already equals its address
  // needs no receive pointer of its own.
  const bool point_receiver = width == TransferWidth::Word32 && destinations.size() == 1 && incoming_base &&
                              *incoming_base == destinations.front().address;

  // For paired transfers, the partner tile comes from paired_logical and is stored in
  // reserved_source, so the scheduler can keep that tile free while the paired send runs.
  if (width == TransferWidth::Paired64) {
    const auto reserved = topology.paired_logical(source);
    if (!reserved) return std::unexpected(reserved.error());
    auto plan = paired_multicast(topology, source, resolved.receivers, *items);
    if (!plan) return std::unexpected(plan.error());
    resolved.plan = std::move(*plan);
    resolved.reserved_source = *reserved;
  } else if (point_receiver) {
    auto point = point_to_point(topology, source, resolved.receivers.front(), *items);
    if (!point) return std::unexpected(point.error());
    // point_to_point succeeded, so the source has a physical number.
    const std::uint16_t source_physical = topology.logical_to_physical()[source];
    // The point plan's single receiver row is rewritten with the source's physical number; the
    // rewritten row replaces the original only if this step succeeds.
    const auto row = finalize_point_receiver(point->receivers.front(), source_physical);
    if (!row) return std::unexpected(row.error());
    point->receivers.front() = *row;
    resolved.plan = std::move(*point);
  } else {
    auto plan = multicast(topology, source, resolved.receivers, *items, 0);
    if (!plan) return std::unexpected(plan.error());
    resolved.plan = std::move(*plan);
  }

  // Only the first source address is written into the sender row; the other entries of
  // source_addresses are not read here.
  if (auto patched = patch_sender_address(resolved.plan.sender, first_source_address); !patched) {
    return std::unexpected(patched.error());
  }
  // A point receiver keeps its incoming base, which equals the destination.
  if (!point_receiver) {
    // Receiver rows are matched to destinations by index, so the plan's receiver order must follow
    // the order of destinations.
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      if (auto patched = patch_receiver_address(resolved.plan.receivers[i], destinations[i].address); !patched) {
        return std::unexpected(patched.error());
      }
    }
  }
  return resolved;
}

}  // namespace orlo::target
