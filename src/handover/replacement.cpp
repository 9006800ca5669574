#include "handover/replacement.hpp"

namespace mrvn::handover {

// Handovers are not offered by this build: no old generation prepares a
// record for us, so a replacement is never authorised.
std::expected<void, std::string> claim_handover_authorization(const HandoverEnv&) {
  return std::unexpected(std::string("handover authorization does not match the live lock holder and replacement"));
}

}  // namespace mrvn::handover
