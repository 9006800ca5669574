// Reply routing by request id: a requester registers the id of its request
// and waits on a one-shot slot; the controller link delivers the reply that
// carries that id. The payload types belong to the modules that send the
// requests; the tables are owned by the composition root.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::module {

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

}  // namespace mrvn::module
