#include "health/health_endpoint.hpp"

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "handover/handover_env.hpp"
#include "handover/handover_flags.hpp"
#include "health/health_state.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "net/socket.hpp"
#include "runtime/task.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/notify.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::health {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "gpu_morvane_worker::health";
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(5000);
constexpr auto kInitialAcceptBackoff = std::chrono::milliseconds(50);

// Resolves and binds; the last error when nothing binds.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(const std::string& bind,
                                                                         std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(bind, std::to_string(port),
                                                        tcp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(rec.message());
  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    net::open_cloexec(acceptor, entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    last_error = ec.message();
  }
  co_return std::unexpected(last_error);
}

// A served connection as the listener sees it. While it waits for its
// request it is idle, and the listener may end it to make room for a newer
// one; once it answers it is left alone.
struct ConnectionMark {
  enum State : int { Idle, Answering, Evicted };
  std::atomic<int> state{Idle};
  rt::Notify evict;

  // Idle -> Answering; false when the connection was evicted first.
  bool begin_answer() {
    int idle = Idle;
    return state.compare_exchange_strong(idle, Answering);
  }
};

// The connections being served, oldest first, shared by the listener and
// the connection tasks.
class ConnectionTable {
 public:
  // A mark for a new connection while fewer than `cap` are served;
  // otherwise the oldest idle connection is told to close and its slot goes
  // to the new one. Null when every connection is being answered.
  std::shared_ptr<ConnectionMark> admit(std::size_t cap) {
    std::lock_guard lock(mutex_);
    if (live_ >= cap && !evict_oldest_idle()) return nullptr;
    if (live_ < cap) ++live_;
    if (order_.size() >= 2 * cap + 16) {
      std::erase_if(order_, [](const std::weak_ptr<ConnectionMark>& w) {
        const auto mark = w.lock();
        return !mark || mark->state.load() != ConnectionMark::Idle;
      });
    }
    auto mark = std::make_shared<ConnectionMark>();
    order_.push_back(mark);
    return mark;
  }

  // Frees the slot of a connection that ends; an evicted one gave its slot
  // away already.
  void release(const ConnectionMark& mark) {
    if (mark.state.load() == ConnectionMark::Evicted) return;
    std::lock_guard lock(mutex_);
    --live_;
  }

 private:
  bool evict_oldest_idle() {
    while (!order_.empty()) {
      const auto mark = order_.front().lock();
      order_.pop_front();
      int idle = ConnectionMark::Idle;
      if (mark && mark->state.compare_exchange_strong(idle, ConnectionMark::Evicted)) {
        mark->evict.notify_one();
        return true;
      }
    }
    return false;
  }

  std::mutex mutex_;
  std::deque<std::weak_ptr<ConnectionMark>> order_;
  std::size_t live_ = 0;
};

struct ConnectionSlot {
  ConnectionSlot(std::shared_ptr<ConnectionTable> t, std::shared_ptr<ConnectionMark> m)
      : table(std::move(t)), mark(std::move(m)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { table->release(*mark); }
  std::shared_ptr<ConnectionTable> table;
  std::shared_ptr<ConnectionMark> mark;
};

// True when the request's first bytes, its end or a read error came; false
// when the connection was told to make room.
asio::awaitable<bool> read_unless_evicted(tcp::socket& socket, std::array<char, 1024>& buf, rt::Notify& evict) {
  auto first = co_await (socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                         evict.notified());
  co_return first.index() == 0;
}

void close_connection(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> answer_and_close(const rt::ClockPtr& clock, tcp::socket& socket, std::chrono::milliseconds io_timeout,
                                       const HealthState& health) {
  const std::string response = health.response();
  (void)co_await rt::with_timeout(
      clock, io_timeout, asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable)));
  close_connection(socket);
}

asio::awaitable<void> serve_admitted(rt::ClockPtr clock, tcp::socket socket, std::chrono::milliseconds io_timeout, HealthStatePtr health,
                                     std::shared_ptr<ConnectionTable> table, std::shared_ptr<ConnectionMark> mark) {
  ConnectionSlot slot(std::move(table), std::move(mark));
  std::array<char, 1024> buf{};
  // Whatever the read gives (bytes, end of stream, error, time limit) is
  // ignored: every request gets the same answer.
  const auto read = co_await rt::with_timeout(clock, io_timeout, read_unless_evicted(socket, buf, slot.mark->evict));
  if ((read && !*read) || !slot.mark->begin_answer()) {
    close_connection(socket);
    co_return;
  }
  co_await answer_and_close(clock, socket, io_timeout, *health);
}

}  // namespace

asio::awaitable<void> serve_health_connection(rt::ClockPtr clock, tcp::socket socket, std::chrono::milliseconds io_timeout,
                                              HealthStatePtr health) {
  std::array<char, 1024> buf{};
  // Whatever the read gives (bytes, end of stream, error, time limit) is
  // ignored: every request gets the same answer.
  (void)co_await rt::with_timeout(clock, io_timeout, socket.async_read_some(
                                                  asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
  co_await answer_and_close(clock, socket, io_timeout, *health);
}

asio::awaitable<void> run_health_endpoint(rt::ClockPtr clock, HealthStatePtr health, handover::HandoverFlagsPtr flags,
                                          std::string bind, std::uint16_t port, HealthEndpointLimits limits) {
  const bool is_replacement = handover::read_handover_env().has_value();
  bool rebinding = false;
  auto connections = std::make_shared<ConnectionTable>();
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = co_await bind_listener(bind, port);
    if (!listener) {
      if (is_replacement || rebinding) {
        log::warn(kTarget, "health port unavailable during handover, retrying",
                  {{"bind", bind}, {"port", port}, {"error", listener.error()}});
        co_await rt::sleep_for(clock, std::chrono::seconds(1));
        continue;
      }
      log::warn(kTarget, "health port unavailable, endpoint disabled",
                {{"bind", bind}, {"port", port}, {"error", listener.error()}});
      co_return;
    }
    tcp::acceptor acceptor = std::move(*listener);
    log::info(kTarget, "health endpoint listening", {{"bind", bind}, {"port", port}});
    auto backoff = kInitialAcceptBackoff;
    for (;;) {
      if (flags->health_yield_requested()) break;
      auto outcome = co_await (flags->wait_health_yield_requested() || net::async_accept_cloexec(acceptor));
      if (outcome.index() == 0) break;
      tcp::socket socket(executor);
      boost::system::error_code ec;
      net::adopt(socket, std::get<1>(outcome), ec);
      if (ec) {
        log::warn(kTarget, "health accept error, backing off",
                  {{"backoff", text::format_duration(backoff)}, {"error", ec.message()}});
        co_await rt::sleep_for(clock, backoff);
        backoff = std::min(backoff * 2, kMaxAcceptBackoff);
        continue;
      }
      backoff = kInitialAcceptBackoff;
      // At the cap the oldest connection still waiting for its request makes
      // room, so that a probe is answered whatever idle clients hold open.
      auto mark = connections->admit(limits.max_connections);
      if (!mark) {
        close_connection(socket);
        continue;
      }
      // Owned by `connections` (its mark evicts it at the cap) and bounded by
      // `io_timeout`; it ends with the runtime at the latest.
      rt::spawn(executor, serve_admitted(clock, std::move(socket), limits.io_timeout, health, connections, std::move(mark)),
                "health-connection")
          .detach();
    }
    log::info(kTarget, "health endpoint yielded to handover replacement", {{"bind", bind}, {"port", port}});
    boost::system::error_code ignored;
    acceptor.close(ignored);
    co_await flags->wait_handover_flag_cleared();
    rebinding = true;
  }
}

}  // namespace mrvn::health
