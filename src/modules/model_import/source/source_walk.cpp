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
#include <string_view>
#include <unordered_map>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/weights/manifest.hpp"

namespace mrvn::model_import {
namespace fs = std::filesystem;

namespace {

enum class Variant : std::uint8_t { Summary, Snapshot };

struct Walk {
  Variant variant;
  const fs::path& boundary;
  const fs::path* repository = nullptr;  // snapshot walk
  std::uint64_t primary_device;
  bool count_link_targets = false;  // summary walk
  const ImportStopCheck& stop;
  SourceTreeSummary* summary = nullptr;
  SnapshotWalk* snapshot = nullptr;
  /// The walk root's canonical path (none: every link is resolved by
  /// realpath). Directories below it are opened without following links,
  /// so a listed directory's canonical path is this joined with its
  /// relative path.
  std::optional<fs::path> canonical_root;
  /// A repository walk: the entries met, and the canonical path of every
  /// real directory and regular file met so far with its metadata.
  RepositoryTreeWalk* tree = nullptr;
  std::unordered_map<std::string, struct stat>* met = nullptr;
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

std::expected<fs::path, int> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

/// Resolves the link `path` (text `text`, listed at `relative`) by string
/// arithmetic from its directory's canonical path: "." and ".." step within
/// components already known to be real directories, and each component
/// added is checked not to be a link; its metadata is then the target's
/// (`target_st`). Anything else (a link on the way, a missing component, a
/// non-directory followed by "/", a walk without a canonical root) goes to
/// realpath, so results and errors stay those of realpath. A component the
/// walk has already met as a real directory or regular file is not looked
/// at again.
std::expected<fs::path, int> resolve_link(const Walk& w, const fs::path& path, std::string_view text,
                                          const std::string& relative, std::optional<struct stat>& target_st) {
  if (!w.canonical_root || text.empty()) return canonical_path(path);
  std::string resolved;
  if (text.front() != '/') {
    resolved = w.canonical_root->native();
    const auto cut = relative.rfind('/');
    if (cut != std::string::npos) {
      if (resolved.size() > 1) resolved += '/';
      resolved.append(relative, 0, cut);
    }
  }
  if (resolved.empty()) resolved = "/";
  struct stat st {};
  const auto look = [&](const std::string& at) {
    if (w.met != nullptr) {
      if (const auto it = w.met->find(at); it != w.met->end()) {
        st = it->second;
        return true;
      }
    }
    return ::lstat(at.c_str(), &st) == 0;
  };
  bool have_stat = false;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t end = std::min(text.find('/', i), text.size());
    const std::string_view part = text.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const auto slash = resolved.rfind('/');
      resolved.resize(slash == 0 ? 1 : slash);
      have_stat = false;
      continue;
    }
    if (resolved.size() > 1) resolved += '/';
    resolved += part;
    if (!look(resolved) || S_ISLNK(st.st_mode)) return canonical_path(path);
    if (!S_ISDIR(st.st_mode) && end < text.size()) return canonical_path(path);
    have_stat = true;
  }
  if (!have_stat && !look(resolved)) return canonical_path(path);
  target_st = st;
  return fs::path(std::move(resolved));
}

Step walk_directory(const Walk& w, int fd, const fs::path& dir_path, const std::string& relative_prefix,
                    unsigned depth);

Step walk_subdirectory(const Walk& w, int parent_fd, const std::string& name, const struct stat& listed,
                       const fs::path& dir_path, const std::string& relative, unsigned depth) {
  if (depth > kMaxWalkDepth) {
    return fail("source tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth));
  }
  UniqueFd fd = files::open_directory_nofollow_at(parent_fd, name.c_str());
  if (!fd) return fail(with_errno("cannot read ", dir_path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(with_errno("cannot read ", dir_path, errno));
  if (st.st_dev != listed.st_dev || st.st_ino != listed.st_ino) {
    return fail(with_path("cannot read ", dir_path, ": the directory was replaced while it was listed"));
  }
  return walk_directory(w, fd.get(), dir_path, relative, depth);
}

Step regular_file(const Walk& w, const struct stat& st, const fs::path& path, const std::string& relative) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (w.variant == Variant::Summary) {
    auto total = add_source_size(w.summary->total_bytes, size);
    if (!total) return fail(std::move(total.error()));
    w.summary->total_bytes = *total;
    if (w.summary->file_count != UINT64_MAX) ++w.summary->file_count;
    w.summary->all_on_primary_filesystem &= st.st_dev == w.primary_device;
    if (w.tree != nullptr) {
      WalkedEntry entry;
      entry.kind = WalkedEntry::Kind::Regular;
      entry.relative_path = relative;
      entry.size_bytes = size;
      entry.device = st.st_dev;
      entry.inode = st.st_ino;
      w.tree->entries.push_back(std::move(entry));
    }
    return {};
  }
  w.snapshot->files.push_back(SnapshotFile{relative, path, size, st.st_dev == w.primary_device, st.st_dev, st.st_ino,
                                           /*via_link=*/false});
  return {};
}

Step symbolic_link(const Walk& w, int dir_fd, const std::string& name, const fs::path& path,
                   const std::string& relative) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
  bool absolute = false;
  const int read_error = n < 0 ? errno : 0;
  if (n < 0) {
    if (w.variant == Variant::Snapshot) return fail(with_errno("cannot read ", path, errno));
    absolute = true;  // an unreadable link counts as absolute
  } else {
    absolute = n > 0 && text[0] == '/';
  }
  const bool text_whole = n >= 0 && static_cast<std::size_t>(n) < text.size();
  const std::string_view link_text =
      text_whole ? std::string_view(text.data(), static_cast<std::size_t>(n)) : std::string_view();
  std::optional<struct stat> known;
  auto target = resolve_link(w, path, link_text, relative, known);
  if (!target) return fail(with_errno("cannot resolve symlink ", path, target.error()));
  if (!is_same_or_inside(w.boundary, *target)) {
    return fail(with_path("symlink ", path, " escapes the selected source folder"));
  }
  struct stat st {};
  if (known) {
    st = *known;
  } else if (::stat(target->c_str(), &st) != 0) {
    return fail(with_errno("cannot inspect symlink target ", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(with_path("symlink ", path, " does not target a regular file"));
  const bool on_primary = st.st_dev == w.primary_device;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (w.variant == Variant::Summary) {
    w.summary->has_absolute_symlink |= absolute;
    w.summary->all_on_primary_filesystem &= on_primary;
    if (w.summary->file_count != UINT64_MAX) ++w.summary->file_count;
    if (w.count_link_targets) {
      auto total = add_source_size(w.summary->total_bytes, size);
      if (!total) return fail(std::move(total.error()));
      w.summary->total_bytes = *total;
    }
    if (w.tree != nullptr) {
      WalkedEntry entry;
      entry.kind = WalkedEntry::Kind::Link;
      entry.relative_path = relative;
      entry.target = std::move(*target);
      entry.size_bytes = size;
      entry.device = st.st_dev;
      entry.inode = st.st_ino;
      entry.absolute = n > 0 && text[0] == '/';
      entry.read_error = read_error;
      w.tree->entries.push_back(std::move(entry));
    }
    return {};
  }
  w.snapshot->has_absolute_symlink |= absolute;
  if (!is_same_or_inside(*w.repository, *target)) w.snapshot->links_outside_repository = true;
  w.snapshot->referenced_targets.insert(*target);
  w.snapshot->files.push_back(SnapshotFile{relative, std::move(*target), size, on_primary, st.st_dev, st.st_ino,
                                           /*via_link=*/true});
  return {};
}

Step walk_directory(const Walk& w, int fd, const fs::path& dir_path, const std::string& relative_prefix,
                    unsigned depth) {
  const bool summary = w.variant == Variant::Summary;
  auto names = files::list_directory_names(fd);
  if (!names) return fail(with_errno("cannot read ", dir_path, names.error()));
  for (const auto& name : *names) {
    if (auto stop = w.stop()) return fail(std::move(*stop));
    const fs::path path = dir_path / name;
    const std::string relative = relative_prefix.empty() ? name : relative_prefix + "/" + name;
    if (!text::is_valid_utf8(relative)) {
      return fail(summary ? "source contains a non-UTF-8 path" : "snapshot contains a non-UTF-8 path");
    }
    if (auto ok = cache::validate_canonical_relative_path(relative, summary ? "source path" : "snapshot file path");
        !ok) {
      return fail(std::move(ok.error()));
    }
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(with_errno("cannot inspect ", path, errno));
    if (w.met != nullptr && w.canonical_root && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      std::string key = w.canonical_root->native();
      if (key.size() > 1) key += '/';
      key += relative;
      w.met->emplace(std::move(key), st);
    }
    if (w.tree != nullptr && S_ISDIR(st.st_mode)) {
      WalkedEntry entry;
      entry.kind = WalkedEntry::Kind::Directory;
      entry.relative_path = relative;
      w.tree->entries.push_back(std::move(entry));
    }
    Step step;
    if (S_ISDIR(st.st_mode)) {
      step = walk_subdirectory(w, fd, name, st, path, relative, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      step = regular_file(w, st, path, relative);
    } else if (S_ISLNK(st.st_mode)) {
      step = symbolic_link(w, fd, name, path, relative);
    } else {
      step = fail(with_path(summary ? "unsupported source entry " : "unsupported snapshot entry ", path));
    }
    if (!step) return step;
  }
  return {};
}

Step walk_root(const Walk& w, const fs::path& root) {
  int raw = -1;
  do {
    raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return fail(with_errno("cannot read ", root, errno));
  Walk rooted = w;
  if (auto canonical = canonical_path(root)) rooted.canonical_root = std::move(*canonical);
  if (w.tree != nullptr) w.tree->canonical_root = rooted.canonical_root;
  return walk_directory(rooted, fd.get(), root, std::string(), 0);
}

}  // namespace

std::expected<SourceTreeSummary, std::string> summarize_source_tree(const fs::path& root, const fs::path& boundary,
                                                                    std::uint64_t primary_device,
                                                                    bool count_link_targets,
                                                                    const ImportStopCheck& stop) {
  SourceTreeSummary summary;
  const Walk w{Variant::Summary, boundary, nullptr, primary_device, count_link_targets, stop, &summary, nullptr};
  if (auto ok = walk_root(w, root); !ok) return std::unexpected(std::move(ok.error()));
  return summary;
}

std::expected<RepositoryTreeWalk, std::string> walk_repository_tree(const fs::path& root, const fs::path& boundary,
                                                                   std::uint64_t primary_device,
                                                                   const ImportStopCheck& stop) {
  RepositoryTreeWalk tree;
  tree.root = root;
  std::unordered_map<std::string, struct stat> met;
  Walk w{Variant::Summary, boundary, nullptr, primary_device, false, stop, &tree.summary, nullptr};
  w.tree = &tree;
  w.met = &met;
  if (auto ok = walk_root(w, root); !ok) return std::unexpected(std::move(ok.error()));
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
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno);
  UniqueFd fd(raw);
  return files::list_directory_names(fd.get());
}

std::expected<UniqueFd, std::string> open_listed_file(const SnapshotFile& file) {
  int raw = -1;
  do {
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
  if (!S_ISREG(st.st_mode) || st.st_dev != file.device || st.st_ino != file.inode ||
      static_cast<std::uint64_t>(st.st_size) != file.size_bytes) {
    return fail(changed());
  }
  // Reads block as usual from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace mrvn::model_import
