/*
 * Reads what an NFS origin holds under its "hub" directory: for one repository, the revision its
 * refs name and the files of that revision's snapshot; for the whole hub, one inventory entry per
 * repository with its revision, its size and, for private ones, checked metadata. The two public
 * entry points open their own session with open_nfs_origin, run every lookup, listing and read
 * through it, and close it before returning. Each step returns an expected whose error aborts the
 * whole call. An empty optional means "not here", and either empties the result or skips that
 * repository.
 */
#include "modules/cache/origin/nfs/listing.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "lib/text.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

// Accepts only exactly 40 or 64 hex digits in either case: a 40-digit hash passes, while 39
// digits, or a 'g' anywhere, fails.
bool is_revision_text(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Clamps instead of wrapping. With a = UINT64_MAX - 1 and b = 5, a is greater than UINT64_MAX - 5,
// so the result is UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

/// The private repository's metadata (none: leave it out) or a failure.
Async<std::optional<cache::PrivateModelMetadata>> load_nfs_private_metadata(NfsOriginSession& session,
                                                                              FileHandle repo_dir, std::string repo_id,
                                                                              std::string revision) {
  using Result = std::optional<cache::PrivateModelMetadata>;
  auto entries = co_await list_nfs_dir(session, repo_dir);
  if (!entries) co_return std::unexpected(entries.error());
  auto entry = find_private_metadata_entry(std::move(*entries));
  // Anything but a regular file with a handle and at most kPrivateMetadataMaxBytes counts as no
  // metadata rather than an error, so the caller leaves the repository out.
  if (!entry || entry->kind != FileType::Reg || !entry->handle || entry->size > cache::kPrivateMetadataMaxBytes) {
    co_return Result();
  }
  // The whole file is read as one range from offset 0, using the size the listing reported.
  auto bytes = co_await read_nfs_range(session, *entry->handle, 0, entry->size);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto metadata = cache::deserialize_private_model_metadata(*bytes);
  // Bytes that do not deserialize are treated like a missing file, not a failure.
  if (!metadata) co_return Result();
  auto snapshots = co_await lookup_nfs_entry(session, repo_dir, "snapshots");
  if (!snapshots) co_return std::unexpected(snapshots.error());
  if (!*snapshots) co_return Result();
  auto revision_dir = co_await lookup_nfs_entry(session, **snapshots, revision);
  if (!revision_dir) co_return std::unexpected(revision_dir.error());
  if (!*revision_dir) co_return Result();
  std::vector<NfsSnapshotFile> files;
  // The walk starts at depth 0 with an empty path prefix and the chain repository, snapshots,
  // revision directory as its stack. The files it collects are what the manifest is checked
  // against.
  std::vector<FileHandle> stack{repo_dir, **snapshots, **revision_dir};
  auto walked = co_await walk_nfs_snapshot_files(session, std::move(stack), std::string(), files, 0);
  if (!walked) co_return std::unexpected(walked.error());
  // A manifest that does not match the snapshot leaves the repository out instead of failing the
  // inventory.
  if (!check_origin_private_repo(*metadata, repo_id, revision, files)) co_return Result();
  co_return Result(std::move(*metadata));
}

// Works inside an already open session. A missing "hub" gives an empty list. Repositories with no
// parseable name, handle, revision, snapshot or valid private metadata are skipped, while any
// transport error fails the whole listing.
Async<std::vector<OriginInventoryEntry>> list_inventory_in(NfsOriginSession& session, std::size_t limit) {
  std::vector<OriginInventoryEntry> out;
  auto hub = co_await lookup_nfs_entry(session, session.root_handle, "hub");
  if (!hub) co_return std::unexpected(hub.error());
  if (!*hub) co_return out;
  auto entries = co_await list_nfs_dir(session, **hub);
  if (!entries) co_return std::unexpected(entries.error());
  // Sorting by name makes `limit` keep the same first repositories, in byte order, whatever order
  // the server lists them in.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const NfsDirEntry& a, const NfsDirEntry& b) { return a.name < b.name; });
  for (auto& entry : *entries) {
    // Checked before each entry, so limit 0 gives an empty list. Only repositories actually added
    // count toward it.
    if (out.size() >= limit) break;
    if (entry.kind != FileType::Dir || !entry.name.starts_with("models--")) continue;
    auto repo_id = parse_repo_dir_name(entry.name);
    if (!repo_id || !entry.handle) continue;
    const FileHandle repo_dir = *entry.handle;
    auto revision = co_await read_nfs_repo_main_ref(session, repo_dir);
    if (!revision) co_return std::unexpected(revision.error());
    if (!*revision) continue;
    auto snapshots = co_await lookup_nfs_entry(session, repo_dir, "snapshots");
    if (!snapshots) co_return std::unexpected(snapshots.error());
    if (!*snapshots) continue;
    auto listed = co_await list_nfs_dir(session, **snapshots);
    if (!listed) co_return std::unexpected(listed.error());
    // A repository whose snapshots directory is empty has nothing to offer and is skipped.
    if (listed->empty()) continue;
    OriginInventoryEntry item;
    item.repo_id = *repo_id;
    item.revision = **revision;
    if (is_private_repo_id(*repo_id)) {
      auto metadata = co_await load_nfs_private_metadata(session, repo_dir, *repo_id, **revision);
      if (!metadata) co_return std::unexpected(metadata.error());
      if (!*metadata) continue;
      // The checked metadata is kept in serialized form on the entry.
      item.private_metadata = cache::serialize_private_model_metadata_value(**metadata);
    }
    // The size covers the whole repository directory from depth 0, not only the current snapshot.
    auto size = co_await measure_nfs_tree_bytes(session, repo_dir, 0);
    if (!size) co_return std::unexpected(size.error());
    item.size_bytes = *size;
    out.push_back(std::move(item));
  }
  co_return out;
}

}  // namespace

// Looks up "refs", lists it, picks a name, then looks that name up and reads the head of the file.
// A missing refs directory, no usable ref, or content that is not a revision gives no revision,
// not an error.
Async<std::optional<std::string>> read_nfs_repo_main_ref(NfsOriginSession& session, FileHandle repo_dir) {
  using Result = std::optional<std::string>;
  auto refs = co_await lookup_nfs_entry(session, std::move(repo_dir), "refs");
  if (!refs) co_return std::unexpected(refs.error());
  if (!*refs) co_return Result();
  auto entries = co_await list_nfs_dir(session, **refs);
  if (!entries) co_return std::unexpected(entries.error());
  // The next "main" of a publication is no ref until it is renamed.
  std::erase_if(*entries, [](const NfsDirEntry& e) { return e.name == kNextMainRefName; });
  if (entries->empty()) co_return Result();
  // After sorting, "main" wins if present, else the first name: refs {"dev", "main", "v1"} give
  // "main", and {"dev", "v1"} give "dev".
  std::sort(entries->begin(), entries->end(), [](const NfsDirEntry& a, const NfsDirEntry& b) { return a.name < b.name; });
  std::string name = entries->front().name;
  for (const auto& e : *entries) {
    if (e.name == "main") name = "main";
  }
  auto ref = co_await call_nfs_lookup(session, **refs, name);
  if (!ref) co_return std::unexpected(ref.error());
  // A ref that is not found by the lookup gives no revision rather than an error.
  if (!*ref) co_return Result();
  // Only the first 4096 bytes are read. They are made valid UTF-8 and trimmed, so a trailing
  // newline does not fail the hex check.
  auto head = co_await read_nfs_file_head(session, (*ref)->handle, 4096);
  if (!head) co_return std::unexpected(head.error());
  const std::string decoded = text::to_valid_utf8(*head);
  const std::string trimmed(text::trim_unicode(decoded));
  if (!is_revision_text(trimmed)) co_return Result();
  co_return Result(trimmed);
}

// Errors are stored in `outcome` instead of being returned early, so once the session is open
// every path reaches close_nfs_origin. `outcome` starts as an empty optional, which is what any
// missing step leaves behind.
Async<std::optional<OriginSnapshotListing>> list_nfs_origin_snapshots(NfsOriginConfig config, rt::ClockPtr clock,
                                                                      std::string repo_id) {
  using Result = std::optional<OriginSnapshotListing>;
  auto session = co_await open_nfs_origin(config, clock);
  if (!session) co_return std::unexpected(session.error());
  std::expected<Result, std::string> outcome = Result();
  auto hub = co_await lookup_nfs_entry(*session, session->root_handle, "hub");
  if (!hub) {
    outcome = std::unexpected(hub.error());
  } else if (*hub) {
    auto repo = co_await lookup_nfs_entry(*session, **hub, format_repo_dir_name(repo_id));
    if (!repo) {
      outcome = std::unexpected(repo.error());
    } else if (*repo) {
      auto revision = co_await read_nfs_repo_main_ref(*session, **repo);
      if (!revision) {
        outcome = std::unexpected(revision.error());
      } else if (*revision) {
        auto snapshots = co_await lookup_nfs_entry(*session, **repo, "snapshots");
        // revision_dir is looked up only when snapshots exists. Otherwise it stays an empty
        // optional, and the branches below treat it as "none" without an error.
        std::expected<std::optional<FileHandle>, std::string> revision_dir = std::optional<FileHandle>();
        if (snapshots && *snapshots) revision_dir = co_await lookup_nfs_entry(*session, **snapshots, **revision);
        if (!snapshots) {
          outcome = std::unexpected(snapshots.error());
        } else if (!revision_dir) {
          outcome = std::unexpected(revision_dir.error());
        } else if (*snapshots && *revision_dir) {
          std::vector<NfsSnapshotFile> files;
          std::vector<FileHandle> stack{**repo, **snapshots, **revision_dir};
          auto walked = co_await walk_nfs_snapshot_files(*session, std::move(stack), std::string(), files, 0);
          if (!walked) {
            outcome = std::unexpected(walked.error());
          } else if (!files.empty()) {
            OriginSnapshotListing listing;
            listing.revision = **revision;
            for (const auto& f : files) listing.total_bytes = saturating_add(listing.total_bytes, f.size);
            listing.files = std::move(files);
            outcome = Result(std::move(listing));
          }
        }
      }
    }
  }
  co_await close_nfs_origin(std::move(*session));
  co_return outcome;
}

// Returns the first entry with the metadata name. The vector is taken by value so that entry can
// be moved out.
std::optional<NfsDirEntry> find_private_metadata_entry(std::vector<NfsDirEntry> entries) {
  for (auto& e : entries) {
    if (e.name == kPrivateMetadataName) return std::move(e);
  }
  return std::nullopt;
}

bool check_origin_private_repo(const cache::PrivateModelMetadata& metadata, std::string_view repo_id,
                               std::string_view revision, const std::vector<NfsSnapshotFile>& files) {
  if (!cache::validate_private_model_metadata(metadata, repo_id, revision)) return false;
  // Indexes the walked files by path; a repeated path keeps its last size. Snapshot files absent
  // from the manifest do not make the check fail.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : files) sizes[f.path] = f.size;
  for (const auto& f : metadata.manifest.files) {
    auto it = sizes.find(f.path);
    if (it == sizes.end() || it->second != f.size) return false;
  }
  return true;
}

// Levels deeper than kMaxWalkDepth add 0 instead of failing. Directories without a handle are
// skipped, and every other entry adds the size its listing reported.
Async<std::uint64_t> measure_nfs_tree_bytes(NfsOriginSession& session, FileHandle dir, std::uint32_t depth) {
  if (depth > kMaxWalkDepth) co_return std::uint64_t{0};
  auto entries = co_await list_nfs_dir(session, std::move(dir));
  if (!entries) co_return std::unexpected(entries.error());
  std::uint64_t total = 0;
  for (auto& e : *entries) {
    if (e.kind == FileType::Dir) {
      if (!e.handle) continue;
      auto sub = co_await measure_nfs_tree_bytes(session, std::move(*e.handle), depth + 1);
      if (!sub) co_return std::unexpected(sub.error());
      total = saturating_add(total, *sub);
    } else {
      total = saturating_add(total, e.size);
    }
  }
  co_return total;
}

Async<std::vector<OriginInventoryEntry>> list_nfs_origin_inventory(NfsOriginConfig config, rt::ClockPtr clock,
                                                                   std::size_t limit) {
  auto session = co_await open_nfs_origin(config, clock);
  if (!session) co_return std::unexpected(session.error());
  auto listed = co_await list_inventory_in(*session, limit);
  // The session is closed whether the listing succeeded or failed; the listing's own result is
  // returned.
  co_await close_nfs_origin(std::move(*session));
  co_return listed;
}

}  // namespace mrvn::cache::origin::nfs
