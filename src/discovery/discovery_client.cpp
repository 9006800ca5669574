/*
 * Looks for controllers over IPv4 UDP. Each entry point builds a list of `Target`s, each holding
 * an endpoint and its encoded query, opens one socket bound to an ephemeral port, and drives
 * `QueryCycles` over them. `QueryCycles` resends the queries on an interval and ends at the
 * window's deadline. Each received datagram is checked with `parse_discovery_announce` against the
 * cluster. `find_controller_by_broadcast` and `query_configured_controllers` return the first
 * match. `discover_controllers_on_lan` collects distinct controllers until the window closes.
 * Cancelling the awaiting task is rethrown as `system_error`; other socket errors only end a
 * cycle.
 */
#include "discovery/discovery_client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/controller_address.hpp"
#include "net/socket.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::discovery {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using ErrorCode = boost::system::error_code;
// With `as_tuple`, each async operation returns its error code alongside its result instead of
// throwing, so failures are checked where they occur.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Target {
  udp::endpoint endpoint;
  std::string query;
};

using Buffer = std::array<std::uint8_t, kDiscoveryReceiveBuffer>;

// Binds 0.0.0.0 port 0; false when that (or enabling broadcast) fails.
bool open_socket(udp::socket& socket, bool broadcast) {
  ErrorCode ec;
  net::open_cloexec(socket, udp::v4(), ec);
  // Port 0 lets the kernel choose an ephemeral port. Answers come back to that port on this same
  // socket.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // The kernel refuses sends to a broadcast address unless `SO_BROADCAST` is set.
  if (!ec && broadcast) socket.set_option(asio::socket_base::broadcast(true), ec);
  return !ec;
}

// One target per address in `kBroadcastTargets`, all carrying the same query.
std::vector<Target> broadcast_targets(const std::string& query, std::uint16_t port) {
  std::vector<Target> targets;
  for (const char* address : kBroadcastTargets) {
    targets.push_back({udp::endpoint(asio::ip::make_address_v4(address), port), query});
  }
  return targets;
}

asio::awaitable<void> send_all(udp::socket& socket, const std::vector<Target>& targets) {
  for (const auto& t : targets) {
    // A target that cannot be reached is skipped; the others still get
    // their query.
    (void)co_await socket.async_send_to(asio::buffer(t.query), t.endpoint, kTuple);
  }
}

// One datagram within `limit`: its size, or nothing (time-out or error).
asio::awaitable<std::optional<std::size_t>> receive_within(const rt::ClockPtr& clock, udp::socket& socket, Buffer& buffer, udp::endpoint& sender,
                                                           rt::Duration limit) {
  auto got = co_await rt::with_timeout(clock, limit, socket.async_receive_from(asio::buffer(buffer), sender, kTuple));
  if (!got) co_return std::nullopt;
  auto [ec, n] = *got;
  if (ec) {
    // An aborted receive is rethrown only when the awaiting task itself was cancelled. Any other
    // abort is handled like a socket error.
    if (ec == asio::error::operation_aborted) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
    }
    // A failing socket must not spin: the error waits out the cycle.
    co_await rt::sleep_for(clock, limit);
    co_return std::nullopt;
  }
  co_return n;
}

// The query cycles of one operation: the queries go out when the operation
// starts, again whenever kQueryInterval has passed since the last ones, and
// once more when the window has run out. Datagrams that do not end the
// operation do not bring the next queries forward, so answers can never
// drive a query/answer loop.
class QueryCycles {
 public:
  // The deadline is fixed here, so the window runs from construction, not from the first call to
  // `next`.
  QueryCycles(rt::ClockPtr clock, udp::socket& socket, const std::vector<Target>& targets, rt::Duration window)
      : clock_(std::move(clock)), socket_(socket), targets_(targets), deadline_(rt::now(clock_) + window) {}

  // The next datagram's size; nothing once the window has run out (after
  // the last queries). Receive errors and silence only lead to the next
  // cycle.
  asio::awaitable<std::optional<std::size_t>> next(Buffer& buffer, udp::endpoint& sender) {
    for (;;) {
      const auto now = rt::now(clock_);
      const bool over = now >= deadline_;
      // Example with a 2.5 s window and an interval of 1 s: queries go out at 0, 1 and 2 s. The
      // receive that starts at 2 s waits 0.5 s, and once the window is over a final round is sent
      // at 2.5 s.
      if (!next_send_ || now >= *next_send_ || over) {
        co_await send_all(socket_, targets_);
        next_send_ = now + kQueryInterval;
      }
      if (over) co_return std::nullopt;
      // This wait is always positive: the deadline has not passed yet, and `next_send_` was just
      // set to at least `now` plus the interval.
      const auto wait = std::min(deadline_, *next_send_) - now;
      // A received datagram returns without touching `next_send_`, so the next call continues the
      // same cycle.
      if (auto n = co_await receive_within(clock_, socket_, buffer, sender, wait)) co_return n;
    }
  }

 private:
  rt::ClockPtr clock_;
  // Both references must outlive this object. Every caller here keeps the socket and the targets
  // as locals of the same coroutine.
  udp::socket& socket_;
  const std::vector<Target>& targets_;
  rt::TimePoint deadline_;
  std::optional<rt::TimePoint> next_send_;
};

// The view points into `buffer`, so it is only valid until the next receive overwrites the buffer.
std::string_view view(const Buffer& buffer, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(buffer.data()), n);
}

}  // namespace

asio::awaitable<std::optional<DiscoveredController>> find_controller_by_broadcast(rt::ClockPtr clock, std::string cluster,
                                                                                  std::uint16_t discovery_port,
                                                                                  rt::Duration window) {
  udp::socket socket(co_await asio::this_coro::executor);
  if (!open_socket(socket, true)) co_return std::nullopt;
  auto query = encode_discovery_query(cluster);
  // A query that cannot be encoded ends the search without sending anything.
  if (!query) co_return std::nullopt;
  const auto targets = broadcast_targets(*query, discovery_port);
  QueryCycles cycles(clock, socket, targets, window);
  Buffer buffer{};
  udp::endpoint sender;
  for (;;) {
    const auto n = co_await cycles.next(buffer, sender);
    if (!n) co_return std::nullopt;
    // In broadcast mode, any sender is accepted. A datagram that does not parse for this cluster
    // is skipped and waiting continues.
    if (auto found = parse_discovery_announce(view(buffer, *n), cluster)) co_return found;
  }
}

asio::awaitable<std::vector<DiscoveredController>> discover_controllers_on_lan(rt::ClockPtr clock, std::string cluster,
                                                                               std::uint16_t discovery_port,
                                                                               rt::Duration window) {
  std::vector<DiscoveredController> found;
  auto query = encode_discovery_query(cluster);
  if (!query) co_return found;
  udp::socket socket(co_await asio::this_coro::executor);
  if (!open_socket(socket, true)) co_return found;
  const auto targets = broadcast_targets(*query, discovery_port);
  QueryCycles cycles(clock, socket, targets, window);
  Buffer buffer{};
  udp::endpoint sender;
  for (;;) {
    const auto n = co_await cycles.next(buffer, sender);
    // Discovery always runs the full window and returns only when `QueryCycles` reports it is
    // over.
    if (!n) co_return found;
    auto answer = parse_discovery_announce(view(buffer, *n), cluster);
    if (!answer) continue;
    // Controllers are deduplicated by `spki_pin`. A later answer replaces the kept one only when
    // the kept one has enrollment disabled and the new one does not. Otherwise the first arrival
    // stays, and the list keeps arrival order.
    auto same = std::find_if(found.begin(), found.end(),
                             [&](const DiscoveredController& c) { return c.spki_pin == answer->spki_pin; });
    if (same == found.end()) {
      found.push_back(std::move(*answer));
    } else if (same->enrollment_mode == EnrollmentMode::Disabled &&
               answer->enrollment_mode != EnrollmentMode::Disabled) {
      *same = std::move(*answer);
    }
  }
}

asio::awaitable<std::optional<DiscoveredController>> query_configured_controllers(
    rt::ClockPtr clock, rt::Duration window, std::string cluster, std::vector<std::string> controller_addresses,
    std::uint16_t discovery_port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<Target> targets;
  udp::resolver resolver(ex);
  for (const auto& address : controller_addresses) {
    auto parsed = config::parse_controller_host_port(address);
    // Addresses that fail to parse are skipped. So are resolution failures, unless the task itself
    // was cancelled.
    if (!parsed) continue;
    auto [ec, results] =
        co_await resolver.async_resolve(udp::v4(), parsed->host, std::to_string(discovery_port), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
      }
      continue;
    }
    // The query is encoded with the host name, so targets resolved from different hosts can carry
    // different queries.
    auto query = encode_discovery_query(cluster, parsed->host);
    for (const auto& entry : results) {
      const udp::endpoint endpoint = entry.endpoint();
      if (!endpoint.address().is_v4()) continue;
      // Targets are deduplicated by address alone. If the first host's query failed to encode, its
      // empty entry is removed below, and that address is then not queried for any other host
      // either.
      const bool known = std::any_of(targets.begin(), targets.end(),
                                     [&](const Target& t) { return t.endpoint.address() == endpoint.address(); });
      // A query that cannot be encoded is not sent, but its address still
      // belongs to its first host.
      if (!known) targets.push_back({endpoint, query ? *query : std::string()});
    }
  }
  std::erase_if(targets, [](const Target& t) { return t.query.empty(); });
  if (targets.empty()) co_return std::nullopt;

  udp::socket socket(ex);
  // No broadcast option is needed, because every target here is a unicast address.
  if (!open_socket(socket, false)) co_return std::nullopt;
  QueryCycles cycles(clock, socket, targets, window);
  Buffer buffer{};
  udp::endpoint sender;
  for (;;) {
    const auto n = co_await cycles.next(buffer, sender);
    if (!n) co_return std::nullopt;
    // The sender must match a target's address and port exactly. An answer from any other port is
    // ignored.
    const bool from_target =
        std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.endpoint == sender; });
    if (!from_target) continue;
    if (auto found = parse_discovery_announce(view(buffer, *n), cluster)) co_return found;
  }
}

}  // namespace mrvn::discovery
