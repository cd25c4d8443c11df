#pragma once

// Exchange routes: the rows of exchange instructions that move one transfer,
// one row for the sending tile and one per receiving tile, timed from the sync
// that opens the exchange phase.
//
// Rows are templates: sends read from address 0 and receive pointers hold the
// window base until the transfer's resolution patches the real addresses in.
//
//   point_to_point    32-bit transfer to one tile whose receive base already
//                     equals the destination; the receiver row carries a
//                     leading patch index (see finalize_point_receiver).
//   multicast         32-bit transfer to one or more tiles.
//   paired_multicast  64-bit items to complete tile pairs.

#include <cstdint>
#include <vector>

#include "orlo/target/exchange/row.hpp"
#include "orlo/target/exchange_error.hpp"
#include "orlo/target/topology.hpp"

namespace orlo::target {

// Rows of one route: the sender's, then one per receiver in the order of the
// receiver list the route was built for.
struct MulticastPlan {
  Row sender{};
  std::vector<Row> receivers;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// Accepts item counts 1..=4148; otherwise Count(count).
ExchangeResult<void> validate_count(std::uint32_t count);

// A 32-bit transfer to a single tile. The data reaches the receiver's mux at
// cycle 112 whatever the sender, so only the sender row's delay varies. The
// receiver row is a template: word 0 is the patch index of its source-select
// control, followed by the 8 words of the row.
ExchangeResult<MulticastPlan> point_to_point(const Topology& topology, std::uint16_t sender_logical,
                                             std::uint16_t receiver_logical, std::uint32_t count);

// A 32-bit transfer to every tile of `receiver_logical` (distinct, non-empty,
// without the sender), starting `schedule_offset` cycles after the earliest
// start that every receiver can follow.
ExchangeResult<MulticastPlan> multicast(const Topology& topology, std::uint16_t sender_logical,
                                        const std::vector<std::uint16_t>& receiver_logical, std::uint32_t count,
                                        std::uint32_t schedule_offset);

// A transfer of `count` (at least 64) 64-bit items to complete tile pairs:
// `receivers` holds both tiles of every destination pair and neither the
// sender nor its partner.
ExchangeResult<MulticastPlan> paired_multicast(const Topology& topology, std::uint16_t sender_logical,
                                               const std::vector<std::uint16_t>& receivers, std::uint32_t count);

// The receive row of one tile of a destination pair in a paired transfer;
// `minimum_double_mux` is the smallest paired_time_to_mux from the sender over
// all receivers, which fixes the common epoch of the receive controls.
ExchangeResult<Row> paired_receiver_row(const Topology& topology, std::uint16_t sender_logical,
                                        std::uint16_t receiver_logical, std::uint32_t count,
                                        std::int32_t minimum_double_mux);

}  // namespace orlo::target
