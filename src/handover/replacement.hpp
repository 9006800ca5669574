// The replacement side of a supervised handover: the claim of the handover
// record at start and the takeover of the node lock.
#pragma once

#include <expected>
#include <string>

#include "handover/handover_env.hpp"

namespace mrvn::handover {

/// Claims the prepared handover record for this replacement process; the
/// error text when the claim is not authorised.
std::expected<void, std::string> claim_handover_authorization(const HandoverEnv& env);

}  // namespace mrvn::handover
