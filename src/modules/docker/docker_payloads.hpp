// The payloads of the docker module's commands under the Docker runtime.
// Each decodes from a JSON object (members by name; other names ignored; a
// name given twice refused) or from an array of the fields in order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"

namespace mrvn::docker {

struct LaunchPayload {
  std::string image;
  std::string name;
  std::optional<std::vector<std::uint64_t>> gpuIds;
  /// Container port key ("8000/tcp") → host port.
  std::optional<std::map<std::string, std::uint64_t>> ports;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> command;
  std::optional<std::string> networkMode;
};

struct ContainerRefPayload {
  std::string containerId;
};

struct StopPayload {
  std::string containerId;
  /// Null counts as absent.
  std::optional<bool> force;
};

struct RemovePayload {
  std::string containerId;
  /// Absent: false; null is refused.
  bool force = false;
};

struct LogsPayload {
  std::string containerId;
  std::uint64_t tail = 0;
};

struct WaitExitPayload {
  std::string containerId;
  std::uint64_t timeoutMs = 0;
};

struct LogStreamStartPayload {
  std::string containerId;
  std::string streamId;
  std::uint64_t tail = 0;
};

struct LogStreamStopPayload {
  std::string streamId;
};

struct HealthCheckPayload {
  std::uint16_t port = 0;
  std::string path;
  std::uint64_t timeoutMs = 0;
};

struct HttpForwardPayload {
  std::string url;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;
  /// Absent or null: empty.
  std::optional<std::string> body;
};

json::Result<LaunchPayload> decode_json(const json::Node& node, json::Tag<LaunchPayload>);
json::Result<ContainerRefPayload> decode_json(const json::Node& node, json::Tag<ContainerRefPayload>);
json::Result<StopPayload> decode_json(const json::Node& node, json::Tag<StopPayload>);
json::Result<RemovePayload> decode_json(const json::Node& node, json::Tag<RemovePayload>);
json::Result<LogsPayload> decode_json(const json::Node& node, json::Tag<LogsPayload>);
json::Result<WaitExitPayload> decode_json(const json::Node& node, json::Tag<WaitExitPayload>);
json::Result<LogStreamStartPayload> decode_json(const json::Node& node, json::Tag<LogStreamStartPayload>);
json::Result<LogStreamStopPayload> decode_json(const json::Node& node, json::Tag<LogStreamStopPayload>);
json::Result<HealthCheckPayload> decode_json(const json::Node& node, json::Tag<HealthCheckPayload>);
json::Result<HttpForwardPayload> decode_json(const json::Node& node, json::Tag<HttpForwardPayload>);

/// Why `id` cannot name a container in an Engine API path, or none. Docker
/// ids and names are `[a-zA-Z0-9][a-zA-Z0-9_.-]*`: nothing else (a "/", a
/// ".." step, an escape) reaches a request.
std::optional<std::string> container_ref_error(std::string_view id);

/// The GPU indices of a launch as 32-bit values, or the refusal of the
/// first one that does not fit ("gpuIds: 4294967296 is not a GPU index").
std::expected<std::vector<std::uint32_t>, std::string> launch_gpu_indices(const LaunchPayload& payload);
/// The host ports of a launch by container port key, or the refusal of
/// the first one above 65535 ("ports: 8000/tcp → 70000 is not a port").
std::expected<std::vector<std::pair<std::string, std::uint16_t>>, std::string> launch_host_ports(
    const LaunchPayload& payload);

}  // namespace mrvn::docker
