// Host facts the worker reports about its machine: host name, operating
// system, architecture, CPU (lib/cpu_topology), memory and GPU driver.
// Collecting never fails; every fact has a fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/worker_config.hpp"
#include "enroll/lan_enrollment.hpp"
#include "gpu/gpu_backend.hpp"

namespace mrvn::connection {

/// Members in the key order of the `serverInfo` object.
struct ServerInfo {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string cpu_model;
  std::uint32_t cpu_cores_physical = 0;
  std::uint32_t cpu_cores_logical = 0;
  double ram_total_gb = 0;
  double ram_used_gb = 0;
  double ram_free_gb = 0;
  std::optional<std::string> gpu_vendor;
  std::optional<std::string> gpu_driver;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

/// The facts of this host. `vendor` is kept only when `driver` is known.
ServerInfo collect_server_info(std::optional<std::string> vendor, std::optional<std::string> driver);

/// What LAN enrollment tells the controller: the host name of the host
/// facts (with the backend's name as GPU vendor when `gpu_count` is at
/// least 1, and its driver), the display name (else that host name) and
/// "{gpu_count} GPU(s)". Without a backend the host facts have no GPU.
enroll::HostMetadata enrollment_host_metadata(const config::WorkerConfig& config, std::uint32_t gpu_count,
                                              const gpu::GpuBackendPtr& backend);

/// The first non-blank of HOST_HOSTNAME, /proc/sys/kernel/hostname and
/// HOSTNAME, trimmed; else "unknown".
std::string resolve_host_name();

/// The same chain over given candidates (none: unset or unreadable).
std::string host_name_from(const std::optional<std::string>& host_hostname_env,
                           const std::optional<std::string>& kernel_hostname_file,
                           const std::optional<std::string>& hostname_env);

/// "Linux {release}" trimmed; "Linux" when the release is unknown or blank.
std::string os_description(const std::optional<std::string>& osrelease);

}  // namespace mrvn::connection
