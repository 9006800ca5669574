// cmd:app_pull, cmd:app_network_remove and cmd:app_purge_data.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/apps/apps_payloads.hpp"

namespace mrvn::apps {

/// Pulls the trimmed image, stamps its use marker and reports the node's
/// images before answering {"ok": true}.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_pull(
    PullPayload pull, std::optional<std::chrono::milliseconds> docker_timeout, module::ModuleContextPtr ctx);

/// {"removed": whether the daemon removed the network}.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_network_remove(
    NetworkPayload payload, std::optional<std::chrono::milliseconds> docker_timeout);

/// {"ok": true, "removed": whether the data directory was deleted}.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_purge(PurgePayload payload,
                                                                     module::ModuleContextPtr ctx);

/// Deletes the data directory `data_root`/`subdir` (checked) with all it
/// holds, never following a link nor crossing into another file system:
/// true when deleted, false when it does not resolve. Refuses a directory
/// that resolves outside the apps data root or onto it. Blocking.
std::expected<bool, module::ModuleError> purge_app_data(std::filesystem::path data_root, std::string subdir);

}  // namespace mrvn::apps
