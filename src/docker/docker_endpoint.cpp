#include "docker/docker_endpoint.hpp"

#include <optional>

#include "lib/env.hpp"

namespace mrvn::docker {

namespace {

constexpr std::uint16_t kDefaultTcpPort = 2375;

DockerError bad_host(std::string_view text, std::string_view why) {
  return DockerError::config("invalid DOCKER_HOST \"" + std::string(text) + "\": " + std::string(why));
}

DockerResult<DockerEndpoint> parse_tcp(std::string_view text, std::string_view rest) {
  // Anything after the authority (a path) is not used by the API.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    // Only a single trailing "/" is tolerated: "h:1/" becomes "h:1", while "h:1/v1" fails.
    if (rest.substr(slash) != "/") return std::unexpected(bad_host(text, "a path is not supported"));
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(bad_host(text, "unclosed \"[\""));
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(bad_host(text, "text after \"]\""));
      port_text = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Without brackets, the last colon separates the port, so "host:2376" gives "host" and "2376".
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(bad_host(text, "no host"));
  DockerEndpoint endpoint;
  endpoint.kind = DockerEndpoint::Kind::Tcp;
  endpoint.host = std::string(host);
  endpoint.port = kDefaultTcpPort;
  // An empty port text, as in "host" or "host:", keeps the default port.
  if (!port_text.empty()) {
    const std::optional<std::uint64_t> port = env::parse_decimal_u64(port_text);
    // Zero and values above 65535 fail, so the cast below never truncates.
    if (!port || *port == 0 || *port > 65535) return std::unexpected(bad_host(text, "bad port"));
    endpoint.port = static_cast<std::uint16_t>(*port);
  }
  return endpoint;
}

}  // namespace

std::string DockerEndpoint::to_string() const {
  if (kind == Kind::Unix) return "unix://" + path;
  // A host containing ':' is an IPv6 address and gets its brackets back, so the result parses back
  // to an equal endpoint.
  if (host.find(':') != std::string::npos) return "tcp://[" + host + "]:" + std::to_string(port);
  return "tcp://" + host + ":" + std::to_string(port);
}

DockerResult<DockerEndpoint> parse_docker_host(std::string_view text) {
  if (text.starts_with("unix://")) {
    const std::string_view path = text.substr(7);
    if (path.empty()) return std::unexpected(bad_host(text, "no socket path"));
    if (!path.starts_with('/')) return std::unexpected(bad_host(text, "the socket path must be absolute"));
    DockerEndpoint endpoint;
    endpoint.kind = DockerEndpoint::Kind::Unix;
    endpoint.path = std::string(path);
    return endpoint;
  }
  if (text.starts_with("tcp://")) return parse_tcp(text, text.substr(6));
  if (text.starts_with("http://")) return parse_tcp(text, text.substr(7));
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(bad_host(text, "no scheme"));
  return std::unexpected(bad_host(text, "unsupported scheme \"" + std::string(text.substr(0, scheme_end)) + "\""));
}

DockerResult<DockerEndpoint> docker_endpoint_from_env() {
  if (std::optional<std::string> host = env::read_env_nonempty("DOCKER_HOST")) return parse_docker_host(*host);
  return parse_docker_host(kDefaultDockerHost);
}

}  // namespace mrvn::docker
