/*
 * Maps each exchange activity kind to its display name, and gives "Unknown" for any value outside
 * the three listed kinds.
 */
#include "orlo/codegen/exchange/phase.hpp"

namespace orlo::codegen {

std::string_view display(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return "Send";
    case ExchangeActivityKind::Receive:
      return "Receive";
    case ExchangeActivityKind::PartnerBusy:
      return "PartnerBusy";
  }
  return "Unknown";
}

}  // namespace orlo::codegen
