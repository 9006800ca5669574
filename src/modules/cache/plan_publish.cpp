#include "modules/cache/plan_publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <unordered_set>
#include <utility>
#include <system_error>

#include "json/value.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/tree_removal.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/weights_format.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

std::atomic<PublishStageTestHook> g_stage_hook{nullptr};

void stage_reached(std::string_view stage) {
  if (auto hook = g_stage_hook.load(std::memory_order_acquire)) hook(stage);
}

std::string os_text(int err) { return IoError::from_errno(err).to_string(); }
std::string ec_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

// Everything written on the file system holding `fd` reaches the disk.
IoResult<void> sync_filesystem(int fd) {
  while (::syncfs(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Flushes files and directories as they are added: one `syncfs` at the
// end for all that lie on the file system of the first (one journal commit
// and device flush in place of one per entry), an `fsync` right away for
// any other.
class TreeFlush {
 public:
  /// `fd` is flushed by the time finish() succeeds; the caller may close it.
  IoResult<void> add(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!first_) {
      first_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!first_) return std::unexpected(IoError::last_os_error());
      device_ = st.st_dev;
      return {};
    }
    if (st.st_dev == device_) return {};
    return files::fsync_fd(fd);
  }
  IoResult<void> finish() {
    if (!first_) return {};
    return sync_filesystem(first_.get());
  }

 private:
  UniqueFd first_;
  dev_t device_ = 0;
};

std::string invalid_revision_text() { return "invalid snapshot revision: expected 40 or 64 hexadecimal digits"; }

// A repository directory as publication reaches it: the cache root (the
// hub's parent) is taken as configured, the hub, the repository and
// everything below are entered without following links.
struct RepoWalk {
  fs::path anchor;  // the cache root
  fs::path repo;    // "hub/models--…", relative to the anchor
  fs::path full;    // the repository directory, lexically normal
};

RepoWalk repo_walk(const fs::path& repo_dir) {
  fs::path repo = repo_dir.lexically_normal();
  if (!repo.has_filename() && repo.has_relative_path()) repo = repo.parent_path();
  const fs::path hub = repo.parent_path();
  return {cache_root_of_repo(repo), hub.filename() / repo.filename(), repo};
}

// Directories opened by a walk, the last one kept for the next file of the
// same directory; a missing one is remembered as missing too (for walks that
// create nothing meanwhile).
class DirCache {
 public:
  /// `relative` below `anchor`, no link followed.
  IoResult<int> open(const fs::path& anchor, const fs::path& relative) {
    if (relative == path_) {
      if (fd_) return fd_.get();
      if (missing_) return std::unexpected(IoError::from_errno(ENOENT));
    }
    auto fd = open_dir_beneath(anchor, relative);
    path_ = relative;
    missing_ = !fd && fd.error().raw_os_error() == ENOENT;
    if (!fd) {
      fd_.reset();
      return std::unexpected(fd.error());
    }
    fd_ = std::move(*fd);
    return fd_.get();
  }
  /// A directory that may lie outside the cache root: walked from the root
  /// when it lies inside, else opened as given.
  IoResult<int> open_outside(const fs::path& anchor, const fs::path& dir) {
    const fs::path key = fs::path("/") / anchor / dir;
    if (fd_ && key == path_) return fd_.get();
    auto fd = open_dir_within(anchor, dir);
    if (!fd) return std::unexpected(fd.error());
    path_ = key;
    missing_ = false;
    fd_ = std::move(*fd);
    return fd_.get();
  }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool missing_ = false;  // nothing stood at `path_`
};

enum class RepoDirState { Missing, EmptyDir, Other };

IoResult<RepoDirState> inspect_repo_dir(const RepoWalk& walk) {
  auto hub = open_dir_beneath(walk.anchor, walk.repo.parent_path());
  if (!hub) {
    if (hub.error().raw_os_error() == ENOENT) return RepoDirState::Missing;
    return std::unexpected(hub.error());
  }
  const std::string name = walk.repo.filename().native();
  struct stat st {};
  if (::fstatat(hub->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return RepoDirState::Missing;
    return std::unexpected(IoError::last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) return RepoDirState::Other;
  auto dir = open_dir_beneath_at(hub->get(), name);
  if (!dir) return RepoDirState::Other;
  DIR* stream = ::fdopendir(dir->get());
  if (stream == nullptr) return RepoDirState::Other;
  (void)dir->release();
  bool empty = true;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(stream);
  return empty ? RepoDirState::EmptyDir : RepoDirState::Other;
}

// Creates the repository directory (an empty one left by a killed
// publication is taken over) and marks it as pending ownership. A kill
// between the two leaves an empty directory, which the next publication
// takes over.
IoResult<void> claim_new_repo_dir(const RepoWalk& walk) {
  auto repo = open_dir_beneath(walk.anchor, walk.repo, true);
  if (!repo) return std::unexpected(repo.error());
  stage_reached("repo_dir_created");
  return write_pending_ownership(repo->get());
}

// A staging directory that holds exactly the planned files and the
// directories leading to them, published into a snapshot that does not
// exist yet by renaming the directory itself.
struct StagedTree {
  UniqueFd parent;    // the staging directory's parent
  std::string name;   // the staging directory's name in it
  UniqueFd snapshots; // the repository's "snapshots", which lacks the revision
  fs::path staged;    // the staging directory as given
  fs::path snapshot;  // the snapshot's directory as given
};

// `prefix` + "/" + `relative`, as one path.
fs::path joined_path(const std::string& prefix, std::string_view relative) {
  std::string text;
  text.reserve(prefix.size() + 1 + relative.size());
  text.append(prefix).push_back('/');
  text.append(relative);
  return fs::path(std::move(text));
}

// The moves of `files` not `already` there, from `staged` into `snapshot`.
// Into a tree renamed whole (`paths_needed` false) a move needs only its
// relative path, and its staged path when it is flushed.
std::vector<PlannedMove> planned_moves(const std::vector<PlannedFile>& files, const std::vector<bool>& already,
                                       const fs::path& staged, const fs::path& snapshot, bool paths_needed) {
  std::vector<PlannedMove> moves;
  moves.reserve(files.size());
  const std::string& from = staged.native();
  const std::string& to = snapshot.native();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (already[i]) continue;
    PlannedMove& move = moves.emplace_back();
    move.relative_path = files[i].relative_path;
    move.flush = files[i].flush;
    if (paths_needed || move.flush) move.staged = joined_path(from, move.relative_path);
    if (paths_needed) move.destination = joined_path(to, move.relative_path);
  }
  return moves;
}

// Whether the directory open as `root` holds the planned files (found
// regular by the caller) and their parent directories, and nothing else.
bool holds_only_planned(int root, const std::vector<PlannedFile>& files) {
  std::unordered_set<std::string_view> planned;
  std::unordered_set<std::string_view> dirs;
  planned.reserve(files.size());
  for (const auto& file : files) {
    const std::string_view path = file.relative_path;
    if (!planned.insert(path).second) return false;
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (!dirs.insert(path.substr(0, slash)).second) break;
    }
  }
  std::vector<std::pair<std::string, UniqueFd>> pending;
  pending.emplace_back(std::string(), UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0)));
  std::size_t seen = 0;
  while (!pending.empty()) {
    auto [dir, fd] = std::move(pending.back());
    pending.pop_back();
    if (!fd) return false;
    auto names = files::list_directory_names(fd.get());
    if (!names) return false;
    for (const std::string& name : *names) {
      const std::string path = dir.empty() ? name : dir + "/" + name;
      if (planned.contains(path)) {
        ++seen;
      } else if (dirs.contains(path)) {
        pending.emplace_back(path, files::open_directory_nofollow_at(fd.get(), name.c_str()));
      } else {
        return false;
      }
    }
  }
  return seen == files.size();
}

// The staging directory as a whole tree for the snapshot `revision`, when
// it is a real directory on the repository's file system holding exactly
// the planned files and the snapshot is not there yet.
std::optional<StagedTree> whole_staged_tree(const RepoWalk& walk, const fs::path& staging_dir,
                                            const std::vector<PlannedFile>& files, std::string_view revision,
                                            StagedBy vouched) {
  fs::path staged = staging_dir.lexically_normal();
  if (!staged.has_filename() && staged.has_relative_path()) staged = staged.parent_path();
  if (files.empty() || !staged.has_filename() || !staged.has_parent_path()) return std::nullopt;
  auto snapshots = open_dir_beneath(walk.anchor, walk.repo / "snapshots", true);
  if (!snapshots) return std::nullopt;
  const std::string rev(revision);
  struct stat st {};
  if (::fstatat(snapshots->get(), rev.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return std::nullopt;
  auto parent = open_dir_within(walk.anchor, staged.parent_path());
  if (!parent) return std::nullopt;
  const std::string name = staged.filename().native();
  UniqueFd root = files::open_directory_nofollow_at(parent->get(), name.c_str());
  struct stat target {};
  if (!root || ::fstat(root.get(), &st) != 0 || ::fstat(snapshots->get(), &target) != 0 ||
      st.st_dev != target.st_dev || (vouched != StagedBy::CallerAlone && !holds_only_planned(root.get(), files))) {
    return std::nullopt;
  }
  return StagedTree{std::move(*parent), name, std::move(*snapshots), staging_dir,
                    walk.full / "snapshots" / rev};
}

// Makes the snapshot of `revision` and each directory a move lands in.
std::expected<void, std::string> make_snapshot_dirs(const RepoWalk& walk, std::string_view revision,
                                                    const std::vector<PlannedMove>& moves) {
  const fs::path snapshot = walk.repo / "snapshots" / std::string(revision);
  if (auto made = open_dir_beneath(walk.anchor, snapshot, true); !made) {
    return std::unexpected("create destination snapshot: " + made.error().to_string());
  }
  std::set<fs::path> made_dirs;
  for (const auto& move : moves) {
    const fs::path parent = fs::path(move.relative_path).parent_path();
    if (parent.empty() || made_dirs.contains(parent)) continue;
    if (auto made = open_dir_beneath(walk.anchor, snapshot / parent, true); !made) {
      return std::unexpected("create snapshot subdirectory: " + made.error().to_string());
    }
    made_dirs.insert(parent);
  }
  return {};
}

std::expected<void, std::string> commit_publication(const RepoWalk& walk, std::string_view revision,
                                                    const std::vector<PlannedMove>& moves, StagedTree* tree);

}  // namespace

fs::path make_pending_ownership_path(const fs::path& repo_dir) { return repo_dir / kPendingOwnerName; }

IoResult<void> write_pending_ownership(int dir_fd) {
  auto fd = create_fixed_name_file_at(dir_fd, std::string(kPendingOwnerName).c_str());
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = files::fsync_fd(fd->get()); !ok) return ok;
  return files::fsync_fd(dir_fd);
}

bool has_pending_ownership(const fs::path& repo_dir) {
  struct stat st {};
  if (::lstat(repo_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat(make_pending_ownership_path(repo_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_empty_repo_dir(const fs::path& repo_dir) {
  const auto found = inspect_repo_dir(repo_walk(repo_dir));
  return found && *found == RepoDirState::EmptyDir;
}

void set_publish_stage_hook_for_test(PublishStageTestHook hook) { g_stage_hook.store(hook); }

fs::path make_ownership_marker_path(const fs::path& repo_dir) {
  return append_path_suffix(repo_dir, kOwnershipMarkerSuffix);
}

std::uint64_t get_unix_time_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string build_ownership_marker_json(std::string_view repo_id, const std::optional<std::string>& revision,
                                        std::string_view node_id, std::string_view source) {
  json::Value v = json::Value::object();
  v["repo"] = text::to_valid_utf8(repo_id);
  v["revision"] = revision ? json::Value(text::to_valid_utf8(*revision)) : json::Value(nullptr);
  v["node_id"] = text::to_valid_utf8(node_id);
  v["staged_at"] = get_unix_time_secs();
  v["source"] = text::to_valid_utf8(source);
  v["by"] = kMarkerWriter;
  auto out = json::write_compact(v);
  return out ? std::move(*out) : std::string();
}

bool has_ownership_marker(const fs::path& repo_dir) {
  struct stat st {};
  return ::stat(make_ownership_marker_path(repo_dir).c_str(), &st) == 0 || has_pending_ownership(repo_dir);
}

void remove_ownership_marker(const fs::path& repo_dir) {
  ::unlink(make_ownership_marker_path(repo_dir).c_str());
  ::unlink(make_pending_ownership_path(repo_dir).c_str());
}

namespace {

IoResult<void> flush_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  return files::fsync_fd(fd.get());
}

// The marker is in place: the pending mark goes, and both reach the disk
// before this returns (the marker's data, the hub directory naming it, the
// repository directory that held the mark). The flushes follow both
// changes, so that a journaling file system commits them together, in
// order.
std::expected<void, std::string> seal_ownership(const fs::path& repo_dir) {
  // Through the directory itself: a link planted at its name is not
  // followed.
  UniqueFd dir(::open(repo_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected("open repository directory: " + IoError::last_os_error().to_string());
  if (::unlinkat(dir.get(), std::string(kPendingOwnerName).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected("remove pending ownership mark: " + IoError::last_os_error().to_string());
  }
  // Never blocks on something planted at its name since (a FIFO).
  UniqueFd marker(
      ::open(make_ownership_marker_path(repo_dir).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  IoResult<void> flushed = marker ? files::fsync_fd(marker.get()) : std::unexpected(IoError::last_os_error());
  if (flushed) flushed = flush_directory(repo_dir.parent_path());
  if (!flushed) return std::unexpected("flush ownership marker: " + flushed.error().to_string());
  stage_reached("marker_flushed");
  if (auto ok = files::fsync_fd(dir.get()); !ok) {
    return std::unexpected("flush repository directory: " + ok.error().to_string());
  }
  stage_reached("pending_flushed");
  return {};
}

}  // namespace

std::expected<void, std::string> write_ownership_marker(const fs::path& repo_dir, std::string_view repo_id,
                                                        const std::optional<std::string>& revision,
                                                        std::string_view node_id, std::string_view source,
                                                        bool flush) {
  const std::string text = build_ownership_marker_json(repo_id, revision, node_id, source);
  // Written beside the marker and renamed over it: a kill leaves the old
  // marker or the new one, never a missing or truncated one.
  const fs::path marker = make_ownership_marker_path(repo_dir);
  const fs::path temp = append_path_suffix(marker, ".tmp");
  if (auto ok = write_fixed_name_file(temp, text); !ok) return std::unexpected(ok.error().to_string());
  if (::rename(temp.c_str(), marker.c_str()) != 0) {
    const IoError cause = IoError::last_os_error();
    ::unlink(temp.c_str());
    return std::unexpected(cause.to_string());
  }
  stage_reached("marker_renamed");
  if (flush) return seal_ownership(repo_dir);
  ::unlink(make_pending_ownership_path(repo_dir).c_str());
  return {};
}

std::expected<void, std::string> finish_pending_ownership(const fs::path& repo_dir, std::string_view repo_id,
                                                          std::string_view node_id, std::string_view source) {
  if (!has_pending_ownership(repo_dir)) return {};
  // Killed between the marker's rename and the mark's removal: the marker
  // stays as it was written.
  struct stat st {};
  if (::lstat(make_ownership_marker_path(repo_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return seal_ownership(repo_dir);
  }
  return write_ownership_marker(repo_dir, repo_id, read_main_ref_revision(repo_dir), node_id, source, true);
}

void finish_settled_pending_ownership(const fs::path& hub) {
  for (const std::string& name : list_hub_repo_dir_names(hub)) {
    if (is_repo_staging_dir_name(name) || !parse_repo_dir_name(name)) continue;
    const fs::path repo_dir = hub / name;
    struct stat st {};
    if (!has_pending_ownership(repo_dir) || ::lstat(make_ownership_marker_path(repo_dir).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    (void)seal_ownership(repo_dir);
  }
}

namespace {

// Published, still pending, and without a marker (links not followed).
bool is_unmarked_publication(const fs::path& repo_dir) {
  struct stat st {};
  if (!has_pending_ownership(repo_dir) || !has_resolved_snapshot(repo_dir)) return false;
  return ::lstat(make_ownership_marker_path(repo_dir).c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::vector<std::string> find_unmarked_publications(const fs::path& hub) {
  std::vector<std::string> found;
  for (const std::string& name : list_hub_repo_dir_names(hub)) {
    if (is_repo_staging_dir_name(name) || !parse_repo_dir_name(name)) continue;
    if (is_unmarked_publication(hub / name)) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool finish_unmarked_publication(const fs::path& repo_dir, std::string_view repo_id, std::string_view node_id) {
  if (!is_unmarked_publication(repo_dir)) return false;
  return finish_pending_ownership(repo_dir, repo_id, node_id, kRecoveredMarkerSource).has_value();
}

void remove_marker_temporaries(const fs::path& repo_dir) {
  for (const std::string_view marker : {kOwnershipMarkerSuffix, kVerificationMarkerSuffix}) {
    // A directory there is left alone (unlink refuses it).
    ::unlink(append_path_suffix(repo_dir, std::string(marker) + ".tmp").c_str());
  }
}

bool is_usable_repo_id(std::string_view repo_id) { return repo_id.find('\0') == std::string_view::npos; }

std::expected<void, std::string> publish_planned_files(const std::vector<PlannedFile>& files,
                                                       const fs::path& staging_dir, const fs::path& repo_dir,
                                                       std::string_view revision, StagedBy staged) {
  if (!is_snapshot_revision(revision)) return std::unexpected(invalid_revision_text());
  const RepoWalk walk = repo_walk(repo_dir);
  const auto found = inspect_repo_dir(walk);
  if (!found) return std::unexpected("inspect repository directory: " + found.error().to_string());
  const bool repo_exists = *found != RepoDirState::Missing;
  if (repo_exists && !has_ownership_marker(repo_dir) && *found != RepoDirState::EmptyDir) {
    return std::unexpected("refusing to write into a model cache not owned by GPU Morvane");
  }
  const fs::path snapshot = walk.repo / "snapshots" / std::string(revision);
  std::vector<bool> already(files.size(), false);
  DirCache dest_dirs;
  DirCache source_dirs;
  // Both sides' directories, opened once for each run of files that share
  // a parent (the plan lists a directory's files together).
  std::optional<std::string_view> parent;
  IoResult<int> dest_parent = std::unexpected(IoError::from_errno(ENOENT));
  std::optional<IoResult<int>> source_parent;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    if (auto ok = cache::validate_canonical_relative_path(file.relative_path, "published model file path"); !ok) {
      return std::unexpected(ok.error());
    }
    const std::string_view path = file.relative_path;
    const std::size_t slash = path.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    struct stat st {};
    if (parent != dir) {
      parent = dir;
      dest_parent = dest_dirs.open(walk.anchor, snapshot / fs::path(dir));
      source_parent.reset();
    }
    int err = ENOENT;
    if (dest_parent) {
      err = ::fstatat(*dest_parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    } else {
      err = dest_parent.error().raw_os_error();
      if (err == 0) err = EIO;
    }
    if (err == 0) {
      if (!S_ISREG(st.st_mode)) {
        return std::unexpected("publish conflict: destination file " + file.relative_path + " is not a regular file");
      }
      if (static_cast<std::uint64_t>(st.st_size) != file.size) {
        return std::unexpected("publish conflict: destination file " + file.relative_path + " is " +
                               std::to_string(st.st_size) + " bytes, expected " + std::to_string(file.size));
      }
      already[i] = true;
      continue;
    }
    if (err != ENOENT) {
      return std::unexpected("inspect destination file " + file.relative_path +
                             " before publication: " + os_text(err));
    }
    if (staged != StagedBy::Unchecked) continue;
    if (!source_parent) source_parent = source_dirs.open_outside(walk.anchor, staging_dir / fs::path(dir));
    if (!*source_parent || ::fstatat(**source_parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int cause = *source_parent ? errno : source_parent->error().raw_os_error();
      return std::unexpected("inspect publish source " + file.relative_path +
                             " before publication: " + os_text(cause == 0 ? EIO : cause));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
      return std::unexpected("publish source " + file.relative_path + " is not an exact regular file");
    }
  }
  // The repository is marked as the worker's own before its first byte
  // lands, so that a publication killed on the way can be continued.
  if (!repo_exists || *found == RepoDirState::EmptyDir) {
    auto claimed = claim_new_repo_dir(walk);
    if (!claimed) return std::unexpected("create destination snapshot: " + claimed.error().to_string());
  }
  // Into a snapshot not there yet, a staging directory holding just the
  // planned files is renamed whole.
  std::optional<StagedTree> tree;
  if (std::ranges::find(already, true) == already.end()) {
    tree = whole_staged_tree(walk, staging_dir, files, revision, staged);
  }
  const std::vector<PlannedMove> moves =
      planned_moves(files, already, staging_dir, repo_dir / "snapshots" / std::string(revision), !tree);
  if (!tree) {
    if (auto made = make_snapshot_dirs(walk, revision, moves); !made) return made;
  }
  if (auto ok = commit_publication(walk, revision, moves, tree ? &*tree : nullptr); !ok) return ok;
  // What is left of a moved tree may still be reachable by its user.
  (void)files::remove_tree_in_dir(staging_dir);
  return {};
}

std::expected<void, std::string> commit_planned_publication(const fs::path& repo_dir, std::string_view revision,
                                                            const std::vector<PlannedMove>& moves) {
  if (!is_snapshot_revision(revision)) return std::unexpected(invalid_revision_text());
  return commit_publication(repo_walk(repo_dir), revision, moves, nullptr);
}

namespace {

std::expected<void, std::string> commit_publication(const RepoWalk& walk, std::string_view revision,
                                                    const std::vector<PlannedMove>& moves, StagedTree* tree) {
  // Every directory is entered without following links below the cache
  // root: a link planted at "snapshots/<rev>", "refs" or any deeper
  // component fails the publication instead of redirecting its writes.
  DirCache source_dirs;
  {
    TreeFlush flush;
    const std::string* first = nullptr;
    for (const auto& move : moves) {
      if (!move.flush) continue;
      auto parent = source_dirs.open_outside(walk.anchor, move.staged.parent_path());
      if (!parent) return std::unexpected("flush staged file " + move.relative_path + ": " + parent.error().to_string());
      UniqueFd fd(::openat(*parent, move.staged.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        const int err = errno;
        return std::unexpected("flush staged file " + move.relative_path + ": " + os_text(err));
      }
      if (auto ok = flush.add(fd.get()); !ok) {
        return std::unexpected("flush staged file " + move.relative_path + ": " + ok.error().to_string());
      }
      if (first == nullptr) first = &move.relative_path;
    }
    if (auto ok = flush.finish(); !ok) {
      return std::unexpected("flush staged file " + *first + ": " + ok.error().to_string());
    }
  }
  stage_reached("files_flushed");
  std::set<fs::path> dirs;
  bool renamed_whole = false;
  // The moves with their paths, when a tree's rename failed.
  std::vector<PlannedMove> each_path;
  if (tree != nullptr) {
    const std::string rev(revision);
    if (::renameat(tree->parent.get(), tree->name.c_str(), tree->snapshots.get(), rev.c_str()) == 0) {
      renamed_whole = true;
      // The directories of the renamed tree were made in the staging
      // place: they are flushed with the ones that name it.
      const fs::path snapshot = walk.repo / "snapshots" / rev;
      std::set<std::string_view> parents;
      for (const auto& move : moves) {
        stage_reached("file_renamed");
        const std::string_view path = move.relative_path;
        const std::size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) parents.insert(path.substr(0, slash));
      }
      for (const std::string_view parent : parents) {
        for (fs::path dir(parent); !dir.empty(); dir = dir.parent_path()) {
          if (!dirs.insert(snapshot / dir).second) break;
        }
      }
      dirs.insert(snapshot);
      dirs.insert(walk.repo / "snapshots");
    } else {
      // Its rename failed: the files are moved one by one below, by their
      // paths.
      const std::vector<bool> none_there(moves.size(), false);
      std::vector<PlannedFile> listed;
      listed.reserve(moves.size());
      for (const auto& move : moves) listed.push_back({move.relative_path, 0, move.flush});
      each_path = planned_moves(listed, none_there, tree->staged, tree->snapshot, true);
      if (auto made = make_snapshot_dirs(walk, revision, each_path); !made) return made;
    }
  }
  DirCache dest_dirs;
  const std::vector<PlannedMove> none;
  const std::vector<PlannedMove>& one_by_one = renamed_whole ? none : tree != nullptr ? each_path : moves;
  for (const auto& move : one_by_one) {
    const fs::path inside = move.destination.lexically_normal().lexically_relative(walk.full);
    if (inside.empty() || *inside.begin() == ".." || !inside.has_filename()) {
      return std::unexpected("publish staged file " + move.relative_path + ": " + os_text(EINVAL));
    }
    auto from = source_dirs.open_outside(walk.anchor, move.staged.parent_path());
    if (!from) return std::unexpected("publish staged file " + move.relative_path + ": " + from.error().to_string());
    auto to = dest_dirs.open(walk.anchor, walk.repo / inside.parent_path());
    if (!to) return std::unexpected("publish staged file " + move.relative_path + ": " + to.error().to_string());
    if (::renameat(*from, move.staged.filename().c_str(), *to, inside.filename().c_str()) != 0) {
      const int err = errno;
      return std::unexpected("publish staged file " + move.relative_path + ": " + os_text(err));
    }
    stage_reached("file_renamed");
    for (fs::path dir = inside.parent_path(); !dir.empty(); dir = dir.parent_path()) dirs.insert(walk.repo / dir);
  }
  auto refs = open_dir_beneath(walk.anchor, walk.repo / "refs", true);
  if (!refs) return std::unexpected("create refs directory: " + refs.error().to_string());
  dirs.insert(walk.repo);
  dirs.insert(walk.repo.parent_path());
  // The next refs/main is written before the flush, which takes it along
  // with every directory a file was renamed into: all of them are on disk
  // before refs/main names the snapshot.
  UniqueFd next_main;
  {
    auto fd = create_fixed_name_file_at(refs->get(), std::string(kNextMainRefName).c_str());
    if (!fd) return std::unexpected("write next refs/main: " + fd.error().to_string());
    if (auto ok = files::write_all(fd->get(), revision); !ok) {
      return std::unexpected("write next refs/main: " + ok.error().to_string());
    }
    next_main = std::move(*fd);
  }
  stage_reached("next_main_written");
  {
    if (auto ok = files::fsync_fd(next_main.get()); !ok) {
      return std::unexpected("flush next refs/main: " + ok.error().to_string());
    }
    for (const auto& dir : dirs) {
      auto fd = open_dir_beneath(walk.anchor, dir);
      if (fd) {
        if (auto ok = files::fsync_fd(fd->get()); !ok) fd = std::unexpected(ok.error());
      }
      if (!fd) return std::unexpected("flush directory " + (walk.anchor / dir).string() + ": " + fd.error().to_string());
    }
  }
  stage_reached("dirs_flushed");
  if (::renameat(refs->get(), std::string(kNextMainRefName).c_str(), refs->get(), "main") != 0) {
    const int err = errno;
    return std::unexpected("publish refs/main: " + os_text(err));
  }
  stage_reached("main_renamed");
  if (auto ok = files::fsync_fd(refs->get()); !ok) return std::unexpected("flush refs directory: " + ok.error().to_string());
  return {};
}

}  // namespace

ImportPublishOutcome publish_staged_import(const fs::path& staging_dir, const fs::path& repo_dir,
                                           std::string_view repo_id, std::string_view revision,
                                           std::string_view node_id, const std::atomic<bool>* import_cancelled,
                                           bool consult_cancellation) {
  using Kind = ImportPublishOutcome::Kind;
  if (consult_cancellation && import_cancelled != nullptr && import_cancelled->load(std::memory_order_acquire)) {
    return {Kind::Cancelled, {}};
  }
  if (!is_snapshot_revision(revision)) return {Kind::Failed, invalid_revision_text()};
  if (!is_safe_repo_id(repo_id)) return {Kind::Failed, "invalid repository id: " + std::string(repo_id)};
  std::error_code ec;
  struct stat st {};
  if (::stat(repo_dir.c_str(), &st) == 0) {
    if (has_resolved_snapshot(repo_dir)) {
      const auto existing = read_main_ref_revision(repo_dir);
      if (existing && *existing == revision) {
        (void)files::remove_tree_in_dir(staging_dir);
        return {Kind::Published, {}, true};
      }
      return {Kind::Conflict, "publish conflict: destination already holds revision " + existing.value_or("unknown")};
    }
    fs::remove_all(repo_dir, ec);
    if (ec) return {Kind::Failed, "remove incomplete import destination: " + ec_text(ec)};
  }
  if (auto ok = write_ownership_marker(repo_dir, repo_id, std::string(revision), node_id, "import"); !ok) {
    return {Kind::Failed, "write import ownership marker: " + ok.error()};
  }
  // Both sides are entered without following links below the cache root.
  const auto trimmed = [](const fs::path& path) {
    fs::path p = path.lexically_normal();
    return !p.has_filename() && p.has_relative_path() ? p.parent_path() : p;
  };
  const fs::path source = trimmed(staging_dir);
  const fs::path target = trimmed(repo_dir);
  const fs::path anchor = cache_root_of_repo(target);
  auto from = open_dir_within(anchor, source.parent_path());
  auto to = from ? open_dir_within(anchor, target.parent_path()) : std::move(from);
  // The staged tree's data (files a move or a link took from their owner,
  // who may have written them just now) and the marker reach the disk
  // before the rename publishes them: one `syncfs` of the file system both
  // sides share (an `fsync` per file would cost a device flush each).
  if (to) {
    if (auto synced = sync_filesystem(from->get()); !synced) {
      remove_ownership_marker(repo_dir);
      return {Kind::Failed, "flush imported repository: " + synced.error().to_string()};
    }
    stage_reached("import_flushed");
  }
  int err = to ? 0 : to.error().raw_os_error();
  if (to && ::renameat(from->get(), source.filename().c_str(), to->get(), target.filename().c_str()) != 0) {
    err = errno;
  }
  if (err != 0 || !to) {
    remove_ownership_marker(repo_dir);
    return {Kind::Failed, "publish imported repository: " + os_text(err == 0 ? EIO : err)};
  }
  return {Kind::Published, {}};
}

}  // namespace mrvn::cache
