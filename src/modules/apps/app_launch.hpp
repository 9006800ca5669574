// cmd:app_launch: a companion app container with a private data directory
// under the apps data root, an optional published port and network.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bind_policy/bind_mount.hpp"
#include "json/value.hpp"
#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"
#include "module/worker_module.hpp"
#include "modules/apps/apps_docker.hpp"
#include "modules/apps/apps_payloads.hpp"

namespace mrvn::apps {

/// The container-create body of a checked launch whose data directory
/// resolved to `data_dir`.
json::Value build_app_container_body(const AppLaunchPayload& launch, const std::string& data_dir);

/// The network-create body of `network`.
json::Value build_app_network_body(const std::string& network);

/// Makes the data directory `data_root`/`subdir` (both checked) ready to be
/// bind-mounted: the path it would have is resolved and judged by the
/// bind-mount policy (against `policy`) and the apps data root before
/// anything is created; then it is created without following links,
/// resolved and judged again, and set to 0700 through a descriptor opened
/// without following links. The resolved path, or the command's error.
/// Blocking.
std::expected<std::filesystem::path, module::ModuleError> prepare_app_data_dir(std::filesystem::path data_root,
                                                                             std::string subdir,
                                                                             bind_policy::BindPolicy policy);

/// Opens the directory `path` (absolute) walking down from "/" without
/// following a link at any step; the last step is opened for reading.
IoResult<UniqueFd> open_dir_without_links(const std::filesystem::path& path);

/// Whether a failed start's error text says the host port is taken.
bool is_port_taken_error(std::string_view text);

/// The launch, from a decoded payload; connects to Docker (calls limited
/// by `docker_timeout`, none: the client's) once the data directory is
/// ready.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_launch(
    AppLaunchPayload launch, std::optional<std::chrono::milliseconds> docker_timeout, module::ModuleContextPtr ctx);

}  // namespace mrvn::apps
