// Which runtime the node's inference engines use: Docker containers or host
// process groups.
#pragma once

#include <cstdint>

namespace mrvn::config {

enum class EngineRuntimeKind : std::uint8_t { Docker, Process };

/// Process when MRVN_ENGINE_RUNTIME equals "process" ignoring ASCII case (not
/// trimmed); Docker otherwise, also when unset or not UTF-8. Reads the
/// environment on every call.
EngineRuntimeKind engine_runtime_kind();

}  // namespace mrvn::config
