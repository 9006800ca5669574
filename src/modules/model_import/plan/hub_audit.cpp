/*
 * Audits one hub-cache repository directory against a single snapshot revision and turns it into
 * import units with their file plans. Snapshot files come from the repository tree walk already
 * made, when walk_stands_for_repository accepts it, or else from a fresh walk of disk. The
 * matching listing check, listing_reason_from_walk or listing_reason, then decides whether the
 * directory holds anything the revision does not account for. Files are sorted by path and split
 * into GGUF groups keyed by shard name, other weights and shared files. Each group becomes a quant
 * unit that carries the shared files; with no groups, the whole snapshot becomes one repository
 * unit.
 */
#include "modules/model_import/plan/hub_audit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/model_import/plan/unit_id.hpp"
#include "modules/model_import/source/source_paths.hpp"

namespace mrvn::model_import {
namespace fs = std::filesystem;

namespace {

// Reason for link mode when any file in a plan lies on a device other than the primary cache's;
// link_mode in the audit uses it.
constexpr std::string_view kLinkReason = "source files and primary cache are on different filesystems";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

const RE2& gguf_quantization_regex() {
  // Case-insensitive and anchored at the start of the text it is given. gguf_quant_label feeds it
  // each suffix that begins at a separator boundary, so a match means a token starts there. It is
  // static so the pattern compiles once.
  static const RE2 pattern(R"((?i)^((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4))");
  return pattern;
}

bool is_label_separator(char c) { return c == '-' || c == '.' || c == '_'; }

/// The group key of a GGUF weight: the shared name of split shards with
/// ".gguf" kept, so that it still names a GGUF file.
std::string gguf_group_key(std::string_view relative_path) {
  // For the GGUF paths the audit passes, an unchanged result is already a ".gguf" name, so only a
  // shortened shard name gets the extension back.
  std::string key = cache::derive_gguf_group_name(relative_path);
  if (key != relative_path) key += ".gguf";
  return key;
}

// error holds an errno value; 0 means names is valid.
struct Names {
  std::vector<std::string> names;
  int error = 0;
};

// A failed listing gives empty names and the error code; find_unreferenced_below reads ENOENT with
// no names as a missing directory.
Names list_directory(const fs::path& dir) {
  auto names = list_directory_names(dir);
  if (!names) return Names{{}, names.error()};
  return Names{std::move(*names), 0};
}

// files holds indices into the sorted snapshot files in ascending order, because the audit visits
// the files in that order; weight_bytes is summed through add_source_size.
struct Group {
  std::string key;
  std::string label;
  std::vector<std::size_t> files;
  std::uint64_t weight_bytes = 0;
};

constexpr std::string_view kNotRepresented =
    "repository contains cache content that is not represented by the listed revision";

// Linear scan that returns the first entry with that exact path.
const WalkedEntry* find_entry(const RepositoryTreeWalk& tree, std::string_view relative) {
  for (const auto& entry : tree.entries) {
    if (entry.relative_path == relative) return &entry;
  }
  return nullptr;
}

// An absent entry counts as not a directory, so a missing path fails the checks that use this.
bool is_directory_entry(const WalkedEntry* entry) {
  return entry != nullptr && entry->kind == WalkedEntry::Kind::Directory;
}

/// `tail` when `relative` is `dir` + "/" + `tail`, with `tail` one component.
std::optional<std::string_view> child_name(std::string_view relative, std::string_view dir) {
  // Example: "snapshots/abc" under "snapshots" gives "abc"; "snapshots" itself and "snapshotsx/a"
  // fail this test, and "snapshots/abc/def" fails the next one.
  if (relative.size() <= dir.size() + 1 || !relative.starts_with(dir) || relative[dir.size()] != '/') return std::nullopt;
  const std::string_view tail = relative.substr(dir.size() + 1);
  if (tail.find('/') != std::string_view::npos) return std::nullopt;
  return tail;
}

/// The walk of the repository stands for the audit's own walks when it was
/// made of the same directory, and the active snapshot, "snapshots" and
/// "refs" were met as real directories; "blobs" is one or absent.
bool walk_stands_for_repository(const HubAuditInput& in) {
  const RepositoryTreeWalk* tree = in.walked;
  // The root comparison is byte-for-byte on the path text, and any failed condition makes the
  // audit walk the disk itself.
  if (tree == nullptr || !tree->canonical_root || tree->root.native() != in.repository_dir.native() ||
      !cache::is_snapshot_revision(in.revision)) {
    return false;
  }
  // A "blobs" that exists but is not a directory rejects the walk.
  const WalkedEntry* blobs = find_entry(*tree, "blobs");
  return is_directory_entry(find_entry(*tree, "snapshots")) && is_directory_entry(find_entry(*tree, "refs")) &&
         is_directory_entry(find_entry(*tree, "snapshots/" + in.revision)) &&
         (blobs == nullptr || is_directory_entry(blobs));
}

/// The snapshot walk of the active snapshot, read from the repository's.
std::expected<SnapshotWalk, std::string> snapshot_from_walk(const HubAuditInput& in) {
  // The trailing slash keeps sibling revisions out: for revision "abc", "snapshots/abcd/x" does
  // not match.
  const std::string prefix = "snapshots/" + in.revision + "/";
  // `root / relative` for a relative path of the walk, made as one text.
  const std::string& root = in.walked->root.native();
  // One buffer holds root plus "/" and is cut back to joined_base for each file, so the root is
  // not copied again per entry.
  std::string joined = root;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  const std::size_t joined_base = joined.size();
  SnapshotWalk out;
  for (const auto& entry : in.walked->entries) {
    // Directories are skipped; regular files keep their own path, and every other kind is treated
    // as a link whose target becomes the file path.
    if (!entry.relative_path.starts_with(prefix) || entry.kind == WalkedEntry::Kind::Directory) continue;
    std::string relative = entry.relative_path.substr(prefix.size());
    const bool on_primary = entry.device == in.primary_device;
    if (entry.kind == WalkedEntry::Kind::Regular) {
      joined.resize(joined_base);
      joined += entry.relative_path;
      out.files.push_back(SnapshotFile{std::move(relative), fs::path(joined), entry.size_bytes, on_primary,
                                       entry.device, entry.inode, /*via_link=*/false});
      continue;
    }
    // A link whose target could not be read ends the audit with the walk's error.
    if (entry.read_error != 0) {
      return fail("cannot read " + display_path(in.walked->root / entry.relative_path) + ": " +
                  system_error_text(entry.read_error));
    }
    // Targets are collected so the blob check can tell which cached blobs the snapshot uses.
    out.has_absolute_symlink |= entry.absolute;
    if (!paths::at_or_under_text(entry.target, in.repository_dir.native())) out.links_outside_repository = true;
    out.referenced_targets.insert(entry.target);
    out.files.push_back(SnapshotFile{std::move(relative), fs::path(entry.target), entry.size_bytes, on_primary,
                                     entry.device, entry.inode, /*via_link=*/true});
  }
  return out;
}

/// `listing_reason` read from the repository's walk (see
/// `walk_stands_for_repository`).
std::optional<std::string> listing_reason_from_walk(const RepositoryTreeWalk& tree, const SnapshotWalk& walk,
                                                    bool gguf_and_other_weights) {
  // Counts directories directly under "snapshots"; the active one is known to be among them, so
  // any count but 1 means another revision.
  std::size_t snapshots = 0;
  for (const auto& entry : tree.entries) {
    if (entry.kind == WalkedEntry::Kind::Directory && child_name(entry.relative_path, "snapshots")) ++snapshots;
  }
  // The reasons are tried in a fixed order and the first one found is returned, in the same order
  // as listing_reason on disk.
  if (snapshots != 1) return "repository contains another snapshot revision that is not listed";
  if (gguf_and_other_weights) return "repository contains weights in another format that are not listed";
  // Blob paths are built from the canonical root so they compare with the link targets held in
  // referenced_targets; the size test avoids "//" when the root is "/".
  std::string blob = tree.canonical_root->native();
  if (blob.size() > 1) blob += '/';
  const std::size_t blob_base = blob.size();
  for (const auto& entry : tree.entries) {
    if (!entry.relative_path.starts_with("blobs/")) continue;
    // Any link under "blobs" counts as an unreferenced blob.
    if (entry.kind == WalkedEntry::Kind::Link) {
      return "repository contains cached model blobs that are not referenced by the listed snapshot";
    }
    if (entry.kind != WalkedEntry::Kind::Regular) continue;
    blob.resize(blob_base);
    blob += entry.relative_path;
    if (!walk.referenced_targets.contains(blob)) {
      return "repository contains cached model blobs that are not referenced by the listed snapshot";
    }
  }
  for (const auto& entry : tree.entries) {
    const std::string_view name = entry.relative_path;
    // Only three top-level entries are allowed, and each must be a directory.
    if (name.find('/') == std::string_view::npos &&
        (entry.kind != WalkedEntry::Kind::Directory || (name != "blobs" && name != "refs" && name != "snapshots"))) {
      return std::string(kNotRepresented);
    }
  }
  for (const auto& entry : tree.entries) {
    const auto name = child_name(entry.relative_path, "refs");
    // Under "refs" only a regular file named "main" may appear; any other direct child, a
    // subdirectory included, is a reason.
    if (name && (entry.kind != WalkedEntry::Kind::Regular || *name != "main")) return std::string(kNotRepresented);
  }
  if (walk.links_outside_repository) return "repository links to model content outside its own root";
  return std::nullopt;
}

/// Why the repository directory holds more than the listed revision
/// represents, or none; errors end the audit.
std::expected<std::optional<std::string>, std::string> listing_reason(const fs::path& repo, const SnapshotWalk& walk,
                                                                      bool gguf_and_other_weights,
                                                                      const ImportStopCheck& stop) {
  const std::string not_represented(kNotRepresented);
  {
    // stat follows links, so a link to a directory counts as a revision, and an entry that cannot
    // be stat'ed is not counted. Example: the active snapshot plus one older revision gives 2.
    const auto snapshots = list_directory(repo / "snapshots");
    if (snapshots.error != 0) {
      return fail("cannot read repository snapshots: " + system_error_text(snapshots.error));
    }
    std::size_t directories = 0;
    for (const auto& name : snapshots.names) {
      struct stat st {};
      if (::stat((repo / "snapshots" / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++directories;
    }
    if (directories != 1) return std::optional<std::string>("repository contains another snapshot revision that is not listed");
  }
  if (gguf_and_other_weights) {
    return std::optional<std::string>("repository contains weights in another format that are not listed");
  }
  // The blob tree is scanned from depth 0; its errors, a stop included, end the audit.
  auto unreferenced = find_unreferenced_blobs(repo / "blobs", walk.referenced_targets, 0, stop);
  if (!unreferenced) return fail(std::move(unreferenced.error()));
  if (*unreferenced) {
    return std::optional<std::string>("repository contains cached model blobs that are not referenced by the listed snapshot");
  }
  {
    const auto root = list_directory(repo);
    if (root.error != 0) return fail("cannot read repository root: " + system_error_text(root.error));
    for (const auto& name : root.names) {
      // The stop check runs per entry, and its message becomes the audit's error.
      if (auto s = stop()) return fail(std::move(*s));
      struct stat st {};
      // lstat does not follow links, so a link named "blobs" counts as content that is not
      // represented.
      if (::lstat((repo / name).c_str(), &st) != 0) return fail("cannot inspect repository root: " + system_error_text(errno));
      if (!S_ISDIR(st.st_mode) || (name != "blobs" && name != "refs" && name != "snapshots")) {
        return std::optional<std::string>(not_represented);
      }
    }
  }
  {
    const auto refs = list_directory(repo / "refs");
    if (refs.error != 0) return fail("cannot read repository refs: " + system_error_text(refs.error));
    for (const auto& name : refs.names) {
      if (auto s = stop()) return fail(std::move(*s));
      struct stat st {};
      if (::lstat((repo / "refs" / name).c_str(), &st) != 0) {
        return fail("cannot inspect repository refs: " + system_error_text(errno));
      }
      if (!S_ISREG(st.st_mode) || name != "main") return std::optional<std::string>(not_represented);
    }
  }
  if (walk.links_outside_repository) {
    return std::optional<std::string>("repository links to model content outside its own root");
  }
  // An empty optional means the directory holds only what the revision lists.
  return std::optional<std::string>();
}

ModeAvailability available() { return ModeAvailability{true, std::nullopt}; }
ModeAvailability unavailable(std::string_view reason) { return ModeAvailability{false, std::string(reason)}; }

/// The repository directory relative to the source folder ("." for itself).
std::expected<std::string, std::string> relative_to_source(const fs::path& source, const fs::path& repo) {
  // The repository may be the source folder itself, giving "."; otherwise it must lie under it,
  // and generic_string gives '/' separators.
  if (paths::same_place(source, repo)) return std::string(".");
  if (!paths::at_or_under(repo, source)) return fail("repository escaped the selected source folder");
  const fs::path relative = repo.lexically_relative(source);
  std::string text = relative.generic_string();
  if (!text::is_valid_utf8(text)) return fail("repository path is not valid UTF-8");
  return text;
}

}  // namespace

// Only the last component is lowercased and tested, so a ".gguf" directory name earlier in the
// path does not count.
bool is_gguf_file(std::string_view path) { return text::ascii_lower(last_component(path)).ends_with(".gguf"); }

bool is_mmproj_file(std::string_view path) {
  const std::string name = text::ascii_lower(last_component(path));
  // The audit keeps mmproj files out of quant groups, so they become shared files that every quant
  // unit carries.
  return name.ends_with(".gguf") && name.starts_with("mmproj");
}

bool is_weight_file(std::string_view path) {
  const std::string name = text::ascii_lower(last_component(path));
  return name.ends_with(".safetensors") || name.ends_with(".bin") || name.ends_with(".pt") || name.ends_with(".pth");
}

// The result views into text, so text must outlive it.
std::string_view strip_gguf_extension(std::string_view text) {
  constexpr std::string_view kExtension = ".gguf";
  if (text.size() >= kExtension.size() &&
      text::equals_ignore_ascii_case(text.substr(text.size() - kExtension.size()), kExtension)) {
    return text.substr(0, text.size() - kExtension.size());
  }
  return text;
}

std::string gguf_quant_label(std::string_view stem) {
  const RE2& pattern = gguf_quantization_regex();
  std::optional<std::string_view> label;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    // Tries only positions at the start of the stem or just after a separator.
    if (i != 0 && !is_label_separator(stem[i - 1])) continue;
    re2::StringPiece rest(stem.data() + i, stem.size() - i);
    re2::StringPiece captured;
    if (!RE2::PartialMatch(rest, pattern, &captured)) continue;
    const std::size_t end = i + captured.size();
    // A match counts only when it ends the stem or a separator follows; a later match overwrites
    // an earlier one. Example: "Model-7B-Q4_K_M" fails at "Model" and "7B", and captures "Q4_K_M"
    // whole, since the suffix part is greedy.
    if (end == stem.size() || is_label_separator(stem[end])) label = stem.substr(i, captured.size());
  }
  // With no match the whole stem is the label.
  return std::string(label.value_or(stem));
}

std::optional<ProbeImportUnit> find_import_unit(const std::vector<ProbeImportUnit>& units, std::string_view id) {
  for (const auto& u : units) {
    // Returns a copy of the first unit whose id matches.
    if (u.id == id) return u;
  }
  return std::nullopt;
}

namespace {

/// `find_unreferenced_blobs` with the canonical path of `dir` when known:
/// then a regular file's canonical path is that joined with its name, as
/// every level below was met as a real directory.
std::expected<bool, std::string> find_unreferenced_below(const fs::path& dir, const std::optional<fs::path>& canonical,
                                                         const std::unordered_set<std::string>& referenced,
                                                         unsigned depth,
                                                         const ImportStopCheck& stop) {
  // Every directory level adds one to depth, so a tree nested deeper than kMaxWalkDepth ends the
  // scan with an error.
  if (depth > kMaxWalkDepth) return fail("source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth));
  const auto listing = list_directory(dir);
  // A missing directory holds nothing unreferenced.
  if (listing.error == ENOENT && listing.names.empty()) return false;
  if (listing.error != 0) return fail("cannot inspect repository blobs: " + system_error_text(listing.error));
  for (const auto& name : listing.names) {
    if (auto s = stop()) return fail(std::move(*s));
    const fs::path path = dir / name;
    struct stat st {};
    // lstat does not follow links; links fall into the final branch and count as unreferenced.
    if (::lstat(path.c_str(), &st) != 0) return fail("cannot inspect repository blob: " + system_error_text(errno));
    if (S_ISREG(st.st_mode)) {
      // With a known canonical directory, the file's canonical path is just a join, which saves
      // one realpath per file.
      if (canonical) {
        if (!referenced.contains((*canonical / name).native())) return true;
        continue;
      }
      // Without one, each file's canonical path is resolved directly, and a failure ends the scan
      // with an error.
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return fail("cannot resolve repository blob: " + system_error_text(errno));
      const std::string resolved_path(resolved);
      std::free(resolved);
      if (!referenced.contains(resolved_path)) return true;
    } else if (S_ISDIR(st.st_mode)) {
      // A subdirectory reached through lstat is a real directory, so its canonical path extends
      // the parent's.
      const std::optional<fs::path> sub = canonical ? std::optional<fs::path>(*canonical / name) : std::nullopt;
      auto inner = find_unreferenced_below(path, sub, referenced, depth + 1, stop);
      // Stops on an error or a found entry; a false result lets the scan go on.
      if (!inner || *inner) return inner;
    } else {
      // Links, FIFOs, sockets and devices count as unreferenced content.
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<bool, std::string> find_unreferenced_blobs(const fs::path& dir,
                                                         const std::unordered_set<std::string>& referenced,
                                                         unsigned depth, const ImportStopCheck& stop) {
  std::optional<fs::path> canonical;
  // When realpath fails, for example on a missing directory, files are resolved one by one, and a
  // missing directory is handled through the ENOENT listing.
  if (char* resolved = ::realpath(dir.c_str(), nullptr)) {
    canonical = fs::path(resolved);
    std::free(resolved);
  }
  return find_unreferenced_below(dir, canonical, referenced, depth, stop);
}

std::expected<AuditedRepository, std::string> audit_hub_repository(const HubAuditInput& in,
                                                                   const ImportStopCheck& stop) {
  const fs::path snapshot_dir = in.repository_dir / "snapshots" / in.revision;
  struct stat st {};
  // lstat rejects an active snapshot that is a link, before either walk runs.
  if (::lstat(snapshot_dir.c_str(), &st) != 0) {
    return fail("cannot inspect active snapshot " + display_path(snapshot_dir) + ": " + system_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("active snapshot " + display_path(snapshot_dir) + " is not a real directory");

  const bool walked = walk_stands_for_repository(in);
  // The same walked flag later picks the matching listing check.
  auto walk = walked ? snapshot_from_walk(in)
                     : walk_snapshot_tree(snapshot_dir, in.repository_dir, in.source_folder, in.primary_device, stop);
  if (!walk) return fail(std::move(walk.error()));
  AuditedRepository out;
  out.directory = in.repository_dir;
  out.files = std::move(walk->files);
  // A byte-order stable sort makes each group's indices both ascending and in path order;
  // set_union and the label taken from the first file rely on this.
  std::ranges::stable_sort(out.files, {}, &SnapshotFile::relative_path);
  if (out.files.empty()) return fail("repository " + in.repo_id + " active snapshot contains no regular files");

  // Classify the files.
  std::vector<std::size_t> shared;
  std::uint64_t shared_bytes = 0;
  std::map<std::string, Group> groups;
  bool other_weights = false;
  for (std::size_t i = 0; i < out.files.size(); ++i) {
    const auto& file = out.files[i];
    // Other weight formats join neither a group nor the shared list, so quant plans leave them
    // out; the repository unit takes every file anyway.
    if (is_gguf_file(file.relative_path) && !is_mmproj_file(file.relative_path)) {
      auto key = gguf_group_key(file.relative_path);
      auto& group = groups[key];
      group.key = std::move(key);
      group.files.push_back(i);
      // An overflowing sum ends the audit.
      auto sum = add_source_size(group.weight_bytes, file.size_bytes);
      if (!sum) return fail(std::move(sum.error()));
      group.weight_bytes = *sum;
    } else if (!is_gguf_file(file.relative_path) && is_weight_file(file.relative_path)) {
      other_weights = true;
    } else {
      shared.push_back(i);
      auto sum = add_source_size(shared_bytes, file.size_bytes);
      if (!sum) return fail(std::move(sum.error()));
      shared_bytes = *sum;
    }
  }
  if (groups.size() > kMaxImportUnits) {
    return fail("repository " + in.repo_id + " contains more than " + std::to_string(kMaxImportUnits) +
                " importable units");
  }

  // Label the groups (files are already in path order), then order them.
  std::vector<Group> ordered;
  ordered.reserve(groups.size());
  std::unordered_map<std::string, std::size_t> label_counts;
  // std::map yields groups in key order, so ordered starts in key order before the size sort.
  for (auto& [key, group] : groups) {
    group.label = gguf_quant_label(strip_gguf_extension(last_component(out.files[group.files.front()].relative_path)));
    ++label_counts[group.label];
    ordered.push_back(std::move(group));
  }
  for (auto& group : ordered) {
    // Duplicate labels fall back to the relative path without ".gguf". Example: "a/m-Q4_K_M.gguf"
    // and "b/m-Q4_K_M.gguf" both give "Q4_K_M" and become "a/m-Q4_K_M" and "b/m-Q4_K_M".
    if (label_counts[group.label] > 1) {
      group.label = std::string(strip_gguf_extension(out.files[group.files.front()].relative_path));
    }
  }
  // Smallest weight first, ties broken by label; stable sorting keeps key order for full ties.
  std::ranges::stable_sort(ordered, [](const Group& a, const Group& b) {
    if (a.weight_bytes != b.weight_bytes) return a.weight_bytes < b.weight_bytes;
    return a.label < b.label;
  });

  // Whether the directory holds only what the listed revision represents.
  const bool gguf_and_other_weights = !ordered.empty() && other_weights;
  auto reason = walked ? std::expected<std::optional<std::string>, std::string>(
                             listing_reason_from_walk(*in.walked, *walk, gguf_and_other_weights))
                       : listing_reason(in.repository_dir, *walk, gguf_and_other_weights, stop);
  if (!reason) return fail(std::move(reason.error()));

  // Precedence: referenced source, then listing reason, then any absolute symlink from the
  // snapshot walk or the summary walk, then the device test; a failed stat counts as a different
  // filesystem.
  ModeAvailability move;
  if (in.referenced) {
    move = unavailable("referenced cache sources are read-only");
  } else if (*reason) {
    move = unavailable(**reason);
  } else if (walk->has_absolute_symlink || in.has_absolute_symlink) {
    move = unavailable("source cannot be renamed safely because it contains an absolute symlink");
  } else {
    struct stat repo_st {};
    if (::stat(in.repository_dir.c_str(), &repo_st) == 0 && repo_st.st_dev == in.primary_device) {
      move = available();
    } else {
      move = unavailable("source repository and primary cache are on different filesystems");
    }
  }

  const auto link_mode = [&](const std::vector<std::size_t>& files) {
    // An empty file list passes all_of and so leaves link mode available.
    const bool all_primary =
        std::ranges::all_of(files, [&](std::size_t i) { return out.files[i].on_primary_filesystem; });
    return all_primary ? available() : unavailable(kLinkReason);
  };

  if (ordered.empty()) {
    ImportUnitPlan plan;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < out.files.size(); ++i) {
      plan.files.push_back(i);
      auto sum = add_source_size(size, out.files[i].size_bytes);
      if (!sum) return fail(std::move(sum.error()));
      size = *sum;
    }
    plan.own_files = plan.files;
    ProbeImportUnit unit;
    unit.kind = ImportUnitKind::Repository;
    // The repository unit hashes an empty group key; quant units hash their group key instead.
    unit.id = hash_import_unit_id("repository", in.repo_id, in.revision, "");
    unit.label = in.repo_id;
    unit.size_bytes = size;
    // The third mode is available for every unit and for the summary.
    unit.modes = ProbeModes{link_mode(plan.files), move, available()};
    unit.hf_repo = in.repo_id;
    unit.revision = in.revision;
    plan.unit_id = unit.id;
    out.units.push_back(std::move(unit));
    out.plans.push_back(std::move(plan));
  } else {
    for (auto& group : ordered) {
      ImportUnitPlan plan;
      plan.own_files = group.files;
      // Both inputs are ascending and disjoint, so the union is ascending without repeats.
      std::ranges::set_union(group.files, shared, std::back_inserter(plan.files));
      ProbeImportUnit unit;
      unit.kind = ImportUnitKind::GgufQuant;
      unit.id = hash_import_unit_id("gguf_quant", in.repo_id, in.revision, group.key);
      unit.label = std::move(group.label);
      unit.weight_bytes = group.weight_bytes;
      unit.shared_bytes = shared_bytes;
      // Sizes must stay below kSafeIntegerLimit as well as fit in 64 bits.
      if (__builtin_add_overflow(shared_bytes, group.weight_bytes, &unit.size_bytes) ||
          unit.size_bytes >= kSafeIntegerLimit) {
        return fail("import unit size overflow");
      }
      unit.modes = ProbeModes{link_mode(plan.files), move, available()};
      unit.hf_repo = in.repo_id;
      unit.revision = in.revision;
      unit.group_key = std::move(group.key);
      unit.shard_count = group.files.size();
      plan.unit_id = unit.id;
      out.units.push_back(std::move(unit));
      out.plans.push_back(std::move(plan));
    }
  }

  auto relative = relative_to_source(in.source_folder, in.repository_dir);
  if (!relative) return fail(std::move(relative.error()));
  std::vector<std::size_t> planned;
  // Shared files repeat across plans here; link_mode only tests each index, so repeats do not
  // matter.
  for (const auto& plan : out.plans) planned.insert(planned.end(), plan.files.begin(), plan.files.end());
  auto& summary = out.repository;
  summary.hfRepo = in.repo_id;
  summary.revision = in.revision;
  // The size is the summary walk's total for the directory, not the sum of the snapshot files.
  summary.sizeBytes = in.size_bytes;
  summary.sourceRelativePath = std::move(*relative);
  for (const auto& unit : out.units) summary.unitIds.push_back(unit.id);
  summary.rootFullyListed = !reason->has_value();
  summary.modes = ProbeModes{link_mode(planned), move, available()};
  return out;
}

void attach_repository_walk(HubAuditInput& input, const RepositoryTreeWalk& walk) {
  // Only a pointer is kept, so the walk must stay alive until the audit ends.
  input.size_bytes = walk.summary.total_bytes;
  input.has_absolute_symlink = walk.summary.has_absolute_symlink;
  input.walked = &walk;
}

}  // namespace mrvn::model_import
