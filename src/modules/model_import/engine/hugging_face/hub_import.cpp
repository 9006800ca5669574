#include "modules/model_import/engine/hugging_face/hub_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "lib/files.hpp"
#include "lib/link_text.hpp"
#include "lib/log.hpp"
#include "lib/unique_fd.hpp"
#include "modules/arrival/repo_transfer.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/watch.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/purge.hpp"
#include "modules/model_import/cleanup/tree_removal.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/model_import/engine/private/private_proof.hpp"
#include "modules/model_import/engine/private/private_transfer.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/weights/manifest.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::model_import {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::model_import";
constexpr std::string_view kMoveDetail = "moving model repository";
constexpr std::string_view kSelectedSource = "selected-folder-import";
/// What the staged-import publication marks a moved repository with.
constexpr std::string_view kMovedSource = "import";

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }


enum class DestinationState { Absent, Complete, Incomplete };

// What the destination holds, and the file list handed back by the
// blocking call that looked.
struct InspectedDestination {
  DestinationState state = DestinationState::Absent;
  std::vector<SnapshotFile> files;
};

// Link or copy: what the destination already holds of the selected files.
// An empty directory (a publication killed before its pending mark) holds
// nothing: the publication takes it over.
ImportResult<DestinationState> inspect_destination_files(const fs::path& destination, const std::string& hf_repo,
                                                         const std::string& revision,
                                                         const std::vector<SnapshotFile>& files) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0 || cache::is_empty_repo_dir(destination)) return DestinationState::Absent;
  if (!cache::has_ownership_marker(destination)) {
    return std::unexpected(fail("refusing to write into a model cache not owned by GPU Morvane"));
  }
  const auto found = cache::read_main_ref_revision(destination);
  if (found && *found != revision) {
    return std::unexpected(fail(hf_repo + " holds revision " + *found + ", expected " + revision));
  }
  bool complete = true;
  const fs::path snapshot = destination / "snapshots" / revision;
  for (const SnapshotFile& file : files) {
    const fs::path path = snapshot / file.relative_path;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        complete = false;
        continue;
      }
      return std::unexpected(
          fail("inspect selected destination file " + file.relative_path + ": " + system_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(fail(hf_repo + " has a non-regular destination entry at " + file.relative_path));
    }
    if (static_cast<std::uint64_t>(st.st_size) != file.size_bytes) {
      return std::unexpected(fail(hf_repo + " has " + std::to_string(st.st_size) + " bytes at " + file.relative_path +
                                  ", expected " + std::to_string(file.size_bytes)));
    }
  }
  return complete && found == revision ? DestinationState::Complete : DestinationState::Incomplete;
}

// `inspect_destination_files` on the blocking pool: the list goes there and
// comes back moved, never copied.
ImportResult<InspectedDestination> inspect_selected_destination(fs::path destination, std::string hf_repo,
                                                                std::string revision, std::vector<SnapshotFile> files) {
  auto state = inspect_destination_files(destination, hf_repo, revision, files);
  if (!state) return std::unexpected(std::move(state.error()));
  return InspectedDestination{*state, std::move(files)};
}

// What `cache::measure_tree_bytes` gives of a repository made by publishing
// `files` of `revision` into a destination that held nothing: "refs/main"
// and the snapshot's files.
std::uint64_t fresh_tree_bytes(const std::vector<SnapshotFile>& files, const std::string& revision) {
  std::uint64_t total = revision.size();
  const std::string prefix = "snapshots/" + revision + "/";
  std::string path;
  for (const SnapshotFile& file : files) {
    path.assign(prefix).append(file.relative_path);
    if (!cache::counts_in_tree_bytes(path)) continue;
    if (__builtin_add_overflow(total, file.size_bytes, &total)) return UINT64_MAX;
  }
  return total;
}

// A destination about to be answered as already present: one whose
// publication was killed before its marker gets it now (`source`).
ImportResult<void> finish_present_destination(fs::path destination, std::string hf_repo, std::string node_id,
                                              std::string_view source) {
  if (auto marked = cache::finish_pending_ownership(destination, hf_repo, node_id, source); !marked) {
    return std::unexpected(fail("write ownership marker of " + hf_repo + ": " + marked.error()));
  }
  return {};
}

// ---- the ways a repository arrives, as sources of the shared transfer ----

// The job is shared with the blocking calls below (one list of files for
// all of them): a call that a cancellation left running keeps it alive.
using SelectedJob = std::shared_ptr<const SelectedImport>;

ImportResult<std::uint64_t> prepare_selected(SelectedJob job, arrival::ActivityHandle activity) {
  return prepare_selected_staging(job->files, job->staging, job->mode, activity);
}

// Stages the selected files under the reservation.
ImportResult<void> fill_selected(SelectedJob job, std::uint64_t need, ImportStopCheck check,
                                 arrival::ActivityHandle activity, std::shared_ptr<cache::DiskReservation> reservation) {
  return fill_selected_staging(job->files, job->staging, job->mode, need, check, activity, *reservation);
}

// Publishes the staged files into the snapshot and forgets the staging
// place's identity.
ImportResult<void> publish_selected(SelectedJob job) {
  std::vector<cache::PlannedFile> planned;
  planned.reserve(job->files.size());
  for (const SnapshotFile& file : job->files) {
    cache::PlannedFile entry;
    entry.relative_path = file.relative_path;
    entry.size = file.size_bytes;
    // The fill flushed the staging place's file system at its end, a
    // linked file's data with a copy's.
    entry.flush = false;
    planned.push_back(std::move(entry));
  }
  // A link's place was made empty and filled by the fill alone, each file
  // found to be the very one listed as it was linked; a copy's may hold
  // what an earlier attempt left.
  const cache::StagedBy staged =
      job->mode == ImportMode::Link ? cache::StagedBy::CallerAlone : cache::StagedBy::Unchecked;
  if (auto published = cache::publish_planned_files(planned, job->staging, job->destination, job->revision, staged);
      !published) {
    return std::unexpected(fail(std::move(published.error())));
  }
  auto identity = import_staging_identity_path(job->staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  std::error_code ec;
  fs::remove(*identity, ec);
  return {};
}

/// Link or copy of a repository's selected files: staged beside the
/// destination (a copy resumes its place), then published into its
/// snapshot; marked "selected-folder-import".
class SelectedFilesSource final : public arrival::RepoSource {
 public:
  SelectedFilesSource(SelectedImport job, ImportStopCheck check, arrival::ActivityHandle activity)
      : job_(std::make_shared<const SelectedImport>(std::move(job))),
        check_(std::move(check)),
        activity_(std::move(activity)) {}

  std::string_view phase() const override { return selected_staging_phase(job_->mode); }

  asio::awaitable<arrival::ArrivalResult<std::optional<std::uint64_t>>> prepare(arrival::RepoTransfer&) override {
    ImportResult<std::uint64_t> need;
    try {
      need = co_await rt::offload(&prepare_selected, job_, activity_);
    } catch (const std::exception& e) {
      co_return std::unexpected(
          to_arrival_error(ImportError::task_failed("model repository import task failed", e.what())));
    }
    if (!need) co_return std::unexpected(to_arrival_error(need.error()));
    need_ = *need;
    co_return need_;
  }

  asio::awaitable<arrival::ArrivalResult<std::string>> fill(arrival::RepoTransfer&,
                                                           cache::DiskReservation& reservation) override {
    // The blocking copy holds the reservation itself: it may outlive this
    // frame.
    auto held = std::make_shared<cache::DiskReservation>(std::move(reservation));
    ImportResult<void> filled;
    try {
      filled = co_await rt::offload(&fill_selected, job_, need_, check_, activity_, std::move(held));
    } catch (const std::exception& e) {
      co_return std::unexpected(
          to_arrival_error(ImportError::task_failed("model repository import task failed", e.what())));
    }
    if (!filled) co_return std::unexpected(to_arrival_error(filled.error()));
    co_return std::string(kSelectedSource);
  }

  asio::awaitable<arrival::ArrivalResult<void>> publish(arrival::RepoTransfer&) override {
    ImportResult<void> published;
    try {
      published = co_await rt::offload(&publish_selected, job_);
    } catch (const std::exception& e) {
      co_return std::unexpected(
          to_arrival_error(ImportError::task_failed("model repository import task failed", e.what())));
    }
    if (!published) co_return std::unexpected(to_arrival_error(published.error()));
    co_return arrival::ArrivalResult<void>{};
  }

  // Once the files are in: until then a repository directory the
  // publication made is the worker's through its pending ownership mark.
  // On disk before the import answers, and the mark with it.
  asio::awaitable<arrival::ArrivalResult<void>> mark(arrival::RepoTransfer& transfer, std::string label) override {
    std::expected<void, std::string> written;
    try {
      written = co_await transfer.repo.write_marker(job_->node_id, std::move(label), true);
    } catch (const std::exception& e) {
      written = std::unexpected(std::string(e.what()));
    }
    if (!written) {
      co_return std::unexpected(
          module::ModuleError::failed("write selected import ownership marker: " + written.error()));
    }
    co_return arrival::ArrivalResult<void>{};
  }

 private:
  SelectedJob job_;
  ImportStopCheck check_;
  arrival::ActivityHandle activity_;
  std::uint64_t need_ = 0;
};

ImportResult<ExistingDestination> check_move_destination(fs::path destination, ProbeRepository repository) {
  auto existing = check_existing_destination(destination, repository, false);
  if (existing && existing->kind == ExistingDestination::Kind::Absent) cache::remove_ownership_marker(destination);
  return existing;
}

// ---- what a removal cut short left of a source ----
// A source removed in place and killed part-way (as older builds removed
// the source of a move onto a present destination) keeps part of its tree:
// the published repository of the same revision, which the preflight's
// tree became, tells what each entry left must be.

// Where the link `relative` (below the repository) with the text `text`
// leads inside the repository; none when it leaves it.
std::optional<fs::path> link_place(const std::string& relative, const std::string& text) {
  const fs::path target(text);
  if (target.is_absolute()) return std::nullopt;
  const fs::path place = (fs::path(relative).parent_path() / target).lexically_normal();
  if (place.empty() || *place.begin() == "..") return std::nullopt;
  return place;
}

// Every entry below the source directory open at `source` is the entry of
// the same place below the published directory open at `published`: a
// directory (compared in turn), a file of the same size, or a link to the
// same place. Else "{relative} is not in the published repository", or
// "{relative} differs from the published repository".
std::expected<void, std::string> holds_part_of(int source, int published, const std::string& relative, dev_t device,
                                               unsigned depth, const ImportStopCheck& check) {
  if (depth > files::kMaxRemovalDepth) return std::unexpected(relative + " lies too deep");
  auto names = files::list_directory_names(source);
  if (!names) return std::unexpected("cannot inspect " + relative + ": " + system_error_text(names.error()));
  for (const std::string& name : *names) {
    if (check && check()) return std::unexpected(std::string("the import was cancelled"));
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected("cannot inspect " + path + ": " + system_error_text(errno));
    }
    struct stat there {};
    if (::fstatat(published, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(path + " is not in the published repository");
    }
    const auto differs = [&] { return std::unexpected(path + " differs from the published repository"); };
    if (st.st_dev != device || (st.st_mode & S_IFMT) != (there.st_mode & S_IFMT)) return differs();
    if (S_ISREG(st.st_mode)) {
      if (st.st_size != there.st_size) return differs();
    } else if (S_ISLNK(st.st_mode)) {
      auto text = files::read_link_text(source, name.c_str());
      auto published_text = files::read_link_text(published, name.c_str());
      if (!text || !published_text) return differs();
      const auto place = link_place(path, *text);
      if (!place || place != link_place(path, *published_text)) return differs();
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd below = files::open_directory_nofollow_at(source, name.c_str());
      struct stat opened {};
      if (!below || ::fstat(below.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return std::unexpected("cannot inspect " + path + ": " + system_error_text(below ? ESTALE : errno));
      }
      UniqueFd published_below = files::open_directory_nofollow_at(published, name.c_str());
      if (!published_below) return differs();
      if (auto held = holds_part_of(below.get(), published_below.get(), path, device, depth + 1, check); !held) {
        return held;
      }
    } else {
      return differs();
    }
  }
  return {};
}

// Whether the source repository directory `source` (the directory found,
// `source_id`) holds nothing but part of the tree published at
// `destination` with the preflight's revision: what a removal of the
// preflight's tree cut short leaves. Nothing new, nothing changed, missing
// entries allowed. Else "repository {repo} changed since the move
// preflight: {why}".
ImportResult<void> check_source_remainder(fs::path source, std::optional<files::FileId> source_id,
                                          fs::path destination, MovePreflight preflight, ImportStopCheck check) {
  const auto changed = [&](const std::string& why) {
    return std::unexpected(fail("repository " + preflight.repository.hfRepo + " changed since the move preflight: " + why));
  };
  auto place = files::open_checked_place(source, std::nullopt, source_id);
  if (!place) return changed(checked_place_error(source, place.error()));
  auto top = files::open_checked_directory(*place);
  if (!top) return changed(checked_place_error(source, top.error()));
  UniqueFd published(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!published) return changed("cannot inspect the published repository: " + system_error_text(errno));
  if (auto held = holds_part_of(top->get(), published.get(), "", place->entry.st_dev, 0, check); !held) {
    if (auto stopped = consult_stop_check(check); !stopped) return std::unexpected(std::move(stopped.error()));
    return changed(held.error());
  }
  return {};
}

// The destination is complete: only the source may be left over.
ImportResult<void> complete_idempotent_move(fs::path source, std::optional<files::FileId> source_id, fs::path staging,
                                            ImportStopCheck check) {
  if (auto stop = check()) return std::unexpected(ImportError::cancelled());
  return remove_source_of_present_move(std::move(source), source_id, std::move(staging));
}

struct ConsumedCheck {
  fs::path destination;
  fs::path staging;
  ProbeRepository repository;
  std::string node_id;
  std::string absent_reason;
  bool private_model = false;
  /// Where copies that give moved files fresh inodes reserve their room.
  cache::DiskReservationsPtr reservations;
  /// The hubs of the node's other cache disks.
  std::vector<fs::path> other_hubs;
  /// What a tree renamed before it was checked must be.
  std::optional<MovePreflight> preflight;
};

// Flushes the file or directory at `path` that a move's publication
// changed, after it (logged: the move is done either way).
void flush_after_move(const fs::path& path, bool directory = true) {
  report_move_step("flushed", path);
  const int flags = (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags));
  const IoResult<void> flushed =
      fd ? files::fsync_fd(fd.get()) : IoResult<void>(std::unexpected(IoError::last_os_error()));
  if (!flushed) log::warn(kLogTarget, "cannot flush moved repository " + path.string() + ": " + flushed.error().to_string());
}

}  // namespace

namespace {

// The tree, as the take-over's walk saw it, is what was checked: what an
// earlier check recorded of its files, and what the preflight found of the
// source. Its record says so, with what the walk saw of the files someone
// else may still write, before anything vouches for it (a start puts back
// a tree whose record does not, and one that no longer holds those files).
ImportResult<void> hold_moved_tree(const MovedRepository& moved, const MovedTree& tree) {
  auto record = read_trusted_moved_source(moved.staging);
  const bool recorded = record && record->checked && record->checked_files;
  if (recorded) {
    if (auto held = hold_moved_tree_to_check(tree, *record); !held) return held;
  } else if (moved.preflight == nullptr && !moved.checked_before_rename) {
    // Checked by a run that is gone (an older build), which recorded
    // nothing of what it saw.
    return std::unexpected(fail("take over moved model folder " + moved.staging.string() +
                                ": what its check saw is not recorded"));
  }
  if (moved.preflight != nullptr) {
    if (auto held = check_moved_repository(tree, *moved.preflight, never_stop()); !held) return held;
  }
  if (!recorded) {
    if (auto marked = mark_moved_source_checked(moved.staging, tree); !marked) return marked;
  }
  report_move_step("checked", moved.staging);
  return {};
}

}  // namespace

ImportResult<std::optional<std::uint64_t>> publish_moved_repository(const MovedRepository& moved,
                                                                    const cache::DiskReservationsPtr& reservations) {
  // Whose each entry was is on disk with the record before it changes: a
  // put-back after a kill gives them back.
  auto taken = take_over_moved_tree(moved.staging, moved.staging);
  if (!taken) return std::unexpected(std::move(taken.error()));
  ImportResult<void> settled = check_moved_links(*taken);
  if (settled) settled = hold_moved_tree(moved, *taken);
  if (settled) settled = settle_moved_tree(*taken, moved.staging, reservations);
  // What a kill left of the copies goes with the next attempt.
  files::remove_stale_temporaries(moved.staging);
  std::string failure;
  if (settled) {
    cache::ImportPublishOutcome published = cache::publish_staged_import(
        moved.staging, moved.destination, moved.hf_repo, moved.revision, moved.node_id, nullptr, false);
    if (published.kind == cache::ImportPublishOutcome::Kind::Published) {
      // The publication flushed the filesystem (the rename out of the
      // source, the take-over, the marker) before its own rename; the hub
      // directory naming the repository is flushed after it.
      flush_after_move(moved.destination.parent_path());
      // A destination there already stays as it was: the take-over
      // measured another tree.
      if (published.already_present) return std::nullopt;
      // Settling gave files fresh inodes of the same sizes: the take-over's
      // measure is the published tree's.
      return moved_tree_bytes(*taken);
    }
    failure = std::move(published.message);
  } else {
    failure = settled.error().text();
  }
  give_back_moved_tree(*taken);
  return std::unexpected(fail(std::move(failure)));
}

namespace {

// Under the target's lock: an intact destination is already present; an
// absent one whose staging place holds the moved repository at its
// revision is published from there (the move was interrupted between the
// rename and the publication).
// Whether the staging place looks like a repository that a move renamed
// there and never published: a move writes no identity file.
bool holds_interrupted_move(const fs::path& staging, const std::string& revision) {
  auto identity = import_staging_identity_path(staging);
  struct stat st {};
  if (!identity || ::lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::lstat(identity->c_str(), &st) == 0 || errno != ENOENT) return false;
  return cache::has_resolved_snapshot(staging) && cache::read_main_ref_revision(staging) == revision;
}

// The worker's own record of the hub move into `staging`, whose moved
// folder is the one there; else why it is not obeyed.
std::expected<MovedSource, std::string> recorded_hub_move(const fs::path& staging) {
  auto record = read_trusted_moved_source(staging);
  if (!record) return record;
  struct stat st {};
  if (record->private_folder || ::lstat(staging.c_str(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_dev) != record->owners.front().device ||
      static_cast<std::uint64_t>(st.st_ino) != record->owners.front().inode) {
    return std::unexpected(std::string("it does not hold the folder its move recorded"));
  }
  return record;
}

// The destination and the staging place in the primary hub hold nothing:
// a move killed under an earlier manifest may have left its tree in the
// hub of another cache disk. It is finished there, or put back at its
// source, before the content is answered gone.
RepositoryOutcome settle_in_other_hubs(const ConsumedCheck& job) {
  const std::string& repo = job.repository.hfRepo;
  for (const fs::path& hub : job.other_hubs) {
    InterruptedMove left{hub / job.staging.filename(), hub / job.destination.filename(), repo,
                         job.repository.revision};
    const std::string place = left.staging.string();
    switch (settle_interrupted_move(left, job.node_id, job.reservations,
                                    job.preflight ? &*job.preflight : nullptr)) {
      case SettledMove::Nothing:
        break;
      case SettledMove::Published: {
        std::uint64_t size = job.repository.sizeBytes;
        if (job.private_model) {
          if (auto metadata = cache::load_private_model_metadata(left.destination, repo, job.repository.revision)) {
            size = metadata->manifest.total_size;
          }
        }
        return PublishedImport{repo, job.repository.revision, size, false};
      }
      case SettledMove::PutBack:
        return FailedImport{repo, "the repository an interrupted move left in " + place + " was put back at its source"};
      case SettledMove::Kept:
        return FailedImport{repo, "the repository an interrupted move left in " + place + " cannot be published"};
    }
    // The start may have published there what a move killed under an
    // earlier manifest left.
    auto existing = check_existing_destination(left.destination, job.repository, job.private_model);
    if (!existing) {
      return FailedImport{repo, "cannot inspect " + left.destination.string() + ": " + existing.error().text()};
    }
    if (existing->kind == ExistingDestination::Kind::Refused) {
      return FailedImport{repo, "found in " + left.destination.string() + ": " + existing->reason};
    }
    if (existing->kind == ExistingDestination::Kind::Present) {
      if (auto marked = finish_present_destination(left.destination, repo, job.node_id, kMovedSource); !marked) {
        return FailedImport{repo, "found in " + left.destination.string() + ": " + marked.error().text()};
      }
      return PublishedImport{repo, job.repository.revision, existing->size, true};
    }
  }
  return FailedImport{repo, job.absent_reason};
}

ImportResult<RepositoryOutcome> check_consumed(ConsumedCheck job, ImportStopCheck check) {
  auto existing = check_existing_destination(job.destination, job.repository, job.private_model);
  if (!existing) return std::unexpected(std::move(existing.error()));
  switch (existing->kind) {
    case ExistingDestination::Kind::Present:
      if (auto marked = finish_present_destination(job.destination, job.repository.hfRepo, job.node_id,
                                                   kMovedSource);
          !marked) {
        return std::unexpected(std::move(marked.error()));
      }
      return RepositoryOutcome(PublishedImport{job.repository.hfRepo, job.repository.revision, existing->size, true});
    case ExistingDestination::Kind::Refused:
      return RepositoryOutcome(FailedImport{job.repository.hfRepo, existing->reason});
    case ExistingDestination::Kind::Absent:
      break;
  }
  if (job.private_model) {
    cache::remove_ownership_marker(job.destination);
    weights::remove_weights_verification_marker(job.destination);
    auto published = publish_moved_private_staging(job.staging, job.destination, job.repository.hfRepo,
                                                   job.repository.revision, job.node_id, check, job.reservations);
    if (!published) return std::unexpected(std::move(published.error()));
    if (!*published) {
      struct stat st {};
      if (::lstat(job.staging.c_str(), &st) == 0 || errno != ENOENT) {
        return RepositoryOutcome(FailedImport{job.repository.hfRepo, std::move(job.absent_reason)});
      }
      return settle_in_other_hubs(job);
    }
    auto metadata = cache::load_private_model_metadata(job.destination, job.repository.hfRepo, job.repository.revision);
    const std::uint64_t size = metadata ? metadata->manifest.total_size : job.repository.sizeBytes;
    return RepositoryOutcome(PublishedImport{job.repository.hfRepo, job.repository.revision, size, false});
  }
  const bool moved_here = holds_interrupted_move(job.staging, job.repository.revision);
  if (moved_here) {
    // Only a move the worker recorded is published: anyone who can write
    // the hub can make a place look like one. Another is kept as it is.
    auto recorded = recorded_hub_move(job.staging);
    if (!recorded) {
      return RepositoryOutcome(FailedImport{job.repository.hfRepo, "the repository an interrupted move left in " +
                                                                       job.staging.string() + " cannot be published: " +
                                                                       recorded.error()});
    }
    // Renamed before it was checked, and nothing to check it against: it
    // goes back to its source.
    if (!recorded->checked && !job.preflight) {
      const InterruptedMove left{job.staging, job.destination, job.repository.hfRepo, job.repository.revision};
      const std::string place = job.staging.string();
      const bool put_back =
          settle_interrupted_move(left, job.node_id, job.reservations) == SettledMove::PutBack;
      return RepositoryOutcome(FailedImport{
          job.repository.hfRepo, "the repository an interrupted move left in " + place +
                                     (put_back ? " was put back at its source" : " cannot be published")});
    }
  } else {
    struct stat st {};
    if (::lstat(job.staging.c_str(), &st) == 0 || errno != ENOENT) {
      return RepositoryOutcome(FailedImport{job.repository.hfRepo, std::move(job.absent_reason)});
    }
    return settle_in_other_hubs(job);
  }
  // The interrupted move may not have taken the tree over yet.
  MovedRepository moved{job.staging, job.destination, job.repository.hfRepo, job.repository.revision, job.node_id,
                        job.preflight ? &*job.preflight : nullptr};
  if (auto published = publish_moved_repository(moved, job.reservations); !published) {
    return RepositoryOutcome(FailedImport{job.repository.hfRepo, published.error().text()});
  }
  forget_moved_source(job.staging);
  return RepositoryOutcome(PublishedImport{job.repository.hfRepo, job.repository.revision, job.repository.sizeBytes,
                                           false});
}

// Where the tree an interrupted move took from its source lies, kept
// because it cannot be published here, and what its owner can do.
std::string kept_move_text(const fs::path& staging, const MovedSource& record, const std::string& why) {
  const std::string source = record.path.string();
  return "the repository an interrupted move took from " + source + " is kept in " + staging.string() + " (" + why +
         "): retry the move of a folder that holds the same repository to publish it, or move " + source +
         " away and it is put back there at the next start";
}

// What `publish_interrupted_move` found.
struct InterruptedMoveOutcome {
  /// The tree the interrupted move left was published now.
  bool published = false;
  /// Why the staging place must be kept as it is.
  std::optional<std::string> kept;
};

// Before a link, copy or move readies the staging place: a repository an
// interrupted move left there is its only copy. It is published first, as
// the move's own retry does (held to `job.preflight` when there is one),
// and never reset; a tree renamed before it was checked and nothing here
// to check it against goes back to its source. When it can do neither,
// why it is kept (where, and what to do).
ImportResult<InterruptedMoveOutcome> publish_interrupted_move(ConsumedCheck job, ImportStopCheck check) {
  if (!holds_interrupted_move(job.staging, job.repository.revision)) return InterruptedMoveOutcome{};
  const std::string place = "the repository an interrupted move left in " + job.staging.string();
  auto recorded = recorded_hub_move(job.staging);
  if (!recorded) return InterruptedMoveOutcome{false, place + " cannot be published: " + recorded.error()};
  if (!recorded->checked && !job.preflight) {
    const InterruptedMove left{job.staging, job.destination, job.repository.hfRepo, job.repository.revision};
    if (settle_interrupted_move(left, job.node_id, job.reservations) != SettledMove::Kept) {
      return InterruptedMoveOutcome{};
    }
    return InterruptedMoveOutcome{false, kept_move_text(job.staging, *recorded, "it cannot be put back at its source")};
  }
  auto outcome = check_consumed(job, check);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (const auto* failed = std::get_if<FailedImport>(&*outcome)) {
    // Its source made again since: it cannot go back there either.
    struct stat st {};
    if (::lstat(recorded->path.c_str(), &st) == 0) {
      return InterruptedMoveOutcome{false, kept_move_text(job.staging, *recorded, failed->reason)};
    }
    return InterruptedMoveOutcome{false, place + " cannot be published: " + failed->reason};
  }
  if (holds_interrupted_move(job.staging, job.repository.revision)) {
    return InterruptedMoveOutcome{false, place + " cannot be published: " + job.repository.hfRepo + " is already present"};
  }
  return InterruptedMoveOutcome{true, std::nullopt};
}

}  // namespace

ImportResult<void> remove_source_of_present_move(fs::path source, std::optional<files::FileId> source_id,
                                                 fs::path staging) {
  const auto failed = [](const std::string& why) {
    return std::unexpected(fail("remove source after idempotent move: " + why));
  };
  auto place = files::open_checked_place(source, std::nullopt, source_id);
  if (!place && place.error() == ENOENT) return {};
  if (!place) return failed(checked_place_error(source, place.error()));
  const fs::path removal = cache::removed_dir_path(staging);
  const std::string removal_name = removal.filename().native();
  UniqueFd hub(::open(removal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!hub) return failed(system_error_text(errno));
  // A removal a kill cut short holds the name.
  struct stat st {};
  if (::fstatat(hub.get(), removal_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto removed = remove_tree_at(hub.get(), removal_name, removal); !removed) return failed(removed.error());
  }
  if (auto renamed = files::rename_checked(*place, hub.get(), removal_name); !renamed) {
    return failed(checked_place_error(source, renamed.error()));
  }
  report_move_step("set aside", removal);
  if (auto removed = remove_tree_at(hub.get(), removal_name, removal); !removed) return failed(removed.error());
  return {};
}

asio::awaitable<ImportResult<arrival::TargetHold>> hold_model_target(HubImportScope scope, std::string repo_id) {
  model_target::ModelTarget target;
  target.repo_id = std::move(repo_id);
  target.store = model_target::ModelTargetStore::Primary;
  auto held = co_await arrival::hold_model_target(scope.services->target_locks, std::move(target),
                                                  scope.services->cache->self_writes, scope.operation);
  if (!held) co_return std::unexpected(import_error_of(held.error()));
  co_return std::move(*held);
}

fs::path import_destination(const HubImportScope& scope, const std::string& hf_repo) {
  return scope.primary_root / "hub" / cache::format_repo_dir_name(hf_repo);
}

namespace {

// Before the reservation: a staging place holding a moved repository is the
// only copy of it and is published, never reset; anything else there goes.
// Whether the place already holds the moved repository.
ImportResult<bool> prepare_hub_move(HubMove move, arrival::ActivityHandle activity) {
  report_activity_phase(activity, kMoveDetail);
  std::error_code ec;
  auto identity = import_staging_identity_path(move.staging);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const bool holds_moved = !fs::exists(*identity, ec) && cache::has_resolved_snapshot(move.staging);
  if (holds_moved && (fs::exists(move.source, ec) || !recorded_hub_move(move.staging))) {
    return std::unexpected(fail("move repository: the staging place already holds a moved repository"));
  }
  if (!holds_moved) {
    // An earlier put-back that could not give every owner back is finished
    // first; a move killed before its rename recorded a source it never
    // took.
    if (auto finished = finish_recorded_put_back(move.staging, move.staging); !finished) {
      return std::unexpected(fail("move repository: " + finished.error().text()));
    }
    if (auto reset = reset_import_staging(move.staging); !reset) return std::unexpected(reset.error());
    forget_moved_source(move.staging);
  }
  return holds_moved;
}

// Under the reservation: the source directory becomes the staging place
// (never a copy: a source on another filesystem fails here).
ImportResult<void> rename_hub_repository(HubMove move, ImportStopCheck check, arrival::ActivityHandle activity) {
  if (auto go = report_import_progress(check, activity, kMoveDetail, 0, move.size_bytes); !go) return go;
  // Where it came from is on disk before it leaves: a start after a kill
  // puts back what it cannot publish.
  // A tree held to its preflight only after the rename is recorded as
  // not checked yet: a start puts it back, never publishes it.
  // Only through descriptors: the source's directory reached from "/"
  // without following a link, the source held to the directory the caller
  // found, renamed from there only while it is that directory.
  auto place = files::open_checked_place(move.source, std::nullopt, move.source_id);
  if (!place) return std::unexpected(fail("move repository: " + checked_place_error(move.source, place.error())));
  if (!S_ISDIR(place->entry.st_mode)) return std::unexpected(fail("move repository: " + display_path(move.source) + " is not a folder"));
  UniqueFd hub(::open(move.staging.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!hub) return std::unexpected(fail("move repository: " + system_error_text(errno)));
  if (auto recorded = record_moved_source(move.staging, move.source, *place, false, !move.preflight); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  report_move_step("renaming", move.source);
  if (auto renamed = files::rename_checked(*place, hub.get(), move.staging.filename().native()); !renamed) {
    // Left with the place only when nothing is there (what is there
    // otherwise is kept with the record that says it is not the source).
    struct stat st {};
    if (::lstat(move.staging.c_str(), &st) != 0 && errno == ENOENT) forget_moved_source(move.staging);
    return std::unexpected(fail("move repository: " + checked_place_error(move.source, renamed.error())));
  }
  report_move_step("renamed", move.staging);
  finish_activity_phase(activity, kMoveDetail, move.size_bytes);
  return {};
}

// The staging place, taken over by the worker, becomes the destination
// durably (the publication flushes the filesystem, which holds the source's
// former parent too); a refused tree or a failed
// publication gives the directory back to its owner at its source.
ImportResult<std::optional<std::uint64_t>> publish_hub_move(HubMove move, cache::DiskReservationsPtr reservations) {
  MovedRepository moved{move.staging, move.destination, move.hf_repo, move.revision, move.node_id,
                        move.preflight ? &*move.preflight : nullptr, !move.preflight};
  auto published = publish_moved_repository(moved, reservations);
  if (published) {
    forget_moved_source(move.staging);
    return published;
  }
  std::string failure = published.error().text();
  struct stat st {};
  if (::lstat(move.staging.c_str(), &st) == 0 && ::lstat(move.source.c_str(), &st) != 0 && errno == ENOENT) {
    // The record as this move wrote it; else what the move itself knows
    // (the owners were given back already).
    auto trusted = read_trusted_moved_source(move.staging);
    auto source = trusted ? ImportResult<MovedSource>(std::move(*trusted))
                          : moved_source_now(move.source, move.staging, false);
    auto restored = source ? put_back_moved_tree(move.staging, *source)
                           : ImportResult<void>(std::unexpected(std::move(source.error())));
    if (!restored) {
      return std::unexpected(fail(failure + "; restore repository after failed publication: " + restored.error().text()));
    }
    forget_moved_source(move.staging);
  }
  return std::unexpected(fail(std::move(failure)));
}

/// Move of a whole repository directory: renamed into its staging place,
/// then published by the staged-import publication (marked "import").
class MovedRepositorySource final : public arrival::RepoSource {
 public:
  MovedRepositorySource(HubMove move, ImportStopCheck check, arrival::ActivityHandle activity,
                        std::optional<std::uint64_t>* published_bytes)
      : move_(std::move(move)),
        check_(std::move(check)),
        activity_(std::move(activity)),
        published_bytes_(published_bytes) {}

  std::string_view phase() const override { return kMoveDetail; }

  asio::awaitable<arrival::ArrivalResult<std::optional<std::uint64_t>>> prepare(arrival::RepoTransfer&) override {
    ImportResult<bool> prepared;
    try {
      prepared = co_await rt::offload(&prepare_hub_move, move_, activity_);
    } catch (const std::exception& e) {
      co_return std::unexpected(to_arrival_error(ImportError::task_failed("model repository move task failed", e.what())));
    }
    if (!prepared) co_return std::unexpected(to_arrival_error(prepared.error()));
    moved_before_ = *prepared;
    co_return std::uint64_t{0};
  }

  asio::awaitable<arrival::ArrivalResult<std::string>> fill(arrival::RepoTransfer&, cache::DiskReservation&) override {
    if (!moved_before_) {
      ImportResult<void> renamed;
      try {
        renamed = co_await rt::offload(&rename_hub_repository, move_, check_, activity_);
      } catch (const std::exception& e) {
        co_return std::unexpected(
            to_arrival_error(ImportError::task_failed("model repository move task failed", e.what())));
      }
      if (!renamed) co_return std::unexpected(to_arrival_error(renamed.error()));
    }
    co_return std::string(kMovedSource);
  }

  asio::awaitable<arrival::ArrivalResult<void>> publish(arrival::RepoTransfer& transfer) override {
    ImportResult<std::optional<std::uint64_t>> published;
    try {
      published = co_await rt::offload(&publish_hub_move, move_, transfer.reservations);
    } catch (const std::exception& e) {
      co_return std::unexpected(to_arrival_error(ImportError::task_failed("model repository move task failed", e.what())));
    }
    if (!published) co_return std::unexpected(to_arrival_error(published.error()));
    if (published_bytes_ != nullptr) *published_bytes_ = *published;
    co_return arrival::ArrivalResult<void>{};
  }

  // The publication wrote the marker ("import") before its rename.
  asio::awaitable<arrival::ArrivalResult<void>> mark(arrival::RepoTransfer&, std::string) override {
    co_return arrival::ArrivalResult<void>{};
  }

 private:
  HubMove move_;
  ImportStopCheck check_;
  arrival::ActivityHandle activity_;
  std::optional<std::uint64_t>* published_bytes_;
  bool moved_before_ = false;
};

}  // namespace

std::unique_ptr<arrival::RepoSource> moved_repository_source(HubMove move, ImportStopCheck check,
                                                             arrival::ActivityHandle activity,
                                                             std::optional<std::uint64_t>* published_bytes) {
  return std::make_unique<MovedRepositorySource>(std::move(move), std::move(check), std::move(activity),
                                                 published_bytes);
}

std::unique_ptr<arrival::RepoSource> selected_files_source(SelectedImport job, ImportStopCheck check,
                                                           arrival::ActivityHandle activity) {
  return std::make_unique<SelectedFilesSource>(std::move(job), std::move(check), std::move(activity));
}

asio::awaitable<ImportResult<PublishedImport>> import_hugging_face_repository(HubImportScope scope,
                                                                              AuditedRepository audit,
                                                                              std::set<std::string> selected,
                                                                              ImportMode mode,
                                                                              std::optional<MovePreflight> preflight) {
  const ProbeRepository& repository = audit.repository;
  // The selected files leave the audit: one list from here on.
  auto files = selected_import_files(audit, selected);
  if (!files) co_return std::unexpected(std::move(files.error()));
  std::uint64_t selected_size = 0;
  for (const SnapshotFile& file : *files) {
    if (__builtin_add_overflow(selected_size, file.size_bytes, &selected_size)) {
      co_return std::unexpected(fail("selected import size overflow"));
    }
  }
  const fs::path destination = import_destination(scope, repository.hfRepo);

  auto held = co_await hold_model_target(scope, repository.hfRepo);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const arrival::TargetHold hold = std::move(*held);
  if (scope.operation->is_cancelled()) co_return std::unexpected(ImportError::cancelled());
  const ImportStopCheck check = check_import_not_cancelled(scope.operation);

  auto staging = import_staging_path(destination, repository.revision);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  co_await rt::offload(&sweep_import_staging_leftover, *staging);
  co_await rt::offload(&cache::remove_marker_temporaries, destination);
  // Why the staging place must be kept as it is (a link or copy never
  // starts it anew then). A move finds one there only when its source was
  // made again since the interrupted move took it: the tree is published
  // when it is what the preflight found, and the source then goes as a
  // move onto a present destination; else the move is refused.
  std::optional<std::string> kept;
  bool adopted_now = false;
  if (mode != ImportMode::Move || preflight) {
    ConsumedCheck left;
    left.destination = destination;
    left.staging = *staging;
    left.repository = repository;
    left.node_id = scope.ctx->node_id;
    left.absent_reason = "the staging place no longer holds it";
    left.reservations = scope.services->cache->reservations;
    if (mode == ImportMode::Move) left.preflight = preflight;
    auto adopted = co_await rt::offload(&publish_interrupted_move, std::move(left), check);
    if (!adopted) co_return std::unexpected(std::move(adopted.error()));
    kept = std::move(adopted->kept);
    adopted_now = adopted->published;
  }

  // A link or copy into a destination that held nothing: the published
  // tree's bytes, from the listed sizes (the models event does not walk it
  // again).
  std::optional<std::uint64_t> listed_tree_bytes;
  if (mode == ImportMode::Move) {
    auto existing = co_await rt::offload(check_move_destination, destination, repository);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (existing->kind == ExistingDestination::Kind::Refused) co_return std::unexpected(fail(existing->reason));
    // Beside a present destination the kept tree stays for its owner; it
    // never blocks the move of a source that is what the preflight found.
    if (kept && existing->kind != ExistingDestination::Kind::Present) co_return std::unexpected(fail(std::move(*kept)));
    if (existing->kind == ExistingDestination::Kind::Present) {
      auto marked = co_await rt::offload(finish_present_destination, destination, repository.hfRepo,
                                         scope.ctx->node_id, kMovedSource);
      if (!marked) co_return std::unexpected(std::move(marked.error()));
      // The source goes only when it is what the preflight found.
      if (preflight) {
        // Named first: GCC 12 destroys a braced aggregate written inside a
        // co_await expression twice.
        const SourceBounds own_bounds;
        auto held = co_await rt::offload(&check_source_repository, audit.directory, *preflight, check, own_bounds);
        if (!held) {
          // Or what a removal of it cut short left.
          auto remainder = co_await rt::offload(&check_source_remainder, audit.directory, audit.directory_id,
                                                destination, *preflight, check);
          if (!remainder) co_return std::unexpected(std::move(remainder.error()));
        }
      }
      auto completed =
          co_await rt::offload(complete_idempotent_move, audit.directory, audit.directory_id, *staging, check);
      if (!completed) co_return std::unexpected(std::move(completed.error()));
      co_return PublishedImport{repository.hfRepo, repository.revision, existing->size, !adopted_now};
    }
  } else {
    auto inspected = co_await rt::offload(&inspect_selected_destination, destination, repository.hfRepo,
                                          repository.revision, std::move(*files));
    if (!inspected) co_return std::unexpected(std::move(inspected.error()));
    *files = std::move(inspected->files);
    if (inspected->state == DestinationState::Complete) {
      auto marked = co_await rt::offload(finish_present_destination, destination, repository.hfRepo,
                                         scope.ctx->node_id, kSelectedSource);
      if (!marked) co_return std::unexpected(std::move(marked.error()));
      co_return PublishedImport{repository.hfRepo, repository.revision, selected_size, true};
    }
    if (kept) co_return std::unexpected(fail(std::move(*kept)));
    if (inspected->state == DestinationState::Absent) listed_tree_bytes = fresh_tree_bytes(*files, repository.revision);
  }

  arrival::ActivityHandle activity = arrival::start_model_activity(*scope.ctx, scope.operation->request().operationId,
                                                                  repository.hfRepo);
  std::unique_ptr<arrival::RepoSource> source;
  std::optional<std::uint64_t> tree_bytes;
  if (mode == ImportMode::Move) {
    HubMove move;
    move.source = audit.directory;
    move.staging = *staging;
    move.destination = destination;
    move.hf_repo = repository.hfRepo;
    move.revision = repository.revision;
    move.node_id = scope.ctx->node_id;
    move.size_bytes = repository.sizeBytes;
    move.preflight = std::move(preflight);
    move.source_id = audit.directory_id;
    source = moved_repository_source(std::move(move), check, activity, &tree_bytes);
  } else {
    SelectedImport job;
    job.files = std::move(*files);
    job.staging = *staging;
    job.destination = destination;
    job.mode = mode;
    job.hf_repo = repository.hfRepo;
    job.revision = repository.revision;
    job.node_id = scope.ctx->node_id;
    source = selected_files_source(std::move(job), check, activity);
  }
  arrival::RepoTransfer transfer(cache::ModelCacheRepo(scope.primary_root, repository.hfRepo));
  transfer.ctx = scope.ctx;
  transfer.operation_id = scope.operation->request().operationId;
  transfer.operation = scope.operation;
  transfer.reservations = scope.services->cache->reservations;
  auto transferred = co_await arrival::run_repo_transfer(transfer, *source);
  if (!transferred) {
    // A link or copy that failed before staging any file keeps nothing.
    co_await rt::offload(&sweep_import_staging_leftover, *staging);
    co_return std::unexpected(import_error_of(transferred.error()));
  }
  const std::uint64_t size = mode == ImportMode::Move ? repository.sizeBytes : selected_size;
  if (mode != ImportMode::Move) tree_bytes = listed_tree_bytes;
  co_return PublishedImport{repository.hfRepo, repository.revision, size, false, tree_bytes};
}

asio::awaitable<ImportResult<RepositoryOutcome>> verify_consumed_repository(HubImportScope scope,
                                                                           ProbeRepository repository,
                                                                           std::string absent_reason,
                                                                           bool private_model,
                                                                           std::optional<MovePreflight> preflight) {
  const fs::path destination = import_destination(scope, repository.hfRepo);
  auto held = co_await hold_model_target(scope, repository.hfRepo);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const arrival::TargetHold hold = std::move(*held);
  auto staging = import_staging_path(destination, repository.revision);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  ConsumedCheck job;
  job.destination = destination;
  job.staging = *staging;
  job.repository = std::move(repository);
  job.node_id = scope.ctx->node_id;
  job.absent_reason = std::move(absent_reason);
  job.private_model = private_model;
  job.reservations = scope.services->cache->reservations;
  job.other_hubs = scope.other_hubs;
  job.preflight = std::move(preflight);
  co_return co_await rt::offload(check_consumed, std::move(job), check_import_not_cancelled(scope.operation));
}

// ---- moves a kill interrupted, at the worker's start ----

namespace {

// The staging place named `name` in `hub` (the directory's name, not a
// record's): its destination, repository and revision.
std::optional<InterruptedMove> staging_place_of(const fs::path& hub, std::string_view name) {
  constexpr std::string_view kPlace = ".mrvn-import-";
  const std::size_t at = name.find(kPlace);
  if (!name.starts_with('.') || at == std::string_view::npos) return std::nullopt;
  const std::string_view directory = name.substr(1, at - 1);
  const std::string_view revision = name.substr(at + kPlace.size());
  const auto repo_id = cache::parse_repo_dir_name(directory);
  if (!repo_id || !cache::is_safe_repo_id(*repo_id) || !cache::is_snapshot_revision(revision)) return std::nullopt;
  return InterruptedMove{hub / std::string(name), hub / std::string(directory), *repo_id, std::string(revision)};
}

constexpr std::string_view kRecordSuffix = ".source";

}  // namespace

std::vector<InterruptedMove> find_interrupted_moves(const fs::path& hub) {
  std::vector<InterruptedMove> out;
  auto names = list_directory_names(hub);
  if (!names) return out;
  std::set<std::string> places;
  for (const std::string& name : *names) {
    // Only what a record names: a staging place without one is a link's or
    // a copy's, left for its retry.
    std::string_view place = name;
    if (!place.ends_with(kRecordSuffix)) continue;
    place.remove_suffix(kRecordSuffix.size());
    auto left = staging_place_of(hub, place);
    if (!left || !places.insert(std::string(place)).second) continue;
    out.push_back(std::move(*left));
  }
  return out;
}

void sweep_moved_source_removals(const fs::path& hub) {
  UniqueFd dir(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  auto names = files::list_directory_names(dir.get());
  if (!names) return;
  for (const std::string& name : *names) {
    // The removal places of staging places (a delete's are its
    // repositories' own names).
    if (!name.starts_with(cache::kRemovedDirPrefix) ||
        !staging_place_of(hub, std::string_view(name).substr(cache::kRemovedDirPrefix.size()))) {
      continue;
    }
    if (auto removed = remove_tree_at(dir.get(), name, hub / name); !removed) {
      log::warn(kLogTarget, "cannot remove " + (hub / name).string() + ": " + removed.error());
    }
  }
}

std::vector<InterruptedMove> find_unrecorded_staging_places(const fs::path& hub) {
  std::vector<InterruptedMove> out;
  auto names = list_directory_names(hub);
  if (!names) return out;
  const std::set<std::string> listed(names->begin(), names->end());
  for (const std::string& name : listed) {
    if (listed.contains(name + std::string(kRecordSuffix))) continue;
    struct stat st {};
    if (::lstat((hub / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto place = staging_place_of(hub, name)) out.push_back(std::move(*place));
  }
  return out;
}

namespace {

// The moved tree goes back to its recorded source, with its owners; what
// is left of its place, then its record, after it.
SettledMove put_back_interrupted(const InterruptedMove& left, const fs::path& tree, const MovedSource& source,
                                 const std::string& why) {
  if (auto restored = put_back_moved_tree(tree, source); !restored) {
    log::warn(kLogTarget, "keeping the repository an interrupted move left in " + left.staging.string() + " (" + why +
                              "): cannot put it back at " + source.path.string() + ": " + restored.error().text());
    return SettledMove::Kept;
  }
  if (tree != left.staging) sweep_import_staging_leftover(left.staging);
  forget_moved_source(left.staging);
  log::info(kLogTarget, "put the repository an interrupted move left in " + left.staging.string() + " back at " +
                            source.path.string() + " (" + why + ")");
  return SettledMove::PutBack;
}

}  // namespace

SettledMove settle_interrupted_move(const InterruptedMove& left, const std::string& node_id,
                                    const cache::DiskReservationsPtr& reservations, const MovePreflight* preflight) {
  struct stat st {};
  auto record_path = moved_source_record_path(left.staging);
  const bool place = ::lstat(left.staging.c_str(), &st) == 0;
  const bool recorded = record_path && ::lstat(record_path->c_str(), &st) == 0;
  if (!place && !recorded) return SettledMove::Nothing;
  // Only a move this worker recorded: the hub is writable by others, who
  // could plant a place and a record naming any path.
  auto record = read_trusted_moved_source(left.staging);
  if (!record) {
    log::warn(kLogTarget, "ignoring " + (place ? left.staging.string() : record_path->string()) + ": " + record.error());
    return SettledMove::Kept;
  }
  const fs::path tree = record->private_folder ? private_snapshot_dir(left.staging, left.revision) : left.staging;
  if (::lstat(tree.c_str(), &st) != 0) {
    if (errno != ENOENT) return SettledMove::Kept;
    // Killed before its rename, or after its publication or its put-back:
    // a put-back killed after its rename is finished (the moved folder's
    // owner given back) before its record goes; what is left of the place
    // is the worker's own.
    if (auto finished = finish_put_back_moved_tree(*record); !finished) {
      log::warn(kLogTarget, "keeping the record of the move into " + left.staging.string() +
                                ": cannot finish putting it back at " + record->path.string() + ": " +
                                finished.error().text());
      return SettledMove::Kept;
    }
    if (place) sweep_import_staging_leftover(left.staging);
    forget_moved_source(left.staging);
    return SettledMove::Nothing;
  }
  const MovedOwner& top = record->owners.front();
  if (!S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != top.device ||
      static_cast<std::uint64_t>(st.st_ino) != top.inode) {
    log::warn(kLogTarget, "keeping " + left.staging.string() + ": it does not hold the folder its move recorded");
    return SettledMove::Kept;
  }
  files::remove_stale_temporaries(left.staging);
  const bool absent = ::lstat(left.destination.c_str(), &st) != 0 && errno == ENOENT;
  const std::string published_text = "published the repository an interrupted move left in " + left.staging.string();
  std::string why = left.repo_id + " is already present";
  if (record->private_folder) {
    if (absent) {
      cache::remove_ownership_marker(left.destination);
      weights::remove_weights_verification_marker(left.destination);
      auto published = publish_moved_private_staging(left.staging, left.destination, left.repo_id, left.revision,
                                                     node_id, never_stop(), reservations);
      if (published && *published) {
        log::info(kLogTarget, published_text);
        return SettledMove::Published;
      }
      why = published ? "its files no longer match their manifest" : published.error().text();
    }
  } else if (!record->checked && preflight == nullptr) {
    // Renamed before it was held to its preflight, which the start does
    // not know: its source gets it back.
    why = "it was renamed before it was held to its preflight";
  } else if (absent && holds_interrupted_move(left.staging, left.revision)) {
    MovedRepository moved{left.staging, left.destination, left.repo_id, left.revision, node_id, preflight};
    auto published = publish_moved_repository(moved, reservations);
    if (published) {
      forget_moved_source(left.staging);
      log::info(kLogTarget, published_text);
      return SettledMove::Published;
    }
    why = published.error().text();
  } else if (absent) {
    why = "it holds no complete repository at " + left.revision;
  }
  return put_back_interrupted(left, tree, *record, why);
}

// ---- destination checks ----

ImportResult<std::uint64_t> measure_destination_tree(const fs::path& dir, unsigned depth) {
  if (depth > 16) return std::unexpected(fail("destination tree is too deep to verify"));
  auto names = list_directory_names(dir);
  if (!names) return std::unexpected(fail("read import destination: " + system_error_text(names.error())));
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected(fail("inspect import destination: " + system_error_text(errno)));
    }
    std::uint64_t add = 0;
    if (S_ISREG(st.st_mode)) {
      add = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      auto below = measure_destination_tree(path, depth + 1);
      if (!below) return below;
      add = *below;
    }
    if (__builtin_add_overflow(total, add, &total)) return std::unexpected(fail("destination size overflow"));
  }
  return total;
}

ImportResult<ExistingDestination> check_existing_destination(const fs::path& destination,
                                                             const ProbeRepository& expected, bool private_model) {
  ExistingDestination out;
  std::error_code ec;
  // An empty directory (a publication killed before its pending mark)
  // holds nothing of anybody's: absent, and taken over by the publication.
  if (!fs::exists(destination, ec) || cache::is_empty_repo_dir(destination)) return out;
  out.kind = ExistingDestination::Kind::Refused;
  if (!cache::has_ownership_marker(destination)) {
    out.reason = expected.hfRepo + " is not owned by GPU Morvane";
    return out;
  }
  if (!cache::has_resolved_snapshot(destination)) {
    out.reason = expected.hfRepo + " is present but incomplete";
    return out;
  }
  const std::string found = cache::read_main_ref_revision(destination).value_or("unknown");
  if (found != expected.revision) {
    out.reason = expected.hfRepo + " holds revision " + found + ", expected " + expected.revision +
                 (private_model ? ". Choose a new slug, or delete the existing model and import it again" : "");
    return out;
  }
  std::uint64_t size = 0;
  if (private_model) {
    auto metadata = cache::load_private_model_metadata(destination, expected.hfRepo, expected.revision);
    if (!metadata) {
      out.reason = expected.hfRepo + " has absent or incoherent private metadata";
      return out;
    }
    const cache::WeightsManifest& manifest = metadata->manifest;
    const fs::path snapshot = destination / "snapshots" / expected.revision;
    // A marker that matches but cannot vouch by itself (linked files their
    // owner may change, an older marker) is confirmed by hashing.
    if (!weights::validate_manifest_file_paths(manifest) || !cache::check_manifest_consistency(manifest) ||
        !weights::confirm_verification_marker(destination, snapshot, manifest)) {
      out.reason = expected.hfRepo + " has no current manifest verification proof";
      return out;
    }
    size = manifest.total_size;
  } else {
    auto measured = measure_destination_tree(destination, 0);
    if (!measured) return std::unexpected(std::move(measured.error()));
    size = *measured;
  }
  if (size != expected.sizeBytes) {
    out.reason = expected.hfRepo + " has an unexpected volume: " + std::to_string(size) + " bytes, expected " +
                 std::to_string(expected.sizeBytes);
    return out;
  }
  out.kind = ExistingDestination::Kind::Present;
  out.size = size;
  return out;
}

ImportResult<std::vector<SnapshotFile>> selected_import_files(AuditedRepository& audit,
                                                              const std::set<std::string>& selected) {
  std::vector<bool> chosen(audit.files.size(), false);
  std::size_t count = 0;
  for (const ImportUnitPlan& plan : audit.plans) {
    if (!selected.contains(plan.unit_id)) continue;
    for (std::size_t index : plan.files) {
      if (index >= audit.files.size()) return std::unexpected(fail("import unit references an absent planned file"));
      if (!chosen[index]) ++count;
      chosen[index] = true;
    }
  }
  std::vector<SnapshotFile> out;
  out.reserve(count);
  // Views of the paths moved into `out`, which never reallocates.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!chosen[i] || seen.contains(audit.files[i].relative_path)) continue;
    out.push_back(std::move(audit.files[i]));
    seen.insert(out.back().relative_path);
  }
  const auto by_path = [](const SnapshotFile& a, const SnapshotFile& b) { return a.relative_path < b.relative_path; };
  if (!std::ranges::is_sorted(out, by_path)) std::ranges::sort(out, by_path);
  return out;
}

}  // namespace mrvn::model_import
