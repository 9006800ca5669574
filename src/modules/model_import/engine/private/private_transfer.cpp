#include "modules/model_import/engine/private/private_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/log.hpp"
#include "lib/tree_removal.hpp"
#include "lib/unique_fd.hpp"
#include "modules/arrival/fill/fill.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/weights/manifest.hpp"
#include "modules/weights/marker.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::model_import";
constexpr std::string_view kCopyingDetail = "copying private model files";
constexpr std::string_view kLinkingDetail = "linking private model files";
constexpr std::string_view kMovingDetail = "moving private model folder";
constexpr std::string_view kMaterialisingDetail = "materialising private model files";

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }
std::string errno_text(int err) { return IoError::from_errno(err).to_string(); }

std::int64_t nanos_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::string changed_text(const PrivateSourceFile& file) {
  return file.source_path.string() + " changed while it was being hashed; probe the folder again";
}

// Whether the file is still the one hashed; `ctime_ns` is its change time
// then, or since this import linked it (none: not compared).
bool still_hashed(const struct stat& st, const PrivateSourceFile& file, std::optional<std::int64_t> ctime_ns) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == file.device &&
         static_cast<std::uint64_t>(st.st_ino) == file.inode && static_cast<std::uint64_t>(st.st_size) == file.size &&
         weights::fingerprint_of(st).mtime_ns == file.mtime_ns && (!ctime_ns || nanos_of(st.st_ctim) == *ctime_ns);
}

// Change times of files this import linked (a link changes them), by
// device and inode: a folder may name one file twice.
using LinkedTimes = std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>;

std::atomic<PrivateFlushTestHook> g_flush_hook{nullptr};

// Flushes the file or directory at `path` (opened without following a
// final link).
IoResult<void> flush_path(const fs::path& path, bool directory) {
  if (const PrivateFlushTestHook hook = g_flush_hook.load()) hook(path);
  const int flags = (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return files::fsync_fd(fd.get());
}

// The same for `path` open as `fd`.
IoResult<void> flush_open(int fd, const fs::path& path) {
  if (const PrivateFlushTestHook hook = g_flush_hook.load()) hook(path);
  return files::fsync_fd(fd);
}

// Starts writing the copied file at `path` back to its disk, without
// waiting: its flush before the publication then waits for less. Errors
// are left to that flush.
void start_writeback(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

ImportResult<void> flush_or_fail(const fs::path& path, bool directory) {
  if (auto flushed = flush_path(path, directory); !flushed) {
    return std::unexpected(fail("flush private model staging " + path.string() + ": " + flushed.error().to_string()));
  }
  return {};
}

// Everything the staging place holds for the publication reaches stable
// storage before the rename that publishes it: the files this import wrote
// (`flush_files`), the metadata, "refs/main", every directory of the
// snapshot and the staging place itself.
ImportResult<void> flush_staging(const fs::path& staging, const fs::path& snapshot,
                                 const cache::WeightsManifest& manifest, bool flush_files) {
  std::set<fs::path> dirs;
  for (const cache::ManifestFile& file : manifest.files) {
    const fs::path path = snapshot / fs::path(file.path);
    if (flush_files) {
      if (auto flushed = flush_or_fail(path, false); !flushed) return flushed;
    }
    for (fs::path dir = path.parent_path(); dir != snapshot && dir.native().size() > snapshot.native().size();
         dir = dir.parent_path()) {
      dirs.insert(dir);
    }
  }
  for (const fs::path& file : {staging / std::string(cache::kPrivateMetadataName), staging / "refs" / "main"}) {
    if (auto flushed = flush_or_fail(file, false); !flushed) return flushed;
  }
  // Deepest first, so that each directory is flushed after what it names.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto flushed = flush_or_fail(*it, true); !flushed) return flushed;
  }
  for (const fs::path& dir : {snapshot, staging / "snapshots", staging / "refs", staging}) {
    if (auto flushed = flush_or_fail(dir, true); !flushed) return flushed;
  }
  return {};
}

// The verification marker beside the destination, flushed: `records` as
// given, or (none) the snapshot's files as they lie there.
ImportResult<void> write_marker(const fs::path& destination, const cache::WeightsManifest& manifest,
                                const fs::path& snapshot, std::optional<std::vector<weights::MarkerFile>> records,
                                const std::string& node_id) {
  auto written = records
                     ? weights::write_verification_marker_records(destination, manifest, std::move(*records), node_id)
                     : weights::write_verification_marker(destination, manifest, snapshot, node_id);
  if (!written) return std::unexpected(fail(weights::format_weights_error(written.error())));
  return flush_or_fail(weights::make_verification_marker_path(destination), false);
}

// Publishes the flushed staging place by one rename (marked "import"),
// then flushes the ownership marker and the hub directory naming the
// repository, the marker and the staging place's former name.
ImportResult<void> publish_flushed(const fs::path& staging, const fs::path& destination, const std::string& repo_id,
                                   const std::string& content_root, const std::string& node_id) {
  cache::ImportPublishOutcome published =
      cache::publish_staged_import(staging, destination, repo_id, content_root, node_id, nullptr, false);
  if (published.kind != cache::ImportPublishOutcome::Kind::Published) {
    return std::unexpected(fail(std::move(published.message)));
  }
  for (const auto& [path, directory] :
       {std::pair{cache::make_ownership_marker_path(destination), false}, std::pair{destination.parent_path(), true}}) {
    if (auto flushed = flush_path(path, directory); !flushed) {
      log::warn(kLogTarget, "cannot flush published private model " + path.string() + ": " +
                                flushed.error().to_string());
    }
  }
  return {};
}

// The moved folder holds exactly what its proof lists: each file the very
// file hashed (device, inode, size, modification and change times: one
// rewritten since, its times put back, shows a new change time), each link a
// relative one inside the folder that still leads to the file it led to;
// nothing else but directories.
ImportResult<void> check_moved_against_proof(const MovedTree& tree, const fs::path& snapshot,
                                             const std::vector<PrivateSourceFile>& files) {
  if (auto links = check_moved_links(tree); !links) return links;
  std::map<std::string_view, const PrivateSourceFile*> listed;
  for (const PrivateSourceFile& file : files) listed.emplace(file.relative_path, &file);
  std::set<std::string_view> seen;
  for (const MovedEntry& entry : tree.entries) {
    if (entry.kind == MovedEntry::Kind::Directory) continue;
    const auto it = listed.find(entry.relative_path);
    if (it == listed.end()) {
      return std::unexpected(fail("moved private model folder holds " + entry.relative_path +
                                  ", which its content proof does not list; probe the folder again"));
    }
    const PrivateSourceFile& file = *it->second;
    struct stat st {};
    const bool same =
        entry.kind == MovedEntry::Kind::Link
            ? file.via_link && ::stat((snapshot / fs::path(file.relative_path)).c_str(), &st) == 0 &&
                  still_hashed(st, file, std::nullopt)
            : !file.via_link && entry.device == file.device && entry.inode == file.inode && entry.size == file.size &&
                  entry.mtime_ns == file.mtime_ns && entry.ctime_ns == file.ctime_ns;
    if (!same) return std::unexpected(fail(changed_text(file)));
    seen.insert(entry.relative_path);
  }
  for (const PrivateSourceFile& file : files) {
    if (!seen.contains(file.relative_path)) return std::unexpected(fail(changed_text(file)));
  }
  return {};
}

// Vouches for, flushes and publishes the filled staging place. A moved
// folder is taken over first (`taken` keeps what was taken, to be given
// back if the move is undone) and must still be what was proven. A copy's
// files are recorded in the marker as they lie in the snapshot (each was
// checked against its sha256 as it was written, by the worker, into its
// own files); linked and moved files as they were hashed, without change
// time or inode: they were their owner's until now, so the marker cannot
// vouch for them before a verification hashed them again.
ImportResult<void> publish_private(const PrivateTransfer& t, const fs::path& snapshot, const ImportStopCheck& check,
                                   std::optional<MovedTree>& taken) {
  if (t.mode == ImportMode::Move) {
    // Whose each entry was is on disk with the record before it changes:
    // a put-back after a kill gives them back.
    auto tree = take_over_moved_tree(snapshot, t.staging);
    if (!tree) return std::unexpected(std::move(tree.error()));
    taken = std::move(*tree);
    if (auto same = check_moved_against_proof(*taken, snapshot, t.proof.files); !same) return same;
    auto settled = settle_moved_tree(*taken, t.staging, t.reservations);
    files::remove_stale_temporaries(t.staging);
    if (!settled) return settled;
  }
  std::optional<std::vector<weights::MarkerFile>> records;
  if (t.mode != ImportMode::Copy) {
    records.emplace();
    for (const PrivateSourceFile& file : t.proof.files) {
      records->push_back({file.relative_path, file.size, file.mtime_ns});
    }
  }
  const cache::WeightsManifest& manifest = t.proof.metadata.manifest;
  if (auto marked = write_marker(t.destination, manifest, snapshot, std::move(records), t.node_id); !marked) {
    return marked;
  }
  if (auto flushed = flush_staging(t.staging, snapshot, manifest, t.mode == ImportMode::Copy); !flushed) {
    return flushed;
  }
  // A move flushed the folder's former parent after its rename.
  if (t.mode != ImportMode::Move) {
    if (auto go = consult_stop_check(check); !go) return go;
  }
  return publish_flushed(t.staging, t.destination, t.repo_id, t.content_root, t.node_id);
}

ImportResult<void> link_private_file(const PrivateSourceFile& file, const fs::path& target, LinkedTimes& linked) {
  // The link is made through a descriptor of the very file that was
  // hashed, checked unchanged on that descriptor.
  UniqueFd fd(::open(file.source_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(fail("hardlink " + file.source_path.string() + " without fallback: " + errno_text(errno)));
  const auto key = std::pair{file.device, file.inode};
  const auto earlier = linked.find(key);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !still_hashed(st, file, earlier == linked.end() ? file.ctime_ns : earlier->second)) {
    return std::unexpected(fail(changed_text(file)));
  }
  // A link an interrupted attempt made stays: linking again would change
  // the file's change time.
  struct stat there {};
  if (::lstat(target.c_str(), &there) == 0 && S_ISREG(there.st_mode) && there.st_dev == st.st_dev &&
      there.st_ino == st.st_ino) {
    return {};
  }
  if (auto removed = remove_stale_import_entry(target); !removed) return removed;
  const std::string through = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, through.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(fail("hardlink " + file.source_path.string() + " without fallback: " + errno_text(errno)));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fail(changed_text(file)));
  linked[key] = nanos_of(st.st_ctim);
  return {};
}

// Fills `snapshot` with every file at its relative path: by resumable
// verified copy under `reservation`, or, without one, by hard link (never
// a copy instead). Copies run several at once; links one after the other
// (`linked`).
ImportResult<void> materialise_files(const std::vector<PrivateSourceFile>& files, const fs::path& snapshot,
                                     const ImportStopCheck& check, const arrival::ActivityHandle& activity,
                                     std::uint64_t progress_total, cache::DiskReservation* reservation) {
  if (auto made = ensure_real_import_directory(snapshot); !made) return made;
  LinkedTimes linked;
  const std::size_t in_flight = reservation != nullptr ? arrival::fill::kFilesInFlight : 1;
  return arrival::fill::for_each_in_flight<ImportError>(files.size(), in_flight, [&](std::size_t i) -> ImportResult<void> {
    const PrivateSourceFile& file = files[i];
    if (auto go = report_import_progress(check, activity, kMaterialisingDetail, 0, progress_total); !go) return go;
    if (auto made = create_import_parent_directories(snapshot, file.relative_path); !made) return made;
    const fs::path target = snapshot / fs::path(file.relative_path);
    if (reservation != nullptr) {
      ResumableCopy copy;
      copy.destination = target;
      copy.planned_size = file.size;
      copy.detail = std::string(kCopyingDetail);
      copy.progress_total = progress_total;
      copy.expected_sha256 = file.sha256;
      if (auto copied = resumable_copy_file(file.listed(), copy, check, activity, *reservation); !copied) {
        return copied;
      }
      start_writeback(target);
      return {};
    }
    if (auto made = link_private_file(file, target, linked); !made) return made;
    return report_import_progress(check, activity, kLinkingDetail, file.size, progress_total);
  });
}

// What a link of the proven files puts in the staging place, relative to
// it: the directories leading to each file, and each file's inode.
struct LinkPlace {
  std::set<std::string> dirs;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> files;
};

LinkPlace link_place_of(const PrivateTransfer& t) {
  LinkPlace place;
  const std::string snapshot = "snapshots/" + t.content_root;
  place.dirs = {"snapshots", snapshot};
  for (const PrivateSourceFile& file : t.proof.files) {
    const std::string path = snapshot + "/" + file.relative_path;
    place.files.emplace(path, std::pair{file.device, file.inode});
    for (std::size_t slash = path.find('/', snapshot.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      place.dirs.insert(path.substr(0, slash));
    }
  }
  return place;
}

// Removes from the directory open as `dir` (`relative` below the staging
// place `staging`) whatever a link of the proven files would not put
// there; a link to a proven file at its own path stays.
ImportResult<void> prune_link_place(int dir, const fs::path& staging, const std::string& relative,
                                    const LinkPlace& wanted) {
  auto names = files::list_directory_names(dir);
  if (!names) return std::unexpected(fail("read import staging: " + errno_text(names.error())));
  for (const std::string& name : *names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(fail("inspect import staging: " + errno_text(errno)));
    }
    if (S_ISDIR(st.st_mode) && wanted.dirs.contains(path)) {
      UniqueFd below = files::open_directory_nofollow_at(dir, name.c_str());
      if (!below) return std::unexpected(fail("read import staging: " + errno_text(errno)));
      if (auto pruned = prune_link_place(below.get(), staging, path, wanted); !pruned) return pruned;
      continue;
    }
    const auto file = wanted.files.find(path);
    const bool proven = S_ISREG(st.st_mode) && file != wanted.files.end() &&
                        file->second == std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
    if (proven) continue;
    if (auto removed = remove_stale_import_entry(staging / path); !removed) return removed;
  }
  return {};
}

// Readies the staging place of a link. Links an interrupted link of the
// same content made to the proven files stay: removing them would change
// those files' change times after they were hashed, and the link would
// then refuse them as changed. Everything else goes; a copy's place (its
// identity file there) goes whole.
ImportResult<void> prepare_link_place(const PrivateTransfer& t) {
  auto identity = import_staging_identity_path(t.staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  struct stat st {};
  if (::lstat(identity->c_str(), &st) == 0 || errno != ENOENT) return reset_import_staging(t.staging);
  UniqueFd place = files::open_directory_nofollow_at(AT_FDCWD, t.staging.c_str());
  if (!place) return errno == ENOENT ? ImportResult<void>{} : reset_import_staging(t.staging);
  return prune_link_place(place.get(), t.staging, "", link_place_of(t));
}

}  // namespace

void set_private_flush_hook_for_test(PrivateFlushTestHook hook) { g_flush_hook.store(hook); }

ImportResult<std::uint64_t> prepare_private_transfer(const PrivateTransfer& t, const arrival::ActivityHandle& activity) {
  report_activity_phase(activity, t.mode == ImportMode::Copy   ? kCopyingDetail
                                  : t.mode == ImportMode::Link ? kLinkingDetail
                                                               : kMovingDetail);
  if (t.mode == ImportMode::Link) {
    // A link needs no bytes.
    if (auto prepared = prepare_link_place(t); !prepared) return std::unexpected(prepared.error());
    return 0;
  }
  if (t.mode == ImportMode::Move) {
    // A move starts from an empty place and needs no bytes.
    if (t.proof.has_absolute_link) {
      return std::unexpected(
          fail("raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy"));
    }
    // An earlier put-back that could not give every owner back is
    // finished first.
    if (auto finished = finish_recorded_put_back(t.staging, private_snapshot_dir(t.staging, t.content_root));
        !finished) {
      return std::unexpected(fail("move private model folder: " + finished.error().text()));
    }
    if (auto reset = reset_import_staging(t.staging); !reset) return std::unexpected(reset.error());
    return 0;
  }
  // A copy keeps the place of an interrupted copy of the same content and
  // needs the bytes not staged yet.
  if (auto prepared = prepare_import_staging(t.staging, t.content_root); !prepared) {
    return std::unexpected(prepared.error());
  }
  if (auto written = write_private_model_metadata(t.staging, t.proof.metadata); !written) {
    return std::unexpected(written.error());
  }
  const fs::path snapshot = private_snapshot_dir(t.staging, t.content_root);
  std::uint64_t staged = 0;
  for (const PrivateSourceFile& file : t.proof.files) {
    const StagedFileSize measured = measure_staged_file(snapshot, file.relative_path);
    if (!measured.inside) continue;
    if (__builtin_add_overflow(staged, std::min(file.size, measured.size), &staged)) {
      return std::unexpected(fail("private copy progress overflow"));
    }
  }
  const std::uint64_t total = t.proof.metadata.manifest.total_size;
  return staged > total ? 0 : total - staged;
}

ImportResult<void> fill_private_transfer(const PrivateTransfer& t, std::uint64_t need, const ImportStopCheck& check,
                                         const arrival::ActivityHandle& activity, cache::DiskReservation reservation) {
  const fs::path snapshot = private_snapshot_dir(t.staging, t.content_root);
  const std::uint64_t total = t.proof.metadata.manifest.total_size;
  if (t.mode == ImportMode::Copy) {
    // The place keeps its identity until its publication: a retry after a
    // kill before the rename resumes it (every staged byte hashed again).
    return materialise_files(t.proof.files, snapshot, check, activity, need, &reservation);
  }
  if (auto written = write_private_model_metadata(t.staging, t.proof.metadata); !written) return written;
  if (t.mode == ImportMode::Link) return materialise_files(t.proof.files, snapshot, check, activity, total, nullptr);
  if (auto go = report_import_progress(check, activity, kMovingDetail, 0, total); !go) return go;
  // The folder itself becomes the snapshot, only through descriptors: its
  // directory reached from "/" without following a link, the folder held
  // to the one walked, every file in it (reached beneath it) still the one
  // hashed, or the marker would vouch for other bytes.
  const auto refused = [&](int err) {
    return std::unexpected(fail("move private model folder: " + checked_place_error(t.proof.source_folder, err)));
  };
  auto place = files::open_checked_place(t.proof.source_folder, std::nullopt, t.proof.folder_id);
  if (!place) return refused(place.error());
  auto folder = files::open_checked_directory(*place);
  if (!folder) return refused(folder.error());
  for (const PrivateSourceFile& file : t.proof.files) {
    struct stat st {};
    auto opened = files::open_beneath(folder->get(), file.relative_path, O_PATH, files::FollowLinks::Yes);
    if (!opened || ::fstat(opened->get(), &st) != 0 || !still_hashed(st, file, file.ctime_ns)) {
      return std::unexpected(fail(changed_text(file)));
    }
  }
  UniqueFd snapshots(::open(snapshot.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!snapshots) return std::unexpected(fail("move private model folder: " + errno_text(errno)));
  // Where it came from is on disk before it leaves: a start after a kill
  // puts back what it cannot publish.
  if (auto recorded = record_moved_source(t.staging, t.proof.source_folder, *place, true); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  report_move_step("renaming", t.proof.source_folder);
  if (auto renamed = files::rename_checked(*place, snapshots.get(), snapshot.filename().native()); !renamed) {
    struct stat st {};
    if (::lstat(snapshot.c_str(), &st) != 0 && errno == ENOENT) forget_moved_source(t.staging);
    return refused(renamed.error());
  }
  report_move_step("renamed", snapshot);
  // The folder's former name is gone from its parent, flushed through the
  // descriptor it left (its path may lead elsewhere by now). A failure
  // leaves the moved folder to the retry or the next start, as a kill
  // would.
  const fs::path former = t.proof.source_folder.parent_path();
  if (auto flushed = flush_open(place->dir.get(), former); !flushed) {
    return std::unexpected(fail("flush private model staging " + former.string() + ": " + flushed.error().to_string()));
  }
  arrival::report_activity_bytes(activity, kMovingDetail, total, total);
  return {};
}

ImportResult<void> publish_private_transfer(const PrivateTransfer& t, const ImportStopCheck& check) {
  const fs::path snapshot = private_snapshot_dir(t.staging, t.content_root);
  std::optional<MovedTree> taken;
  auto published = publish_private(t, snapshot, check, taken);
  if (published) {
    if (t.mode == ImportMode::Move) forget_moved_source(t.staging);
    // A copy's identity, left alone beside the published place (a kill
    // before this leaves it to the next sweep).
    if (auto identity = import_staging_identity_path(t.staging); identity) ::unlink(identity->c_str());
    return published;
  }
  weights::remove_weights_verification_marker(t.destination);
  if (t.mode != ImportMode::Move) return published;
  if (taken) give_back_moved_tree(*taken);
  const std::string failure = published.error().text();
  std::error_code ec;
  const bool snapshot_there = fs::exists(fs::symlink_status(snapshot, ec));
  const bool source_there = fs::exists(fs::symlink_status(t.proof.source_folder, ec));
  if (snapshot_there && !source_there) {
    // The record as this move wrote it; else what the move itself knows
    // (the owners were given back already).
    auto trusted = read_trusted_moved_source(t.staging);
    auto source = trusted ? ImportResult<MovedSource>(std::move(*trusted))
                          : moved_source_now(t.proof.source_folder, snapshot, true);
    auto restored = source ? put_back_moved_tree(snapshot, *source)
                           : ImportResult<void>(std::unexpected(std::move(source.error())));
    if (!restored) {
      return std::unexpected(
          fail(failure + "; restore private source after failed publication: " + restored.error().text()));
    }
  } else if (snapshot_there) {
    // Something took the source's name since: the folder stays in the
    // staging place, which the next start publishes.
    return published;
  }
  // The place before its record: a kill between leaves a record without
  // its moved tree, which the next start removes.
  // What is left there may be the user's (beneath descriptors).
  if (auto removed = files::remove_tree_in_dir(t.staging); !removed) {
    return std::unexpected(fail(failure + "; remove failed private import staging: " + removed.error()));
  }
  forget_moved_source(t.staging);
  return published;
}

ImportResult<bool> publish_moved_private_staging(const fs::path& staging, const fs::path& destination,
                                                 const std::string& repo_id, const std::string& content_root,
                                                 const std::string& node_id, const ImportStopCheck& check,
                                                 const cache::DiskReservationsPtr& reservations) {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto identity = import_staging_identity_path(staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // A copy's staging place keeps its identity until it is complete, and
  // its source still exists: only a move's is taken here.
  if (::lstat(identity->c_str(), &st) == 0 || errno != ENOENT) return false;
  if (cache::read_main_ref_revision(staging) != content_root) return false;
  // Only a move the worker recorded: a link's place holds the same layout.
  const fs::path snapshot = private_snapshot_dir(staging, content_root);
  const auto record = read_trusted_moved_source(staging);
  if (!record || !record->private_folder || ::lstat(snapshot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_dev) != record->owners.front().device ||
      static_cast<std::uint64_t>(st.st_ino) != record->owners.front().inode) {
    return false;
  }
  auto metadata = cache::load_private_model_metadata(staging, repo_id, content_root);
  if (!metadata || metadata->manifest.root_sha256 != content_root) return false;
  const cache::WeightsManifest& manifest = metadata->manifest;
  if (!weights::validate_manifest_file_paths(manifest) || !cache::check_manifest_consistency(manifest)) return false;

  // The files lay outside any lock since the interrupted move: the tree is
  // taken over, must hold nothing but the manifest's files, and is hashed
  // again before anything vouches for it.
  auto taken = take_over_moved_tree(snapshot, staging);
  if (!taken) return false;
  std::set<std::string_view> listed;
  for (const cache::ManifestFile& entry : manifest.files) listed.insert(entry.path);
  bool only_listed = static_cast<bool>(check_moved_links(*taken));
  for (const MovedEntry& entry : taken->entries) {
    only_listed = only_listed && (entry.kind == MovedEntry::Kind::Directory || listed.contains(entry.relative_path));
  }
  const weights::HashProgress progress = [&check](std::optional<std::uint64_t>) -> weights::WeightsResult<void> {
    if (check()) return std::unexpected(weights::WeightsError::cancelled());
    return {};
  };
  if (!only_listed) {
    give_back_moved_tree(*taken);
    return false;
  }
  // Hashed once they are the worker's own inodes, which nothing opened
  // before can reach.
  auto settled = settle_moved_tree(*taken, staging, reservations);
  files::remove_stale_temporaries(staging);
  if (!settled) {
    give_back_moved_tree(*taken);
    return std::unexpected(std::move(settled.error()));
  }
  auto records = weights::verify_snapshot_files(manifest, snapshot, progress);
  if (!records) {
    give_back_moved_tree(*taken);
    if (auto go = consult_stop_check(check); !go) return std::unexpected(go.error());
    return false;
  }
  auto published = write_marker(destination, manifest, snapshot, std::move(*records), node_id);
  if (published) published = flush_staging(staging, snapshot, manifest, false);
  if (published) published = publish_flushed(staging, destination, repo_id, content_root, node_id);
  if (!published) {
    weights::remove_weights_verification_marker(destination);
    give_back_moved_tree(*taken);
    return std::unexpected(std::move(published.error()));
  }
  forget_moved_source(staging);
  return true;
}

}  // namespace mrvn::model_import
