// The probe of a model folder on the node: may it be used, what it is (a
// hub cache, one hub repository or raw weights), who owns it, its
// repositories, import units, bytes and the import modes each allows. Plain
// blocking file-system work (run it on the blocking pool where waiting
// matters); two probes of an unchanged folder give equal results.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/worker_module.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/manifest/manifest.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/plan/hub_audit.hpp"
#include "modules/model_import/stop_check.hpp"

namespace mrvn::model_import {

/// Hub repository directories one hub folder may hold.
inline constexpr std::size_t kMaxHubRepositories = 512;
/// Characters of a suggested slug.
inline constexpr std::size_t kMaxSlugChars = 64;

/// A probe's result: the reply and what the import keeps of it.
struct ModelFolderProbe {
  ProbeModelFolderResponse response;
  std::filesystem::path canonical_path;
  /// One per listed repository, in repository order.
  std::vector<AuditedRepository> audits;
  /// The primary cache folder (canonical) and its device.
  std::filesystem::path primary_cache_folder;
  std::uint64_t primary_device = 0;
};

/// Probes `path`. Failures are Failed errors with the probe's texts, but
/// "path is required" and "path must be absolute" (BadPayload); a stop
/// check's text ends it as it stands.
[[nodiscard]] std::expected<ModelFolderProbe, module::ModuleError> probe_model_folder_source(
    const manifest::Manifest* manifest, std::string_view path, const ImportStopCheck& stop,
    const std::optional<std::string>& local_models_path = std::nullopt);

/// The same against cache disks resolved by the caller.
[[nodiscard]] std::expected<ModelFolderProbe, module::ModuleError> probe_model_folder_with_disks(
    const cache::ResolvedCacheDisks& disks, std::string_view path, const ImportStopCheck& stop);

struct SourceScope {
  SourceOwnership ownership = SourceOwnership::External;
  bool allowed = false;
};

/// Referenced (a read-only cache disk or the local shared origin, or
/// inside one), managed (the primary cache folder or inside it) or
/// external (allowed only where the fixed node path policy allows).
SourceScope classify_source_scope(const cache::ResolvedCacheDisks& disks, const std::filesystem::path& source,
                                  const std::filesystem::path& primary_cache_folder);
/// Whether the canonical folder `source` holds (or is) a read-only cache
/// disk or the local shared origin: such a folder cannot be moved.
bool source_holds_referenced_root(const cache::ResolvedCacheDisks& disks, const std::filesystem::path& source);

/// Whether `dir` holds an entry named "models--..."; false when it is
/// missing or not a directory; a link to a directory is refused.
[[nodiscard]] std::expected<bool, std::string> folder_holds_hub_repositories(const std::filesystem::path& dir,
                                                                             const ImportStopCheck& stop);

struct HubRepositoryDir {
  std::string repo_id;
  std::string revision;
  std::filesystem::path path;
};

[[nodiscard]] std::expected<HubRepositoryDir, std::string> read_hub_repository_dir(const std::filesystem::path& dir);

/// The private model slug a folder name suggests: lower case letters,
/// digits, "_" and single "." and "-", at most 64 characters; "model"
/// when nothing is left.
std::string suggest_private_slug(std::string_view path);

}  // namespace mrvn::model_import
