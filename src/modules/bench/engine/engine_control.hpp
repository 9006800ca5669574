// The launched engine of a benchmark job, seen through the runtime that
// started it: a Docker container or a host process group.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_connect.hpp"
#include "modules/bench/pipeline/outcome.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::bench {

class BenchEngineControl {
 public:
  virtual ~BenchEngineControl() = default;
  /// Completes once the engine is seen stopped; none when it cannot be
  /// watched at all (then it completes at once).
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<EngineStopEvent>> wait_stopped(std::string id) const = 0;
  /// False when the engine is known gone; true when it runs or its runtime
  /// cannot be asked.
  [[nodiscard]] virtual boost::asio::awaitable<bool> is_alive(std::string id) const = 0;
  /// The last 4096 bytes of the engine's last 200 log lines.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> log_excerpt(std::string id) const = 0;
  /// Stops and removes the engine; errors are ignored.
  [[nodiscard]] virtual boost::asio::awaitable<void> stop_and_remove(std::string id) const = 0;
};

using BenchEngineControlPtr = std::shared_ptr<const BenchEngineControl>;

/// Engines run as containers, through `docker` (none, or no client in it:
/// a client from the defaults at every call), watched every few seconds of
/// `clock`.
BenchEngineControlPtr docker_bench_engine(std::shared_ptr<const docker::DockerConnection> docker, rt::ClockPtr clock);

/// Engines run as host process groups in `engines`, watched every second of
/// `clock`.
BenchEngineControlPtr process_bench_engine(staging::runtime::ProcessEnginesPtr engines, rt::ClockPtr clock);

}  // namespace mrvn::bench
