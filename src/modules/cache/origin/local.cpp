#include "modules/cache/origin/local.hpp"

#include <system_error>

#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/remove.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::cache::origin {

namespace fs = std::filesystem;

std::expected<void, std::string> list_path_snapshot_files(const fs::path& root, const fs::path& dir,
                                                          std::vector<nfs::NfsSnapshotFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path path = it->path();
    std::error_code sec;
    const auto status = fs::status(path, sec);
    if (sec || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      if (auto sub = list_path_snapshot_files(root, path, out); !sub) return sub;
      continue;
    }
    const auto size = fs::file_size(path, sec);
    std::string relative = text::to_valid_utf8(path.lexically_relative(root).string());
    for (char& c : relative) c = c == '\\' ? '/' : c;
    out.push_back(nfs::NfsSnapshotFile{std::move(relative), sec ? 0 : size});
  }
  return {};
}

std::expected<std::optional<nfs::OriginSnapshotListing>, std::string> list_path_origin_snapshots(
    const fs::path& host_path, const std::string& repo_id) {
  const fs::path repo_dir = join_hub_repo_dir(host_path, repo_id);
  if (!has_resolved_snapshot(repo_dir)) return std::nullopt;
  auto revision = read_main_ref_revision(repo_dir);
  if (!revision) return std::nullopt;
  nfs::OriginSnapshotListing listing;
  listing.revision = *revision;
  const fs::path snapshot = repo_dir / "snapshots" / *revision;
  if (auto listed = list_path_snapshot_files(snapshot, snapshot, listing.files); !listed) {
    return std::unexpected("list origin snapshot: " + listed.error());
  }
  for (const auto& f : listing.files) {
    listing.total_bytes = listing.total_bytes > UINT64_MAX - f.size ? UINT64_MAX : listing.total_bytes + f.size;
  }
  return listing;
}

nfs::Async<std::optional<nfs::OriginSnapshotListing>> list_origin_snapshots(manifest::SharedOrigin origin,
                                                                            rt::ClockPtr clock, std::string repo_id) {
  if (auto* config = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    co_return co_await nfs::list_nfs_origin_snapshots(*config, std::move(clock), repo_id);
  }
  std::string host_path = std::get<manifest::SharedOrigin::Path>(origin.value).hostPath;
  co_return co_await rt::offload(
      [](std::string root, std::string repo) { return list_path_origin_snapshots(root, repo); }, host_path, repo_id);
}

std::expected<bool, TransferError> remove_path_origin_repo(const fs::path& host_path, const std::string& repo_id) {
  const fs::path repo = join_hub_repo_dir(host_path, repo_id);
  std::error_code ec;
  const bool existed = fs::exists(repo, ec);
  if (existed) {
    fs::remove_all(repo, ec);
    if (ec) return std::unexpected(TransferError::message("delete shared repo: " + ec.message(), module::FailureKind::Origin));
  }
  const fs::path marker = append_path_suffix(repo, ".mrvn.lock");
  if (fs::exists(fs::symlink_status(marker, ec))) {
    fs::remove(marker, ec);
    if (ec) {
      return std::unexpected(TransferError::message("delete shared ownership marker: " + ec.message(), module::FailureKind::Origin));
    }
  }
  return existed;
}

boost::asio::awaitable<std::expected<bool, TransferError>> remove_origin_repo(manifest::SharedOrigin origin,
                                                                             rt::ClockPtr clock, std::string repo_id) {
  if (auto* config = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    auto removed = co_await nfs::remove_nfs_origin_repo(*config, std::move(clock), repo_id);
    if (!removed) co_return std::unexpected(TransferError::message(removed.error(), module::FailureKind::Origin));
    co_return *removed;
  }
  std::string host_path = std::get<manifest::SharedOrigin::Path>(origin.value).hostPath;
  co_return co_await rt::offload(
      [](std::string root, std::string repo) { return remove_path_origin_repo(root, repo); }, host_path, repo_id);
}

}  // namespace mrvn::cache::origin
