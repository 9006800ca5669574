/*
 * Picks the retry delay for a session outcome and turns configured controller text into a
 * WebSocket URL.
 */
#include "connection/session_outcome.hpp"

#include "config/controller_address.hpp"

namespace mrvn::connection {

std::uint32_t map_session_outcome_delay(const SessionOutcome& outcome) {
  // Indexed by the variant's alternative order, so ConnectionRefused (index 2) waits 30 and
  // ProtocolMismatch (index 4) waits 900.
  constexpr std::uint32_t kDelays[] = {1, 30, 30, 1, 900};
  return kDelays[outcome.index()];
}

std::string placeholder_controller_url(std::string_view text) {
  auto address = config::parse_controller_host_port(text);
  if (!address) return std::string(kPlaceholderControllerUrl);
  return format_controller_ws_url(address->host, address->port);
}

}  // namespace mrvn::connection
