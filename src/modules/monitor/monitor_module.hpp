// The monitor module: the connection's GPU telemetry tasks, the live
// worker:gpu_stats stream and the two diagnostic queries.
#pragma once

#include <string_view>

#include "module/worker_module.hpp"
#include "modules/docker/container_snapshot.hpp"

namespace mrvn::monitor {

inline constexpr std::string_view kLiveStart = "cmd:gpu_live_start";
inline constexpr std::string_view kLiveStop = "cmd:gpu_live_stop";
inline constexpr std::string_view kCrashDiagnostic = "cmd:gpu_crash_diagnostic";
inline constexpr std::string_view kXidJournal = "cmd:gpu_xid_journal";

/// A new module for one controller connection; its heartbeat reports the
/// digest of `containers`.
module::WorkerModulePtr new_monitor_module(docker_control::ContainerSnapshotStorePtr containers);

}  // namespace mrvn::monitor
