// The monitor module: the connection's GPU telemetry tasks, the live
// worker:gpu_stats stream and the two diagnostic queries.
#pragma once

#include <string_view>

#include "gpu/gpu_backend.hpp"
#include "module/worker_module.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "modules/staging/cache_status.hpp"
#include "gpu/gpu_claims.hpp"
#include "lib/required.hpp"
#include "xid_journal/xid_journal.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::monitor {

inline constexpr std::string_view kLiveStart = "cmd:gpu_live_start";
inline constexpr std::string_view kLiveStop = "cmd:gpu_live_stop";
inline constexpr std::string_view kCrashDiagnostic = "cmd:gpu_crash_diagnostic";
inline constexpr std::string_view kXidJournal = "cmd:gpu_xid_journal";

/// What the module of every connection shares.
struct MonitorServices {
  /// The process's GPU backend the telemetry and diagnostics read.
  gpu::GpuBackendPtr gpu;
  /// The heartbeat reports their digest.
  docker::ContainerSnapshotStorePtr containers;
  /// The diagnostics read it.
  xid_journal::XidJournalPtr xid_journal;
  /// The timeline probes into it; the live stream reads it.
  EngineSamplesPtr engine_samples;
  /// The heartbeat reports its digest (the staging module's store).
  Required<staging::CacheStatusStore> cache_status;
  /// The GPU samples mark the claimed GPUs (the process's registry).
  Required<gpu::GpuClaimRegistry> gpu_claims;
  /// The clock of the heartbeat, error report, timeline and live stream
  /// periods.
  Required<rt::Clock> clock;
};

/// A new module for one controller connection.
module::WorkerModulePtr new_monitor_module(MonitorServices services);

}  // namespace mrvn::monitor
