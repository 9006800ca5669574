// The docker module: engine containers, their logs, health checks and
// forwarded HTTP requests. Under the process engine runtime its
// "cmd:docker_" commands act on process workloads through
// `ProcessWorkloads`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "gateway/engine_route_table.hpp"
#include "module/worker_module.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "gpu/gpu_claims.hpp"
#include "modules/docker/log_streams.hpp"
#include "lib/required.hpp"
#include "runtime/clock.hpp"

namespace mrvn::docker {

/// One command of the module: its worker time limit, and whether it has a
/// form acting on process workloads under the process runtime.
struct DockerCommand {
  std::string_view type;
  std::uint32_t timeout_seconds;
  bool process_form;
};

/// The module's commands, in registration order.
inline constexpr std::array<DockerCommand, 12> kDockerCommandTable = {{
    {"cmd:docker_launch", 120, true},
    {"cmd:docker_start", 60, true},
    {"cmd:docker_restart", 60, true},
    {"cmd:docker_stop", 60, true},
    {"cmd:docker_remove", 30, true},
    {"cmd:docker_inspect", 15, true},
    {"cmd:docker_logs", 15, true},
    {"cmd:docker_wait_exit", 610, true},
    {"cmd:log_stream_start", 15, false},
    {"cmd:log_stream_stop", 15, false},
    {"cmd:health_check", 610, false},
    {"cmd:http_forward", 300, false},
}};

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, kDockerCommandTable.size()> kDockerCommands = [] {
  std::array<std::string_view, kDockerCommandTable.size()> types{};
  for (std::size_t i = 0; i < types.size(); ++i) types[i] = kDockerCommandTable[i].type;
  return types;
}();

/// The table's entry of `command_type`; none for a type the module does not
/// own.
const DockerCommand* find_docker_command(std::string_view command_type);

/// The worker's time limit of `command_type`; none for a type it does not
/// own.
std::optional<rt::Duration> docker_command_timeout(std::string_view command_type);

/// A host "cmd:http_forward" may reach besides the loopback ones.
struct AllowedForwardHost {
  /// Lower case.
  std::string host;
  std::optional<std::uint16_t> port;

  friend bool operator==(const AllowedForwardHost&, const AllowedForwardHost&) = default;
};

/// Reads MRVN_HTTP_FORWARD_ALLOWED_HOSTS: comma-separated "host",
/// "host:port", "[v6]" or "[v6]:port"; blanks trimmed, empty pieces skipped.
std::vector<AllowedForwardHost> parse_allowed_forward_hosts(std::string_view value);

/// Process workloads as the "cmd:docker_" commands see them under the
/// process runtime. Ids are process workload ids. Implemented beside the
/// process engine runtime.
class ProcessWorkloads {
 public:
  virtual ~ProcessWorkloads() = default;
  /// "cmd:docker_launch": reads the payload member by member; answers the
  /// new workload id as a JSON string.
  virtual boost::asio::awaitable<module::ModuleResult> launch(json::Value payload, module::ModuleContextPtr ctx) = 0;
  /// Restarts a stopped workload (a running one is left running).
  virtual boost::asio::awaitable<module::ModuleResult> start(std::string id) = 0;
  /// Stops the workload; `keep` false also forgets its record. An unknown
  /// id is no error.
  virtual boost::asio::awaitable<void> stop(std::string id, bool keep) = 0;
  /// Whether the workload's process runs (false for an unknown id).
  virtual boost::asio::awaitable<bool> running(std::string id) = 0;
  /// The workload's output tail; empty for an unknown id.
  virtual boost::asio::awaitable<std::string> logs(std::string id) = 0;
  /// Waits up to `limit` for the workload's end: {"statusCode": code or
  /// null}, or the plain error "process wait timed out".
  virtual boost::asio::awaitable<module::ModuleResult> wait_exit(std::string id, rt::Duration limit) = 0;
};

using ProcessWorkloadsPtr = std::shared_ptr<ProcessWorkloads>;

/// What one controller session builds the module with.
struct DockerModuleSetup {
  /// The client, only when the daemon answered the session's probe.
  std::optional<docker::DockerClient> docker;
  /// The capability detail of the session's probe.
  std::string detail = "docker socket unavailable";
  bool process_runtime = false;
  std::vector<AllowedForwardHost> http_forward_allowed_hosts;
  /// Process-wide tables the module's tasks keep in line.
  gateway::EngineRouteTablePtr engine_routes;
  ContainerSnapshotStorePtr containers;
  /// Under the process runtime; none: the process-mode commands are
  /// refused as unavailable.
  ProcessWorkloadsPtr process_workloads;
  /// Drops the telemetry's latest sample of an engine that ended (none:
  /// no telemetry to keep in line).
  std::function<void(const std::string&)> forget_engine_sample;
};

/// The text of the process-mode refusal when no process workloads are
/// wired into this build.
inline constexpr std::string_view kProcessWorkloadsMissing = "process runtime commands are not in this build";

/// A new module for one session, keeping the process's GPU claims and
/// engine metrics targets in line.
module::WorkerModulePtr new_docker_module(DockerModuleSetup setup, Required<gpu::GpuClaimRegistry> gpu_claims,
                                          Required<engine_metrics::EngineMetricsRegistry> engine_metrics);

}  // namespace mrvn::docker
