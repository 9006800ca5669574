// The bench module's events: "worker:benchmark_complete", one per run, and
// "worker:benchmark_progress".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_records.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/bench/pipeline/outcome.hpp"
#include "modules/bench/wire/payloads.hpp"

namespace mrvn::bench {

inline constexpr std::string_view kBenchmarkCompleteEvent = "worker:benchmark_complete";
inline constexpr std::string_view kBenchmarkProgressEvent = "worker:benchmark_progress";

/// The job's first GPU's clock and power profile, sent as "gpuTelemetry".
using BenchGpuTelemetry = gpu::ClockPowerProfile;

/// The engine a job measures, as progress shows it.
struct EngineEndpoint {
  std::string container_id;
  std::uint16_t api_port = 0;
};

/// Hundredths of a second: whole milliseconds / 1000, rounded half away
/// from zero to two places.
double duration_seconds(std::chrono::nanoseconds duration);

json::Value gpu_telemetry_json(const BenchGpuTelemetry& telemetry);

/// The payload of a run's "worker:benchmark_complete"; `log_excerpt` is
/// the "errorLogs" of a failed or oom run (else the outcome's own).
json::Value benchmark_complete_payload(std::string_view node_id, const BenchRun& run,
                                       const std::optional<BenchGpuTelemetry>& telemetry,
                                       std::chrono::nanoseconds duration, const RunOutcome& outcome,
                                       const std::optional<std::string>& log_excerpt);

/// The payload for a run that never started because the engine session
/// ended: "engine session ended before this profile ran: {reason}".
json::Value benchmark_not_run_payload(std::string_view node_id, const BenchRun& run, std::string_view reason);

json::Value benchmark_progress_payload(std::string_view node_id, std::int64_t benchmark_id, std::int64_t result_id,
                                       std::string_view phase, std::optional<std::uint32_t> concurrency,
                                       const std::optional<EngineEndpoint>& engine);

/// Queues the run's complete event as a terminal event (at most 2 s; a
/// full channel reconnects). Reports nothing to the caller.
boost::asio::awaitable<void> send_benchmark_complete(module::ModuleContextPtr ctx, BenchRun run,
                                                     std::optional<BenchGpuTelemetry> telemetry,
                                                     std::chrono::nanoseconds duration, RunOutcome outcome,
                                                     std::optional<std::string> log_excerpt);

/// Offers a progress event without waiting.
void emit_benchmark_progress(const module::ModuleContext& ctx, std::int64_t benchmark_id, std::int64_t result_id,
                             std::string_view phase, std::optional<std::uint32_t> concurrency,
                             const std::optional<EngineEndpoint>& engine);

}  // namespace mrvn::bench
