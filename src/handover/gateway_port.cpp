/*
 * Chooses the data gateway port: a replacement takes the port from its handover environment; other
 * processes use MRVN_DATA_PORT, or the gateway default when that is 0 or unset.
 */
#include "handover/gateway_port.hpp"

#include "gateway/data_gateway_setup.hpp"
#include "handover/handover_env.hpp"
#include "lib/env.hpp"

namespace mrvn::handover {

std::uint16_t read_data_port() {
  const std::uint16_t port = env::read_env_u16("MRVN_DATA_PORT", 0);
  return port != 0 ? port : gateway::kDefaultDataGatewayPort;
}

std::uint16_t resolve_data_gateway_port() {
  if (const auto env = read_handover_env()) return env->gateway_port;
  return read_data_port();
}

}  // namespace mrvn::handover
