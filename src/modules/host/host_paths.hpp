// The fixed node policy for host paths that operators browse and create as
// cache folders, and the path checks and creation behind it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bind_policy/denied_trees.hpp"
#include "json/value.hpp"
#include "lib/io_error.hpp"

namespace mrvn::host {

// The fixed node policy is the bind policy's: one list of denied trees.
using bind_policy::check_fixed_node_path_policy;
using bind_policy::HostPathVerdict;
using bind_policy::path_text;
using bind_policy::Verdict;
using bind_policy::verdict_name;

/// {"root": "/", "reason": ...}: what the browser may show.
json::Value fixed_browse_scope_value();

/// The path of an operator's request, or the refusal: "path is required"
/// (blank), "path must be absolute", "path traversal ('..') is not
/// allowed", "path must not contain NUL characters".
std::expected<std::filesystem::path, std::string> validate_host_path(std::string_view text);

/// Creates the directory `path` and its missing parents (mode 0777 before
/// the umask), walking from "/" one component at a time, each opened
/// relative to its checked parent without following symbolic links: a link
/// anywhere on the way fails the creation (ELOOP or ENOTDIR) instead of
/// leading elsewhere. `path` is absolute and holds no ".." component.
[[nodiscard]] IoResult<void> create_directories_beneath_root(const std::filesystem::path& path);

}  // namespace mrvn::host
