// How a controller session ended, and the controller URL rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "health/health_state.hpp"
#include "identity/identity_store.hpp"

namespace mrvn::connection {

struct Disconnected {};
struct RegistrationRejected {};
struct ConnectionRefused {
  std::string reason;
};
struct LeaderRedirect {
  std::string url;
};
using ProtocolMismatchOutcome = health::ProtocolMismatch;

using SessionOutcome =
    std::variant<Disconnected, RegistrationRejected, ConnectionRefused, LeaderRedirect, ProtocolMismatchOutcome>;

/// The fixed delay after an outcome, in seconds: 1, 30, 30, 1, 900.
std::uint32_t map_session_outcome_delay(const SessionOutcome& outcome);

/// "wss://{host}:{port}/ws/worker" (the rule the identity store also uses).
using identity::format_controller_ws_url;

/// The WebSocket URL of a configured controller text; a URL that can never
/// connect when the text names no usable host and port.
std::string placeholder_controller_url(std::string_view text);

/// The reserved placeholder URL itself.
inline constexpr std::string_view kPlaceholderControllerUrl = "wss://controller.invalid:0/ws/worker";

}  // namespace mrvn::connection
