/*
 * Keeps idle engine sockets in per-address lists ordered oldest first, under one mutex. put
 * appends at the back and evicts the front when full; take prunes stale entries from the front and
 * hands out the newest.
 */
#include "gateway/engine_connection_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace mrvn::gateway {

bool engine_connection_open(EngineSocket& socket) {
  if (!socket.is_open()) return false;
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "would block" means open. n == 0 is the peer's end of stream, n > 0 is unexpected data,
  // and any other error counts as closed.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::unique_ptr<EngineSocket> EngineConnectionPool::take(const std::string& host, std::uint16_t port,
                                                                     bool check_open) {
  // now is taken once before the loop, so retries after dropping a closed socket age the entries
  // against the same instant.
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::unique_ptr<EngineSocket> candidate;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find({host, port});
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      // The oldest are at the front.
      const auto fresh = std::ranges::find_if(list, [&](const Idle& idle) { return now - idle.since <= kMaxIdleTime; });
      list.erase(list.begin(), fresh);
      if (list.empty()) {
        idle_.erase(it);
        return nullptr;
      }
      candidate = std::move(list.back().stream);
      list.pop_back();
      // Empty lists are erased, so idle_ keeps no address without connections.
      if (list.empty()) idle_.erase(it);
    }
    // Checked outside the lock; a closed one is dropped and the next tried.
    if (!check_open || engine_connection_open(*candidate)) return candidate;
  }
}

void EngineConnectionPool::put(const std::string& host, std::uint16_t port,
                               std::unique_ptr<EngineSocket> stream) {
  std::lock_guard lock(mutex_);
  auto& list = idle_[{host, port}];
  if (list.size() >= kMaxIdlePerEngine) list.erase(list.begin());
  list.push_back(Idle{std::move(stream), std::chrono::steady_clock::now()});
}

std::size_t EngineConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

}  // namespace mrvn::gateway
