/*
 * Implements the docker-mode container commands as coroutines over a DockerClient. Each awaits one
 * or more engine calls and turns an engine error into ModuleError text that begins with the
 * failing operation. Launch builds a create body from the payload, claims the container's GPUs and
 * starts it, removing it again when the start fails. Wait-exit and health check poll on the given
 * clock until they succeed or pass a deadline from deadline_after. Logs read a non-following
 * stream into a buffer capped at kDockerLogCap.
 */
#include "modules/docker/container_commands.hpp"

#include <chrono>

#include "http/http_client.hpp"
#include "lib/text.hpp"
#include "modules/docker/hub_binds.hpp"
#include "modules/staging/engine/docker_engine_runtime.hpp"
#include "modules/staging/engine/engine_host.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock.hpp"

namespace mrvn::docker {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleError;
using module::ModuleResult;

namespace {

// Grace in seconds passed to stop_container and restart_container.
constexpr int kStopGraceSeconds = 30;
constexpr rt::Duration kWaitPoll = std::chrono::seconds(2);
constexpr rt::Duration kHealthPoll = std::chrono::seconds(5);
// Bounds each single health request, separately from the payload's overall timeoutMs.
constexpr std::chrono::milliseconds kHealthRequestLimit = std::chrono::seconds(5);
// What a health answer may hold: the engine writes it.
constexpr std::size_t kHealthBodyLimit = 64 * 1024;

ModuleResult failed(std::string_view operation, const docker::DockerError& error) {
  return std::unexpected(ModuleError::failed(std::string(operation) + ": " + error.to_string()));
}

// The timeout is clamped to about 100 years (3,153,600,000,000 ms) so that a huge `ms`, up to
// UINT64_MAX, cannot overflow when added to now.
rt::TimePoint deadline_after(const rt::ClockPtr& clock, std::uint64_t ms) {
  const rt::TimePoint now = rt::now(clock);
  const auto limit = std::chrono::duration_cast<rt::Duration>(std::chrono::hours(24 * 365 * 100));
  const auto wanted = std::chrono::milliseconds(std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())));
  return now + std::chrono::duration_cast<rt::Duration>(wanted);
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  // Decodes the UTF-8 character at `at` and sets `length` to its byte length. An undecodable byte
  // counts as a one-byte non-space, so it becomes part of a word.
  auto is_space_at = [&](std::size_t at, std::size_t& length) {
    length = 1;
    const auto ch = text::decode_utf8(text, at);
    if (!ch) return false;
    length = ch->length;
    // The characters with the White_Space property.
    const char32_t c = ch->code_point;
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
  };
  // `start` holds the byte index where the current word began, or npos between words. For example,
  // " a  b " gives "a" and "b"; leading, trailing and repeated spaces yield no empty words.
  while (i < text.size()) {
    std::size_t length = 1;
    const bool space = is_space_at(i, length);
    if (space && start != std::string_view::npos) {
      words.emplace_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  // A word running to the end of the text is pushed here.
  if (start != std::string_view::npos) words.emplace_back(text.substr(start));
  return words;
}

json::Value launch_create_body(const LaunchPayload& payload,
                               const std::vector<std::pair<std::string, std::uint16_t>>& host_ports) {
  // With host networking only NetworkMode is set; exposed ports, port bindings, the backend
  // network and GPU device requests are all left out.
  const bool host_network = payload.networkMode && *payload.networkMode == "host";
  json::Value body = json::Value::object();
  body["Image"] = payload.image;
  // An empty or absent command leaves Cmd unset. The command is split on white space only, so
  // quotes give no grouping.
  if (payload.command && !payload.command->empty()) {
    json::Value cmd = json::Value::array();
    for (auto& word : split_words(*payload.command)) cmd.push_back(std::move(word));
    body["Cmd"] = std::move(cmd);
  }
  if (payload.env) {
    json::Value env = json::Value::array();
    // Each env pair becomes one NAME=value string.
    for (const auto& [name, value] : *payload.env) env.push_back(name + "=" + value);
    body["Env"] = std::move(env);
  }
  json::Value host_config = json::Value::object();
  if (host_network) {
    host_config["NetworkMode"] = "host";
  } else {
    if (!host_ports.empty()) {
      json::Value exposed = json::Value::object();
      // The keys come from launch_host_ports, each mapped to an empty object.
      for (const auto& [key, port] : host_ports) exposed[key] = json::Value::object();
      body["ExposedPorts"] = std::move(exposed);
    }
    if (auto network = staging::engine::backend_docker_network()) host_config["NetworkMode"] = *network;
    if (!host_ports.empty()) {
      // Each key gets a single binding on engine_bind_ip, with its host port written as a decimal
      // string.
      const std::string bind_ip = staging::engine::engine_bind_ip();
      json::Value bindings = json::Value::object();
      for (const auto& [key, port] : host_ports) {
        json::Value binding = json::Value::object();
        binding["HostIp"] = bind_ip;
        binding["HostPort"] = std::to_string(port);
        json::Value list = json::Value::array();
        list.push_back(std::move(binding));
        bindings[key] = std::move(list);
      }
      host_config["PortBindings"] = std::move(bindings);
    }
    // GPUs are requested by their ID strings, with Count 0 and the "gpu" capability.
    if (payload.gpuIds && !payload.gpuIds->empty()) {
      json::Value request = json::Value::object();
      request["Driver"] = "";
      request["Count"] = 0;
      json::Value ids = json::Value::array();
      for (const std::uint64_t id : *payload.gpuIds) ids.push_back(std::to_string(id));
      request["DeviceIDs"] = std::move(ids);
      json::Value gpu = json::Value::array();
      gpu.push_back("gpu");
      json::Value capabilities = json::Value::array();
      capabilities.push_back(std::move(gpu));
      request["Capabilities"] = std::move(capabilities);
      request["Options"] = json::Value::object();
      json::Value requests = json::Value::array();
      requests.push_back(std::move(request));
      host_config["DeviceRequests"] = std::move(requests);
    }
  }
  body["HostConfig"] = std::move(host_config);
  return body;
}

json::Value inspect_answer(const docker::ContainerInspect& container) {
  docker::ContainerState state;
  // A container without state reports default-constructed values.
  if (container.state) state = *container.state;
  json::Value answer = json::Value::object();
  json::Value s = json::Value::object();
  s["running"] = state.running;
  s["exitCode"] = state.exit_code;
  s["oomKilled"] = state.oom_killed;
  s["status"] = state.status;
  s["healthStatus"] = state.health ? state.health->status : std::string();
  answer["state"] = std::move(s);
  return answer;
}

bool append_capped_log(std::string& buffer, std::string_view piece) {
  // The min keeps `room` at zero once the buffer is at or past the cap, avoiding unsigned
  // underflow. For example, with the buffer 10 bytes short of the cap, a 100-byte piece appends 10
  // bytes and returns false; a piece that exactly fills the room returns true.
  const std::size_t room = kDockerLogCap - std::min(buffer.size(), kDockerLogCap);
  if (piece.size() > room) {
    buffer.append(piece.substr(0, room));
    return false;
  }
  buffer.append(piece);
  return true;
}

asio::awaitable<ModuleResult> docker_launch(docker::DockerClient client, LaunchPayload payload,
                                            gpu::GpuClaimRegistryPtr gpu_claims) {
  // Both checks run before any engine call, so a bad payload creates nothing.
  auto indices = launch_gpu_indices(payload);
  if (!indices) co_return std::unexpected(ModuleError::bad_payload(indices.error()));
  auto ports = launch_host_ports(payload);
  if (!ports) co_return std::unexpected(ModuleError::bad_payload(ports.error()));
  json::Value body = launch_create_body(payload, *ports);
  std::string name = payload.name;
  auto creating = client.create_container(std::move(name), std::move(body));
  auto created = co_await std::move(creating);
  if (!created) co_return failed("create_container", created.error());
  const std::string id = created->id;
  // GPUs are claimed under the new container's id before it is started.
  if (!indices->empty()) gpu_claims->claim(id, gpu::GpuClaimKind::Docker, *indices);
  auto starting = client.start_container(id);
  auto started = co_await std::move(starting);
  // A failed start force-removes the created container; the removal's own result is ignored and
  // the start error is reported.
  if (!started) {
    docker::RemoveContainerOptions force;
    force.force = true;
    auto removing = client.remove_container(id, std::move(force));
    (void)co_await std::move(removing);
    co_return failed("start_container", started.error());
  }
  co_return json::Value(id);
}

asio::awaitable<ModuleResult> docker_start(docker::DockerClient client, std::string id, fs::path manifest_path) {
  std::string verb = "start";
  // container_to_start decides whether the container may start and gives the id to use; a refusal
  // becomes the command's error text.
  auto judging = container_to_start(client, std::move(id), std::move(verb), std::move(manifest_path));
  auto judged = co_await std::move(judging);
  if (!judged) co_return std::unexpected(ModuleError::failed(std::move(judged.error())));
  auto starting = client.start_container(std::move(*judged));
  auto started = co_await std::move(starting);
  if (!started) co_return failed("start_container", started.error());
  co_return json::Value(nullptr);
}

asio::awaitable<ModuleResult> docker_restart(docker::DockerClient client, std::string id, fs::path manifest_path) {
  std::string verb = "restart";
  auto judging = container_to_start(client, std::move(id), std::move(verb), std::move(manifest_path));
  auto judged = co_await std::move(judging);
  if (!judged) co_return std::unexpected(ModuleError::failed(std::move(judged.error())));
  auto restarting = client.restart_container(std::move(*judged), kStopGraceSeconds);
  auto restarted = co_await std::move(restarting);
  if (!restarted) co_return failed("restart_container", restarted.error());
  co_return json::Value(nullptr);
}

asio::awaitable<ModuleResult> docker_stop(docker::DockerClient client, std::string id, bool force) {
  // Force kills at once, with no signal given; otherwise the container is stopped with the grace
  // period.
  if (force) {
    auto killing = client.kill_container(std::move(id), std::nullopt);
    auto killed = co_await std::move(killing);
    if (!killed) co_return failed("kill_container", killed.error());
    co_return json::Value(nullptr);
  }
  auto stopping = client.stop_container(std::move(id), kStopGraceSeconds);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return failed("stop_container", stopped.error());
  co_return json::Value(nullptr);
}

asio::awaitable<ModuleResult> docker_remove(docker::DockerClient client, std::string id, bool force) {
  docker::RemoveContainerOptions options;
  options.force = force;
  // An engine goes with its anonymous volumes: nothing it wrote stays on
  // the host. It is removed by the id inspected, so the volumes of no other
  // container of that name are taken.
  auto inspecting = client.inspect_container(id);
  auto inspected = co_await std::move(inspecting);
  // A failed inspection is not fatal: removal then goes ahead with the given id and only the
  // options asked for.
  if (inspected && staging::engine::is_engine_container(*inspected) && !inspected->id.empty()) {
    options.volumes = true;
    id = inspected->id;
  }
  auto removing = client.remove_container(std::move(id), std::move(options));
  auto removed = co_await std::move(removing);
  if (!removed) {
    const docker::DockerError& error = removed.error();
    // A container already gone, or a 409 answer saying removal is already in progress, both count
    // as success, so repeated removals succeed.
    const bool gone = error.is_not_found();
    const bool in_progress = error.kind() == docker::DockerError::Kind::Api && error.status() == 409 &&
                             error.message().find("already in progress") != std::string::npos;
    if (!gone && !in_progress) co_return failed("remove_container", error);
  }
  co_return json::Value(nullptr);
}

asio::awaitable<ModuleResult> docker_inspect(docker::DockerClient client, std::string id) {
  auto inspecting = client.inspect_container(std::move(id));
  auto inspected = co_await std::move(inspecting);
  if (!inspected) co_return failed("inspect_container", inspected.error());
  co_return inspect_answer(*inspected);
}

asio::awaitable<ModuleResult> docker_logs(docker::DockerClient client, std::string id, std::uint64_t tail) {
  docker::LogsOptions options;
  options.follow = false;
  options.include_stdout = true;
  options.include_stderr = true;
  options.timestamps = false;
  // The tail count is sent as a decimal string.
  options.tail = std::to_string(tail);
  auto opening = client.logs(std::move(id), std::move(options));
  auto opened = co_await std::move(opening);
  if (!opened) co_return failed("logs", opened.error());
  docker::LogStream stream = std::move(*opened);
  std::string buffer;
  for (;;) {
    auto reading = stream.next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return failed("logs", piece.error());
    // An empty optional marks the end of the stream.
    if (!*piece) break;
    // Once the cap cuts a piece, reading stops: the kept bytes are converted to valid UTF-8 and
    // the truncation marker is appended.
    if (!append_capped_log(buffer, (*piece)->data)) {
      std::string text = text::to_valid_utf8(buffer);
      text += kDockerLogTruncatedMarker;
      co_return json::Value(std::move(text));
    }
  }
  co_return json::Value(text::to_valid_utf8(buffer));
}

asio::awaitable<ModuleResult> docker_wait_exit(docker::DockerClient client, rt::ClockPtr clock, std::string id,
                                               std::uint64_t timeout_ms) {
  const rt::TimePoint deadline = deadline_after(clock, timeout_ms);
  for (;;) {
    auto inspecting = client.inspect_container(id);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return failed("inspect_container", inspected.error());
    // A container with no state counts as exited, with exit code 0.
    const bool running = inspected->state && inspected->state->running;
    if (!running) {
      json::Value answer = json::Value::object();
      answer["exitCode"] = inspected->state ? inspected->state->exit_code : 0;
      co_return answer;
    }
    // The deadline is checked only after an inspection, so even a zero timeout inspects once, and
    // the final sleep can overrun the deadline by up to 2 s.
    if (rt::now(clock) >= deadline) {
      co_return std::unexpected(ModuleError::failed("container " + id + " did not exit within " +
                                                    std::to_string(timeout_ms) + "ms"));
    }
    co_await rt::sleep_for(clock, kWaitPoll);
  }
}

asio::awaitable<ModuleResult> health_check(HealthCheckPayload payload, rt::ClockPtr clock) {
  // The path is appended directly after the port, so it must supply the separating slash itself.
  if (!payload.path.starts_with('/')) {
    co_return std::unexpected(ModuleError::bad_payload("path must begin with \"/\""));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(payload.port) + payload.path;
  http::HttpClientOptions options;
  options.timeout = kHealthRequestLimit;
  auto made = http::HttpClient::create(options);
  if (!made) co_return std::unexpected(ModuleError::failed("http client: " + made.error()));
  const http::HttpClient client = std::move(*made);
  const rt::TimePoint deadline = deadline_after(clock, payload.timeoutMs);
  for (;;) {
    http::HttpRequest request;
    request.url = url;
    request.max_body = kHealthBodyLimit;
    auto getting = client.get(std::move(request));
    auto answer = co_await std::move(getting);
    // A failed request and a non-2xx status are treated alike: both are retried until the
    // deadline.
    if (answer && answer->status >= 200 && answer->status <= 299) co_return json::Value(nullptr);
    if (rt::now(clock) >= deadline) {
      co_return std::unexpected(ModuleError::failed("health check on port " + std::to_string(payload.port) +
                                                    payload.path + " timed out after " +
                                                    std::to_string(payload.timeoutMs) + "ms"));
    }
    co_await rt::sleep_for(clock, kHealthPoll);
  }
}

}  // namespace mrvn::docker
