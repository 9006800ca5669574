// Makes an engine's Docker image present in the local daemon: the image
// itself or the alias of an earlier LAN pull, else a pull from a peer's LAN
// registry (mutual TLS with this worker's identity, a registry grant as the
// password, renewed once when refused), else from its upstream registry.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_connect.hpp"
#include "module/worker_module.hpp"
#include "modules/staging/payloads.hpp"
#include "modules/staging/peer/grant_refresh.hpp"

namespace mrvn::staging {

/// What an engine image staging shares with the process.
struct EngineImageServices {
  /// The process's Docker client; none: made from the environment at each
  /// call.
  std::shared_ptr<const docker::DockerConnection> docker;
  /// Where the controller's grant renewals arrive (none: a refused grant
  /// is not renewed).
  GrantRefreshTablePtr grant_refresh;
};

/// The reference to run: `image` when it was present or came from
/// upstream, the local image id when it came through an alias or the LAN
/// registry. Marks the image's use once the daemon is reachable. With an
/// operation id, reports its steps and pull progress as that operation's
/// "image" activity; without one, as stage phases. The error is the
/// refusal of a reference Docker's grammar does not allow ("refusing image
/// reference …", before anything is marked or sent), the daemon's
/// connection text or "All engine image sources failed for …".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> stage_engine_image(
    module::ModuleContextPtr ctx, EngineImageServices services, std::string image,
    std::optional<LanRegistrySource> source, std::optional<std::string> operation_id);

/// The same for the stage command's engine, as that operation's step; the
/// failure keeps the text (kind failed).
[[nodiscard]] boost::asio::awaitable<std::expected<void, module::ModuleError>> stage_engine_for_operation(
    module::ModuleContextPtr ctx, EngineImageServices services, StageEngine engine, std::string operation_id);

}  // namespace mrvn::staging
