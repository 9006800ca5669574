// The connection's heartbeat and the task that drains the process-wide
// error-report store into worker:error_report events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"
#include "lib/error_reports.hpp"
#include "module/worker_module.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "modules/staging/cache_status.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::monitor {

inline constexpr std::string_view kHeartbeatEvent = "worker:heartbeat";
inline constexpr std::string_view kErrorReportEvent = "worker:error_report";

/// The error text of the backend's `gpu_count`, none when it succeeds (a
/// missing backend counts as "NVML unavailable").
std::optional<std::string> gpu_count_error(const gpu::GpuBackendPtr& gpu);

/// The "worker:heartbeat" payload {nodeId, seq, digests {containers, cache},
/// gpuError}; the digests are read from `containers` and `cache_status`.
json::Value heartbeat_payload(const std::string& node_id, std::uint64_t seq,
                              const std::optional<std::string>& gpu_error,
                              const docker::ContainerSnapshotStore& containers,
                              staging::CacheStatusStore& cache_status);

/// The "worker:error_report" payload {nodeId, tag, name, message, frames,
/// context (only when set), occurrences, dropped}.
json::Value error_report_payload(const std::string& node_id, const error_reports::ErrorReport& report,
                                 std::uint32_t dropped);

/// Sends one batch of stored error reports (nothing while the channel is
/// closed); reports the channel refuses stay stored. Returns how many were
/// queued.
std::size_t send_stored_error_reports(const module::ModuleContext& ctx);

/// A heartbeat now and every 10 s, seq counting from 0; runs until aborted.
[[nodiscard]] boost::asio::awaitable<void> run_heartbeat(rt::ClockPtr clock, module::ModuleContextPtr ctx,
                                                         gpu::GpuBackendPtr gpu,
                                                         docker::ContainerSnapshotStorePtr containers,
                                                         staging::CacheStatusStorePtr cache_status);

/// A batch of error reports now and every 30 s; runs until aborted.
[[nodiscard]] boost::asio::awaitable<void> run_error_reports(rt::ClockPtr clock, module::ModuleContextPtr ctx);

}  // namespace mrvn::monitor
