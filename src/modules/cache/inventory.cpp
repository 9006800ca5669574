/*
 * Builds the model inventory the worker reports. It lists repository directories with a resolved
 * snapshot under each root's hub and turns each into a JSON entry with revision, size, private
 * metadata and GGUF quantisation groups. Entries listed from a shared origin are then appended, up
 * to kModelInventoryLimit, and a digest of the whole list is added. scan_model_inventory is the
 * full scan; rescan_inventory_repos patches the primary root's entries for named repositories into
 * the current snapshot when the scan input is unchanged, and otherwise returns none so a full scan
 * runs. The two coroutines run the scan through rt::offload and replace the snapshot in
 * ModelInventoryStore under its lock. OriginListingCache keeps the last NFS origin listing by
 * label, limit and age.
 */
#include "modules/cache/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <system_error>
#include <utility>

#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/purge.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::cache";

// Example: a = UINT64_MAX - 1 and b = 5 give UINT64_MAX instead of wrapping to 3, so a huge group
// never sorts as small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The quantisation token of a GGUF file name: capture group 1 of the last
// match, or the name without its extension.
std::string quant_label(std::string_view relative_path) {
  // Only the base name after the last '/' is matched, so directory names never supply a token.
  std::string name(relative_path.substr(relative_path.rfind('/') == std::string_view::npos
                                            ? 0
                                            : relative_path.rfind('/') + 1));
  std::string without_extension = name;
  // The fallback keeps the original case and cuts at the last dot; a dot at index 0 is kept, so a
  // name like ".x" stays whole.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) without_extension.resize(dot);
  // The extension is stripped before matching so it can never form part of a match.
  if (name.ends_with(".gguf") || name.ends_with(".GGUF")) name.resize(name.size() - 5);
  std::optional<std::string> last;
  std::size_t pos = 0;
  std::smatch m;
  while (pos <= name.size()) {
    // When resuming inside the name, match_prev_avail tells the regex that a character precedes
    // the start, so anchors and word boundaries are judged against the real neighbour.
    const auto flags = pos == 0 ? std::regex_constants::match_default : std::regex_constants::match_prev_avail;
    if (!std::regex_search(name.cbegin() + static_cast<std::ptrdiff_t>(pos), name.cend(), m, gguf_quant_pattern(),
                           flags)) {
      break;
    }
    last = m[1].str();
    // Resume at the token itself so that its separator can lead the next one.
    pos = static_cast<std::size_t>(m[1].first - name.cbegin()) + 1;
  }
  // With no match the label is the base name cut at its last dot, so "x/y.z.gguf" would give
  // "y.z".
  return last.value_or(without_extension);
}

// Origin entries always carry disk "shared" and a null revision when none is known; they never get
// quant fields.
json::Value origin_entry_value(const OriginInventoryEntry& e) {
  json::Value entry = json::Value::object();
  entry["hfRepo"] = e.repo_id;
  entry["revision"] = e.revision ? json::Value(*e.revision) : json::Value(nullptr);
  entry["sizeGb"] = bytes_to_rounded_gb(e.size_bytes);
  entry["sizeBytes"] = e.size_bytes;
  entry["disk"] = "shared";
  if (e.private_metadata) entry["privateMetadata"] = *e.private_metadata;
  return entry;
}

// Returns the fallback when the key is missing or not a string, e.g. a null revision gives "".
std::string text_member(const json::Value& entry, const char* key, std::string_view fallback = {}) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::string compact(const json::Value& value) {
  auto text = json::write_compact(value);
  // If the compact writer fails, dump() still gives the digest a text for the metadata.
  return text ? *text : value.dump();
}

}  // namespace

// The primary root comes first and is the one rescan_inventory_repos treats as primary; any extra
// disk at the primary's location is skipped so it is not listed twice.
InventoryScanInput inventory_input_from_disks(const ResolvedCacheDisks& disks) {
  InventoryScanInput input;
  input.roots.push_back({disks.primary_disk.host_path, "primary"});
  for (const auto& d : disks.disks) {
    if (is_same_location(d.host_path, disks.primary_disk.host_path)) continue;
    input.roots.push_back({d.host_path, "extra"});
  }
  input.shared_origin = disks.shared_origin;
  input.shared_origin_inventory = disks.shared_origin_inventory;
  return input;
}

ModelInventorySnapshot ModelInventoryStore::read() {
  // Copies the snapshot out under the lock; if the lock yields nothing, an empty snapshot is
  // returned.
  if (auto guard = snapshot.lock()) return **guard;
  return {};
}

bool is_private_repo_id(std::string_view repo_id) { return repo_id.starts_with(kPrivateRepoPrefix); }

// A missing or unreadable directory gives an empty list; names that are not valid UTF-8 are
// dropped, and the order is that of readdir.
std::vector<std::string> list_dir_entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (text::is_valid_utf8(name)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

namespace {

// Adds the GGUF weight files under the directory `dir` of the repository
// open as `repo_fd`; `snapshot` and `sub` are the paths of the snapshot
// from the repository and of `dir` from the snapshot.
void collect_gguf_weight_files(int repo_fd, const std::string& snapshot, UniqueFd dir, const std::string& sub,
                               std::vector<GgufWeightFile>& out) {
  auto entries = files::list_directory_entries(dir.get());
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string relative = sub.empty() ? entry.name : sub + '/' + entry.name;
    // DT_UNKNOWN entries are tried as directories too; the open refuses links, so a linked
    // directory is never descended into.
    if (entry.type == DT_DIR || entry.type == DT_UNKNOWN) {
      if (UniqueFd inner = files::open_directory_nofollow_at(dir.get(), entry.name.c_str())) {
        collect_gguf_weight_files(repo_fd, snapshot, std::move(inner), relative, out);
        continue;
      }
      // Not a directory (any longer): what it is now decides.
    }
    const std::string lower = text::ascii_lower(entry.name);
    // Matching is case-insensitive; projector files starting with "mmproj" are not weights, and
    // paths that are not valid UTF-8 are skipped.
    if (!lower.ends_with(".gguf") || lower.starts_with("mmproj") || !text::is_valid_utf8(relative)) continue;
    struct stat st {};
    // lstat-style, so a link is seen as a link and not as its target.
    if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A link counts with what it resolves to beneath the repository.
      auto file = files::open_beneath(repo_fd, snapshot + '/' + relative, O_PATH, files::FollowLinks::Yes);
      // A link that does not resolve, or cannot be opened from the repository, is skipped; on
      // success st describes the target, so its size is counted.
      if (!file || ::fstat(file->get(), &st) != 0) continue;
    }
    // Sockets, FIFOs and other non-regular files are never listed.
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(GgufWeightFile{relative, static_cast<std::uint64_t>(st.st_size)});
  }
}

}  // namespace

std::vector<GgufWeightFile> list_gguf_weight_files(const fs::path& repo_dir, std::string_view revision) {
  std::vector<GgufWeightFile> out;
  // The revision must be one plain path component: empty, ".", "..", or anything holding '/' or
  // NUL yields an empty list, so "snapshots/" + revision stays one level down.
  if (revision.empty() || revision == "." || revision == ".." ||
      revision.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return out;
  }
  // The repository directory itself must not be a link; if it cannot be opened, the list is empty.
  const UniqueFd repo = files::open_directory_nofollow_at(AT_FDCWD, repo_dir.c_str());
  if (!repo) return out;
  const std::string snapshot = "snapshots/" + std::string(revision);
  auto dir = files::open_beneath(repo.get(), snapshot, O_RDONLY | O_DIRECTORY | O_NONBLOCK, files::FollowLinks::Yes);
  if (dir) collect_gguf_weight_files(repo.get(), snapshot, std::move(*dir), "", out);
  return out;
}

// Only the relative paths, in the order list_gguf_weight_files found them.
std::vector<std::string> find_gguf_weight_files(const fs::path& repo_dir, std::string_view revision) {
  std::vector<std::string> out;
  for (auto& file : list_gguf_weight_files(repo_dir, revision)) out.push_back(std::move(file.relative));
  return out;
}

std::optional<json::Value> load_private_metadata_value(const fs::path& repo_dir, std::string_view repo_id,
                                                       std::string_view revision) {
  // Any load failure gives none, which local_repo_entry treats as a private model to leave out.
  auto metadata = cache::load_private_model_metadata(repo_dir, repo_id, revision);
  if (!metadata) return std::nullopt;
  return cache::serialize_private_model_metadata_value(*metadata);
}

namespace {

// (index, count) of a shard of a split GGUF file ("…-00002-of-00003.gguf");
// none for a file that is not a shard.
std::optional<std::pair<unsigned, unsigned>> gguf_shard_position(std::string_view file) {
  const std::string lower = text::ascii_lower(file);
  constexpr std::string_view kExtension = ".gguf";
  constexpr std::size_t kShardLen = 15;  // "-00001-of-00003"
  // At least 20 characters are needed: ".gguf" plus the 15-character shard tail.
  if (!lower.ends_with(kExtension) || lower.size() < kExtension.size() + kShardLen) return std::nullopt;
  const std::string_view tail = std::string_view(lower).substr(lower.size() - kExtension.size() - kShardLen, kShardLen);
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Example: "m-00002-of-00003.gguf" has tail "-00002-of-00003": '-' at 0, "-of-" at 6, five
  // digits on each side, giving (2, 3).
  if (tail[0] != '-' || tail.substr(6, 4) != "-of-" || !digits(tail.substr(1, 5)) || !digits(tail.substr(10))) {
    return std::nullopt;
  }
  return std::pair{static_cast<unsigned>(std::stoul(std::string(tail.substr(1, 5)))),
                   static_cast<unsigned>(std::stoul(std::string(tail.substr(10))))};
}

// A split file counts only with every one of its shards: a group that lost
// some (a removal killed half-way) cannot be loaded.
bool has_every_shard(const QuantGroup& group) {
  std::set<unsigned> seen;
  std::optional<unsigned> count;
  for (const auto& file : group.files) {
    const auto position = gguf_shard_position(file);
    // A file without a shard tail is fine only as the group's sole file; beside shards it makes
    // the group unusable.
    if (!position) return group.files.size() == 1;
    // All shards must agree on the count, and indexes run from 1 to it; e.g. "-00000-of-00002" or
    // "-00003-of-00002" rejects the group.
    if (count && *count != position->second) return false;
    count = position->second;
    if (position->first < 1 || position->first > *count) return false;
    seen.insert(position->first);
  }
  // Duplicate indexes collapse in the set, so a group with shard 1 twice and no shard 2 of 2
  // fails; an empty group has no count and fails too.
  return count && seen.size() == *count;
}

}  // namespace

std::vector<QuantGroup> scan_snapshot_gguf_groups(const fs::path& repo_dir) {
  const fs::path snapshots_dir = repo_dir / "snapshots";
  auto snapshots = list_snapshot_dirs(snapshots_dir);
  if (snapshots.empty()) return {};
  const auto main = read_main_ref_revision(repo_dir);
  // The main ref's snapshot sorts first, the rest by revision name, so a group key found in main
  // is owned by main's revision.
  std::sort(snapshots.begin(), snapshots.end(), [&main](const auto& a, const auto& b) {
    const bool a_main = main && a.first == *main;
    const bool b_main = main && b.first == *main;
    if (a_main != b_main) return a_main;
    return a.first < b.first;
  });

  std::vector<QuantGroup> groups;
  for (const auto& [revision, dir] : snapshots) {
    for (auto& [file, size] : list_gguf_weight_files(repo_dir, revision)) {
      // Files of different revisions with the same group key meet here; only the first revision
      // that brought the key adds files to it.
      const std::string key = derive_gguf_group_name(file);
      auto it = std::find_if(groups.begin(), groups.end(), [&key](const QuantGroup& g) { return g.group_key == key; });
      if (it != groups.end()) {
        // Other revisions' copies and repeats of the same file are ignored, so weight_bytes counts
        // each file once.
        if (it->revision == revision && std::find(it->files.begin(), it->files.end(), file) == it->files.end()) {
          it->files.push_back(file);
          it->weight_bytes = saturating_add(it->weight_bytes, size);
        }
        continue;
      }
      // A new group starts with this file's size and takes its label from its first file.
      groups.push_back(QuantGroup{key, quant_label(file), {file}, size, revision});
    }
  }
  // Split groups missing any shard are dropped before sorting, so they never take a place under
  // the cap.
  std::erase_if(groups, [](const QuantGroup& g) { return !has_every_shard(g); });
  for (auto& g : groups) std::sort(g.files.begin(), g.files.end());
  // Ascending weight, then label, so truncation to kQuantGroupLimit keeps the smallest groups.
  std::sort(groups.begin(), groups.end(), [](const QuantGroup& a, const QuantGroup& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });
  if (groups.size() > kQuantGroupLimit) groups.resize(kQuantGroupLimit);
  return groups;
}

json::Value serialize_quant_groups_value(const std::vector<QuantGroup>& groups) {
  json::Value out = json::Value::array();
  for (const auto& g : groups) {
    json::Value item = json::Value::object();
    item["groupKey"] = g.group_key;
    item["label"] = g.label;
    item["files"] = g.files;
    item["weightBytes"] = g.weight_bytes;
    item["revision"] = g.revision;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<std::string> collect_quant_group_keys(const std::vector<QuantGroup>& groups) {
  std::vector<std::string> keys;
  keys.reserve(groups.size());
  for (const auto& g : groups) keys.push_back(g.group_key);
  return keys;
}

// Each entry becomes a line "hfRepo@revision@disk@quants@metadata", with disk defaulting to
// "primary" and non-object entries giving "@@primary@@".
std::string compute_inventory_digest(const std::vector<json::Value>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const auto& entry : entries) {
    std::string quants;
    std::string metadata;
    if (entry.is_object()) {
      if (const auto q = entry.find("quants"); q != entry.end() && q->is_array()) {
        bool first = true;
        for (const auto& item : *q) {
          if (!item.is_string()) continue;
          if (!first) quants += ',';
          quants += item.get<std::string>();
          first = false;
        }
      }
      // Metadata enters in compact form, so a change in any metadata field changes the digest.
      if (const auto m = entry.find("privateMetadata"); m != entry.end()) metadata = compact(*m);
    }
    const bool object = entry.is_object();
    lines.push_back((object ? text_member(entry, "hfRepo") : "") + '@' + (object ? text_member(entry, "revision") : "") +
                    '@' + (object ? text_member(entry, "disk", "primary") : "primary") + '@' + quants + '@' +
                    metadata);
  }
  // Sorting the lines makes the digest independent of entry order, so a rescan that reorders
  // entries keeps it.
  std::sort(lines.begin(), lines.end());
  // 64-bit FNV-1a over the sorted lines joined by '\n'; the result is hex-encoded by
  // text::hex_u64.
  std::uint64_t h = 14695981039346656037ULL;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) h = (h ^ static_cast<unsigned char>('\n')) * 1099511628211ULL;
    for (const char c : lines[i]) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return text::hex_u64(h);
}

std::optional<std::vector<OriginInventoryEntry>> OriginListingCache::lookup(const std::string& label,
                                                                           std::size_t limit, rt::Duration max_age) {
  auto guard = listing_.lock();
  if (!guard) return std::nullopt;
  const auto& cached = **guard;
  // Misses when nothing is stored, the origin label differs, or the listing is older than max_age.
  if (!cached || cached->label != label || clock_->now() - cached->at > max_age) return std::nullopt;
  // Fewer entries than the limit asked for means the origin had no more, so the listing answers
  // any larger limit too.
  const bool complete = cached->entries.size() < cached->limit;
  // Example: stored with limit 10 and 4 entries, a lookup for 50 returns those 4; stored with
  // limit 10 and 10 entries, a lookup for 20 misses and one for 5 returns the first 5.
  if (cached->limit < limit && !complete) return std::nullopt;
  std::vector<OriginInventoryEntry> out(cached->entries.begin(),
                                        cached->entries.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(limit, cached->entries.size())));
  return out;
}

void OriginListingCache::store(const std::string& label, std::size_t limit,
                               std::vector<OriginInventoryEntry> entries) {
  // Replaces any earlier listing and stamps it with the current time.
  if (auto guard = listing_.lock()) **guard = Listing{label, clock_->now(), std::move(entries), limit};
}

void OriginListingCache::invalidate() {
  if (auto guard = listing_.lock()) (**guard).reset();
}

namespace {

// The entry of the repository directory `name` of `hub`, which has a
// resolved snapshot; none when the name is no repository's or a private
// model's metadata is missing.
std::optional<json::Value> local_repo_entry(const fs::path& hub, const std::string& name, const std::string& disk,
                                            std::optional<std::uint64_t> measured = std::nullopt) {
  const fs::path repo_dir = hub / name;
  const auto repo_id = parse_repo_dir_name(name);
  // A hub name that does not parse as a repository directory gives no entry.
  if (!repo_id) return std::nullopt;
  const auto revision = read_main_ref_revision(repo_dir);
  std::optional<json::Value> metadata;
  // A private model is listed only with a main ref revision and loadable metadata for it.
  if (is_private_repo_id(*repo_id)) {
    if (revision) metadata = load_private_metadata_value(repo_dir, *repo_id, *revision);
    if (!metadata) return std::nullopt;
  }
  // A size already measured by the caller avoids walking the tree again.
  const std::uint64_t size = measured ? *measured : measure_tree_bytes(repo_dir);
  json::Value entry = json::Value::object();
  entry["hfRepo"] = *repo_id;
  entry["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
  entry["sizeGb"] = bytes_to_rounded_gb(size);
  entry["sizeBytes"] = size;
  entry["disk"] = disk;
  if (metadata) entry["privateMetadata"] = std::move(*metadata);
  // Quant fields are added only when at least one complete group exists.
  const auto groups = scan_snapshot_gguf_groups(repo_dir);
  if (!groups.empty()) {
    entry["quants"] = collect_quant_group_keys(groups);
    entry["quantSelections"] = serialize_quant_groups_value(groups);
  }
  return entry;
}

// What a scan's result depends on besides the files: its roots and origin.
std::string scan_input_key(const InventoryScanInput& input) {
  std::string key;
  // The NUL between path and disk label cannot occur inside a path, so distinct root lists never
  // produce the same key.
  for (const auto& root : input.roots) key += root.root.native() + '\0' + root.disk + '\n';
  if (input.shared_origin) key += format_origin_source_label(*input.shared_origin);
  // The flag is part of the key, so turning origin listing on or off also forces a full scan.
  key += input.shared_origin_inventory ? "\n1" : "\n0";
  return key;
}

// A repository directory the inventory lists: a directory, never a link
// planted in the hub, with a resolved snapshot.
bool is_listed_repo_dir(const fs::path& repo_dir) {
  struct stat st {};
  // lstat, so a link placed in the hub is never listed even when it points at a real repository.
  if (::lstat(repo_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return has_resolved_snapshot(repo_dir);
}

}  // namespace

ModelInventorySnapshot scan_model_inventory(const InventoryScanInput& input, OriginListingCache& origin_listing,
                                            NfsOriginAccess& nfs) {
  ModelInventorySnapshot out;
  // Recorded so rescan_inventory_repos can refuse to patch a snapshot built from other roots or
  // another origin.
  out.scanned_input = scan_input_key(input);
  auto& entries = out.entries;
  for (const auto& root : input.roots) {
    const fs::path hub = join_hub_dir(root.root);
    std::vector<std::string> names = list_dir_entry_names(hub);
    // Sorted names keep each root's entries in directory-name order, which rescan_inventory_repos
    // rebuilds through its map.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Staging directories are skipped so half-made repositories are not listed.
      if (is_repo_staging_dir_name(name)) continue;
      if (!is_listed_repo_dir(hub / name)) continue;
      // The cap is checked only when another listed repository exists, so truncated means at least
      // one more was left out.
      if (entries.size() >= kModelInventoryLimit) {
        out.truncated = true;
        break;
      }
      if (auto entry = local_repo_entry(hub, name, root.disk)) entries.push_back(std::move(*entry));
    }
    if (out.truncated) break;
  }

  if (!out.truncated && input.shared_origin && input.shared_origin_inventory) {
    const auto& origin = *input.shared_origin;
    // One more than the room left is asked for, so a listing that would overflow is seen and sets
    // truncated; e.g. a cap of 100 with 98 local entries asks for 3.
    const std::size_t limit = std::max<std::size_t>(kModelInventoryLimit + 1 - entries.size(), 1);
    std::expected<std::vector<OriginInventoryEntry>, std::string> listed;
    // Only NFS origins go through the listing cache; other origin kinds are listed on every scan.
    if (std::holds_alternative<manifest::SharedOrigin::Nfs>(origin.value)) {
      const std::string label = format_origin_source_label(origin);
      if (auto cached = origin_listing.lookup(label, limit, kOriginInventoryMaxAge)) {
        listed = std::move(*cached);
      } else {
        listed = collect_shared_origin_inventory(nfs, origin, limit);
        // Only a successful listing is cached, so a failure is retried on the next scan.
        if (listed) origin_listing.store(label, limit, *listed);
      }
    } else {
      listed = collect_shared_origin_inventory(nfs, origin, limit);
    }
    // A failed listing is logged and the scan still returns the local entries, untruncated.
    if (!listed) {
      log::warn(kTarget, "shared origin inventory unavailable",
                {{"error", listed.error()}, {"origin", format_origin_label(origin)}});
    } else {
      for (const auto& e : *listed) {
        if (entries.size() >= kModelInventoryLimit) {
          out.truncated = true;
          break;
        }
        // Private origin models without metadata are skipped, as for local ones.
        if (is_private_repo_id(e.repo_id) && !e.private_metadata) continue;
        entries.push_back(origin_entry_value(e));
      }
    }
  }
  out.digest = compute_inventory_digest(entries);
  return out;
}

std::optional<ModelInventorySnapshot> rescan_inventory_repos(const ModelInventorySnapshot& current,
                                                            const InventoryScanInput& input,
                                                            const std::vector<std::string>& repo_ids,
                                                            const MeasuredTrees& measured) {
  // Returning none makes the caller run a full scan: a truncated snapshot, one with no scan key
  // (such as the empty default), or one from other inputs cannot be patched.
  if (current.truncated || input.roots.empty() || current.scanned_input.empty() ||
      current.scanned_input != scan_input_key(input)) {
    return std::nullopt;
  }
  const InventoryRoot& primary = input.roots.front();
  const fs::path hub = join_hub_dir(primary.root);
  // The primary root's entries lead the snapshot, by directory name.
  const auto on_primary = [&primary](const json::Value& entry) {
    if (!entry.is_object()) return false;
    const auto disk = entry.find("disk");
    return disk != entry.end() && disk->is_string() && disk->get<std::string>() == primary.disk;
  };
  // Counts the leading entries on the primary disk, which are exactly the primary root's entries.
  std::size_t local = 0;
  while (local < current.entries.size() && on_primary(current.entries[local])) ++local;
  std::map<std::string, json::Value> primary_entries;
  for (std::size_t i = 0; i < local; ++i) {
    const json::Value& entry = current.entries[i];
    const auto repo = entry.find("hfRepo");
    // An entry without a string hfRepo means the snapshot cannot be rebuilt by name.
    if (repo == entry.end() || !repo->is_string()) return std::nullopt;
    primary_entries.insert_or_assign(format_repo_dir_name(repo->get<std::string>()), entry);
  }
  // Two entries mapping to one directory name collapse in the map, and then the count no longer
  // matches.
  if (primary_entries.size() != local) return std::nullopt;
  for (const std::string& repo_id : repo_ids) {
    // An unsafe id gives none before any directory name is built from it.
    if (!is_safe_repo_id(repo_id)) return std::nullopt;
    const std::string name = format_repo_dir_name(repo_id);
    // The old entry goes first, so a repository that was removed, or that no longer yields an
    // entry, disappears.
    primary_entries.erase(name);
    if (!is_listed_repo_dir(hub / name)) continue;
    // Only the primary root is rescanned; repositories on extra roots keep their old entries.
    const auto bytes = measured.find(repo_id);
    auto entry = local_repo_entry(hub, name, primary.disk,
                                  bytes == measured.end() ? std::nullopt : std::optional(bytes->second));
    // A reused measured size skips the tree walk in local_repo_entry.
    if (entry) primary_entries.emplace(name, std::move(*entry));
  }
  ModelInventorySnapshot out;
  out.scanned_input = current.scanned_input;
  // A change of count moves the cap or the origin's share of it: only a
  // full scan says what then falls out.
  if (primary_entries.size() != local) {
    // Example: cap 100 with 40 entries of which 30 are primary; if 31 primary entries remain, the
    // total is 41 and the patch goes ahead.
    const std::size_t total = current.entries.size() - local + primary_entries.size();
    if (total >= kModelInventoryLimit) return std::nullopt;
  }
  out.entries.reserve(current.entries.size() - local + primary_entries.size());
  // The map orders primary entries by directory name, the same order a full scan gives, followed
  // by the extra and origin entries as they were.
  for (auto& [name, entry] : primary_entries) out.entries.push_back(std::move(entry));
  for (std::size_t i = local; i < current.entries.size(); ++i) out.entries.push_back(current.entries[i]);
  // The digest is recomputed over the patched list.
  out.digest = compute_inventory_digest(out.entries);
  return out;
}

boost::asio::awaitable<void> refresh_inventory_repos(InventoryScanInput input, ModelInventoryStorePtr store,
                                                     NfsOriginAccessPtr nfs, std::vector<std::string> repo_ids,
                                                     MeasuredTrees measured) {
  ModelInventorySnapshot scanned = co_await rt::offload(
      [](InventoryScanInput in, ModelInventoryStorePtr target, NfsOriginAccessPtr access,
         std::vector<std::string> repos, MeasuredTrees trees) {
        // The current snapshot is read inside the offloaded task; a full scan is done only when
        // patching is refused.
        if (auto updated = rescan_inventory_repos(target->read(), in, repos, trees)) return std::move(*updated);
        return scan_model_inventory(in, target->origin_listing, *access);
      },
      std::move(input), store, std::move(nfs), std::move(repo_ids), std::move(measured));
  // The new snapshot replaces the old one under the lock; if the lock yields nothing, the result
  // is dropped.
  if (auto guard = store->snapshot.lock()) **guard = std::move(scanned);
}

boost::asio::awaitable<void> collect_model_inventory(InventoryScanInput input, ModelInventoryStorePtr store,
                                                     NfsOriginAccessPtr nfs) {
  // Always a full scan, run off the calling executor since it walks directories and may list the
  // origin.
  ModelInventorySnapshot scanned = co_await rt::offload(
      [](InventoryScanInput in, ModelInventoryStorePtr target, NfsOriginAccessPtr access) {
        return scan_model_inventory(in, target->origin_listing, *access);
      },
      std::move(input), store, std::move(nfs));
  if (auto guard = store->snapshot.lock()) **guard = std::move(scanned);
}

}  // namespace mrvn::cache
