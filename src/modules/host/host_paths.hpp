// The fixed node policy for host paths that operators browse and create as
// cache folders, and the path checks and creation behind it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "lib/io_error.hpp"

namespace mrvn::host {

enum class Verdict : std::uint8_t { Denied, Traversable, Selectable };

/// "denied", "traversable" or "selectable".
std::string_view verdict_name(Verdict verdict);

struct HostPathVerdict {
  Verdict verdict = Verdict::Denied;
  std::string reason;
};

/// The fixed node policy: "/", "/root", "/home" and "/var" themselves are
/// traversable; the system trees (/bin, /boot, /dev, /etc, /lib*, /proc,
/// /run, /sbin, /sys, /usr, /var/lib/{containerd,docker,kubelet}, /var/run)
/// and everything under them are denied; every other path is selectable.
/// Paths are compared component by component.
HostPathVerdict check_fixed_node_path_policy(const std::filesystem::path& path);

/// The fixed node policy's system trees, in its order.
std::span<const std::string_view> fixed_denied_system_trees();

/// {"root": "/", "reason": ...}: what the browser may show.
json::Value fixed_browse_scope_value();

/// The path of an operator's request, or the refusal: "path is required"
/// (blank), "path must be absolute", "path traversal ('..') is not
/// allowed", "path must not contain NUL characters".
std::expected<std::filesystem::path, std::string> validate_host_path(std::string_view text);

/// A validated path without symbolic links: its nearest existing ancestor
/// canonicalised, with the missing rest appended ("." components dropped).
/// The path need not exist.
std::expected<std::filesystem::path, std::string> resolve_host_path(const std::filesystem::path& path);

/// Creates the directory `path` and its missing parents (mode 0777 before
/// the umask), walking from "/" one component at a time, each opened
/// relative to its checked parent without following symbolic links: a link
/// anywhere on the way fails the creation (ELOOP or ENOTDIR) instead of
/// leading elsewhere. `path` is absolute and holds no ".." component.
[[nodiscard]] IoResult<void> create_directories_beneath_root(const std::filesystem::path& path);

/// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace mrvn::host
