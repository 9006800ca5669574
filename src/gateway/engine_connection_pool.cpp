#include "gateway/engine_connection_pool.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

namespace mrvn::gateway {

namespace {

// An idle HTTP connection has nothing to read: readable bytes or an end of
// stream mean the engine closed it (or broke the protocol).
bool still_open(boost::beast::tcp_stream& stream) {
  auto& socket = stream.socket();
  if (!socket.is_open()) return false;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte = 0;
  socket.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, ec);
  const bool open = ec == boost::asio::error::would_block;
  socket.non_blocking(false, ec);
  return open && !ec;
}

}  // namespace

std::unique_ptr<boost::beast::tcp_stream> EngineConnectionPool::take(const std::string& host, std::uint16_t port) {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::unique_ptr<boost::beast::tcp_stream> candidate;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find({host, port});
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      while (!list.empty() && now - list.back().since > kMaxIdleTime) list.pop_back();
      if (list.empty()) {
        idle_.erase(it);
        return nullptr;
      }
      candidate = std::move(list.back().stream);
      list.pop_back();
      if (list.empty()) idle_.erase(it);
    }
    // Checked outside the lock; a closed one is dropped and the next tried.
    if (still_open(*candidate)) return candidate;
  }
}

void EngineConnectionPool::put(const std::string& host, std::uint16_t port,
                               std::unique_ptr<boost::beast::tcp_stream> stream) {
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
