/*
 * Splits a controller URL into host and port, keeping the default port when the URL names none.
 */
#include "config/controller_address.hpp"

#include "lib/env.hpp"
#include "lib/text.hpp"

namespace mrvn::config {

WorkerResult<ControllerAddress> parse_controller_host_port(std::string_view url) {
  std::string_view rest = text::trim_unicode(url);
  // At most one scheme is stripped.
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  rest = rest.substr(0, rest.find('/'));
  ControllerAddress address;
  const std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    const auto value = env::parse_decimal_u64(rest.substr(colon + 1));
    if (!value || *value > 65535) return std::unexpected(WorkerError::config("bad port in " + std::string(url)));
    address.port = static_cast<std::uint16_t>(*value);
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return std::unexpected(WorkerError::config("no host in " + std::string(url)));
  address.host = std::string(rest);
  return address;
}

}  // namespace mrvn::config
