// The check of a host directory that is about to become the source of a
// bind mount: resolved to its canonical path, then judged by the fixed node
// path policy, so that no manifest, recipe or request mounts a system tree.
// The app container, the companion apps and the engines (benchmarks' among
// them) bind through `check_bind_mount`, and bind what it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/io_error.hpp"
#include "module/worker_module.hpp"

namespace mrvn::appcontainer {

/// Why a bind mount is refused.
struct BindMountRefusal {
  enum class Kind : std::uint8_t {
    /// Blank after trimming white space.
    Empty,
    /// Cannot be canonicalised (`source`: the trimmed text; `error`).
    Unresolvable,
    /// Refused by the fixed node policy (`reason`: the policy's text).
    Refused,
    /// A path Docker would not take as written (`source`, `target` when the
    /// container path is at fault, `reason`): "hostPath:containerPath[:opts]"
    /// is split at ":" and "--mount" fields at ",".
    Malformed,
  };
  Kind kind = Kind::Empty;
  std::string source;
  IoError error;
  std::string reason;
  std::optional<std::string> target;
};

/// A bind mount the policy allowed: the canonical host directory that was
/// judged, and the container path.
struct BindMount {
  std::filesystem::path source;
  std::string target;
  bool read_only = false;
  friend bool operator==(const BindMount&, const BindMount&) = default;
};

/// The canonical path of `source` (trimmed, made absolute, every link and
/// "."/".." resolved) when the fixed node policy allows it; otherwise why
/// not. A source holding a NUL character is unresolvable; one holding ":"
/// or ",", or resolving to such a path, is malformed.
std::expected<std::filesystem::path, BindMountRefusal> resolve_bind_mount_source(std::string_view source);

/// The one check before anything is bind-mounted: `target` absolute,
/// without ".." and without ":" or ","; `source` by
/// `resolve_bind_mount_source`. Bind `BindMount::source`, never the text.
std::expected<BindMount, BindMountRefusal> check_bind_mount(std::string_view source, std::string_view target,
                                                            bool read_only = false);

/// The same judgement of a source that may not exist yet, before it is
/// created: both texts as above, and the directory the source would be
/// (`would_be_directory`) by the fixed node policy. Touches nothing; gives
/// the would-be directory.
std::expected<std::filesystem::path, BindMountRefusal> precheck_bind_mount(std::string_view source,
                                                                           std::string_view target);

/// Only the texts' rules of `check_bind_mount` (for fixed paths outside the
/// node policy, such as the runtime directory).
std::optional<BindMountRefusal> check_bind_mount_texts(std::string_view source, std::string_view target);

/// Where a directory created at `path` would be: its nearest existing
/// ancestor canonicalised, the missing rest appended and normalised.
std::filesystem::path would_be_directory(const std::filesystem::path& path);

/// "{source}:{target}" with ":ro" when read-only, for `docker -v`.
std::string bind_mount_spec(const BindMount& bind);

/// "refusing an empty bind-mount source", "refusing to bind-mount {source}:
/// cannot resolve path ({error})", the policy's reason unchanged, or
/// "refusing to bind-mount {source}[ at {target}]: {reason}".
std::string describe_bind_mount_refusal(const BindMountRefusal& refusal);

/// The command error for a refusal: a failure with its description; an
/// unresolvable source whose error is not "not found" also carries the
/// failure kind code 10.
module::ModuleError bind_mount_refusal_error(const BindMountRefusal& refusal);

}  // namespace mrvn::appcontainer
