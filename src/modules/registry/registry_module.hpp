// The registry module: switches the LAN image registry front on and off
// (`cmd:registry_config`), pulls engine images onto this node
// (`cmd:stage_engine_image`), and reports the node's images
// (`worker:images_event`).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_connect.hpp"
#include "lib/required.hpp"
#include "module/worker_module.hpp"
#include "modules/registry/registry_front.hpp"

namespace mrvn::registry {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 2> kRegistryCommands = {
    "cmd:registry_config",
    "cmd:stage_engine_image",
};

inline constexpr std::string_view kRegistryDisabledDetail = "LAN image registry disabled";
inline constexpr std::string_view kRegistryEnabledDetail = "LAN image registry enabled";

/// What the module shares with the rest of the process.
struct RegistryServices {
  /// The registry front's switch (the data gateway reads it).
  Required<RegistryEnabled> enabled;
  /// The process's Docker client; none: made from the environment at each
  /// use.
  std::shared_ptr<const docker::DockerConnection> docker;
  /// containerd socket candidates of the store check; none:
  /// `find_containerd_socket`.
  std::optional<std::vector<std::string>> containerd_sockets;
};

/// Lists the local images and offers `worker:images_event` without waiting;
/// any failure skips the event silently.
[[nodiscard]] boost::asio::awaitable<void> emit_images_event(const module::ModuleContext& ctx,
                                                             docker::DockerConnection docker);

module::WorkerModulePtr new_registry_module(RegistryServices services);

}  // namespace mrvn::registry
