// Everything a controller session works out before it registers: the
// Docker probe, and the values of worker:register (node, build, runtime,
// ports, host facts, data-gateway CSR, handover facts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/worker_config.hpp"
#include "connection/registration.hpp"
#include "docker/docker_connect.hpp"
#include "gpu/gpu_backend.hpp"
#include "lib/worker_error.hpp"

namespace mrvn::connection {

inline constexpr std::size_t kRegistrationNameLimit = 253;
inline constexpr std::size_t kLabelKeyLimit = 64;
inline constexpr std::size_t kServerInfoTextLimit = 512;

inline constexpr std::string_view kProcessRuntimeDetail = "process runtime compatibility commands available";

/// Labels as sent: keys empty or of 64 or more UTF-16 units dropped, values
/// cut to 253 units.
std::map<std::string, std::string> sanitize_registration_labels(const std::map<std::string, std::string>& labels);

/// The session's Docker probe: the client (only when the daemon answered
/// its ping), the detail text, and whether the engine runtime is "process".
struct DockerProbe {
  std::optional<docker::DockerClient> client;
  std::string detail;
  bool process_runtime = false;

  bool docker_available() const { return client.has_value(); }
};

/// `docker::probe_docker_daemon` through `connection`; under the process runtime the detail is
/// always "process runtime compatibility commands available".
[[nodiscard]] boost::asio::awaitable<DockerProbe> probe_docker(docker::DockerConnection connection);

/// The findings of the session's own probes.
struct SessionProbes {
  bool docker_available = false;
  bool containerd_image_store = false;
};

/// The values of worker:register for one session. Fails only when the
/// installation id or the build identity cannot be had; every other
/// missing fact leaves its field absent.
[[nodiscard]] WorkerResult<WorkerRegistration> prepare_controller_session(std::string node_id,
                                                                          const config::WorkerConfig& config,
                                                                          const gpu::GpuBackend& gpu,
                                                                          std::string_view controller_url,
                                                                          SessionProbes probes);

}  // namespace mrvn::connection
