// The data gateway listener: credentials, TLS with optional client
// certificates, the connection limit, one task per connection, and the
// reload of certificate, tokens and worker CA without dropping
// established connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/types.h>

#include "gateway/data_gateway_context.hpp"
#include "lib/worker_error.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/notify.hpp"
#include "runtime/wake_all.hpp"

namespace mrvn::gateway {

inline constexpr std::string_view kServeTarget = "gpu_morvane_worker::gateway::serve";

/// The credential files in the identity directory.
struct DataGatewayCredentials {
  std::string cert_pem;
  std::string key_pem;
  std::string data_token;
  std::optional<std::string> metrics_scrape_token;
};

/// None while key, certificate or data token is missing or blank.
[[nodiscard]] std::optional<DataGatewayCredentials> load_data_gateway_credentials(
    const std::filesystem::path& identity_dir);

/// The connection admission of one listener: at most `max` at once, the
/// rest closed at once (never queued). Owned by a shared pointer: a permit
/// keeps its limit alive, since a connection may outlive its listener.
class ListenerConnectionLimit : public std::enable_shared_from_this<ListenerConnectionLimit> {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& other) noexcept : limit_(std::move(other.limit_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (limit_) limit_->active_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class ListenerConnectionLimit;
    explicit Permit(std::shared_ptr<ListenerConnectionLimit> limit) : limit_(std::move(limit)) {}
    std::shared_ptr<ListenerConnectionLimit> limit_;
  };

  ListenerConnectionLimit(std::string listener, std::uint32_t max) : listener_(std::move(listener)), max_(max) {}

  /// A permit, or none (counted; logged at rejection counts 1, 2, 4, …).
  std::optional<Permit> try_admit();
  std::uint32_t max() const { return max_; }
  std::uint32_t active() const { return active_.load(std::memory_order_acquire); }
  std::uint64_t rejected() const { return rejected_.load(std::memory_order_acquire); }

 private:
  std::string listener_;
  std::uint32_t max_;
  std::atomic<std::uint32_t> active_{0};
  std::atomic<std::uint64_t> rejected_{0};
};

using ListenerConnectionLimitPtr = std::shared_ptr<ListenerConnectionLimit>;

/// `variable` as a connection limit: `fallback` when unset; 1 to `ceiling`
/// accepted (decimal, an optional "+"); anything else gives `fallback` and
/// a warning. The data gateway uses 256 and 4096, the model transfer
/// listener 64 and 1024.
std::uint32_t parse_listener_connection_limit(std::string_view variable, std::uint32_t fallback = 256,
                                              std::uint32_t ceiling = 4096);

/// Accepts forever, admitting each connection under `limit` (the rest are
/// closed at once, unanswered) and handing it to `serve`, its socket on the
/// threads below the acceptor's strands (serve it on a strand of its own,
/// `make_strand(socket.get_executor())`). Ends when the acceptor is closed;
/// at once when those threads are not an `io_context`'s. Pauses after a
/// failed accept run on `clock`.
boost::asio::awaitable<void> accept_admitted(
    rt::ClockPtr clock, boost::asio::ip::tcp::acceptor& acceptor, ListenerConnectionLimit& limit,
    const std::function<void(GatewaySocket, ListenerConnectionLimit::Permit)>& serve);

/// Percent-decoding as URL parsers do it: "%" and two hexadecimal digits
/// become that byte; any other "%" stays.
std::string percent_decode(std::string_view text);

/// The port the gateway's socket got, 0 while none is bound.
struct DataGatewayBoundPort {
  std::atomic<std::uint16_t> port{0};
  rt::WakeAll changed;
  void publish(std::uint16_t p) {
    port.store(p, std::memory_order_release);
    changed.notify_all();
  }
};

/// The node id of a peer worker from its certificate's URI SAN
/// "mrvn://worker/{id}?…" (percent-decoded; one id only).
[[nodiscard]] std::optional<std::string> extract_peer_node_id(X509* end_entity);

/// SO_PRIORITY 1 / TOS 0x20 for bulk, 6 / 0x88 otherwise; an error only
/// when both fail.
[[nodiscard]] std::optional<std::string> apply_gateway_socket_priority(int fd, bool bulk);

/// A server TLS context (TLS 1.2 and 1.3, ALPN "http/1.1") serving the
/// chain and key, asking for a client certificate that, when sent, must
/// verify up to the worker CA. Errors are TLS WorkerErrors.
[[nodiscard]] WorkerResult<std::shared_ptr<boost::asio::ssl::context>> build_gateway_tls_context(
    std::string_view cert_pem, std::string_view key_pem, std::string_view ca_pem);

/// The TLS context new connections get; replaced by the reload task.
struct GatewayTlsState {
  Swappable<std::shared_ptr<boost::asio::ssl::context>> context;
  std::string cert_pem;
  std::string key_pem;
  std::string ca_pem;
};

struct DataGatewayLimits {
  std::chrono::milliseconds handshake{10000};
  /// For each request head, the wait for it included.
  std::chrono::milliseconds request_head{15000};
};

/// Serves one admitted connection: handshake, peer identity, requests.
/// Must run on a strand; its limits run on the context's clock.
boost::asio::awaitable<void> serve_data_gateway_connection(GatewaySocket socket,
                                                           std::shared_ptr<boost::asio::ssl::context> tls,
                                                           DataGatewayLimits limits,
                                                           ListenerConnectionLimit::Permit permit,
                                                           DataGatewayContextPtr context);

/// What the gateway task is handed by the composition root.
struct DataGatewayDeps {
  /// The clock of its waits and retries (required).
  rt::ClockPtr clock;
  std::filesystem::path identity_dir;
  std::uint16_t port = 0;
  /// "0.0.0.0" in service; loopback in tests.
  std::string bind_address = "0.0.0.0";
  EngineRouteTablePtr routes;
  GatewayStreamCounterPtr streams;
  EngineRelayCounterPtr relay;
  ListenerConnectionLimitPtr limit;
  std::shared_ptr<DataGatewayBoundPort> bound_port;
  /// Raised by the controller session after it wrote new credentials.
  rt::Notify* reload_signal = nullptr;
  RegistryHandler registry;
  DataGatewayLimits limits;
  /// The request body bytes relayed requests may hold at once; none: one
  /// budget of `kRelayBodyBudget` bytes for each run.
  RelayBodyBudgetPtr relay_bodies;
};

/// The listener task: waits for credentials, serves, restarts 5 s after a
/// failure. Returns only when the gateway is disabled.
boost::asio::awaitable<void> run_data_gateway(DataGatewayDeps deps);

}  // namespace mrvn::gateway
