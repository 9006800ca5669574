// What the controller answers to a transfer grant refresh request,
// delivered to the waiting requester by request id.
#pragma once

#include <string>

namespace mrvn::model_transfer {

/// A grant refresh reply: the new grant, or the controller's refusal.
struct GrantRefreshReply {
  bool is_grant = false;
  std::string text;  // the grant, or the refusal text
};

}  // namespace mrvn::model_transfer
