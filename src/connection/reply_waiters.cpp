/*
 * Holds two reply tables, each heap-allocated on first call and never deleted, so it stays usable
 * throughout static destruction.
 */
#include "connection/reply_waiters.hpp"

namespace mrvn::connection {

ReplyTable<std::vector<EvictionAllowedModel>>& eviction_advice_waiters() {
  static auto* table = new ReplyTable<std::vector<EvictionAllowedModel>>;
  return *table;
}

ReplyTable<GrantRefreshReply>& grant_refresh_waiters() {
  static auto* table = new ReplyTable<GrantRefreshReply>;
  return *table;
}

}  // namespace mrvn::connection
