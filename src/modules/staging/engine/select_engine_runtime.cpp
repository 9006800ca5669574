/*
 * Builds the engine runtime for a launch from the configured runtime kind. It makes either a
 * process runtime driven by a command from the environment or a Docker runtime over a freshly
 * connected client, and it reports a configuration problem as a string.
 */
#include "modules/staging/engine/select_engine_runtime.hpp"

#include "docker/docker_connect.hpp"
#include "lib/env.hpp"
#include "lib/text.hpp"
#include "modules/staging/engine/docker_engine_runtime.hpp"
#include "config/engine_runtime_kind.hpp"
#include "modules/staging/runtime/process_engine_runtime.hpp"

namespace mrvn::staging::engine {

std::expected<staging::runtime::EngineRuntimePtr, std::string> select_engine_runtime(
    const staging::runtime::ProcessEnginesPtr& engines) {
  if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
    auto command = env::read_env_nonempty("MRVN_PROCESS_ENGINE_COMMAND");
    // A command made only of whitespace counts as unset, but the runtime receives the untrimmed
    // text.
    if (!command || text::trim_unicode(*command).empty()) {
      return std::unexpected(std::string("MRVN_PROCESS_ENGINE_COMMAND is required for process runtime"));
    }
    return std::make_unique<staging::runtime::ProcessEngineRuntime>(engines, std::move(*command));
  }
  auto client = docker::connect_docker();
  // The error already reads "docker socket unavailable: {}".
  if (!client) return std::unexpected(client.error());
  // Any kind other than Process ends up here; the Docker runtime takes only the GPU claims of
  // `engines`.
  return std::make_unique<DockerEngineRuntime>(std::move(*client), engines->gpu_claims);
}

}  // namespace mrvn::staging::engine
