/*
 * Reads the daemon's JSON answers into the client's types. Every decoder goes through member,
 * which yields nullptr for a missing key, a JSON null or a non-object parent. The typed readers
 * (str, boolean, integer, strings, string_map) therefore fall back to empty, false or 0 instead of
 * failing. parse_answer is the only step that can fail. The decode_* functions take the parsed
 * value by value, so several of them can move it into the result's raw field after reading it.
 */
#include "docker/docker_decode.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "json/parse.hpp"
#include "lib/text.hpp"

namespace mrvn::docker::detail {

namespace {

// Treats a JSON null like an absent key, so {"Labels": null} reads the same as no Labels at all. A
// non-object v, such as an array or a string, also yields nullptr, so callers can pass any array
// item without checking it.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

// Only string values count; a number, as in {"Id": 5}, reads as the empty string.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// True only for a JSON true; the string "true" and the number 1 both read as false.
bool boolean(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

// Strings such as "42" are not parsed and give nullopt, just like arrays, objects and booleans.
std::optional<std::int64_t> as_int(const json::Value& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Unsigned values above INT64_MAX clamp instead of wrapping negative, e.g.
    // 18446744073709551615 becomes 9223372036854775807.
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  // The cast truncates toward zero, so 3.9 gives 3 and -2.5 gives -2.
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

// Keeps absence distinct from zero for fields where the two differ, such as PublicPort and the
// pull counters.
std::optional<std::int64_t> opt_integer(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? as_int(*m) : std::nullopt;
}

// A missing or non-numeric member reads as 0.
std::int64_t integer(const json::Value& v, std::string_view key) { return opt_integer(v, key).value_or(0); }

// Takes a pointer so callers can pass member()'s result directly. Non-string items are dropped, so
// ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> strings_of(const json::Value* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> strings(const json::Value& v, std::string_view key) { return strings_of(member(v, key)); }

// Non-string values are skipped, and the result is ordered by key, not by the order in the JSON.
std::map<std::string, std::string> string_map(const json::Value& v, std::string_view key) {
  std::map<std::string, std::string> out;
  const json::Value* m = member(v, key);
  if (!m || !m->is_object()) return out;
  for (const auto& [k, value] : m->items()) {
    if (value.is_string()) out.emplace(k, value.get<std::string>());
  }
  return out;
}

// Keeps every port key, even one whose bindings are null or not an array, as an entry with an
// empty list, so "80/tcp": null yields ("80/tcp", {}).
PortMap port_map(const json::Value* m) {
  PortMap out;
  if (!m || !m->is_object()) return out;
  for (const auto& [port, bindings] : m->items()) {
    std::vector<PortBinding> list;
    if (bindings.is_array()) {
      for (const auto& b : bindings) list.push_back(PortBinding{str(b, "HostIp"), str(b, "HostPort")});
    }
    out.emplace_back(port, std::move(list));
  }
  return out;
}

ContainerSummary container_summary(const json::Value& v) {
  ContainerSummary c;
  c.id = str(v, "Id");
  c.names = strings(v, "Names");
  c.image = str(v, "Image");
  c.image_id = str(v, "ImageID");
  c.command = str(v, "Command");
  c.created = integer(v, "Created");
  c.state = str(v, "State");
  c.status = str(v, "Status");
  c.labels = string_map(v, "Labels");
  if (const json::Value* ports = member(v, "Ports"); ports && ports->is_array()) {
    for (const auto& p : *ports) {
      PortSummary port;
      port.ip = str(p, "IP");
      // The cast keeps only the low 16 bits, so 70000 would become 4464; a missing PrivatePort
      // gives 0.
      port.private_port = static_cast<std::uint16_t>(integer(p, "PrivatePort"));
      // A missing or null PublicPort leaves public_port unset, unlike PrivatePort, which falls
      // back to 0.
      if (auto pub = opt_integer(p, "PublicPort")) port.public_port = static_cast<std::uint16_t>(*pub);
      port.type = str(p, "Type");
      c.ports.push_back(std::move(port));
    }
  }
  return c;
}

NetworkInfo network(const json::Value& v) {
  NetworkInfo n;
  n.id = str(v, "Id");
  n.name = str(v, "Name");
  n.driver = str(v, "Driver");
  n.scope = str(v, "Scope");
  n.internal = boolean(v, "Internal");
  n.attachable = boolean(v, "Attachable");
  // Each IPAM Config entry yields one IpamConfig, with empty strings where Subnet or Gateway is
  // missing.
  if (const json::Value* ipam = member(v, "IPAM")) {
    if (const json::Value* configs = member(*ipam, "Config"); configs && configs->is_array()) {
      for (const auto& c : *configs) n.ipam.push_back(IpamConfig{str(c, "Subnet"), str(c, "Gateway")});
    }
  }
  // The container ID key of each Containers entry becomes the key of its NetworkContainer.
  if (const json::Value* containers = member(v, "Containers"); containers && containers->is_object()) {
    for (const auto& [id, c] : containers->items()) {
      n.containers.emplace(id, NetworkContainer{str(c, "Name"), str(c, "EndpointID"), str(c, "IPv4Address")});
    }
  }
  n.labels = string_map(v, "Labels");
  n.options = string_map(v, "Options");
  return n;
}

ImageSummary image_summary(const json::Value& v) {
  ImageSummary i;
  i.id = str(v, "Id");
  i.parent_id = str(v, "ParentId");
  i.repo_tags = strings(v, "RepoTags");
  i.repo_digests = strings(v, "RepoDigests");
  i.created = integer(v, "Created");
  i.size = integer(v, "Size");
  i.labels = string_map(v, "Labels");
  return i;
}

PullProgress pull_progress(const json::Value& v) {
  PullProgress p;
  p.status = str(v, "status");
  p.id = str(v, "id");
  p.progress = str(v, "progress");
  if (const json::Value* detail = member(v, "progressDetail")) {
    p.current = opt_integer(*detail, "current");
    p.total = opt_integer(*detail, "total");
  }
  // A non-empty errorDetail.message takes precedence over the top-level error string; an
  // errorDetail whose message is empty falls through to error.
  if (const json::Value* detail = member(v, "errorDetail"); detail && !str(*detail, "message").empty()) {
    p.error = str(*detail, "message");
  } else if (const json::Value* err = member(v, "error"); err && err->is_string()) {
    p.error = err->get<std::string>();
  }
  return p;
}

}  // namespace

// Reports failure as InvalidResponse, carrying the parser's own error text after a fixed prefix.
DockerResult<json::Value> parse_answer(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(
        DockerError::invalid_response("invalid JSON from the Docker daemon: " + parsed.error().to_string()));
  }
  return std::move(*parsed);
}

// A body that parses as JSON but has no non-empty message falls through to the raw-body branch, so
// {"foo":1} is returned as its own text.
std::string error_message(std::string_view body, unsigned status, std::string_view reason) {
  if (auto parsed = json::parse(body)) {
    if (std::string message = str(*parsed, "message"); !message.empty()) return message;
  }
  const std::string_view trimmed = text::trim_ascii(body);
  // The trimmed body is cut to 1024 bytes and then made valid UTF-8, so arbitrary daemon bytes
  // still end up as valid UTF-8 text.
  if (!trimmed.empty()) return text::to_valid_utf8(text::truncate_utf8(trimmed, 1024));
  if (!reason.empty()) return std::string(reason);
  // Reached only when the body is blank and no reason phrase was given, yielding e.g. "HTTP 502".
  return "HTTP " + std::to_string(status);
}

SystemInfo decode_system_info(json::Value v) {
  SystemInfo info;
  info.id = str(v, "ID");
  info.name = str(v, "Name");
  info.server_version = str(v, "ServerVersion");
  info.driver = str(v, "Driver");
  info.docker_root_dir = str(v, "DockerRootDir");
  if (const json::Value* status = member(v, "DriverStatus"); status && status->is_array()) {
    // Each DriverStatus entry becomes its own list of strings; a non-array entry gives an empty
    // inner list rather than being dropped.
    for (const auto& line : *status) info.driver_status.push_back(strings_of(&line));
  }
  info.containers = integer(v, "Containers");
  info.containers_running = integer(v, "ContainersRunning");
  info.images = integer(v, "Images");
  // v is moved only after every typed field has been read, since reading after the move would see
  // a moved-from value.
  info.raw = std::move(v);
  return info;
}

// A non-array answer gives an empty list rather than an error.
std::vector<ContainerSummary> decode_container_list(json::Value v) {
  std::vector<ContainerSummary> out;
  if (v.is_array()) {
    for (const auto& item : v) out.push_back(container_summary(item));
  }
  return out;
}

ContainerCreated decode_container_created(json::Value v) {
  return ContainerCreated{str(v, "Id"), strings(v, "Warnings")};
}

// Each section (State, Config, HostConfig, NetworkSettings) is assigned only when the answer
// carries it as an object; otherwise c keeps that section default-constructed.
ContainerInspect decode_container_inspect(json::Value v) {
  ContainerInspect c;
  c.id = str(v, "Id");
  c.name = str(v, "Name");
  c.image = str(v, "Image");
  c.created = str(v, "Created");
  c.path = str(v, "Path");
  c.args = strings(v, "Args");
  if (const json::Value* s = member(v, "State"); s && s->is_object()) {
    ContainerState state;
    state.status = str(*s, "Status");
    state.running = boolean(*s, "Running");
    state.paused = boolean(*s, "Paused");
    state.restarting = boolean(*s, "Restarting");
    state.oom_killed = boolean(*s, "OOMKilled");
    state.dead = boolean(*s, "Dead");
    state.pid = integer(*s, "Pid");
    state.exit_code = integer(*s, "ExitCode");
    state.error = str(*s, "Error");
    state.started_at = str(*s, "StartedAt");
    state.finished_at = str(*s, "FinishedAt");
    // Health is set only when the State includes a Health object.
    if (const json::Value* h = member(*s, "Health"); h && h->is_object()) state.health = HealthState{str(*h, "Status")};
    c.state = std::move(state);
  }
  if (const json::Value* cfg = member(v, "Config"); cfg && cfg->is_object()) {
    ContainerConfig config;
    config.image = str(*cfg, "Image");
    config.hostname = str(*cfg, "Hostname");
    config.cmd = strings(*cfg, "Cmd");
    config.entrypoint = strings(*cfg, "Entrypoint");
    if (const json::Value* env = member(*cfg, "Env"); env && env->is_array()) config.env = strings_of(env);
    config.labels = string_map(*cfg, "Labels");
    config.tty = boolean(*cfg, "Tty");
    c.config = std::move(config);
  }
  if (const json::Value* hc = member(v, "HostConfig"); hc && hc->is_object()) {
    HostConfig host;
    host.network_mode = str(*hc, "NetworkMode");
    host.ipc_mode = str(*hc, "IpcMode");
    host.binds = strings(*hc, "Binds");
    host.port_bindings = port_map(member(*hc, "PortBindings"));
    if (const json::Value* reqs = member(*hc, "DeviceRequests"); reqs && reqs->is_array()) {
      for (const auto& r : *reqs) {
        DeviceRequest req;
        req.driver = str(r, "Driver");
        req.count = integer(r, "Count");
        req.device_ids = strings(r, "DeviceIDs");
        if (const json::Value* caps = member(r, "Capabilities"); caps && caps->is_array()) {
          // Capabilities is a list of lists; each inner array becomes one vector, and a non-array
          // entry becomes an empty one.
          for (const auto& cap : *caps) req.capabilities.push_back(strings_of(&cap));
        }
        req.options = string_map(r, "Options");
        host.device_requests.push_back(std::move(req));
      }
    }
    c.host_config = std::move(host);
  }
  if (const json::Value* ns = member(v, "NetworkSettings"); ns && ns->is_object()) {
    NetworkSettings settings;
    settings.ip_address = str(*ns, "IPAddress");
    settings.gateway = str(*ns, "Gateway");
    if (const json::Value* nets = member(*ns, "Networks"); nets && nets->is_object()) {
      for (const auto& [name, e] : nets->items()) {
        EndpointSettings endpoint;
        endpoint.network_id = str(e, "NetworkID");
        endpoint.endpoint_id = str(e, "EndpointID");
        endpoint.gateway = str(e, "Gateway");
        endpoint.ip_address = str(e, "IPAddress");
        endpoint.ip_prefix_len = integer(e, "IPPrefixLen");
        endpoint.mac_address = str(e, "MacAddress");
        endpoint.aliases = strings(e, "Aliases");
        // Networks are kept as (name, settings) pairs, one for each key of the Networks object.
        settings.networks.emplace_back(name, std::move(endpoint));
      }
    }
    settings.ports = port_map(member(*ns, "Ports"));
    c.network_settings = std::move(settings);
  }
  // Moved last, after every section has been read from v.
  c.raw = std::move(v);
  return c;
}

WaitResult decode_wait_result(json::Value v) {
  WaitResult result;
  result.status_code = integer(v, "StatusCode");
  // A present Error object sets result.error from its Message, which reads as empty when Message
  // is missing.
  if (const json::Value* err = member(v, "Error")) result.error = str(*err, "Message");
  return result;
}

NetworkInfo decode_network(json::Value v) { return network(v); }

VolumeInfo decode_volume(json::Value v) {
  VolumeInfo out;
  out.name = str(v, "Name");
  out.driver = str(v, "Driver");
  out.mountpoint = str(v, "Mountpoint");
  out.options = string_map(v, "Options");
  return out;
}

std::vector<NetworkInfo> decode_network_list(json::Value v) {
  std::vector<NetworkInfo> out;
  if (v.is_array()) {
    for (const auto& item : v) out.push_back(network(item));
  }
  return out;
}

// Network creation answers are read with a single Warning string, unlike the Warnings list read
// for containers.
NetworkCreated decode_network_created(json::Value v) { return NetworkCreated{str(v, "Id"), str(v, "Warning")}; }

std::vector<ImageSummary> decode_image_list(json::Value v) {
  std::vector<ImageSummary> out;
  if (v.is_array()) {
    for (const auto& item : v) out.push_back(image_summary(item));
  }
  return out;
}

ImageInspect decode_image_inspect(json::Value v) {
  ImageInspect image;
  image.id = str(v, "Id");
  image.repo_tags = strings(v, "RepoTags");
  image.repo_digests = strings(v, "RepoDigests");
  image.size = integer(v, "Size");
  image.created = str(v, "Created");
  image.os = str(v, "Os");
  image.architecture = str(v, "Architecture");
  image.raw = std::move(v);
  return image;
}

std::vector<ImageDeleted> decode_image_deleted(json::Value v) {
  std::vector<ImageDeleted> out;
  if (v.is_array()) {
    // Whichever of Untagged and Deleted an entry lacks reads as empty.
    for (const auto& item : v) out.push_back(ImageDeleted{str(item, "Untagged"), str(item, "Deleted")});
  }
  return out;
}

// Reads both key spellings. Action falls back to the lowercase status key, and Actor.ID falls back
// to the top-level id. So {"status":"start","id":"abc"} decodes with action "start" and actor id
// "abc".
DockerEvent decode_event(json::Value v) {
  DockerEvent e;
  e.type = str(v, "Type");
  e.action = str(v, "Action");
  if (e.action.empty()) e.action = str(v, "status");
  e.scope = str(v, "scope");
  if (const json::Value* actor = member(v, "Actor")) {
    e.actor.id = str(*actor, "ID");
    e.actor.attributes = string_map(*actor, "Attributes");
  }
  if (e.actor.id.empty()) e.actor.id = str(v, "id");
  e.time = integer(v, "time");
  e.time_nano = integer(v, "timeNano");
  e.raw = std::move(v);
  return e;
}

PullProgress decode_pull_progress(json::Value v) { return pull_progress(v); }

}  // namespace mrvn::docker::detail
