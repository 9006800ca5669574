/*
 * Walks a tree through directory descriptors opened without following links, checks every name,
 * recurses into directories and accepts regular files and links that resolve to a regular file
 * inside the boundary folder. One Walk record drives three uses: a summary of bytes, file count,
 * device and absolute-link flags; a repository walk that also lists every entry and indexes the
 * real ones so later links resolve without system calls; and a snapshot walk that lists files to
 * import with their identity. walk_seen_repository_tree replays saved entries through the same
 * recording code without touching the disk, and open_listed_file reopens a listed file only while
 * its device, inode and size match.
 */
#include "modules/model_import/source/source_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "lib/files.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/walked_tree_index.hpp"
#include "modules/weights/manifest.hpp"

namespace mrvn::model_import {
namespace fs = std::filesystem;

namespace {

// Summary fills a SourceTreeSummary (and a tree when one is given); Snapshot fills a SnapshotWalk.
enum class Variant : std::uint8_t { Summary, Snapshot };

/// What the walk knows of a file: its kind and identity.
struct Seen {
  // Only the file-type bits of mode are read by the walk.
  mode_t mode = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};

Seen seen_of(const struct stat& st) {
  return Seen{st.st_mode, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
              static_cast<std::uint64_t>(st.st_size)};
}

/// What a repository walk met as a real directory or regular file.
Seen seen_of(const WalkedEntry& entry) {
  // Only directories and regular files are indexed as met, so these two types cover every entry
  // this is called on.
  const bool directory = entry.kind == WalkedEntry::Kind::Directory;
  return Seen{directory ? mode_t{S_IFDIR} : mode_t{S_IFREG}, entry.device, entry.inode, entry.size_bytes};
}

// Holds references to the caller's objects; walk_root copies it, and both copies must not outlive
// the walk.
struct Walk {
  Variant variant;
  // Link targets must lie at or under this path.
  const fs::path& boundary;
  const fs::path* repository = nullptr;  // snapshot walk
  std::uint64_t primary_device;
  // Whether a link's target size adds to total_bytes.
  bool count_link_targets = false;  // summary walk
  const ImportStopCheck& stop;
  SourceTreeSummary* summary = nullptr;
  SnapshotWalk* snapshot = nullptr;
  /// The walk root's canonical path (none: every link is resolved by
  /// realpath). Directories below it are opened without following links,
  /// so a listed directory's canonical path is this joined with its
  /// relative path.
  std::optional<fs::path> canonical_root;
  /// A repository walk: the entries met, and the real directories and
  /// regular files among them by their relative path.
  RepositoryTreeWalk* tree = nullptr;
  // Points at an index owned by walk_root for the length of one walk.
  WalkedTreeIndex* met = nullptr;
};

/// A listed entry: its directory's path and its name. Its own path is
/// made only where it is needed (messages, realpath, snapshot files).
struct EntryAt {
  // References into the listing loop, so an EntryAt is valid only within one iteration.
  const fs::path& dir;
  const std::string& name;
  fs::path path() const { return dir / name; }
};

using Step = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string with_path(std::string_view before, const fs::path& path, std::string_view after = {}) {
  std::string out(before);
  out += display_path(path);
  out += after;
  return out;
}

std::string with_errno(std::string_view before, const fs::path& path, int err) {
  return with_path(before, path, ": " + system_error_text(err));
}

// The string form of canonical_path: realpath's result, or its errno.
std::expected<std::string, int> canonical_text(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

/// `at` relative to `root` when it lies strictly below it.
std::optional<std::string_view> below_root(std::string_view root, std::string_view at) {
  if (root == "/") {
    if (at.size() > 1 && at.front() == '/') return at.substr(1);
    return std::nullopt;
  }
  if (at.size() > root.size() + 1 && at.starts_with(root) && at[root.size()] == '/') {
    return at.substr(root.size() + 1);
  }
  return std::nullopt;
}

/// Resolves the link `at` (text `text`, listed at `relative`) by string
/// arithmetic from its directory's canonical path: "." and ".." step within
/// components already known to be real directories, and each component
/// added is checked not to be a link; its metadata is then the target's
/// (`target`). Anything else (a link on the way, a missing component, a
/// non-directory followed by "/", a walk without a canonical root) goes to
/// realpath, so results and errors stay those of realpath. A component the
/// walk has already met as a real directory or regular file is not looked
/// at again.
std::expected<std::string, int> resolve_link(const Walk& w, const EntryAt& at, std::string_view text,
                                             const std::string& relative, std::optional<Seen>& target) {
  // Without a canonical root, or with link text that was unreadable or truncated, the link's own
  // path goes to realpath.
  if (!w.canonical_root || text.empty()) return canonical_text(at.path());
  const std::string& root = w.canonical_root->native();
  if (w.met != nullptr) {
    // Through what the walk met alone, when that leads to it.
    const LinkResolution resolved = w.met->resolve_link(relative, text);
    const auto met = resolved.reach == LinkReach::Inside ? w.met->find(resolved.relative) : std::nullopt;
    if (met) {
      target = seen_of(w.tree->entries[met->at]);
      return (*w.canonical_root / resolved.relative).native();
    }
  }
  std::string resolved;
  // Relative text starts from the link's directory: root "/r", link "a/b/l" with text "../f"
  // starts at "/r/a/b", steps to "/r/a" and ends at "/r/a/f".
  if (text.front() != '/') {
    resolved = root;
    const auto cut = relative.rfind('/');
    if (cut != std::string::npos) {
      if (resolved.size() > 1) resolved += '/';
      resolved.append(relative, 0, cut);
    }
  }
  // Absolute text starts from "/".
  if (resolved.empty()) resolved = "/";
  Seen seen;
  // Entries the walk met are taken from the index; anything else is looked at with lstat, and a
  // failure answers false.
  const auto look = [&](const std::string& path) {
    if (w.met != nullptr) {
      if (const auto inside = below_root(root, path)) {
        if (const auto met = w.met->find(*inside)) {
          seen = seen_of(w.tree->entries[met->at]);
          return true;
        }
      }
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    seen = seen_of(st);
    return true;
  };
  bool have_stat = false;
  std::size_t i = 0;
  // The bound includes text.size() so the last component, which has no trailing "/", is handled; a
  // trailing "/" yields an empty part that is skipped.
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view part = text.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const auto slash = resolved.rfind('/');
      // From "/x" the last "/" is at 0, so the path becomes "/" and cannot step above it; the new
      // path has not been looked at yet.
      resolved.resize(slash == 0 ? 1 : slash);
      have_stat = false;
      continue;
    }
    if (resolved.size() > 1) resolved += '/';
    resolved += part;
    // A missing component or a link on the way sends the whole link to realpath.
    if (!look(resolved) || S_ISLNK(seen.mode)) return canonical_text(at.path());
    // A non-directory followed by more components also goes to realpath.
    if (!S_ISDIR(seen.mode) && end < text.size()) return canonical_text(at.path());
    have_stat = true;
  }
  // After a final "..", "." or an empty text, the end path still needs one look.
  if (!have_stat && !look(resolved)) return canonical_text(at.path());
  target = seen;
  return resolved;
}

/// Appends `entry` to a repository walk's entries, and to the met ones
/// when it is a real directory or regular file.
void record(const Walk& w, WalkedEntry entry) {
  // Links are never indexed, so index lookups only land on real directories and files; the stored
  // position is this entry's index before the push.
  const bool met = entry.kind != WalkedEntry::Kind::Link;
  if (met && w.met != nullptr) {
    w.met->add(entry.relative_path, entry.kind == WalkedEntry::Kind::Directory ? TreeNode::Directory : TreeNode::File,
               w.tree->entries.size());
  }
  w.tree->entries.push_back(std::move(entry));
}

Step walk_directory(const Walk& w, int fd, const fs::path& dir_path, const std::string& relative_prefix,
                    unsigned depth);

Step walk_subdirectory(const Walk& w, int parent_fd, const std::string& name, const struct stat& listed,
                       const fs::path& dir_path, const std::string& relative, unsigned depth) {
  // The root is depth 0, so a directory at depth kMaxWalkDepth + 1 fails.
  if (depth > kMaxWalkDepth) {
    return fail("source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth));
  }
  // Opened without following links, then compared by device and inode with what the listing saw,
  // so a directory swapped in between fails instead of being walked.
  UniqueFd fd = files::open_directory_nofollow_at(parent_fd, name.c_str());
  if (!fd) return fail(with_errno("cannot read ", dir_path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(with_errno("cannot read ", dir_path, errno));
  if (st.st_dev != listed.st_dev || st.st_ino != listed.st_ino) {
    return fail(with_path("cannot read ", dir_path, ": the directory was replaced while it was listed"));
  }
  return walk_directory(w, fd.get(), dir_path, relative, depth);
}

Step regular_file(const Walk& w, const Seen& st, const EntryAt& at, std::string relative) {
  // A summary adds the size, saturates the count at UINT64_MAX, and any file on another device
  // clears all_on_primary_filesystem.
  if (w.variant == Variant::Summary) {
    auto total = add_source_size(w.summary->total_bytes, st.size);
    if (!total) return fail(std::move(total.error()));
    w.summary->total_bytes = *total;
    if (w.summary->file_count != UINT64_MAX) ++w.summary->file_count;
    w.summary->all_on_primary_filesystem &= st.device == w.primary_device;
    if (w.tree != nullptr) {
      WalkedEntry entry;
      entry.kind = WalkedEntry::Kind::Regular;
      entry.relative_path = std::move(relative);
      entry.size_bytes = st.size;
      entry.device = st.device;
      entry.inode = st.inode;
      record(w, std::move(entry));
    }
    return {};
  }
  // Snapshot files keep their listed path as the source path.
  w.snapshot->files.push_back(SnapshotFile{std::move(relative), at.path(), st.size, st.device == w.primary_device,
                                           st.device, st.inode, /*via_link=*/false});
  return {};
}

/// The link `at` resolved to `target` (seen as `known` when it was): it
/// must lie inside the selected folder and be a regular file.
/// `absolute` for the summary (an unreadable link counts), `text_absolute`
/// when its text begins with "/".
Step resolved_link(const Walk& w, const EntryAt& at, std::string& relative, std::string target,
                   const std::optional<Seen>& known, bool absolute, bool text_absolute, int read_error) {
  // The boundary check is on text, before the target is looked at; a target equal to the boundary
  // passes here but fails the regular-file check.
  if (!paths::at_or_under_text(target, w.boundary.native())) {
    return fail(with_path("symlink ", at.path(), " escapes the selected source folder"));
  }
  Seen st;
  // A target already seen during resolution needs no second stat.
  if (known) {
    st = *known;
  } else {
    struct stat target_st {};
    if (::stat(target.c_str(), &target_st) != 0) {
      const int err = errno;
      return fail(with_errno("cannot inspect symlink target ", at.path(), err));
    }
    st = seen_of(target_st);
  }
  // Links to directories or other links are refused.
  if (!S_ISREG(st.mode)) return fail(with_path("symlink ", at.path(), " does not target a regular file"));
  const bool on_primary = st.device == w.primary_device;
  if (w.variant == Variant::Summary) {
    // Absolute here includes unreadable links, which disable moving the folder.
    w.summary->has_absolute_symlink |= absolute;
    w.summary->all_on_primary_filesystem &= on_primary;
    if (w.summary->file_count != UINT64_MAX) ++w.summary->file_count;
    if (w.count_link_targets) {
      auto total = add_source_size(w.summary->total_bytes, st.size);
      if (!total) return fail(std::move(total.error()));
      w.summary->total_bytes = *total;
    }
    if (w.tree != nullptr) {
      WalkedEntry entry;
      entry.kind = WalkedEntry::Kind::Link;
      entry.relative_path = std::move(relative);
      entry.target = std::move(target);
      entry.size_bytes = st.size;
      entry.device = st.device;
      entry.inode = st.inode;
      entry.absolute = text_absolute;
      entry.read_error = read_error;
      record(w, std::move(entry));
    }
    return Step();
  }
  w.snapshot->has_absolute_symlink |= absolute;
  // A target inside the boundary but outside the repository directory is allowed and flagged.
  if (!paths::at_or_under_text(target, w.repository->native())) w.snapshot->links_outside_repository = true;
  // A set, so several links to the same target are listed once.
  w.snapshot->referenced_targets.insert(target);
  w.snapshot->files.push_back(SnapshotFile{std::move(relative), fs::path(std::move(target)), st.size, on_primary,
                                           st.device, st.inode, /*via_link=*/true});
  return Step();
}

/// The link `at`. Listed as a link (`listed_as_link`), it is read before
/// anything else looks at it, and none is returned when it cannot be read,
/// so that the caller judges the entry by what it is now.
std::optional<Step> symbolic_link(const Walk& w, int dir_fd, const EntryAt& at, std::string& relative,
                                  bool listed_as_link) {
  // readlinkat writes no terminator; n equal to the buffer size may be truncated, so only a
  // shorter result is used as link text.
  char text[PATH_MAX];
  const ssize_t n = ::readlinkat(dir_fd, at.name.c_str(), text, sizeof text);
  const int read_error = n < 0 ? errno : 0;
  // A link that cannot be read now, e.g. replaced by a file since the listing, is left for the
  // caller to stat and judge afresh.
  if (n < 0 && listed_as_link) return std::nullopt;
  bool absolute = false;
  if (n < 0) {
    // A snapshot needs every link readable; a summary counts an unreadable one instead.
    if (w.variant == Variant::Snapshot) return fail(with_errno("cannot read ", at.path(), read_error));
    absolute = true;  // an unreadable link counts as absolute
  } else {
    absolute = n > 0 && text[0] == '/';
  }
  const bool text_whole = n >= 0 && static_cast<std::size_t>(n) < sizeof text;
  const std::string_view link_text =
      text_whole ? std::string_view(text, static_cast<std::size_t>(n)) : std::string_view();
  std::optional<Seen> known;
  auto target = resolve_link(w, at, link_text, relative, known);
  if (!target) return fail(with_errno("cannot resolve symlink ", at.path(), target.error()));
  // The recorded flag uses the text actually read, while the summary's `absolute` also covers
  // unreadable links.
  return resolved_link(w, at, relative, std::move(*target), known, absolute, n > 0 && text[0] == '/', read_error);
}

/// A listed name: canonical UTF-8 (its directory's path was checked when
/// that was met).
Step check_name(std::string_view name, bool summary) {
  // The name must be UTF-8 and a canonical relative path; the messages differ by variant.
  if (!text::is_valid_utf8(name)) {
    return fail(summary ? "source contains a non-UTF-8 path" : "snapshot contains a non-UTF-8 path");
  }
  if (auto ok = cache::validate_canonical_relative_path(name, summary ? "source path" : "snapshot file path"); !ok) {
    return fail(std::move(ok.error()));
  }
  return {};
}

Step walk_directory(const Walk& w, int fd, const fs::path& dir_path, const std::string& relative_prefix,
                    unsigned depth) {
  const bool summary = w.variant == Variant::Summary;
  // The whole directory is listed before any entry is visited.
  auto listing = files::list_directory_entries(fd);
  if (!listing) return fail(with_errno("cannot read ", dir_path, listing.error()));
  for (const auto& listed : *listing) {
    const std::string& name = listed.name;
    // The stop check runs once per entry, so a large directory can be cut short.
    if (auto stop = w.stop()) return fail(std::move(*stop));
    // The prefix was checked when its directory was met: the name alone
    // decides whether the relative path is canonical UTF-8.
    if (auto ok = check_name(name, summary); !ok) return ok;
    std::string relative;
    relative.reserve(relative_prefix.size() + 1 + name.size());
    if (!relative_prefix.empty()) {
      relative += relative_prefix;
      relative += '/';
    }
    relative += name;
    const EntryAt at{dir_path, name};
    // Names listed as links take the fast path; unknown types go to fstatat first.
    if (listed.type == DT_LNK) {
      if (auto step = symbolic_link(w, fd, at, relative, /*listed_as_link=*/true)) {
        if (!*step) return *step;
        continue;
      }
    }
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      return fail(with_errno("cannot inspect ", at.path(), err));
    }
    Step step;
    // A directory is recorded before its contents, so parents precede their children in the entry
    // list.
    if (S_ISDIR(st.st_mode)) {
      if (w.tree != nullptr) {
        WalkedEntry entry;
        entry.kind = WalkedEntry::Kind::Directory;
        entry.relative_path = relative;
        record(w, std::move(entry));
      }
      step = walk_subdirectory(w, fd, name, st, at.path(), relative, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      step = regular_file(w, seen_of(st), at, std::move(relative));
    } else if (S_ISLNK(st.st_mode)) {
      // With listed_as_link false, symbolic_link always returns a step.
      step = *symbolic_link(w, fd, at, relative, /*listed_as_link=*/false);
    } else {
      // Sockets, pipes and device files end the walk.
      step = fail(with_path(summary ? "unsupported source entry " : "unsupported snapshot entry ", at.path()));
    }
    if (!step) return step;
  }
  return {};
}

Step walk_root(const Walk& w, const fs::path& root) {
  // Retried on EINTR; O_NOFOLLOW refuses a root that is itself a link.
  int raw = -1;
  do {
    raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return fail(with_errno("cannot read ", root, errno));
  // A copy, so the caller's Walk keeps no canonical root or index.
  Walk rooted = w;
  // When realpath fails, no canonical root is set and every link goes through realpath.
  if (auto canonical = canonical_text(root)) rooted.canonical_root = fs::path(std::move(*canonical));
  // A repository walk finds what it met by its place below the root.
  std::optional<WalkedTreeIndex> met;
  if (w.tree != nullptr) {
    // The tree keeps the canonical root; the index is made only when one is known.
    w.tree->canonical_root = rooted.canonical_root;
    if (rooted.canonical_root) rooted.met = &met.emplace(*rooted.canonical_root);
  }
  return walk_directory(rooted, fd.get(), root, std::string(), 0);
}

}  // namespace

std::expected<SourceTreeSummary, std::string> summarize_source_tree(const fs::path& root, const fs::path& boundary,
                                                                    std::uint64_t primary_device,
                                                                    bool count_link_targets,
                                                                    const ImportStopCheck& stop) {
  SourceTreeSummary summary;
  // A summary without tree or snapshot output.
  const Walk w{Variant::Summary, boundary, nullptr, primary_device, count_link_targets, stop, &summary, nullptr};
  if (auto ok = walk_root(w, root); !ok) return std::unexpected(std::move(ok.error()));
  return summary;
}

std::expected<RepositoryTreeWalk, std::string> walk_repository_tree(const fs::path& root, const fs::path& boundary,
                                                                   std::uint64_t primary_device,
                                                                   const ImportStopCheck& stop) {
  RepositoryTreeWalk tree;
  tree.root = root;
  // A repository walk, so link target sizes are not counted.
  Walk w{Variant::Summary, boundary, nullptr, primary_device, false, stop, &tree.summary, nullptr};
  w.tree = &tree;
  if (auto ok = walk_root(w, root); !ok) return std::unexpected(std::move(ok.error()));
  return tree;
}

std::expected<RepositoryTreeWalk, std::string> walk_seen_repository_tree(const fs::path& root,
                                                                        std::span<const SeenEntry> entries,
                                                                        const WalkedTreeIndex& index,
                                                                        std::uint64_t primary_device,
                                                                        const ImportStopCheck& stop) {
  RepositoryTreeWalk tree;
  tree.root = root;
  tree.canonical_root = root;
  // The root serves as boundary and canonical root, so every target must stay inside it; the
  // root's own entry, with an empty path, is skipped.
  Walk w{Variant::Summary, root, nullptr, primary_device, false, stop, &tree.summary, nullptr};
  w.tree = &tree;
  w.canonical_root = root;
  tree.entries.reserve(entries.size());
  for (const SeenEntry& seen : entries) {
    if (seen.relative_path.empty()) continue;
    if (auto stopped = stop()) return std::unexpected(std::move(*stopped));
    const std::size_t slash = seen.relative_path.rfind('/');
    const std::string name(seen.relative_path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (auto ok = check_name(name, true); !ok) return std::unexpected(std::move(ok.error()));
    std::string relative(seen.relative_path);
    // The directory is used only to build message paths.
    const fs::path dir = slash == std::string_view::npos ? root : root / seen.relative_path.substr(0, slash);
    const EntryAt at{dir, name};
    Step step;
    switch (seen.kind) {
      case WalkedEntry::Kind::Directory: {
        WalkedEntry entry;
        entry.kind = WalkedEntry::Kind::Directory;
        entry.relative_path = std::move(relative);
        record(w, std::move(entry));
        break;
      }
      case WalkedEntry::Kind::Regular:
        step = regular_file(w, Seen{S_IFREG, seen.device, seen.inode, seen.size}, at, std::move(relative));
        break;
      case WalkedEntry::Kind::Link: {
        const bool absolute = seen.link_text.starts_with('/');
        // Links resolve through the index alone; an escaping target reports EXDEV and a missing
        // one ENOENT.
        const LinkResolution resolved = index.resolve_link(seen.relative_path, seen.link_text);
        const auto reached = resolved.reach == LinkReach::Inside ? index.find(resolved.relative) : std::nullopt;
        if (!reached) {
          step = fail(with_errno("cannot resolve symlink ", at.path(),
                                 resolved.reach == LinkReach::Escaping ? EXDEV : ENOENT));
          break;
        }
        const SeenEntry& target = entries[reached->at];
        // A target that is a directory or link gets a non-regular mode and fails the regular-file
        // check.
        const mode_t mode = target.kind == WalkedEntry::Kind::Regular     ? S_IFREG
                            : target.kind == WalkedEntry::Kind::Directory ? S_IFDIR
                                                                          : S_IFLNK;
        // An empty relative path means the root itself.
        std::string target_path = resolved.relative.empty() ? root.native() : (root / resolved.relative).native();
        step = resolved_link(w, at, relative, std::move(target_path),
                             Seen{mode, target.device, target.inode, target.size}, absolute, absolute, 0);
        break;
      }
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  return tree;
}

std::expected<SnapshotWalk, std::string> walk_snapshot_tree(const fs::path& snapshot_dir, const fs::path& repository_dir,
                                                            const fs::path& boundary, std::uint64_t primary_device,
                                                            const ImportStopCheck& stop) {
  SnapshotWalk walk;
  const Walk w{Variant::Snapshot, boundary, &repository_dir, primary_device, false, stop, nullptr, &walk};
  if (auto ok = walk_root(w, snapshot_dir); !ok) return std::unexpected(std::move(ok.error()));
  return walk;
}

std::expected<std::vector<std::string>, int> list_directory_names(const fs::path& dir) {
  int raw = -1;
  do {
    // Unlike walk_root this follows links, so callers lstat the path first.
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno);
  UniqueFd fd(raw);
  return files::list_directory_names(fd.get());
}

std::expected<UniqueFd, std::string> open_listed_file(const SnapshotFile& file) {
  int raw = -1;
  do {
    // O_NOFOLLOW makes a last component that is now a link fail with ELOOP, reported as a changed
    // file.
    raw = ::open(file.source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  const auto changed = [&] { return with_path("source file ", file.source_path, " changed since it was listed"); };
  if (!fd) {
    if (errno == ELOOP) return fail(changed());
    return fail(with_errno("cannot open source file ", file.source_path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(with_errno("cannot inspect source file ", file.source_path, errno));
  // The file must still be regular and match the listed device, inode and size.
  if (!S_ISREG(st.st_mode) || st.st_dev != file.device || st.st_ino != file.inode ||
      static_cast<std::uint64_t>(st.st_size) != file.size_bytes) {
    return fail(changed());
  }
  // Reads block as usual from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // If F_GETFL fails the descriptor stays non-blocking.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace mrvn::model_import
