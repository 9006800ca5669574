/*
 * Decodes each docker command payload from a JSON node with json::ObjectReader, naming required
 * and optional members. On failure it returns the reader's error unchanged. Two helpers narrow
 * launch numbers to 32-bit GPU indices and 16-bit host ports, failing at the first value out of
 * range. container_ref_error turns a rejected container reference into the bad-payload text the
 * module reports.
 */
#include "modules/docker/docker_payloads.hpp"

#include <limits>

#include "docker/docker_reference.hpp"

namespace mrvn::docker {


// image and name must be present; the other launch members may be missing.
json::Result<LaunchPayload> decode_json(const json::Node& node, json::Tag<LaunchPayload>) {
  LaunchPayload p;
  json::ObjectReader r("struct LaunchPayload");
  r.accept_array_form()
      .required("image", p.image)
      .required("name", p.name)
      .optional("gpuIds", p.gpuIds)
      .optional("ports", p.ports)
      .optional("env", p.env)
      .optional("command", p.command)
      .optional("networkMode", p.networkMode);
  // The reader's error is moved out unchanged, and Payload::decode turns its message into the
  // module's bad_payload text.
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<ContainerRefPayload> decode_json(const json::Node& node, json::Tag<ContainerRefPayload>) {
  ContainerRefPayload p;
  json::ObjectReader r("struct ContainerRefPayload");
  r.accept_array_form().required("containerId", p.containerId);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<StopPayload> decode_json(const json::Node& node, json::Tag<StopPayload>) {
  StopPayload p;
  json::ObjectReader r("struct StopPayload");
  // force is optional here and in RemovePayload. The module treats an absent StopPayload force as
  // false and passes RemovePayload's force on as decoded.
  r.accept_array_form().required("containerId", p.containerId).optional("force", p.force);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<RemovePayload> decode_json(const json::Node& node, json::Tag<RemovePayload>) {
  RemovePayload p;
  json::ObjectReader r("struct RemovePayload");
  r.accept_array_form().required("containerId", p.containerId).optional("force", p.force);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<LogsPayload> decode_json(const json::Node& node, json::Tag<LogsPayload>) {
  LogsPayload p;
  json::ObjectReader r("struct LogsPayload");
  // tail is required, but its 1..10000 range is enforced by the module, not by this decoder.
  r.accept_array_form().required("containerId", p.containerId).required("tail", p.tail);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<WaitExitPayload> decode_json(const json::Node& node, json::Tag<WaitExitPayload>) {
  WaitExitPayload p;
  json::ObjectReader r("struct WaitExitPayload");
  // timeoutMs is required in the daemon form only. The process form reads an optional timeoutMs
  // straight from the raw JSON.
  r.accept_array_form().required("containerId", p.containerId).required("timeoutMs", p.timeoutMs);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<LogStreamStartPayload> decode_json(const json::Node& node, json::Tag<LogStreamStartPayload>) {
  LogStreamStartPayload p;
  json::ObjectReader r("struct LogStreamStartPayload");
  // The log stream payload carries no range check on tail here; start_log_stream receives it as
  // decoded.
  r.accept_array_form()
      .required("containerId", p.containerId)
      .required("streamId", p.streamId)
      .required("tail", p.tail);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<LogStreamStopPayload> decode_json(const json::Node& node, json::Tag<LogStreamStopPayload>) {
  LogStreamStopPayload p;
  json::ObjectReader r("struct LogStreamStopPayload");
  r.accept_array_form().required("streamId", p.streamId);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<HealthCheckPayload> decode_json(const json::Node& node, json::Tag<HealthCheckPayload>) {
  HealthCheckPayload p;
  json::ObjectReader r("struct HealthCheckPayload");
  // Health check payloads name no container, so the module never applies container_ref_error to
  // them.
  r.accept_array_form().required("port", p.port).required("path", p.path).required("timeoutMs", p.timeoutMs);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<HttpForwardPayload> decode_json(const json::Node& node, json::Tag<HttpForwardPayload>) {
  HttpForwardPayload p;
  json::ObjectReader r("struct HttpForwardPayload");
  // headers and body may be missing; the allow-list check on url happens later, in http_forward.
  r.accept_array_form()
      .required("url", p.url)
      .required("method", p.method)
      .optional("headers", p.headers)
      .optional("body", p.body);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

// No gpuIds gives an empty list. Each id must fit 32 bits: [0, 4294967296] fails at the second id
// with "gpuIds: 4294967296 is not a GPU index", and no partial list is returned.
std::expected<std::vector<std::uint32_t>, std::string> launch_gpu_indices(const LaunchPayload& payload) {
  std::vector<std::uint32_t> indices;
  if (!payload.gpuIds) return indices;
  for (const std::uint64_t id : *payload.gpuIds) {
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("gpuIds: " + std::to_string(id) + " is not a GPU index");
    }
    indices.push_back(static_cast<std::uint32_t>(id));
  }
  return indices;
}

// Same pattern for ports. No ports gives an empty list, and each value must fit 16 bits, so an
// entry "a" mapped to 70000 fails with "ports: a → 70000 is not a port".
std::expected<std::vector<std::pair<std::string, std::uint16_t>>, std::string> launch_host_ports(
    const LaunchPayload& payload) {
  std::vector<std::pair<std::string, std::uint16_t>> ports;
  if (!payload.ports) return ports;
  for (const auto& [key, port] : *payload.ports) {
    if (port > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected("ports: " + key + " → " + std::to_string(port) + " is not a port");
    }
    ports.emplace_back(key, static_cast<std::uint16_t>(port));
  }
  return ports;
}

// Returns nothing when object_name_problem finds no problem. The message quotes only the expected
// pattern, not the specific problem found.
std::optional<std::string> container_ref_error(std::string_view id) {
  if (!object_name_problem(id)) return std::nullopt;
  return "containerId must be a container id or name ([a-zA-Z0-9][a-zA-Z0-9_.-]*)";
}

}  // namespace mrvn::docker
