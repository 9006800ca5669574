/*
 * Validates requested import paths and holds the helpers the probe and walks share: bounded byte
 * addition, cache disk resolution without creating directories, the saved local models path, and
 * message text for paths and system errors.
 */
#include "modules/model_import/source/source_paths.hpp"

#include <vector>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "modules/manifest/worker_state.hpp"

namespace mrvn::model_import {

std::expected<void, module::ModuleError> validate_import_path(std::string_view path) {
  // Checks run in order, so "a/../b" reports "must be absolute" rather than traversal.
  if (text::trim_unicode(path).empty()) return std::unexpected(module::ModuleError::bad_payload("path is required"));
  if (!path.starts_with('/')) return std::unexpected(module::ModuleError::bad_payload("path must be absolute"));
  for (const auto& part : files::path_names(path)) {
    // Only whole ".." components fail; "..." or "a..b" pass.
    if (part == "..") return std::unexpected(module::ModuleError::failed("path traversal ('..') is not allowed"));
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(module::ModuleError::bad_payload("path must not contain NUL characters"));
  }
  return {};
}

std::expected<std::uint64_t, std::string> add_source_size(std::uint64_t total, std::uint64_t size) {
  std::uint64_t sum = 0;
  // Overflow is caught first so a wrapped sum cannot pass the limit; a sum of exactly 2^53 is
  // rejected.
  if (__builtin_add_overflow(total, size, &sum)) return std::unexpected(std::string(kSourceSizeOverflow));
  if (sum >= kSafeIntegerLimit) return std::unexpected(std::string(kSourceSizeUnsafe));
  return sum;
}

cache::ResolvedCacheDisks resolve_import_cache_disks(const manifest::Manifest* manifest,
                                                     const std::optional<std::string>& local_models_path) {
  return cache::resolve_cache_disks(manifest, local_models_path, /*create_default_dir=*/false);
}

std::optional<std::string> saved_local_models_path(const std::filesystem::path& manifest_path) {
  auto state = manifest::load_worker_state(manifest::resolve_worker_state_path(manifest_path));
  // A missing or unreadable state gives none.
  if (!state) return std::nullopt;
  return state->localModelsPath;
}

// E.g. "a/b/" gives "" and "file" gives "file".
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string display_path(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

std::string system_error_text(int err) { return IoError::from_errno(err).to_string(); }

}  // namespace mrvn::model_import
