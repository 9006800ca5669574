// The transfer of a proven raw-weights folder into the primary hub as a
// private repository, in the steps of the repository transfer (the private
// source in private_import.hpp runs them): the repository is built in its
// staging place (metadata, "refs/main", the snapshot named by the content
// root filled by copy, hard link or the rename of the folder itself),
// vouched for by a verification marker, flushed, and published by one
// rename; a move whose publication fails puts the folder back. Everything
// here blocks: it runs on the blocking pool under the private repository's
// model target lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "modules/cache/reservation.hpp"
#include "modules/model_import/engine/import_result.hpp"
#include "modules/model_import/engine/private/private_proof.hpp"
#include "modules/model_import/payloads.hpp"
#include "modules/model_import/stop_check.hpp"
#include "modules/arrival/activity.hpp"

namespace mrvn::model_import {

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
  /// Where a move's copies that give files fresh inodes reserve their room.
  cache::DiskReservationsPtr reservations;
};

/// Called with every path the transfer flushes, just before it is flushed
/// (tests record what is flushed and when).
using PrivateFlushTestHook = void (*)(const std::filesystem::path& path);
void set_private_flush_hook_for_test(PrivateFlushTestHook hook);

/// The transfer's first step, before its reservation: reports the mode's
/// phase and readies the staging place. A copy keeps the place an
/// interrupted copy of the same content left (its identity: the content
/// root), writes the metadata and needs the bytes not staged yet; a link
/// keeps only the links an interrupted link made to the proven files at
/// their paths (removing them would change the files after their proof)
/// and needs no bytes; a move starts from an empty place and needs none (a
/// move of a folder holding an absolute link is refused first). The bytes
/// to reserve.
[[nodiscard]] ImportResult<std::uint64_t> prepare_private_transfer(const PrivateTransfer& transfer,
                                                                  const arrival::ActivityHandle& activity);

/// Fills the snapshot under `reservation`: a copy copies every file (`need`
/// bytes; every copied byte checked against the file's sha256; the place
/// keeps its identity); a link writes the metadata and links every file
/// not linked yet, each still the one hashed (device, inode, size,
/// modification and change times); a move writes the metadata, records the
/// folder's place beside the staging place and renames the folder, every
/// file in it still the one hashed, into the snapshot.
[[nodiscard]] ImportResult<void> fill_private_transfer(const PrivateTransfer& transfer, std::uint64_t need,
                                                       const ImportStopCheck& check,
                                                       const arrival::ActivityHandle& activity,
                                                       cache::DiskReservation reservation);

/// Vouches for, flushes and publishes the filled repository by one rename
/// (`publish_staged_import`, marked "import"). A moved folder is taken over
/// by the worker, must hold exactly the files and links of the proof, and
/// is settled (`settle_moved_tree`: files someone else may still write get
/// fresh inodes). Linked and moved files are recorded in the marker as they
/// were hashed, which does not vouch for them before a verification hashed
/// them again. A copy's identity goes once it is published. A failed
/// publication removes the marker (a copy's place is kept, to resume); a
/// moved folder is then given back to its owner at its source and the
/// staging place goes (when something took the source's name meanwhile,
/// the folder stays in the staging place for the next start to publish).
[[nodiscard]] ImportResult<void> publish_private_transfer(const PrivateTransfer& transfer,
                                                          const ImportStopCheck& check);

/// A move stopped between the rename of the folder and its publication
/// left the only copy of the model in the staging place. When the staging
/// place holds no identity file, the worker's own record of a private move
/// beside it names its snapshot (a link's place looks alike), its metadata
/// is coherent for
/// `repo_id` at `content_root`, and its snapshot, taken over and settled by
/// the worker, holds only the manifest's files (links relative and inside
/// it), each hashing to its entry, it is vouched for, flushed and published:
/// true. False when the staging place holds no such model. Cancellation is
/// honoured only while hashing.
[[nodiscard]] ImportResult<bool> publish_moved_private_staging(const std::filesystem::path& staging,
                                                               const std::filesystem::path& destination,
                                                               const std::string& repo_id,
                                                               const std::string& content_root,
                                                               const std::string& node_id,
                                                               const ImportStopCheck& check,
                                                               const cache::DiskReservationsPtr& reservations);

}  // namespace mrvn::model_import
