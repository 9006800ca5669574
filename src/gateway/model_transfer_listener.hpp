// The model transfer listener: plain HTTP on which LAN peers fetch model
// files under transfer grants signed with this node's model transfer
// token. Waits for the token and the identity, binds, reloads the token
// and the node id, and admits connections under its limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/peer_file_serving.hpp"
#include "gateway/serve.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/notify.hpp"

namespace mrvn::gateway {

/// What the listener reports of itself.
struct ModelTransferStatusRecord {
  /// "waiting_for_credentials", "starting", "bind_failed" or "ready".
  std::string state = "waiting_for_credentials";
  std::uint16_t configured_port = 0;
  std::optional<std::uint16_t> bound_port;
  std::optional<std::string> detail;
  std::uint32_t max_connections = 0;
};

/// The listener's status, written by the listener task and read by the
/// `model_transfer` module. One per process.
class ModelTransferStatus {
 public:
  ModelTransferStatusRecord read() const {
    std::shared_lock lock(mutex_);
    return record_;
  }
  void set(ModelTransferStatusRecord record) {
    std::unique_lock lock(mutex_);
    record_ = std::move(record);
  }

 private:
  mutable std::shared_mutex mutex_;
  ModelTransferStatusRecord record_;
};

using ModelTransferStatusPtr = std::shared_ptr<ModelTransferStatus>;

/// The trimmed model_transfer_token; none when missing or blank.
[[nodiscard]] std::optional<std::string> read_model_transfer_token(const std::filesystem::path& identity_dir);

struct ModelTransferDeps {
  /// The clock of its waits and retries (required).
  rt::ClockPtr clock;
  std::filesystem::path identity_dir;
  std::uint16_t port = 0;
  std::string bind_address = "0.0.0.0";
  ListenerConnectionLimitPtr limit;
  ModelTransferStatusPtr status;
  rt::Notify* reload_signal = nullptr;
  PeerServeSettingsSource settings;
  TrafficGateWait gate;
  std::chrono::milliseconds request_head{15000};
};

/// Serves one admitted connection until it ends. Must run on a strand; its
/// limits run on the context's clock.
boost::asio::awaitable<void> serve_model_transfer_connection(GatewaySocket socket,
                                                             std::chrono::milliseconds head_limit,
                                                             ListenerConnectionLimit::Permit permit,
                                                             ModelTransferContextPtr context);

/// The listener task; never returns (aborting it drops the socket; admitted
/// connections finish on their own).
boost::asio::awaitable<void> run_model_transfer_listener(ModelTransferDeps deps);

}  // namespace mrvn::gateway
