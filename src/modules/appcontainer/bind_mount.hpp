// The check of a host directory that is about to become the source of a
// bind mount: resolved to its canonical path, then judged by the fixed node
// path policy, so that no manifest, recipe or request mounts a system tree.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/io_error.hpp"
#include "module/worker_module.hpp"

namespace mrvn::appcontainer {

/// Why a bind-mount source is refused.
struct BindMountRefusal {
  enum class Kind : std::uint8_t {
    /// Blank after trimming white space.
    Empty,
    /// Cannot be canonicalised (`source`: the trimmed text; `error`).
    Unresolvable,
    /// Refused by the fixed node policy (`reason`: the policy's text).
    Refused,
  };
  Kind kind = Kind::Empty;
  std::string source;
  IoError error;
  std::string reason;
};

/// The canonical path of `source` (trimmed, made absolute, every link and
/// "."/".." resolved) when the fixed node policy allows it; otherwise why
/// not. A source holding a NUL character is unresolvable.
std::expected<std::filesystem::path, BindMountRefusal> resolve_bind_mount_source(std::string_view source);

/// "refusing an empty bind-mount source", "refusing to bind-mount {source}:
/// cannot resolve path ({error})", or the policy's reason unchanged.
std::string describe_bind_mount_refusal(const BindMountRefusal& refusal);

/// The command error for a refusal: a failure with its description; an
/// unresolvable source whose error is not "not found" also carries the
/// failure kind code 10.
module::ModuleError bind_mount_refusal_error(const BindMountRefusal& refusal);

}  // namespace mrvn::appcontainer
