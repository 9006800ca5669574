/*
 * Chooses the engine runtime from MRVN_ENGINE_RUNTIME: Docker, unless the value says "process".
 */
#include "config/engine_runtime_kind.hpp"

#include "lib/env.hpp"
#include "lib/text.hpp"

namespace mrvn::config {

EngineRuntimeKind engine_runtime_kind() {
  const auto value = env::read_env_nonempty("MRVN_ENGINE_RUNTIME");
  if (value && text::equals_ignore_ascii_case(*value, "process")) return EngineRuntimeKind::Process;
  return EngineRuntimeKind::Docker;
}

}  // namespace mrvn::config
