/*
 * Implements the docker worker module. Each command arrives either as parsed text or as an
 * in-memory JSON value, is wrapped in a shared Payload, and is raced against its per-type limit
 * from kDockerCommandTable. Dispatch then goes either to the daemon client or, under the process
 * runtime, to ProcessWorkloads for the "cmd:docker_" types. Daemon payloads are decoded into typed
 * structs and checked for a valid containerId before a daemon is required. start spawns a watchdog
 * and, when a client exists, an events watcher that share one bookkeeping bundle. The file also
 * parses the HTTP forward host allow list.
 */
#include "modules/docker/docker_module.hpp"

#include <limits>
#include <memory>

#include "json/decode.hpp"
#include "lib/text.hpp"
#include "module/strict_payload.hpp"
#include "modules/docker/container_commands.hpp"
#include "modules/docker/docker_payloads.hpp"
#include "modules/docker/docker_watchers.hpp"
#include "modules/docker/http_forward.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::docker {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

namespace {

// Under the process runtime, "cmd:docker_wait_exit" without a limit.
constexpr std::uint64_t kProcessWaitDefaultMs = 600000;

// A command's payload: the parsed command text (repeated keys known) or a
// value held in memory.
struct Payload {
  // handle_text fills only text and handle fills only value, so text being set selects the source.
  std::shared_ptr<const module::CommandText> text;
  json::Value value;

  // Process mode reads members straight from this view, whichever source the command came with.
  const json::Value& json() const { return text ? text->payload() : value; }

  template <class T>
  std::expected<T, ModuleError> decode() const {
    // With command text, decoding reads the "payload" member of the parsed document root rather
    // than a plain value, so the reader works on the text's own parse. Otherwise it reads the held
    // value. Any decode failure becomes bad_payload carrying the reader's message.
    json::Result<T> decoded = [&] {
      if (text) {
        const json::Node root(text->document());
        return json::read<T>(root.member("payload", text->payload()));
      }
      return json::read<T>(json::Node(value));
    }();
    if (!decoded) return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
    return std::move(*decoded);
  }
};

using PayloadPtr = std::shared_ptr<const Payload>;

class DockerModule final : public module::WorkerModule, public module::StrictPayloadModule {
 public:
  DockerModule(DockerModuleSetup setup, Required<gpu::GpuClaimRegistry> gpu_claims,
               Required<engine_metrics::EngineMetricsRegistry> engine_metrics)
      : setup_(std::move(setup)), gpu_claims_(std::move(gpu_claims)), engine_metrics_(std::move(engine_metrics)) {}

  std::string_view name() const override { return "docker"; }
  std::span<const std::string_view> commands() const override { return kDockerCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    // The payload is held behind shared_ptr so run and the timed race share one copy.
    auto held = std::make_shared<Payload>();
    held->value = std::move(payload);
    auto running = run_with_limit(std::move(command_type), std::move(held), std::move(ctx));
    co_return co_await std::move(running);
  }

  asio::awaitable<ModuleResult> handle_text(std::string command_type, std::shared_ptr<const module::CommandText> text,
                                            module::ModuleContextPtr ctx) override {
    auto held = std::make_shared<Payload>();
    held->text = std::move(text);
    auto running = run_with_limit(std::move(command_type), std::move(held), std::move(ctx));
    co_return co_await std::move(running);
  }

  std::vector<rt::TaskHandle<void>> start(module::ModuleContextPtr ctx) override {
    // The watchdog is spawned even without a daemon client, since it receives the optional. The
    // events watcher needs a client. Both get the same routes, container store, GPU claims,
    // metrics and sample-forget hook.
    DockerBookkeeping books{setup_.engine_routes, setup_.containers, gpu_claims_, engine_metrics_,
                            setup_.forget_engine_sample};
    std::vector<rt::TaskHandle<void>> tasks;
    tasks.push_back(rt::spawn(ctx->executor, watch_docker_daemon(setup_.docker, books, ctx), "docker watchdog"));
    if (setup_.docker) {
      tasks.push_back(rt::spawn(ctx->executor, watch_docker_events(*setup_.docker, books, ctx), "docker events"));
    }
    return tasks;
  }

  module::ModuleCapability capability(const module::ModuleContext&) const override {
    // Reported available when the session's probe produced a client or the process runtime is on.
    // The detail text is passed along either way.
    return {"docker", setup_.docker.has_value() || setup_.process_runtime, setup_.detail};
  }

 private:
  asio::awaitable<ModuleResult> run_with_limit(std::string type, PayloadPtr payload, module::ModuleContextPtr ctx) {
    // A type missing from the table runs without a limit and ends in run's unavailable answer. For
    // a listed type, the clock is copied before ctx is moved into run. For example,
    // cmd:docker_logs has 15 s, so a slow call fails with "cmd:docker_logs exceeded worker timeout
    // of 15000ms".
    const std::optional<rt::Duration> limit = docker_command_timeout(type);
    if (!limit) {
      auto running = run(type, std::move(payload), std::move(ctx));
      co_return co_await std::move(running);
    }
    rt::ClockPtr clock = ctx->clock;
    auto running = run(type, std::move(payload), std::move(ctx));
    auto raced = co_await rt::with_timeout(std::move(clock), *limit, std::move(running));
    if (raced) co_return std::move(*raced);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
    co_return std::unexpected(ModuleError::failed(type + " exceeded worker timeout of " + std::to_string(ms) + "ms"));
  }

  std::expected<docker::DockerClient, ModuleError> require_docker() const {
    if (!setup_.docker) return std::unexpected(ModuleError::unavailable("docker"));
    return *setup_.docker;
  }

  // The payload decoded, then the daemon (the order of most commands).
  template <class T>
  std::expected<std::pair<T, docker::DockerClient>, ModuleError> decode_then_docker(const Payload& payload) const {
    // Payload problems win over an absent daemon: a malformed payload reports bad_payload even
    // when no client exists.
    auto decoded = payload.decode<T>();
    if (!decoded) return std::unexpected(decoded.error());
    // This requires-expression compiles the check only for payload types that have a containerId
    // member. Other types skip it.
    if constexpr (requires { decoded->containerId; }) {
      if (auto refused = container_ref_error(decoded->containerId)) {
        return std::unexpected(ModuleError::bad_payload(*refused));
      }
    }
    auto docker = require_docker();
    if (!docker) return std::unexpected(docker.error());
    return std::pair<T, docker::DockerClient>(std::move(*decoded), std::move(*docker));
  }

  asio::awaitable<ModuleResult> run(std::string type, PayloadPtr payload, module::ModuleContextPtr ctx) {
    // Under the process runtime, every "cmd:docker_" type goes to process mode. Log streams,
    // health checks and HTTP forwarding still take the paths below.
    if (setup_.process_runtime && type.starts_with("cmd:docker_")) {
      auto running = run_process_mode(std::move(type), std::move(payload), std::move(ctx));
      co_return co_await std::move(running);
    }
    if (type == "cmd:docker_launch") {
      auto input = decode_then_docker<LaunchPayload>(*payload);
      if (!input) co_return std::unexpected(input.error());
      auto& decoded = input->first;
      const docker::DockerClient& docker = input->second;
      // Launch is the only command here that receives the GPU claim registry.
      auto op = docker_launch(docker, std::move(decoded), gpu_claims_);
      co_return co_await std::move(op);
    }
    if (type == "cmd:docker_start" || type == "cmd:docker_restart" || type == "cmd:docker_inspect") {
      auto input = decode_then_docker<ContainerRefPayload>(*payload);
      if (!input) co_return std::unexpected(input.error());
      auto& decoded = input->first;
      const docker::DockerClient& docker = input->second;
      std::string id = std::move(decoded.containerId);
      if (type == "cmd:docker_start") {
        // Start and restart also receive the context's manifest path; inspect needs only the id.
        auto op = docker_start(docker, std::move(id), ctx->manifest_path);
        co_return co_await std::move(op);
      }
      if (type == "cmd:docker_restart") {
        auto op = docker_restart(docker, std::move(id), ctx->manifest_path);
        co_return co_await std::move(op);
      }
      auto op = docker_inspect(docker, std::move(id));
      co_return co_await std::move(op);
    }
    if (type == "cmd:docker_stop") {
      auto input = decode_then_docker<StopPayload>(*payload);
      if (!input) co_return std::unexpected(input.error());
      auto& decoded = input->first;
      const docker::DockerClient& docker = input->second;
      // An absent force means false here. Remove instead passes its force member through
      // unchanged.
      auto op = docker_stop(docker, std::move(decoded.containerId), decoded.force.value_or(false));
      co_return co_await std::move(op);
    }
    if (type == "cmd:docker_remove") {
      auto input = decode_then_docker<RemovePayload>(*payload);
      if (!input) co_return std::unexpected(input.error());
      auto& decoded = input->first;
      const docker::DockerClient& docker = input->second;
      auto op = docker_remove(docker, std::move(decoded.containerId), decoded.force);
      co_return co_await std::move(op);
    }
    if (type == "cmd:docker_logs") {
      auto input = decode_then_docker<LogsPayload>(*payload);
      if (!input) co_return std::unexpected(input.error());
      auto& decoded = input->first;
      const docker::DockerClient& docker = input->second;
      // The tail range is checked after decoding and after the daemon lookup. So with no daemon,
      // an out-of-range tail reports unavailable, and a tail of 0 with a daemon reports
      // bad_payload.
      if (decoded.tail < 1 || decoded.tail > 10000) {
        co_return std::unexpected(ModuleError::bad_payload("tail must be between 1 and 10000"));
      }
      auto op = docker_logs(docker, std::move(decoded.containerId), decoded.tail);
      co_return co_await std::move(op);
    }
    if (type == "cmd:docker_wait_exit") {
      auto input = decode_then_docker<WaitExitPayload>(*payload);
      if (!input) co_return std::unexpected(input.error());
      auto& decoded = input->first;
      const docker::DockerClient& docker = input->second;
      auto op = docker_wait_exit(docker, ctx->clock, std::move(decoded.containerId), decoded.timeoutMs);
      co_return co_await std::move(op);
    }
    if (type == "cmd:log_stream_start") {
      // Unlike the other daemon commands, the daemon is required before decoding. So with no
      // daemon, a malformed payload reports unavailable.
      auto docker = require_docker();
      if (!docker) co_return std::unexpected(docker.error());
      auto decoded = payload->decode<LogStreamStartPayload>();
      if (!decoded) co_return std::unexpected(decoded.error());
      if (auto refused = container_ref_error(decoded->containerId)) {
        co_return std::unexpected(ModuleError::bad_payload(*refused));
      }
      // A refusal from the log stream table is reported as failed; success answers {"started":
      // true}.
      auto started = start_log_stream(log_streams_, *docker, module::share_module_context(*ctx),
                                      std::move(decoded->containerId), std::move(decoded->streamId), decoded->tail);
      if (!started) co_return std::unexpected(ModuleError::failed(started.error()));
      json::Value answer = json::Value::object();
      answer["started"] = true;
      co_return answer;
    }
    if (type == "cmd:log_stream_stop") {
      auto decoded = payload->decode<LogStreamStopPayload>();
      if (!decoded) co_return std::unexpected(decoded.error());
      json::Value answer = json::Value::object();
      // The answer carries stop_log_stream's result under "stopped". Only a decode failure is an
      // error.
      answer["stopped"] = stop_log_stream(*log_streams_, decoded->streamId);
      co_return answer;
    }
    if (type == "cmd:health_check") {
      auto decoded = payload->decode<HealthCheckPayload>();
      if (!decoded) co_return std::unexpected(decoded.error());
      // Health checks and HTTP forwarding never require the daemon client.
      auto op = health_check(std::move(*decoded), ctx->clock);
      co_return co_await std::move(op);
    }
    if (type == "cmd:http_forward") {
      auto decoded = payload->decode<HttpForwardPayload>();
      if (!decoded) co_return std::unexpected(decoded.error());
      // Forwarding is limited by the allow list that the setup parsed with
      // parse_allowed_forward_hosts.
      auto op = http_forward(std::move(*decoded), setup_.http_forward_allowed_hosts, ctx->clock);
      co_return co_await std::move(op);
    }
    // Reached only by types that none of the branches above match.
    co_return std::unexpected(ModuleError::unavailable("docker owns no command " + type));
  }

  asio::awaitable<ModuleResult> run_process_mode(std::string type, PayloadPtr payload, module::ModuleContextPtr ctx) {
    const json::Value& body = payload->json();
    const ProcessWorkloadsPtr workloads = setup_.process_workloads;
    if (type == "cmd:docker_launch") {
      // Launch forwards a copy of the raw JSON body with no typed decoding, because
      // ProcessWorkloads reads the members itself.
      if (!workloads) co_return std::unexpected(ModuleError::unavailable(std::string(kProcessWorkloadsMissing)));
      json::Value copy = body;
      auto op = workloads->launch(std::move(copy), std::move(ctx));
      co_return co_await std::move(op);
    }
    const DockerCommand* command = find_docker_command(type);
    // Refuses any type absent from the table, such as "cmd:docker_foo", and any whose process_form
    // is false.
    if (command == nullptr || !command->process_form) co_return std::unexpected(ModuleError::unavailable("process runtime has no equivalent for " + type));
    // Only presence and string type are checked here. For example, {"containerId": 7} or a
    // non-object body gives bad_payload.
    const json::Value* member = body.is_object() && body.contains("containerId") ? &body["containerId"] : nullptr;
    if (member == nullptr || !member->is_string()) {
      co_return std::unexpected(ModuleError::bad_payload("containerId is required"));
    }
    std::string id = member->get<std::string>();
    // A missing workloads table is reported only after the payload check, so a bad payload is
    // reported first.
    if (!workloads) co_return std::unexpected(ModuleError::unavailable(std::string(kProcessWorkloadsMissing)));
    if (type == "cmd:docker_start") {
      auto op = workloads->start(std::move(id));
      co_return co_await std::move(op);
    }
    if (type == "cmd:docker_restart") {
      // Restart stops with keep=true so the record survives for the start that follows.
      auto stopping = workloads->stop(id, true);
      co_await std::move(stopping);
      auto op = workloads->start(std::move(id));
      co_return co_await std::move(op);
    }
    if (type == "cmd:docker_stop" || type == "cmd:docker_remove") {
      // Stop keeps the record, while remove passes keep=false and forgets it. Both answer JSON
      // null, and an unknown id is no error.
      auto stopping = workloads->stop(std::move(id), type == "cmd:docker_stop");
      co_await std::move(stopping);
      co_return json::Value(nullptr);
    }
    if (type == "cmd:docker_inspect") {
      // Answers {"id": id, "state": {"running": bool}}, where an unknown id reads as not running.
      json::Value answer = json::Value::object();
      answer["id"] = id;
      json::Value state = json::Value::object();
      auto asking = workloads->running(id);
      state["running"] = co_await std::move(asking);
      answer["state"] = std::move(state);
      co_return answer;
    }
    if (type == "cmd:docker_logs") {
      auto reading = workloads->logs(std::move(id));
      co_return json::Value(co_await std::move(reading));
    }
    // cmd:docker_wait_exit
    std::uint64_t ms = kProcessWaitDefaultMs;
    // Only an unsigned number counts: 5000 waits 5 s, while -1 or "5000" keep the 600000 ms
    // default. That default stays under this type's 610 s worker limit.
    if (body.contains("timeoutMs") && body["timeoutMs"].is_number_unsigned()) {
      ms = body["timeoutMs"].get<std::uint64_t>();
    }
    // Values above 2^40 ms are clamped to 2^40 before becoming a duration.
    const auto capped = std::min<std::uint64_t>(ms, std::uint64_t{1} << 40);
    auto op = workloads->wait_exit(std::move(id), std::chrono::milliseconds(capped));
    co_return co_await std::move(op);
  }

  DockerModuleSetup setup_;
  Required<gpu::GpuClaimRegistry> gpu_claims_;
  Required<engine_metrics::EngineMetricsRegistry> engine_metrics_;
  // Each module instance has its own log stream table. start_log_stream gets the shared pointer,
  // while stop works on the table itself.
  LogStreamTablePtr log_streams_ = std::make_shared<LogStreamTable>();
};

}  // namespace

const DockerCommand* find_docker_command(std::string_view command_type) {
  // Linear scan of the table, returning the first entry with an exact type match.
  for (const DockerCommand& command : kDockerCommandTable) {
    if (command.type == command_type) return &command;
  }
  return nullptr;
}

std::optional<rt::Duration> docker_command_timeout(std::string_view command_type) {
  const DockerCommand* command = find_docker_command(command_type);
  if (command == nullptr) return std::nullopt;
  // For example, cmd:docker_wait_exit gives 610 s and cmd:docker_remove gives 30 s.
  return std::chrono::seconds(command->timeout_seconds);
}

// Splits on commas, trims each piece, skips empty pieces and lowers the host. For example, "
// Example.com:8080 , [::1]:443,,host:x" gives (example.com, 8080), (::1, 443) and (host:x, none).
std::vector<AllowedForwardHost> parse_allowed_forward_hosts(std::string_view value) {
  std::vector<AllowedForwardHost> hosts;
  auto port_of = [](std::string_view text) -> std::optional<std::uint16_t> {
    // A port must have one to five digits 0-9 and be at most 65535, so "99999" and "123456" are
    // refused and "0" is accepted.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  };
  std::size_t start = 0;
  // Using <= lets an empty value or a trailing comma yield a final empty piece, which is then
  // skipped. The loop ends after the first piece with no comma behind it.
  while (start <= value.size()) {
    const std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = text::trim_unicode(piece);
    if (!piece.empty()) {
      AllowedForwardHost entry;
      if (piece.starts_with('[')) {
        const std::size_t close = piece.find(']');
        // An unclosed "[" keeps everything after it as the host, with no port.
        if (close == std::string_view::npos) {
          entry.host = text::ascii_lower(piece.substr(1));
        } else {
          entry.host = text::ascii_lower(piece.substr(1, close - 1));
          // Text after "]" gives a port only when it starts with ":" and is a valid port. So
          // "[::1]x" and "[::1]:abc" keep ::1 with no port.
          const std::string_view rest = piece.substr(close + 1);
          if (rest.starts_with(':')) entry.port = port_of(rest.substr(1));
        }
      } else if (std::count(piece.begin(), piece.end(), ':') == 1) {
        const std::size_t colon = piece.find(':');
        // If the text after the colon is not a valid port, the whole piece, colon included,
        // becomes the host.
        if (auto port = port_of(piece.substr(colon + 1))) {
          entry.host = text::ascii_lower(piece.substr(0, colon));
          entry.port = port;
        } else {
          entry.host = text::ascii_lower(piece);
        }
      } else {
        entry.host = text::ascii_lower(piece);
      }
      hosts.push_back(std::move(entry));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

module::WorkerModulePtr new_docker_module(DockerModuleSetup setup, Required<gpu::GpuClaimRegistry> gpu_claims,
                                          Required<engine_metrics::EngineMetricsRegistry> engine_metrics) {
  // Each call builds a fresh module with its own log stream table.
  return std::make_shared<DockerModule>(std::move(setup), std::move(gpu_claims), std::move(engine_metrics));
}

}  // namespace mrvn::docker
