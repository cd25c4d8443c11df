/*
 * Gives the hardware target's fixed exchange constants and its X612 tile topology.
 */
#include "orlo/target/hardware.hpp"

namespace orlo::target {

const ExchangeConstants& HardwareTarget::exchange() { return orlo21_exchange_constants; }

Topology HardwareTarget::topology() { return Topology::x612(); }

}  // namespace orlo::target
