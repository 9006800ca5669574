#include "modules/model_import/engine/copy/moved_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <expected>
#include <string_view>
#include <unordered_map>
#include <system_error>
#include <utility>

#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/unique_fd.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::model_import";
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A link's text, read into a buffer on the stack and kept at its length:
// a PATH_MAX string per link held in the record would cost a fresh page
// each. The error is an errno value.
std::expected<std::string, int> read_link_text(int dir_fd, const char* name) {
  char text[PATH_MAX];
  const ssize_t n = ::readlinkat(dir_fd, name, text, sizeof text);
  if (n < 0) return std::unexpected(errno);
  return std::string(text, static_cast<std::size_t>(n));
}

struct Takeover {
  MovedTree tree;
  uid_t self = ::geteuid();

  ImportError failed(const std::string& relative, int err) const {
    return fail("take over moved model folder " + display_path(relative.empty() ? tree.root : tree.root / relative) +
                ": " + system_error_text(err));
  }

  // The entry's record before it is taken over, and the mode it gets:
  // none when it stays as it is.
  MovedEntry record(const struct stat& st, std::string relative, MovedEntry::Kind kind, mode_t& mode) const {
    MovedEntry entry;
    entry.relative_path = std::move(relative);
    entry.kind = kind;
    entry.device = static_cast<std::uint64_t>(st.st_dev);
    entry.inode = static_cast<std::uint64_t>(st.st_ino);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime_ns = mtime_ns_of(st);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.mode = st.st_mode & 07777;
    mode = entry.mode & ~kOthersWrite;
    // A file changing hands loses its set-id bits (the owner's would
    // become the worker's).
    if (kind == MovedEntry::Kind::File && st.st_uid != self) mode &= 0777;
    entry.changed = st.st_uid != self || (kind != MovedEntry::Kind::Link && mode != entry.mode);
    return entry;
  }

  // A directory, open at `fd`, then what it holds.
  ImportResult<void> directory(int fd, const std::string& relative, unsigned depth) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(failed(relative, errno));
    mode_t mode = 0;
    MovedEntry entry = record(st, relative, MovedEntry::Kind::Directory, mode);
    if (entry.changed && (::fchown(fd, self, static_cast<gid_t>(-1)) != 0 || ::fchmod(fd, mode) != 0)) {
      return std::unexpected(failed(relative, errno));
    }
    tree.entries.push_back(std::move(entry));
    auto names = files::list_directory_names(fd);
    if (!names) return std::unexpected(failed(relative, names.error()));
    for (const std::string& name : *names) {
      const std::string child = relative.empty() ? name : relative + "/" + name;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(failed(child, errno));
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 > kMaxWalkDepth) {
          return std::unexpected(fail("moved model folder exceeds the maximum depth of " +
                                      std::to_string(kMaxWalkDepth)));
        }
        UniqueFd sub = files::open_directory_nofollow_at(fd, name.c_str());
        if (!sub) return std::unexpected(failed(child, errno));
        if (auto taken = directory(sub.get(), child, depth + 1); !taken) return taken;
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        const bool link = S_ISLNK(st.st_mode);
        MovedEntry leaf = record(st, child, link ? MovedEntry::Kind::Link : MovedEntry::Kind::File, mode);
        if (link) {
          auto text = read_link_text(fd, name.c_str());
          if (!text) return std::unexpected(failed(child, text.error()));
          leaf.link_text = std::move(*text);
        }
        // The directory is the worker's already: the name still means
        // this entry.
        if (leaf.changed &&
            (::fchownat(fd, name.c_str(), self, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0 ||
             (!link && ::fchmodat(fd, name.c_str(), mode, 0) != 0))) {
          return std::unexpected(failed(child, errno));
        }
        tree.entries.push_back(std::move(leaf));
      } else {
        return std::unexpected(fail("moved model folder holds unsupported entry " + child));
      }
    }
    return {};
  }
};

}  // namespace

ImportResult<MovedTree> take_over_moved_tree(const fs::path& root) {
  Takeover takeover;
  takeover.tree.root = root;
  int raw = -1;
  do {
    raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return std::unexpected(takeover.failed({}, errno));
  if (auto taken = takeover.directory(fd.get(), {}, 0); !taken) {
    give_back_moved_tree(takeover.tree);
    return std::unexpected(std::move(taken.error()));
  }
  return std::move(takeover.tree);
}

void give_back_moved_tree(const MovedTree& tree) {
  for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
    const MovedEntry& entry = *it;
    if (!entry.changed) continue;
    const fs::path path = entry.relative_path.empty() ? tree.root : tree.root / entry.relative_path;
    bool given = false;
    if (entry.kind == MovedEntry::Kind::Link) {
      given = ::fchownat(AT_FDCWD, path.c_str(), entry.uid, entry.gid, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
      const int flags = (entry.kind == MovedEntry::Kind::Directory ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW |
                        O_NONBLOCK | O_CLOEXEC;
      UniqueFd fd(::open(path.c_str(), flags));
      struct stat st {};
      // Only the entry taken over: its mode is set after its owner, which
      // would clear set-id bits.
      given = fd && ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == entry.inode &&
              static_cast<std::uint64_t>(st.st_dev) == entry.device && ::fchown(fd.get(), entry.uid, entry.gid) == 0 &&
              ::fchmod(fd.get(), entry.mode) == 0;
    }
    if (!given) {
      log::warn(kLogTarget, "cannot give " + display_path(path) + " back to its owner: " + system_error_text(errno));
    }
  }
}

namespace {

using Kinds = std::unordered_map<std::string_view, MovedEntry::Kind>;

// Whether the link at `relative` resolves, through the directories the
// take-over recorded, to a directory or file it recorded: then it lies
// inside the root. False when the walk leaves what was recorded (a link
// in the way, a missing entry, a climb above the root): the disk decides.
bool resolves_to_recorded(const Kinds& kinds, std::string_view relative, std::string_view text) {
  std::string at(relative.substr(0, relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/')));
  bool file = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('/', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(from, end - from);
    from = end + 1;
    if (name.empty() || name == ".") continue;
    if (file) return false;  // a file's name followed by more
    if (name == "..") {
      if (at.empty()) return false;
      const std::size_t slash = at.rfind('/');
      at.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (!at.empty()) at += '/';
    at += name;
    const auto it = kinds.find(at);
    if (it == kinds.end() || it->second == MovedEntry::Kind::Link) return false;
    if (it->second == MovedEntry::Kind::File) file = true;
  }
  return true;
}

}  // namespace

ImportResult<void> check_moved_links(const MovedTree& tree) {
  std::error_code ec;
  const fs::path root = fs::canonical(tree.root, ec);
  if (ec) return std::unexpected(fail("take over moved model folder " + display_path(tree.root) + ": " + ec.message()));
  // The tree is the worker's since its take-over: what it recorded is what
  // the links resolve through.
  Kinds kinds;
  kinds.reserve(tree.entries.size());
  for (const MovedEntry& entry : tree.entries) kinds.emplace(entry.relative_path, entry.kind);
  for (const MovedEntry& entry : tree.entries) {
    if (entry.kind != MovedEntry::Kind::Link) continue;
    if (entry.link_text.empty() || entry.link_text.front() == '/') {
      return std::unexpected(fail("moved model folder holds absolute symlink " + entry.relative_path));
    }
    if (resolves_to_recorded(kinds, entry.relative_path, entry.link_text)) continue;
    // From the link's directory along its text (a dangling link's too).
    const fs::path link = tree.root / entry.relative_path;
    const fs::path target = fs::weakly_canonical(link.parent_path() / entry.link_text, ec);
    if (ec || !is_same_or_inside(root, target)) {
      return std::unexpected(fail("moved model folder symlink " + entry.relative_path + " escapes it"));
    }
  }
  return {};
}

}  // namespace mrvn::model_import
