// The discovery_relay module: answers LAN discovery queries on the
// controller's behalf, as the controller configures it per connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"

namespace mrvn::discovery_relay {

struct LanDiscoveryConfig {
  bool enabled = false;
  std::string cluster = "default";
  std::string host;
  bool hostDetected = false;
  std::uint16_t mtlsPort = 8443;
  std::string spkiPin;
  std::string enrollmentMode = "disabled";
  std::optional<std::string> enrollmentExpiresAt;
  std::vector<std::string> directedAuthorities;
  std::uint16_t discoveryPort = 48700;
};

/// Decodes and validates a "cmd:lan_discovery_config" payload; the error text
/// of the command otherwise.
std::expected<LanDiscoveryConfig, std::string> read_lan_discovery_config(const json::Value& payload);
/// The same for a payload read from text: a key given twice is refused.
std::expected<LanDiscoveryConfig, std::string> read_lan_discovery_config(const json::Node& payload);

/// The Announce answering `query` (datagram text) from a querier, or none
/// when the query is not for this relay. `detected_host` is the relay's own
/// address on the route to the querier, when host detection found one.
std::optional<std::string> answer_query(std::string_view query, const LanDiscoveryConfig& config,
                                        const std::optional<std::string>& detected_host);

/// A new module (disabled until configured).
module::WorkerModulePtr new_discovery_relay_module();

}  // namespace mrvn::discovery_relay
