// The transfer of a proven raw-weights folder into the primary hub as a
// private repository: the repository is built in its staging place
// (metadata, "refs/main", the snapshot named by the content root filled by
// copy, hard link or the rename of the folder itself), vouched for by a
// verification marker, flushed, and published by one rename; a move whose
// publication fails puts the folder back. Everything here blocks: it runs
// on the blocking pool under the private repository's model target lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "modules/cache/reservation.hpp"
#include "modules/model_import/engine/import_result.hpp"
#include "modules/model_import/engine/private/private_proof.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/stop_check.hpp"
#include "modules/staging/activity.hpp"

namespace mrvn::model_import {

inline constexpr std::string_view kCopyingPrivateDetail = "copying private model files";
inline constexpr std::string_view kLinkingPrivateDetail = "linking private model files";
inline constexpr std::string_view kMovingPrivateDetail = "moving private model folder";
inline constexpr std::string_view kMaterialisingPrivateDetail = "materialising private model files";

struct PrivateTransfer {
  PrivateContentProof proof;
  /// `import_staging_path` of the destination and the content root.
  std::filesystem::path staging;
  /// The private repository's hub directory.
  std::filesystem::path destination;
  std::string node_id;
  /// "mrvn/" + slug.
  std::string repo_id;
  /// 64 lowercase hexadecimal digits.
  std::string content_root;
  ImportMode mode = ImportMode::Copy;
};

/// Called with every path the transfer flushes, just before it is flushed
/// (tests record what is flushed and when).
using PrivateFlushTestHook = void (*)(const std::filesystem::path& path);
void set_private_flush_hook_for_test(PrivateFlushTestHook hook);

/// Builds, proves, flushes and publishes the private repository. Before a
/// link or a move every file must still be the one hashed (device, inode,
/// size, modification and change times); a copy checks every copied byte
/// against the file's sha256. A moved folder is taken over by the worker
/// and must hold exactly the files and links of the proof; refused, or
/// not published, it is given back to its owner at its source. Linked and
/// moved files are recorded in the marker as they were hashed, which does
/// not vouch for them before a verification hashed them again.
[[nodiscard]] ImportResult<void> transfer_private_folder(const PrivateTransfer& transfer, const ImportStopCheck& check,
                                                         const staging::ActivityHandle& activity,
                                                         const cache::DiskReservationsPtr& reservations);

/// Fills the snapshot directory `snapshot` with every file at its relative
/// path, by resumable verified copy (under `reservation`) or by hard link
/// (never a copy instead).
[[nodiscard]] ImportResult<void> materialise_private_files(const std::vector<PrivateSourceFile>& files,
                                                           const std::filesystem::path& snapshot, ImportMode mode,
                                                           const ImportStopCheck& check,
                                                           const staging::ActivityHandle& activity,
                                                           std::uint64_t progress_total,
                                                           cache::DiskReservation* reservation);

/// A move stopped between the rename of the folder and its publication
/// left the only copy of the model in the staging place. When the staging
/// place holds no identity file (a move's), its metadata is coherent for
/// `repo_id` at `content_root`, and its snapshot, taken over by the worker,
/// holds only the manifest's files (links relative and inside it), each
/// still hashing to its entry, it is vouched for, flushed and published:
/// true. False when the staging place holds no such model. Cancellation is
/// honoured only while hashing.
[[nodiscard]] ImportResult<bool> publish_moved_private_staging(const std::filesystem::path& staging,
                                                               const std::filesystem::path& destination,
                                                               const std::string& repo_id,
                                                               const std::string& content_root,
                                                               const std::string& node_id,
                                                               const ImportStopCheck& check);

}  // namespace mrvn::model_import
