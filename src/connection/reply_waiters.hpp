// ControllerReplyWaiters: the process-wide tables that route the
// controller's replies to the worker's own requests (eviction advice,
// transfer grant refresh) to the task that waits for them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/cache/eviction_allowed.hpp"
#include "modules/model_transfer/transfer_grant.hpp"
#include "runtime/channel.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::connection {

// The payloads belong to the modules that make the requests.
using cache::EvictionAllowedModel;
using model_transfer::GrantRefreshReply;

/// One table from request id to the one-shot slot of its waiting requester.
template <class T>
class ReplyTable {
 public:
  /// The requester's side: receives at most one value.
  using Slot = rt::Receiver<T>;

  /// Registers `request_id` with a fresh slot (replacing an older entry);
  /// none when the table is poisoned.
  std::optional<Slot> insert(const std::string& request_id) {
    auto channel = rt::make_channel<T>(1);
    auto guard = table_.lock();
    if (!guard) return std::nullopt;
    (**guard).insert_or_assign(request_id, std::move(channel.sender));
    return std::move(channel.receiver);
  }

  /// The requester gives up waiting.
  void remove(const std::string& request_id) {
    if (auto guard = table_.lock()) (**guard).erase(request_id);
  }

  /// Removes the entry and delivers `value` into its slot, outside the lock.
  /// False when there was no entry, the table is poisoned, or the requester
  /// no longer waits.
  bool deliver(const std::string& request_id, T value) {
    std::optional<rt::Sender<T>> sender;
    {
      auto guard = table_.lock();
      if (!guard) return false;
      auto it = (**guard).find(request_id);
      if (it == (**guard).end()) return false;
      sender.emplace(std::move(it->second));
      (**guard).erase(it);
    }
    return sender->try_send(std::move(value)) == rt::TrySendResult::Queued;
  }

  rt::PoisonableMutex<std::map<std::string, rt::Sender<T>>>& table_for_test() { return table_; }

 private:
  rt::PoisonableMutex<std::map<std::string, rt::Sender<T>>> table_;
};

ReplyTable<std::vector<EvictionAllowedModel>>& eviction_advice_waiters();
ReplyTable<GrantRefreshReply>& grant_refresh_waiters();

}  // namespace mrvn::connection
