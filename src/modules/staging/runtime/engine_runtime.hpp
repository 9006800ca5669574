// The one way the launch starts an inference engine, whatever runs it: a
// Docker container or a host process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/required.hpp"
#include "module/failure_kind.hpp"
#include "module/worker_module.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging::runtime {

/// How long a runtime waits for an engine's health check.
inline constexpr std::chrono::seconds kEngineBootTimeout{600};

/// A host directory bound read-only where the engine sees it.
struct ReadOnlyBind {
  std::string source;
  std::string target;
  friend bool operator==(const ReadOnlyBind&, const ReadOnlyBind&) = default;
};

/// The engine's model cache: the cache root the bind-mount policy judged
/// (`cache_root`, canonical; not bound), the engine's own `HF_HOME`
/// (`engine_home`: private, in its mount namespace only, gone with it), the
/// root's hub, judged the same way (canonical, the root's own "hub"
/// directory), bound read-only at `{engine_home}/hub`, and every mount the
/// mount table shows under the hub, bound read-only at its place there too.
/// The engine reads its model and changes nothing in the hub.
struct ModelMount {
  std::string cache_root;
  std::string engine_home;
  std::string hub_source;
  /// `{engine_home}/hub`.
  std::string hub_target;
  /// The mounts under the hub, parents before what lies under them.
  std::vector<ReadOnlyBind> hub_submounts;
  friend bool operator==(const ModelMount&, const ModelMount&) = default;
};

/// Everything one engine start needs (filled by the launch command).
struct EngineLaunchRequest {
  /// A launch waiting on `c`.
  explicit EngineLaunchRequest(Required<rt::Clock> c) : clock(std::move(c)) {}

  /// The recipe's name, "-", and the launch time in Unix milliseconds.
  std::string workload_name;
  /// The engine's family name; empty when the recipe gives none.
  std::string engine;
  /// The engine image as the recipe names it.
  std::string requested_image;
  /// The image to run (Docker: the staged local reference).
  std::string image;
  std::vector<std::uint64_t> gpu_ids;
  /// "NAME=value" entries, in order.
  std::vector<std::string> env;
  std::vector<std::string> args;
  /// The recipe's process command words (Docker: the container command).
  std::vector<std::string> command;
  ModelMount model_mount;
  /// Starts with "/".
  std::string health_path = "/health";
  std::chrono::seconds boot_timeout = kEngineBootTimeout;
  std::uint16_t host_port = 0;
  /// The clock of the boot wait and its probe pauses.
  Required<rt::Clock> clock;
};

struct LaunchedEngine {
  /// The container id, or the process workload id.
  std::string workload_id;
  /// Where the engine's API is reached.
  std::string engine_host;
  friend bool operator==(const LaunchedEngine&, const LaunchedEngine&) = default;
};

struct EngineLaunchError {
  enum class Kind : std::uint8_t {
    /// Something took the host port after it was probed: retry on the next.
    PortConflict,
    /// A failure with a failure kind code.
    Failed,
    /// A failure with a message only (engine exited, never healthy).
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
  module::FailureKind kind_code = module::FailureKind::None;

  static EngineLaunchError port_conflict() { return {Kind::PortConflict, "port conflict", module::FailureKind::None}; }
  static EngineLaunchError failed(std::string message, module::FailureKind kind) {
    return {Kind::Failed, std::move(message), kind};
  }
  static EngineLaunchError other(std::string message) {
    return {Kind::Other, std::move(message), module::FailureKind::None};
  }
  std::string to_string() const { return message; }
};

using LaunchResult = std::expected<LaunchedEngine, EngineLaunchError>;

/// The GPU indices an engine claims: all of `gpu_ids`, in order. An id
/// that does not fit the claims' 32 bits refuses the launch (it would reach
/// the engine unclaimed): "GPU id {} is out of range", kind code 6.
inline std::expected<std::vector<std::uint32_t>, EngineLaunchError> gpu_claim_indices(
    const std::vector<std::uint64_t>& gpu_ids) {
  std::vector<std::uint32_t> out;
  out.reserve(gpu_ids.size());
  for (const std::uint64_t id : gpu_ids) {
    if (id > 0xFFFFFFFFull) {
      return std::unexpected(EngineLaunchError::failed("GPU id " + std::to_string(id) + " is out of range", module::FailureKind::EngineRuntime));
    }
    out.push_back(static_cast<std::uint32_t>(id));
  }
  return out;
}

class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;
  /// "docker" or "process".
  virtual std::string_view name() const = 0;
  /// Starts the engine and waits for its health check. Leaves nothing
  /// behind when it fails or is cancelled (no container, no process group,
  /// no claim that still runs).
  [[nodiscard]] virtual boost::asio::awaitable<LaunchResult> launch(EngineLaunchRequest request,
                                                                    module::ModuleContextPtr ctx) = 0;
};

using EngineRuntimePtr = std::unique_ptr<EngineRuntime>;

}  // namespace mrvn::staging::runtime
