// The import staging place beside a destination repository and the
// blocking work that fills it: guards against stale entries and links,
// the resumable file copy (1 MiB chunks, free-space reserve, reservation
// accounting, optional SHA-256) and the staging of a repository's selected
// files by copy or hard link. Everything here blocks: it runs on the
// blocking pool, under the destination's model target lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/cache/reservation.hpp"
#include "modules/model_import/engine/import_result.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/source/source_walk.hpp"
#include "modules/arrival/activity.hpp"

namespace mrvn::model_import {

/// Copy and hash chunk.
inline constexpr std::uint64_t kImportCopyChunk = 1048576;
/// Identity of a staging place filled by selected-file staging.
inline constexpr std::string_view kSelectedFilesIdentity = "selected-files-v1";

/// The stop check's answer as the import's error: the operation's
/// cancellation is the cancelled error.
[[nodiscard]] ImportResult<void> consult_stop_check(const ImportStopCheck& check);


/// ".{name}.mrvn-import-{revision}" beside `destination`.
[[nodiscard]] ImportResult<std::filesystem::path> import_staging_path(const std::filesystem::path& destination,
                                                                      std::string_view revision);
/// The staging place's name followed by ".identity", beside it.
[[nodiscard]] ImportResult<std::filesystem::path> import_staging_identity_path(const std::filesystem::path& staging);

/// Whatever is at `path` (a link itself, never its target) is gone.
[[nodiscard]] ImportResult<void> remove_stale_import_entry(const std::filesystem::path& path);
/// The staging place and its identity file are gone.
[[nodiscard]] ImportResult<void> reset_import_staging(const std::filesystem::path& staging);
/// Keeps a staging place that is a real directory with this identity,
/// otherwise starts it anew; then (re)writes the identity file.
[[nodiscard]] ImportResult<void> prepare_import_staging(const std::filesystem::path& staging,
                                                        std::string_view identity);
/// `path` is a real directory (a link or file there is replaced).
[[nodiscard]] ImportResult<void> ensure_real_import_directory(const std::filesystem::path& path);
/// Every parent directory of `relative` exists as a real directory under
/// `root`; a parent component that is not a plain name is refused.
[[nodiscard]] ImportResult<void> create_import_parent_directories(const std::filesystem::path& root,
                                                                  std::string_view relative);

struct StagedFileSize {
  /// A regular file whose canonical path lies inside the root.
  bool inside = false;
  std::uint64_t size = 0;
};
/// What is already staged at `relative` under `root`; never fails.
StagedFileSize measure_staged_file(const std::filesystem::path& root, std::string_view relative);

/// Starts a new phase of the activity: its counter restarts and one
/// detail-only snapshot goes out.
void report_activity_phase(const arrival::ActivityHandle& activity, std::string_view phase);
/// Ends a phase's byte count at `total`: its counter becomes `total` and
/// one snapshot of `total` of `total` goes out, however recent the last.
void finish_activity_phase(const arrival::ActivityHandle& activity, std::string_view phase, std::uint64_t total);
/// Reports `bytes` more (0: nothing) and then consults `check`, which the
/// copies below call before each file and around each chunk.
[[nodiscard]] ImportResult<void> report_import_progress(const ImportStopCheck& check,
                                                        const arrival::ActivityHandle& activity,
                                                        std::string_view detail, std::uint64_t bytes,
                                                        std::uint64_t total);

struct ResumableCopy {
  std::filesystem::path destination;
  std::uint64_t planned_size = 0;
  std::string detail;
  std::uint64_t progress_total = 0;
  /// 64 lowercase hexadecimal digits when the copy must match it.
  std::optional<std::string> expected_sha256;
};

/// Copies `source` to `copy.destination`, continuing after a prefix an
/// earlier attempt left there; the destination then holds the planned
/// size. A source that is no longer the file the walk listed (device,
/// inode, a regular file not larger than listed) is never read. Each chunk first checks that the reservation's filesystem keeps
/// 100 MiB beyond what is reserved, and consumes the reservation by what
/// it wrote.
[[nodiscard]] ImportResult<void> resumable_copy_file(const SnapshotFile& source, const ResumableCopy& copy,
                                                     const ImportStopCheck& check,
                                                     const arrival::ActivityHandle& activity,
                                                     cache::DiskReservation& reservation);

/// The activity detail of staging selected files in `mode`.
std::string_view selected_staging_phase(ImportMode mode);

/// Readies the staging place for the listed files and reports the phase:
/// a copy keeps a place with the "selected-files-v1" identity (else starts
/// it anew) and needs the bytes not staged yet; a link starts from an
/// empty place and needs none. The bytes to reserve. Move is refused.
[[nodiscard]] ImportResult<std::uint64_t> prepare_selected_staging(const std::vector<SnapshotFile>& files,
                                                                   const std::filesystem::path& staging,
                                                                   ImportMode mode,
                                                                   const arrival::ActivityHandle& activity);
/// Fills the prepared place with every listed file at its relative path,
/// by copy under `reservation` (`need`: what the preparation counted) or
/// by hard link of the very file the walk listed (never a copy instead),
/// then flushes the place's file system once (a linked file's data too).
[[nodiscard]] ImportResult<void> fill_selected_staging(const std::vector<SnapshotFile>& files,
                                                       const std::filesystem::path& staging, ImportMode mode,
                                                       std::uint64_t need, const ImportStopCheck& check,
                                                       const arrival::ActivityHandle& activity,
                                                       cache::DiskReservation& reservation);

/// Removes what an import killed after its publication, or failed before
/// staging any file, left of the staging place: a place holding nothing
/// but directories and the worker's own "refs/main" and private metadata,
/// with its identity file, or that identity file alone. A place holding
/// anything else (a resumable copy, a moved repository) is kept. Errors
/// are ignored: what stays is swept on the next attempt.
void sweep_import_staging_leftover(const std::filesystem::path& staging);

}  // namespace mrvn::model_import
