// What the controller answers to a transfer grant refresh request,
// delivered to the waiting requester by request id.
#pragma once

#include <string>

#include "module/reply_table.hpp"

namespace mrvn::model_transfer {

/// A grant refresh reply: the new grant, or the controller's refusal.
struct GrantRefreshReply {
  bool is_grant = false;
  std::string text;  // the grant, or the refusal text
};

/// The waiting grant refresh requests, by request id (one per process, owned
/// by the composition root; the controller link delivers into it).
using GrantRefreshWaiters = module::ReplyTable<GrantRefreshReply>;

}  // namespace mrvn::model_transfer
