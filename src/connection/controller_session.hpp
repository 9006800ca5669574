// One controller session: connect, register, run the modules and read
// controller messages until the connection ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/worker_config.hpp"
#include "connection/module_registry.hpp"
#include "connection/session_outcome.hpp"
#include "connection/session_services.hpp"
#include "connection/ws_connection.hpp"
#include "gpu/gpu_backend.hpp"
#include "identity/identity_store.hpp"
#include "lib/worker_error.hpp"
#include "module/worker_module.hpp"
#include "runtime/clock.hpp"

namespace mrvn::connection {

inline constexpr std::size_t kOutboundCapacity = 2048;
inline constexpr std::uint16_t kCloseCertificateRefused = 4401;
inline constexpr std::uint16_t kCloseProtocolMismatch = 4412;
inline constexpr std::string_view kCertificateRefusedText = "client certificate refused";
inline constexpr std::string_view kSilentText = "controller WebSocket silent for three keepalives; reconnecting";

/// What one session is run with.
struct SessionSettings {
  rt::Duration connect_limit;
  rt::Duration keepalive;
  std::string url;
  identity::WorkerIdentity identity;
  std::shared_ptr<const config::WorkerConfig> config;
  /// The process's clock, GPU backend, Docker client and tables (tests hand
  /// a standalone set).
  SessionServices services;
  /// Makes the session's modules; unset:
  /// `new_module_registry(services.modules, services.gpu)`.
  std::function<module::ModuleRegistryPtr()> make_modules;
};

using SessionResult = WorkerResult<SessionOutcome>;

/// The outcome of a close frame: 4401 → ConnectionRefused (the reason, or
/// "client certificate refused"), 4412 → ProtocolMismatch ("unknown", the
/// worker's own revision), anything else → Disconnected.
SessionOutcome outcome_of_close(std::optional<std::uint16_t> code, std::string reason);

/// Runs one session to its end. Errors come only from before the read loop
/// (URL, TLS material, connection, preparation).
[[nodiscard]] boost::asio::awaitable<SessionResult> run_controller_session(
    std::shared_ptr<const SessionSettings> settings);

}  // namespace mrvn::connection
