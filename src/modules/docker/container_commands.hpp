// The docker-mode handlers of the container commands: lifecycle, logs,
// wait and health check. Each answers the command's JSON value or its
// ModuleError.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/docker/docker_payloads.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::docker {

/// Log bytes one "cmd:docker_logs" answer keeps.
inline constexpr std::size_t kDockerLogCap = 2 * 1024 * 1024;
inline constexpr std::string_view kDockerLogTruncatedMarker = "\n[GPU Morvane: log output truncated at 2 MiB]\n";

/// Words separated by runs of Unicode white space.
std::vector<std::string> split_words(std::string_view text);

/// The container configuration "cmd:docker_launch" creates; `host_ports`
/// and `gpu_indices` as checked from the payload.
json::Value launch_create_body(const LaunchPayload& payload,
                               const std::vector<std::pair<std::string, std::uint16_t>>& host_ports);

/// "cmd:docker_inspect"'s answer for an inspected container.
json::Value inspect_answer(const docker::ContainerInspect& container);

/// Appends `piece` to `buffer` up to `kDockerLogCap`; false once the cap cut
/// the piece (the caller then stops reading and adds the marker).
bool append_capped_log(std::string& buffer, std::string_view piece);

/// The container's GPUs are claimed in `gpu_claims`.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> docker_launch(docker::DockerClient client,
                                                                         LaunchPayload payload,
                                                                         gpu::GpuClaimRegistryPtr gpu_claims);
/// Start and restart refuse a container with a writable bind that reaches
/// a hub of the cache disks the manifest at `manifest_path` gives
/// (`container_to_start`).
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> docker_start(docker::DockerClient client, std::string id,
                                                                        std::filesystem::path manifest_path);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> docker_restart(docker::DockerClient client,
                                                                          std::string id,
                                                                          std::filesystem::path manifest_path);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> docker_stop(docker::DockerClient client, std::string id,
                                                                       bool force);
/// A container that carries the engine labels is removed, by the id its
/// inspection gives, with its anonymous volumes; any other as asked.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> docker_remove(docker::DockerClient client, std::string id,
                                                                         bool force);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> docker_inspect(docker::DockerClient client,
                                                                          std::string id);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> docker_logs(docker::DockerClient client, std::string id,
                                                                       std::uint64_t tail);
/// Polls the container every 2 s of `clock` until it stops or `timeout_ms`
/// has passed.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> docker_wait_exit(docker::DockerClient client,
                                                                            rt::ClockPtr clock, std::string id,
                                                                            std::uint64_t timeout_ms);
/// Polls http://127.0.0.1:{port}{path} every 5 s of `clock` until a 2xx
/// answer or the deadline; an answer of more than 64 KiB counts as not
/// ready. A path without a leading "/" is refused.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> health_check(HealthCheckPayload payload,
                                                                        rt::ClockPtr clock);

}  // namespace mrvn::docker
