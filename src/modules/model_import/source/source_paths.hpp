// The checks every model-folder command starts from: the requested path,
// the cache configuration imports work against, bounded byte sums and the
// comparison of canonical paths by components.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "module/worker_module.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/manifest/manifest.hpp"

namespace mrvn::model_import {

/// Byte sums of model import stay below 2^53, the protocol's safe integers.
inline constexpr std::uint64_t kSafeIntegerLimit = std::uint64_t{1} << 53;
inline constexpr std::string_view kSourceSizeOverflow = "source size overflow";
inline constexpr std::string_view kSourceSizeUnsafe = "source size exceeds the protocol's safe integer range";

/// The requested path: BadPayload "path is required" (blank) and "path
/// must be absolute"; Failed "path traversal ('..') is not allowed"; a NUL
/// character (which would cut the path short at the system call) is
/// BadPayload "path must not contain NUL characters".
[[nodiscard]] std::expected<void, module::ModuleError> validate_import_path(std::string_view path);

/// `total` + `size`, or "source size overflow" / "source size exceeds the
/// protocol's safe integer range" (2^53 or more).
[[nodiscard]] std::expected<std::uint64_t, std::string> add_source_size(std::uint64_t total, std::uint64_t size);

/// The node's cache disks as imports see them; no directory is created.
cache::ResolvedCacheDisks resolve_import_cache_disks(const manifest::Manifest* manifest,
                                                     const std::optional<std::string>& local_models_path);

/// The local models folder saved in the worker state beside the manifest
/// (none when it cannot be read): an input of the cache disk resolution.
std::optional<std::string> saved_local_models_path(const std::filesystem::path& manifest_path);

/// What follows the last "/" of a path text (all of it when there is none).
std::string_view last_component(std::string_view path);

/// A path for messages (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);
/// The text of the system error `err`.
std::string system_error_text(int err);

}  // namespace mrvn::model_import
