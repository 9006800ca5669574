// The ways a repository reaches a cache of this node besides the shared
// origin's whole-repository copies (origin_backend.hpp): a link from a
// referenced local cache, and the controller's per-file source plan.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "modules/manifest/manifest.hpp"
#include "modules/staging/model/stage_source.hpp"
#include "modules/staging/peer/origin_copy.hpp"
#include "modules/staging/source_plan.hpp"

namespace mrvn::staging {

/// Hard links (or copies) the repository of a referenced cache; label
/// "extra".
std::unique_ptr<arrival::RepoSource> referenced_link_source(StageContext stage, std::filesystem::path referenced_repo);

struct PlannedFilesSettings {
  ModelSourcePlan plan;
  /// The plan's exact revision.
  std::string revision;
  std::optional<std::string> hf_token;
  /// The origin the plan's origin alternatives read, and the reader of an
  /// NFS one.
  std::optional<manifest::SharedOrigin> shared_origin;
  NfsPlannedFileReader nfs_reader;
  std::chrono::milliseconds download_stall_limit{};
};

/// Fetches the plan's missing files from their sources (origin, LAN peer,
/// upstream, in plan order with fallback) and publishes them; label: the
/// kind of source that delivered the most bytes.
std::unique_ptr<arrival::RepoSource> planned_files_source(StageContext stage, PlannedFilesSettings settings);

}  // namespace mrvn::staging
