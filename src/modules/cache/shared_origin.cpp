/*
 * Describes, probes and lists the shared model origin, which is either a host path or an NFS
 * export. Path origins are handled here with stat, opendir and the hub listing helpers. NFS steps
 * go through the NfsOriginAccess held by NfsOriginAccessSlot, which falls back to an access whose
 * calls fail with kNfsUnsupported.
 */
#include "modules/cache/shared_origin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "lib/io_error.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

// With no client installed, an NFS origin gets kNfsUnsupported from both open and the listing.
class UnsupportedNfsAccess final : public NfsOriginAccess {
 public:
  std::expected<std::unique_ptr<NfsOriginSession>, std::string> open(const manifest::SharedOrigin::Nfs&) override {
    return std::unexpected(std::string(kNfsUnsupported));
  }
  std::expected<std::vector<OriginInventoryEntry>, std::string> collect_inventory(const manifest::SharedOrigin::Nfs&,
                                                                                  std::size_t) override {
    return std::unexpected(std::string(kNfsUnsupported));
  }
};

// Strips every leading and trailing slash and keeps the inner ones: "//srv/models/" becomes
// "srv/models".
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

void NfsOriginAccessSlot::set(NfsOriginAccessPtr access) {
  std::lock_guard lock(mutex_);
  access_ = std::move(access);
}

NfsOriginAccessPtr NfsOriginAccessSlot::get() {
  std::lock_guard lock(mutex_);
  // Because the fallback is created on demand, set(nullptr) followed by get() also yields the
  // unsupported access rather than null.
  if (!access_) access_ = std::make_shared<UnsupportedNfsAccess>();
  return access_;
}

std::string format_origin_label(const manifest::SharedOrigin& origin) {
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) return path->hostPath;
  const auto& nfs = std::get<manifest::SharedOrigin::Nfs>(origin.value);
  std::string label = "nfs://" + nfs.host + "/" + std::string(trim_slashes(nfs.exportPath));
  if (nfs.subpath) label += "/" + std::string(trim_slashes(*nfs.subpath));
  return label;
}

std::string format_origin_source_label(const manifest::SharedOrigin& origin) { return format_origin_label(origin); }

std::optional<std::string> probe_nfs_origin(NfsOriginAccess& nfs, const manifest::SharedOrigin& origin) {
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    struct stat st {};
    // A missing path reads as not mounted. An existing path must also open for listing, and a
    // failure puts the errno text in the reason.
    if (::stat(path->hostPath.c_str(), &st) != 0) return "shared origin not mounted at " + path->hostPath;
    DIR* dir = ::opendir(path->hostPath.c_str());
    if (dir == nullptr) {
      return "shared origin not readable: " + path->hostPath + " (" + IoError::from_errno(errno).to_string() + ")";
    }
    ::closedir(dir);
    return std::nullopt;
  }
  auto session = nfs.open(std::get<manifest::SharedOrigin::Nfs>(origin.value));
  if (!session) return session.error();
  auto listed = (*session)->readdirplus_root();
  // A root that does not read releases the session without UMNT.
  if (!listed) return listed.error();
  (*session)->close();
  return std::nullopt;
}

std::vector<OriginInventoryEntry> list_path_origin_inventory(const fs::path& host_path, std::size_t limit) {
  const fs::path hub = join_hub_dir(host_path);
  std::vector<std::string> names = list_dir_entry_names(hub);
  // Sorting first means the limit keeps the earliest names in byte order, whatever order the
  // directory returns.
  std::sort(names.begin(), names.end());
  std::vector<OriginInventoryEntry> out;
  for (const auto& name : names) {
    // The limit is checked before each entry, so a limit of 0 returns an empty list, and skipped
    // entries do not count toward it.
    if (out.size() >= limit) break;
    if (is_repo_staging_dir_name(name)) continue;
    const fs::path repo_dir = hub / name;
    // Entries without a resolved snapshot, or with a name that does not parse, are skipped
    // silently.
    if (!has_resolved_snapshot(repo_dir)) continue;
    auto repo_id = parse_repo_dir_name(name);
    if (!repo_id) continue;
    OriginInventoryEntry entry;
    entry.repo_id = std::move(*repo_id);
    entry.revision = read_main_ref_revision(repo_dir);
    if (is_private_repo_id(entry.repo_id)) {
      // A private repository counts only with a revision and valid metadata.
      if (!entry.revision) continue;
      entry.private_metadata = load_private_metadata_value(repo_dir, entry.repo_id, *entry.revision);
      if (!entry.private_metadata) continue;
    }
    // The tree is measured only for entries that have already been accepted.
    entry.size_bytes = measure_tree_bytes(repo_dir);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<std::vector<OriginInventoryEntry>, std::string> collect_shared_origin_inventory(
    NfsOriginAccess& nfs, const manifest::SharedOrigin& origin, std::size_t limit) {
  if (const auto* nfs_origin = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    // Only the NFS branch can fail; the path branch wraps a plain list.
    return nfs.collect_inventory(*nfs_origin, limit);
  }
  return list_path_origin_inventory(std::get<manifest::SharedOrigin::Path>(origin.value).hostPath, limit);
}

}  // namespace mrvn::cache
