#include "modules/model_import/source/source_paths.hpp"

#include <vector>

#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "modules/manifest/worker_state.hpp"

namespace mrvn::model_import {
namespace {

/// The components of a path text between its "/" separators; empty and
/// "." components dropped.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view part = text.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

}  // namespace

std::expected<void, module::ModuleError> validate_import_path(std::string_view path) {
  if (text::trim_unicode(path).empty()) return std::unexpected(module::ModuleError::bad_payload("path is required"));
  if (!path.starts_with('/')) return std::unexpected(module::ModuleError::bad_payload("path must be absolute"));
  for (const auto part : components(path)) {
    if (part == "..") return std::unexpected(module::ModuleError::failed("path traversal ('..') is not allowed"));
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(module::ModuleError::bad_payload("path must not contain NUL characters"));
  }
  return {};
}

std::expected<std::uint64_t, std::string> add_source_size(std::uint64_t total, std::uint64_t size) {
  std::uint64_t sum = 0;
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
  if (!state) return std::nullopt;
  return state->localModelsPath;
}

bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

bool is_same_or_inside(const std::filesystem::path& base, const std::filesystem::path& path) {
  return is_same_or_inside_text(base.native(), path.native());
}

bool is_same_or_inside_text(std::string_view base, std::string_view path) {
  // The components of each text between its "/" separators, empty and "."
  // ones skipped, compared as they come.
  const auto next = [](std::string_view text, std::size_t& i, std::string_view& part) {
    while (i <= text.size()) {
      const std::size_t end = std::min(text.find('/', i), text.size());
      part = text.substr(i, end - i);
      i = end + 1;
      if (!part.empty() && part != ".") return true;
    }
    return false;
  };
  std::size_t b = 0;
  std::size_t p = 0;
  std::string_view base_part;
  std::string_view path_part;
  while (next(base, b, base_part)) {
    if (!next(path, p, path_part) || path_part != base_part) return false;
  }
  return true;
}

std::string display_path(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

std::string system_error_text(int err) { return IoError::from_errno(err).to_string(); }

}  // namespace mrvn::model_import
