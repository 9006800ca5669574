// Engines run as host process groups: the command comes from the operator
// (MRVN_PROCESS_ENGINE_COMMAND), the recipe adds arguments, environment,
// GPUs, port and health path.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "module/worker_module.hpp"
#include "modules/staging/runtime/engine_runtime.hpp"
#include "modules/staging/runtime/process_workloads.hpp"

namespace mrvn::staging::runtime {

/// Succeeds when MRVN_ENGINE_IMAGE_DIGEST (read now, not trimmed) equals
/// `requested_image`. Unavailable: "MRVN_ENGINE_IMAGE_DIGEST is required for
/// process runtime" (unset or blank) or "engine mismatch: baked={},
/// requested={}".
[[nodiscard]] std::expected<void, module::ModuleError> require_engine_image_digest(std::string_view requested_image);

/// The health URL of a process engine; none when the path does not start
/// with "/" (it could otherwise name another host).
std::optional<std::string> process_health_url(std::uint16_t port, std::string_view path);

class ProcessEngineRuntime final : public EngineRuntime {
 public:
  /// `command` as read from the environment (not trimmed); the engines go
  /// into `engines`.
  ProcessEngineRuntime(ProcessEnginesPtr engines, std::string command)
      : engines_(std::move(engines)), command_(std::move(command)) {}

  std::string_view name() const override { return "process"; }
  const std::string& command() const { return command_; }

  /// Reaps an earlier worker's engines, spawns the engine held, records it
  /// in the table, claims its GPUs, writes the state file, lets the engine
  /// run and waits for its health path (5 s per probe, 5 s apart, until
  /// `boot_timeout`). A failure, or the launch being dropped, leaves no
  /// engine process, table entry or running claim; GPU ids beyond 32 bits
  /// are refused before anything starts.
  [[nodiscard]] boost::asio::awaitable<LaunchResult> launch(EngineLaunchRequest request,
                                                            module::ModuleContextPtr ctx) override;

 private:
  ProcessEnginesPtr engines_;
  std::string command_;
};

}  // namespace mrvn::staging::runtime
