/*
 * Answers two origin questions, listing a repository's current snapshot and removing a repository.
 * For a mounted-path origin it uses blocking file-system calls; for an NFS export it hands the
 * question to the NFS client. Listing opens the repository directory without following a link,
 * reads the revision refs/main names, opens that snapshot beneath the repository, walks it with
 * SnapshotLister into the listing's file vector, then adds up the sizes. The awaitable forms run
 * the path variants on the blocking pool through rt::offload.
 */
#include "modules/cache/origin/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/remove.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::cache::origin {

namespace fs = std::filesystem;

namespace {

std::string errno_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// Lists the files of the snapshot at `snapshot` (from the repository open
// as `repo_fd`), links followed only while they resolve beneath the
// repository; each directory is walked once.
class SnapshotLister {
 public:
  // out_ is a reference, so the vector must outlive the lister. repo_fd_ is borrowed and is not
  // closed here.
  SnapshotLister(int repo_fd, std::string snapshot, std::vector<nfs::NfsSnapshotFile>& out)
      : repo_fd_(repo_fd), snapshot_(std::move(snapshot)), out_(out) {}

  // `dir` is the directory at `relative` from the snapshot.
  std::expected<void, std::string> walk(UniqueFd dir, const std::string& relative) {
    struct stat dir_st {};
    // Visits are keyed by device and inode, so a directory reached a second time, such as through
    // a link back to an ancestor, is skipped, and loops end. An fstat failure also skips the
    // directory silently.
    if (::fstat(dir.get(), &dir_st) != 0 || !visited_.emplace(dir_st.st_dev, dir_st.st_ino).second) return {};
    auto entries = files::list_directory_entries(dir.get());
    if (!entries) return std::unexpected(errno_message(entries.error()));
    for (const auto& entry : *entries) {
      const std::string path = relative.empty() ? entry.name : relative + '/' + entry.name;
      struct stat st {};
      // An entry that vanished between listing and stat is skipped.
      if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      UniqueFd target;
      if (S_ISLNK(st.st_mode)) {
        // A link counts with what it resolves to beneath the repository.
        auto resolved = files::open_beneath(repo_fd_, snapshot_ + '/' + path, O_PATH, files::FollowLinks::Yes);
        // A link that dangles, loops or leads out of the repository fails open_beneath and is
        // skipped rather than failing the listing.
        if (!resolved || ::fstat(resolved->get(), &st) != 0) continue;
        target = std::move(*resolved);
      }
      if (S_ISDIR(st.st_mode)) {
        // A resolved link only has an O_PATH handle, so its directory is reopened through "." to
        // get a readable descriptor. A plain subdirectory is opened without following links.
        UniqueFd sub(target ? ::openat(target.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : files::open_directory_nofollow_at(dir.get(), entry.name.c_str()).release());
        if (!sub) return std::unexpected(errno_message(errno));
        // Recursion goes as deep as the directories nest. The first error ends the whole walk.
        if (auto listed = walk(std::move(sub), path); !listed) return listed;
        continue;
      }
      std::string name = text::to_valid_utf8(path);
      for (char& c : name) c = c == '\\' ? '/' : c;
      // Entries that are neither directories nor regular files, such as fifos or sockets, are
      // listed with size 0.
      out_.push_back(nfs::NfsSnapshotFile{std::move(name), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0});
    }
    return {};
  }

 private:
  int repo_fd_;
  // Path from the repository to the snapshot; it prefixes each link's path when resolving it
  // beneath the repository.
  std::string snapshot_;
  std::vector<nfs::NfsSnapshotFile>& out_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

}  // namespace

std::expected<std::optional<nfs::OriginSnapshotListing>, std::string> list_path_origin_snapshots(
    const fs::path& host_path, const std::string& repo_id) {
  const fs::path repo_dir = join_hub_repo_dir(host_path, repo_id);
  // A repository without a resolved snapshot or a refs/main revision has no listing; this is not
  // an error.
  if (!has_resolved_snapshot(repo_dir)) return std::nullopt;
  auto revision = read_main_ref_revision(repo_dir);
  if (!revision) return std::nullopt;
  // A repository directory that is a link, or a snapshot that leads out of
  // its repository, holds nothing.
  const UniqueFd repo = files::open_directory_nofollow_at(AT_FDCWD, repo_dir.c_str());
  if (!repo) return std::nullopt;
  const std::string snapshot = "snapshots/" + *revision;
  auto dir = files::open_beneath(repo.get(), snapshot, O_RDONLY | O_DIRECTORY | O_NONBLOCK, files::FollowLinks::Yes);
  if (!dir) {
    const int error = dir.error();
    // An absent snapshot, a non-directory, a path leading out of the repository or a loop means
    // there is nothing to list. Any other open failure is reported.
    if (error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP) return std::nullopt;
    return std::unexpected("list origin snapshot: " + errno_message(error));
  }
  nfs::OriginSnapshotListing listing;
  listing.revision = *revision;
  SnapshotLister lister(repo.get(), snapshot, listing.files);
  if (auto listed = lister.walk(std::move(*dir), ""); !listed) {
    return std::unexpected("list origin snapshot: " + listed.error());
  }
  for (const auto& f : listing.files) {
    // The sum saturates instead of wrapping. For example, a total of UINT64_MAX - 10 plus a
    // 20-byte file becomes UINT64_MAX.
    listing.total_bytes = listing.total_bytes > UINT64_MAX - f.size ? UINT64_MAX : listing.total_bytes + f.size;
  }
  return listing;
}

nfs::Async<std::optional<nfs::OriginSnapshotListing>> list_origin_snapshots(manifest::SharedOrigin origin,
                                                                            rt::ClockPtr clock, std::string repo_id) {
  if (auto* config = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    co_return co_await nfs::list_nfs_origin_snapshots(*config, std::move(clock), repo_id);
  }
  // The host path is copied out before the offload, so the pooled job owns its own string.
  std::string host_path = std::get<manifest::SharedOrigin::Path>(origin.value).hostPath;
  co_return co_await rt::offload(
      [](std::string root, std::string repo) { return list_path_origin_snapshots(root, repo); }, host_path, repo_id);
}

std::expected<bool, TransferError> remove_path_origin_repo(const fs::path& host_path, const std::string& repo_id) {
  const fs::path repo = join_hub_repo_dir(host_path, repo_id);
  std::error_code ec;
  // Whether the directory existed is captured before removal, because it is the return value.
  const bool existed = fs::exists(repo, ec);
  if (existed) {
    fs::remove_all(repo, ec);
    if (ec) return std::unexpected(TransferError::message("delete shared repo: " + ec.message(), module::FailureKind::Origin));
  }
  // The ownership marker sits beside the repository directory. symlink_status lets a marker that
  // is a dangling link still be found and removed.
  const fs::path marker = append_path_suffix(repo, ".mrvn.lock");
  if (fs::exists(fs::symlink_status(marker, ec))) {
    fs::remove(marker, ec);
    if (ec) {
      return std::unexpected(TransferError::message("delete shared ownership marker: " + ec.message(), module::FailureKind::Origin));
    }
  }
  // A marker removed on its own does not count as the repository having existed.
  return existed;
}

boost::asio::awaitable<std::expected<bool, TransferError>> remove_origin_repo(manifest::SharedOrigin origin,
                                                                             rt::ClockPtr clock, std::string repo_id) {
  if (auto* config = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    auto removed = co_await nfs::remove_nfs_origin_repo(*config, std::move(clock), repo_id);
    // The NFS client's error text is wrapped as an Origin failure, like the path failures above.
    if (!removed) co_return std::unexpected(TransferError::message(removed.error(), module::FailureKind::Origin));
    co_return *removed;
  }
  std::string host_path = std::get<manifest::SharedOrigin::Path>(origin.value).hostPath;
  co_return co_await rt::offload(
      [](std::string root, std::string repo) { return remove_path_origin_repo(root, repo); }, host_path, repo_id);
}

}  // namespace mrvn::cache::origin
