// The audit of one hub repository against the revision its refs name: the
// files of that snapshot, whether the directory holds anything the snapshot
// does not account for, whether it could be moved whole, and its import
// units (one per GGUF quantisation, else the whole repository) with their
// file plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/files.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/source/source_walk.hpp"
#include "modules/model_import/stop_check.hpp"

namespace mrvn::model_import {

/// Units one repository and one source may offer.
inline constexpr std::size_t kMaxImportUnits = 2048;

/// The files one unit needs, as indices into `AuditedRepository::files`.
struct ImportUnitPlan {
  std::string unit_id;
  /// Its own files and the shared files, ascending, without repeats.
  std::vector<std::size_t> files;
  /// A GGUF quant's own files in path order; every index for a repository.
  std::vector<std::size_t> own_files;

  bool operator==(const ImportUnitPlan&) const = default;
};

struct AuditedRepository {
  ProbeRepository repository;
  std::vector<ProbeImportUnit> units;
  /// One per unit, in unit order.
  std::vector<ImportUnitPlan> plans;
  /// The listed snapshot's files sorted by relative path (byte order).
  std::vector<SnapshotFile> files;
  std::filesystem::path directory;
  /// That directory as it was found, when known: a move takes only it.
  std::optional<files::FileId> directory_id;
};

struct HubAuditInput {
  std::string repo_id;
  std::string revision;
  std::filesystem::path repository_dir;
  /// The selected source folder, canonical.
  std::filesystem::path source_folder;
  std::uint64_t primary_device = 0;
  bool referenced = false;
  /// `total_bytes` of the repository directory's summary walk.
  std::uint64_t size_bytes = 0;
  /// `has_absolute_symlink` of that walk.
  bool has_absolute_symlink = false;
  /// That walk, when it was made by `walk_repository_tree` and kept: the
  /// snapshot, blobs and listings are then read from it, not walked again.
  const RepositoryTreeWalk* walked = nullptr;
};

/// Hands the audit `walk` (made of `input.repository_dir`) with the summary
/// figures read from it; `walk` must outlive the audit.
void attach_repository_walk(HubAuditInput& input, const RepositoryTreeWalk& walk);

[[nodiscard]] std::expected<AuditedRepository, std::string> audit_hub_repository(const HubAuditInput& input,
                                                                                  const ImportStopCheck& stop);

/// Whether the tree under `dir` holds anything `referenced` (canonical
/// path texts) does not cover: a regular file not in the set, a link or any
/// other entry. A missing `dir` holds nothing.
[[nodiscard]] std::expected<bool, std::string> find_unreferenced_blobs(const std::filesystem::path& dir,
                                                                       const std::unordered_set<std::string>& referenced,
                                                                       unsigned depth, const ImportStopCheck& stop);

/// The first unit with `id`.
std::optional<ProbeImportUnit> find_import_unit(const std::vector<ProbeImportUnit>& units, std::string_view id);

/// Tests on a file name's last component, ASCII letters folded.
bool is_gguf_file(std::string_view path);
bool is_mmproj_file(std::string_view path);
/// ".safetensors", ".bin", ".pt" or ".pth".
bool is_weight_file(std::string_view path);
/// `text` without a final ".gguf" (any case).
std::string_view strip_gguf_extension(std::string_view text);
/// The quantisation label of a GGUF file stem: the last token such as
/// "Q4_K_M", "IQ2_XXS", "f16" or "mxfp4" that starts the stem or follows
/// "-", "." or "_" and ends it or precedes one of them; else the stem.
std::string gguf_quant_label(std::string_view stem);

}  // namespace mrvn::model_import
