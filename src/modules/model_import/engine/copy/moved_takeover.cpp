#include "modules/model_import/engine/copy/moved_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "lib/files.hpp"
#include "lib/link_text.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/layout.hpp"
#include "modules/model_import/engine/copy/moved_tree_internal.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;
using moved_internal::fail;
using moved_internal::move_steps_watched;
using moved_internal::nanos_of;
using moved_internal::same_inode;
using moved_internal::taken_mode;
using moved_internal::write_moved_source;

namespace {

// The record of a move kept ahead of its take-over: each entry's owner,
// group and mode are in it, on disk, before the entry changes.
class OwnerRecord {
 public:
  // The worker's record of the move into `staging` whose moved directory
  // is `top`, unless it lists every entry already; an error when it names
  // another folder (nothing of that one is taken over).
  static ImportResult<std::optional<OwnerRecord>> open(const fs::path& staging, const struct stat& top) {
    auto read = read_trusted_moved_source(staging);
    if (!read) return std::nullopt;
    if (!same_inode(top, read->owners.front().device, read->owners.front().inode)) {
      return std::unexpected(fail("take over moved model folder " + display_path(staging) +
                                  ": it is not the folder its move recorded"));
    }
    if (read->taken_over) return std::nullopt;
    OwnerRecord out;
    out.staging_ = staging;
    out.record_ = std::move(*read);
    for (std::size_t i = 0; i < out.record_.owners.size(); ++i) out.at_.emplace(out.record_.owners[i].path, i);
    return out;
  }

  // Notes what `entry` is before the take-over changes it.
  void note(const MovedEntry& entry, uid_t self) {
    const auto it = at_.find(entry.relative_path);
    MovedOwner now{entry.relative_path, entry.device, entry.inode, entry.uid, entry.gid, entry.mode};
    // Recorded, then taken by a take-over a kill cut short: the record
    // holds what it was.
    if (it != at_.end() && entry.uid == self && record_.owners[it->second].device == entry.device &&
        record_.owners[it->second].inode == entry.inode) {
      return;
    }
    if (!entry.changed && !entry.renew) {
      // A directory of another's folder that is the worker's already and
      // was never recorded: a take-over of an older build, cut short,
      // changed its owner (its former mode is not known). It goes back to
      // the folder's owner.
      const MovedOwner& top = record_.owners.front();
      if (it != at_.end() || entry.kind != MovedEntry::Kind::Directory || entry.uid != self || top.uid == self) return;
      now.uid = top.uid;
    }
    if (it == at_.end()) {
      at_.emplace(now.path, record_.owners.size());
      record_.owners.push_back(std::move(now));
    } else if (record_.owners[it->second] != now) {
      // Not the worker's yet: what it is now is what it goes back to.
      record_.owners[it->second] = std::move(now);
    } else {
      return;
    }
    dirty_ = true;
    added_ = true;
  }

  // Puts what was noted on disk; `complete` once every entry is noted.
  ImportResult<void> flush(bool complete) {
    if (complete && added_ && !record_.taken_over) {
      record_.taken_over = true;
      dirty_ = true;
    }
    if (!dirty_) return {};
    if (auto written = write_moved_source(staging_, record_); !written) return written;
    dirty_ = false;
    return {};
  }

 private:
  fs::path staging_;
  MovedSource record_;
  std::unordered_map<std::string, std::size_t> at_;
  bool dirty_ = false;
  bool added_ = false;
};

// Directories listed at once, their descriptors held until their links
// are taken.
constexpr std::size_t kTakeoverBatch = 256;

struct Takeover {
  MovedTree tree;
  uid_t self = ::geteuid();
  std::optional<OwnerRecord> owners;

  ImportError failed(const std::string& relative, int err) const {
    return fail("take over moved model folder " + display_path(relative.empty() ? tree.root : tree.root / relative) +
                ": " + system_error_text(err));
  }

  void step(const std::string& relative) const {
    if (move_steps_watched()) report_move_step("take over", relative.empty() ? tree.root : tree.root / relative);
  }

  ImportResult<void> flush(bool complete) {
    if (!owners) return {};
    if (auto written = owners->flush(complete); !written) {
      return std::unexpected(fail("take over moved model folder " + display_path(tree.root) + ": " +
                                  written.error().text()));
    }
    return {};
  }

  void note(const MovedEntry& entry) {
    if (owners) owners->note(entry, self);
  }

  // The entry's record before it is taken over.
  MovedEntry entry_of(const struct stat& st, std::string relative, MovedEntry::Kind kind) const {
    MovedEntry entry;
    entry.relative_path = std::move(relative);
    entry.kind = kind;
    entry.device = static_cast<std::uint64_t>(st.st_dev);
    entry.inode = static_cast<std::uint64_t>(st.st_ino);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.mtime_ns = nanos_of(st.st_mtim);
    entry.ctime_ns = nanos_of(st.st_ctim);
    entry.uid = st.st_uid;
    entry.gid = st.st_gid;
    entry.mode = st.st_mode & 07777;
    const mode_t mode = taken_mode(entry, self);
    const bool others = st.st_uid != self || (kind != MovedEntry::Kind::Link && mode != entry.mode);
    // A file is never changed where it lies: one that someone else may
    // write, also through a handle opened before now, is replaced by the
    // worker's copy at settlement (a later attempt still finds it theirs).
    entry.renew = kind == MovedEntry::Kind::File && others;
    // A link that another link reaches too may lie outside the tree as
    // well: it stays as it is.
    entry.changed = others && (kind == MovedEntry::Kind::Directory ||
                               (kind == MovedEntry::Kind::Link && st.st_nlink <= 1));
    return entry;
  }

  // What the directory open as `fd` (the entry `index`) holds, recorded;
  // its subdirectories join `next`, its links to change join `links`.
  ImportResult<void> list(int fd, std::size_t index, unsigned depth, std::vector<std::size_t>& next,
                          std::vector<std::size_t>& links) {
    const std::string relative = tree.entries[index].relative_path;
    auto names = files::list_directory_names(fd);
    if (!names) return std::unexpected(failed(relative, names.error()));
    struct stat st {};
    for (const std::string& name : *names) {
      std::string child = relative.empty() ? name : relative + "/" + name;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(failed(child, errno));
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 > kMaxWalkDepth) {
          return std::unexpected(fail("moved model folder exceeds the maximum depth of " +
                                      std::to_string(kMaxWalkDepth)));
        }
        next.push_back(tree.entries.size());
        tree.entries.push_back(entry_of(st, std::move(child), MovedEntry::Kind::Directory));
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        const bool link = S_ISLNK(st.st_mode);
        MovedEntry leaf = entry_of(st, std::move(child), link ? MovedEntry::Kind::Link : MovedEntry::Kind::File);
        if (link) {
          auto text = files::read_link_text(fd, name.c_str());
          if (!text) return std::unexpected(failed(leaf.relative_path, text.error()));
          leaf.link_text = std::move(*text);
          if (leaf.changed) links.push_back(tree.entries.size());
        }
        tree.entries.push_back(std::move(leaf));
      } else {
        return std::unexpected(fail("moved model folder holds unsupported entry " + child));
      }
      note(tree.entries.back());
    }
    return {};
  }

  // Level by level: the directories of a level (found when their parents
  // were listed, once those were the worker's) are looked at again (their
  // owner could change them until now), recorded, taken (nothing can be
  // added to them afterwards), listed; what they hold is recorded, then
  // their links are taken.
  ImportResult<void> walk(int root) {
    struct stat st {};
    if (::fstat(root, &st) != 0) return std::unexpected(failed({}, errno));
    tree.entries.push_back(entry_of(st, {}, MovedEntry::Kind::Directory));
    note(tree.entries.back());
    std::vector<std::size_t> level{0};
    for (unsigned depth = 0; !level.empty(); ++depth) {
      std::vector<std::size_t> next;
      for (std::size_t from = 0; from < level.size(); from += kTakeoverBatch) {
        const std::size_t to = std::min(level.size(), from + kTakeoverBatch);
        std::vector<UniqueFd> fds;
        fds.reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
          MovedEntry& entry = tree.entries[level[i]];
          // Every directory above it is the worker's already: nobody else
          // can change what they name.
          auto opened = files::open_beneath(root, entry.relative_path.empty() ? "." : entry.relative_path,
                                            O_RDONLY | O_DIRECTORY | O_NONBLOCK, files::FollowLinks::No);
          if (!opened) return std::unexpected(failed(entry.relative_path, opened.error()));
          UniqueFd fd = std::move(*opened);
          if (::fstat(fd.get(), &st) != 0) return std::unexpected(failed(entry.relative_path, errno));
          if (!same_inode(st, entry.device, entry.inode)) {
            return std::unexpected(fail("take over moved model folder " + display_path(tree.root / entry.relative_path) +
                                        ": it changed while it was taken over"));
          }
          if (st.st_uid != entry.uid || st.st_gid != entry.gid || (st.st_mode & 07777) != entry.mode) {
            entry = entry_of(st, std::move(entry.relative_path), MovedEntry::Kind::Directory);
            note(entry);
          }
          fds.push_back(std::move(fd));
        }
        if (auto flushed = flush(false); !flushed) return flushed;
        for (std::size_t i = from; i < to; ++i) {
          const MovedEntry& entry = tree.entries[level[i]];
          if (!entry.changed) continue;
          step(entry.relative_path);
          const int fd = fds[i - from].get();
          if (::fchown(fd, self, static_cast<gid_t>(-1)) != 0 || ::fchmod(fd, taken_mode(entry, self)) != 0) {
            return std::unexpected(failed(entry.relative_path, errno));
          }
        }
        std::vector<std::vector<std::size_t>> links(to - from);
        for (std::size_t i = from; i < to; ++i) {
          if (auto listed = list(fds[i - from].get(), level[i], depth, next, links[i - from]); !listed) return listed;
        }
        if (auto flushed = flush(to == level.size() && next.empty()); !flushed) return flushed;
        // The directories are the worker's: the names still mean these
        // entries.
        for (std::size_t i = from; i < to; ++i) {
          for (const std::size_t at : links[i - from]) {
            const MovedEntry& link = tree.entries[at];
            step(link.relative_path);
            const std::string name(last_component(link.relative_path));
            if (::fchownat(fds[i - from].get(), name.c_str(), self, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
              return std::unexpected(failed(link.relative_path, errno));
            }
          }
        }
      }
      level = std::move(next);
    }
    return {};
  }
};

}  // namespace

ImportResult<MovedTree> take_over_moved_tree(const fs::path& root, const fs::path& recorded_at) {
  Takeover takeover;
  takeover.tree.root = root;
  int raw = -1;
  do {
    raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return std::unexpected(takeover.failed({}, errno));
  if (!recorded_at.empty()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(takeover.failed({}, errno));
    auto owners = OwnerRecord::open(recorded_at, st);
    if (!owners) return std::unexpected(std::move(owners.error()));
    takeover.owners = std::move(*owners);
  }
  // Where a link that climbs above the root may come back into it.
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(fail("take over moved model folder " + display_path(root) + ": " + ec.message()));
  if (auto taken = takeover.walk(fd.get()); !taken) {
    give_back_moved_tree(takeover.tree);
    return std::unexpected(std::move(taken.error()));
  }
  MovedTree& tree = takeover.tree;
  tree.index = WalkedTreeIndex(canonical);
  for (std::size_t i = 0; i < tree.entries.size(); ++i) {
    const MovedEntry& entry = tree.entries[i];
    const TreeNode node = entry.kind == MovedEntry::Kind::Directory ? TreeNode::Directory
                          : entry.kind == MovedEntry::Kind::File    ? TreeNode::File
                                                                    : TreeNode::Link;
    tree.index.add(entry.relative_path, node, i, entry.link_text);
  }
  return std::move(tree);
}

std::uint64_t moved_tree_bytes(const MovedTree& tree) {
  std::uint64_t total = 0;
  for (const MovedEntry& entry : tree.entries) {
    if (entry.kind != MovedEntry::Kind::File || !cache::counts_in_tree_bytes(entry.relative_path)) continue;
    if (__builtin_add_overflow(total, entry.size, &total)) return UINT64_MAX;
  }
  return total;
}

}  // namespace mrvn::model_import
