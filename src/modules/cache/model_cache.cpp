/*
 * Carries out each ModelCacheRepo query and change as a plain blocking function that rt::offload
 * runs on the blocking pool, passing copies of the repository's paths, so the awaiting coroutine
 * resumes with the result. The constructor derives the hub and repository directory once from the
 * root and repo id, and every method reads those fields without changing them. Failures come back
 * as text in std::expected, or are dropped where the header says errors are ignored.
 */
#include "modules/cache/model_cache.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include "modules/cache/layout.hpp"
#include "modules/cache/purge.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

// Taken by value because offload hands it a copy. Opening a listing catches a directory whose
// permissions deny reading, which is_directory alone would pass. The handle is closed at once
// because only the open matters.
bool dir_readable(fs::path dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

bool file_of_size(const fs::path& path, std::uint64_t size) {
  struct stat st {};
  // stat follows links, so a snapshot entry that links to a blob is judged by the blob's type and
  // size. A missing or dangling entry fails stat and counts as absent.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

bool repo_present(fs::path dir, std::vector<PlannedFile> required, std::optional<std::string> revision) {
  // A repository still marked as pending ownership was never finished: its
  // publication, verification or marker may be missing.
  if (!has_resolved_snapshot(dir) || has_pending_ownership(dir)) return false;
  // With nothing required, a finished resolved snapshot is enough, whatever revision was passed.
  if (required.empty()) return true;
  // Required files cannot be located without a revision, so they are treated as missing.
  if (!revision) return false;
  const fs::path snapshot = dir / "snapshots" / *revision;
  // Stops at the first file that is missing or of another size. For example, a planned 1024-byte
  // file found with 1000 bytes makes the whole repository not present.
  return std::all_of(required.begin(), required.end(),
                     [&](const PlannedFile& f) { return file_of_size(snapshot / f.relative_path, f.size); });
}

// Both removals share one error_code that is never checked, so the replaced copy is still removed
// when removing the staging copy fails.
void remove_replaced(fs::path dir) {
  std::error_code ec;
  fs::remove_all(append_path_suffix(dir, kStagingSuffix), ec);
  fs::remove_all(append_path_suffix(dir, kReplacedSuffix), ec);
}

std::expected<void, std::string> remove_repo(fs::path dir) {
  std::uint64_t freed = 0;
  // The count of freed bytes is required by the callee but dropped here; only success or the error
  // text reaches the caller.
  auto removed = remove_cached_repo_dir(dir, freed);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

void stamp(fs::path dir) {
  const std::time_t now = std::time(nullptr);
  // Both access and modification time are set to the current second. The utime result is
  // discarded, so a read-only cache just keeps its old times.
  struct utimbuf times{now, now};
  (void)::utime(dir.c_str(), &times);
}

std::expected<void, std::string> create_dirs(fs::path dir) {
  std::error_code ec;
  // With an error_code, a hub that already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> write_marker_blocking(fs::path dir, std::string repo_id, std::string node_id,
                                                       std::string source, bool flush) {
  // The revision is read inside the same blocking call, so the marker records whatever refs/main
  // names at that moment, which may be no revision at all.
  return write_ownership_marker(dir, repo_id, read_main_ref_revision(dir), node_id, source, flush);
}

std::expected<void, std::string> publish_blocking(std::vector<PlannedFile> files, fs::path staging, fs::path dir,
                                                  std::string revision) {
  auto published = publish_planned_files(files, staging, dir, revision);
  // On a failed publication, the staging parent is left in place for a later attempt.
  if (!published) return published;
  // The repository's area of the downloads goes once no revision is left
  // in it.
  (void)::rmdir(staging.parent_path().c_str());
  return {};
}

}  // namespace

// hub_ and dir_ are built from root_ and repo_id_ after those have been moved into. This relies on
// the fields being declared in the order root_, repo_id_, hub_, dir_; reordering them would read
// moved-from values.
ModelCacheRepo::ModelCacheRepo(fs::path root, std::string repo_id)
    : root_(std::move(root)),
      repo_id_(std::move(repo_id)),
      hub_(join_hub_dir(root_)),
      dir_(join_hub_repo_dir(root_, repo_id_)) {}

fs::path ModelCacheRepo::plan_staging_dir(std::string_view revision) const {
  // The parent of this path is the repository's staging area, which publish_blocking tries to
  // rmdir once it is empty.
  return hub_ / kHubStagingDirName / format_repo_dir_name(repo_id_) / revision;
}

boost::asio::awaitable<bool> ModelCacheRepo::root_readable() const { co_return co_await rt::offload(&dir_readable, root_); }

boost::asio::awaitable<std::optional<std::uint64_t>> ModelCacheRepo::usable_bytes(
    DiskReservationsPtr reservations) const {
  // Usable space is measured against root_, while reserve below books space against hub_.
  co_return co_await rt::offload(
      [](DiskReservationsPtr registry, fs::path root) { return query_usable_disk_bytes(*registry, root); },
      std::move(reservations), root_);
}

boost::asio::awaitable<bool> ModelCacheRepo::present(std::vector<PlannedFile> required,
                                                     std::optional<std::string> revision) const {
  co_return co_await rt::offload(&repo_present, dir_, std::move(required), std::move(revision));
}

boost::asio::awaitable<bool> ModelCacheRepo::has_resolved_snapshot() const {
  // The lambda names cache::has_resolved_snapshot explicitly, because inside the class the
  // unqualified name would find this member.
  co_return co_await rt::offload([](fs::path dir) { return cache::has_resolved_snapshot(dir); }, dir_);
}

boost::asio::awaitable<bool> ModelCacheRepo::exists() const {
  co_return co_await rt::offload(
      [](fs::path dir) {
        std::error_code ec;
        // With the error_code form, an unreadable parent reads as not existing instead of
        // throwing.
        return fs::exists(dir, ec);
      },
      dir_);
}

boost::asio::awaitable<bool> ModelCacheRepo::owned() const {
  co_return co_await rt::offload([](fs::path dir) { return has_ownership_marker(dir); }, dir_);
}

boost::asio::awaitable<std::optional<std::string>> ModelCacheRepo::revision() const {
  co_return co_await rt::offload([](fs::path dir) { return read_main_ref_revision(dir); }, dir_);
}

boost::asio::awaitable<void> ModelCacheRepo::remove_removal_leftover() const {
  co_await rt::offload([](fs::path dir) { remove_removed_dir_leftover(dir); }, dir_);
}

boost::asio::awaitable<void> ModelCacheRepo::remove_replaced_leftovers() const {
  co_await rt::offload(&remove_replaced, dir_);
}

boost::asio::awaitable<std::expected<void, std::string>> ModelCacheRepo::remove_owned() const {
  co_return co_await rt::offload(&remove_repo, dir_);
}

boost::asio::awaitable<void> ModelCacheRepo::remove_verification_marker() const {
  // The unlink result is discarded, so a marker that is already gone is the same as one removed.
  co_await rt::offload([](fs::path marker) { (void)::unlink(marker.c_str()); },
                       append_path_suffix(dir_, kVerificationMarkerSuffix));
}

boost::asio::awaitable<void> ModelCacheRepo::stamp_used() const { co_await rt::offload(&stamp, dir_); }

boost::asio::awaitable<std::expected<void, std::string>> ModelCacheRepo::create_hub() const {
  co_return co_await rt::offload(&create_dirs, hub_);
}

boost::asio::awaitable<std::expected<void, std::string>> ModelCacheRepo::write_marker(std::string node_id,
                                                                                      std::string source,
                                                                                      bool flush) const {
  co_return co_await rt::offload(&write_marker_blocking, dir_, repo_id_, std::move(node_id), std::move(source), flush);
}

boost::asio::awaitable<std::expected<DiskReservation, DiskReservationError>> ModelCacheRepo::reserve(
    DiskReservationsPtr reservations, std::uint64_t bytes) const {
  co_return co_await rt::offload(
      [](DiskReservationsPtr registry, fs::path hub, std::uint64_t wanted) {
        // The reservation is booked on the hub's path, so it counts against the filesystem that
        // holds the hub.
        return reserve_disk_space(registry, hub, wanted);
      },
      std::move(reservations), hub_, bytes);
}

boost::asio::awaitable<std::expected<void, std::string>> ModelCacheRepo::publish_planned(
    std::vector<PlannedFile> files, fs::path staging_dir, std::string revision) const {
  // The staging directory, file list and revision are moved into the pooled job; only dir_ is
  // copied.
  co_return co_await rt::offload(&publish_blocking, std::move(files), std::move(staging_dir), dir_,
                                 std::move(revision));
}

boost::asio::awaitable<std::uint64_t> measure_tree_on_pool(fs::path dir) {
  // Not tied to a repository: any tree can be measured.
  co_return co_await rt::offload([](fs::path tree) { return measure_tree_bytes_following_links(tree); },
                                 std::move(dir));
}

}  // namespace mrvn::cache
