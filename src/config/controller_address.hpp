// The controller's host and port, taken from a controller URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/worker_error.hpp"

namespace mrvn::config {

/// The enrollment port when the URL names none.
inline constexpr std::uint16_t kDefaultControllerPort = 8443;

struct ControllerAddress {
  std::string host;
  std::uint16_t port = kDefaultControllerPort;
  friend bool operator==(const ControllerAddress&, const ControllerAddress&) = default;
};

/// Trims white space, strips one leading "wss://", "https://", "ws://" or
/// "http://" (the scheme never selects the protocol: enrollment is always
/// HTTPS), cuts at the first "/" and splits host and port at the first ":"
/// (no brackets for IPv6). Config: "bad port in {url}" for a port that is
/// not a decimal 0..65535, "no host in {url}" for an empty host (the URL
/// as given).
[[nodiscard]] WorkerResult<ControllerAddress> parse_controller_host_port(std::string_view url);

}  // namespace mrvn::config
