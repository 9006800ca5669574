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
#include "docker/docker_client.hpp"
#include "gpu/gpu_backend.hpp"
#include "lib/worker_error.hpp"

namespace mrvn::connection {

inline constexpr std::size_t kRegistrationNameLimit = 253;
inline constexpr std::size_t kLabelKeyLimit = 64;
inline constexpr std::size_t kServerInfoTextLimit = 512;
inline constexpr std::string_view kDataGatewayKeyFile = "data_gateway_key.pem";
inline constexpr std::uint16_t kDefaultDataGatewayPort = 8300;
inline constexpr std::uint16_t kDefaultModelTransferPort = 8301;

inline constexpr std::string_view kProcessRuntimeDetail = "process runtime compatibility commands available";
inline constexpr std::string_view kDockerReachableDetail = "docker socket reachable";

/// The longest prefix of whole characters of `text` that is at most `limit`
/// UTF-16 code units long (a character above U+FFFF counts two).
std::string_view truncate_utf16_units(std::string_view text, std::size_t limit);

/// Labels as sent: keys empty or of 64 or more UTF-16 units dropped, values
/// cut to 253 units.
std::map<std::string, std::string> sanitize_registration_labels(const std::map<std::string, std::string>& labels);

/// The variable's value unchanged; none when unset, not UTF-8, or empty or
/// only white space.
std::optional<std::string> read_env_non_blank(const char* name);

/// The session's Docker probe: the client (only when the daemon answered
/// its ping), the detail text, and whether the engine runtime is "process".
struct DockerProbe {
  std::optional<docker::DockerClient> client;
  std::string detail;
  bool process_runtime = false;

  bool docker_available() const { return client.has_value(); }
};

/// Creates a client from the local defaults and pings the daemon. Detail:
/// "docker socket reachable"; "docker socket unavailable: {}" or "docker
/// ping failed: {}" with the error; under the process runtime always
/// "process runtime compatibility commands available".
[[nodiscard]] boost::asio::awaitable<DockerProbe> probe_docker();

/// MRVN_DATA_GATEWAY equal to "off" ignoring ASCII case (not trimmed).
bool data_gateway_disabled();

/// The text of "data_gateway_key.pem" in `identity_dir` (untrimmed); none
/// when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir);

/// The gateway port handed over by the previous generation, else
/// MRVN_DATA_PORT when a non-zero port, else 8300.
std::uint16_t resolve_data_gateway_port();

/// MRVN_MODEL_TRANSFER_PORT; 8301 when unset, unparsable or 0.
std::uint16_t read_model_transfer_port();

/// The CSR for the data gateway's certificate, made from the key in
/// `identity_dir`, which is created (RSA 2048, PKCS#8 PEM, mode 0600) when
/// it cannot be read. None when the gateway is disabled or a step fails
/// (logged: "data-gateway keygen failed", "data-gateway key persist
/// failed", "data-gateway CSR build failed").
std::optional<std::string> prepare_data_gateway_csr(const std::filesystem::path& identity_dir);

/// The start time of process `pid` in clock ticks since boot (field 22 of
/// /proc/{pid}/stat); none when it cannot be read.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

/// Whether process `pid` exists and started at `start_ticks`.
bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks);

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
