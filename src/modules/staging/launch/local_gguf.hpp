// The local GGUF file an engine loads when its args map asks for
// `model.localFile`.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "modules/staging/launch/launch_payload.hpp"

namespace mrvn::staging::launch {

struct StagedModelRoots;

/// The engine-side path of the staged model's GGUF file: the pinned
/// `ggufFile` (by group, file or file name) or the only quantisation of the
/// snapshot. The model's `revision` is used only when it is a snapshot
/// revision (40 or 64 hex digits) whose directory exists; otherwise the
/// revision of the repository's refs. The root is the engine root under
/// Docker, the host root otherwise.
[[nodiscard]] std::expected<std::string, std::string> resolve_local_gguf_file(const ModelRef& model,
                                                                            const StagedModelRoots& roots,
                                                                            std::string_view runtime_name);

}  // namespace mrvn::staging::launch
