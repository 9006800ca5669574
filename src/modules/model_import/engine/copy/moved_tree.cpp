#include "modules/model_import/engine/copy/moved_tree.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <system_error>
#include <utility>

#include "json/decode.hpp"
#include "json/write.hpp"
#include "lib/files.hpp"
#include "lib/hmac.hpp"
#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/arrival/fill/fill.hpp"
#include "modules/cache/layout.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"
#include "modules/weights/marker_key.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::model_import";
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

ImportError fail(std::string text) { return ImportError::message(std::move(text)); }

std::int64_t nanos_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The mode an entry has once taken over: no write access for group and
// others, and for a file that changes hands no set-id bits (the owner's
// would become the worker's).
mode_t taken_mode(const MovedEntry& entry, uid_t self) {
  mode_t mode = entry.mode & ~kOthersWrite;
  if (entry.kind == MovedEntry::Kind::File && entry.uid != self) mode &= 0777;
  return mode;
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

std::atomic<MoveStepTestHook> g_move_step_hook{nullptr};

bool move_steps_watched() { return g_move_step_hook.load() != nullptr; }

bool same_inode(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

ImportResult<void> write_moved_source(const fs::path& staging, MovedSource& record);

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

  // The directory at `relative` below the root open as `root`, each
  // component opened without following a link (every one above it is the
  // worker's already: nobody else can change what they name).
  static UniqueFd open_below(int root, std::string_view relative) {
    UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::size_t from = 0;
    while (at && from < relative.size()) {
      std::size_t end = relative.find('/', from);
      if (end == std::string_view::npos) end = relative.size();
      const std::string name(relative.substr(from, end - from));
      at = files::open_directory_nofollow_at(at.get(), name.c_str());
      from = end + 1;
    }
    return at;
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
          auto text = read_link_text(fd, name.c_str());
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
          UniqueFd fd = open_below(root, entry.relative_path);
          if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(failed(entry.relative_path, errno));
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
  if (auto taken = takeover.walk(fd.get()); !taken) {
    give_back_moved_tree(takeover.tree);
    return std::unexpected(std::move(taken.error()));
  }
  return std::move(takeover.tree);
}

std::uint64_t moved_tree_bytes(const MovedTree& tree) {
  std::uint64_t total = 0;
  for (const MovedEntry& entry : tree.entries) {
    if (entry.kind != MovedEntry::Kind::File || !cache::counts_in_tree_bytes(entry.relative_path)) continue;
    if (__builtin_add_overflow(total, entry.size, &total)) return UINT64_MAX;
  }
  return total;
}

namespace {

// Gives the moved directory open as `fd` its recorded owner and mode
// (the mode after the owner, which would clear set-id bits). An errno
// value, 0 when done.
int give_back_top(int fd, const fs::path& shown, const MovedOwner& top) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!same_inode(st, top.device, top.inode)) return ESTALE;
  if (st.st_uid == top.uid && st.st_gid == top.gid && (st.st_mode & 07777) == top.mode) return 0;
  if (move_steps_watched()) report_move_step("give back", shown);
  if (::fchown(fd, top.uid, top.gid) != 0) return errno;
  if (move_steps_watched()) report_move_step("owner given back", shown);
  if (::fchmod(fd, top.mode) != 0) return errno;
  return 0;
}

// A directory nobody but the worker may change what it names.
bool only_the_workers(const struct stat& st, uid_t self) {
  return S_ISDIR(st.st_mode) && st.st_uid == self && (st.st_mode & kOthersWrite) == 0;
}

// Gives each of `owners` below the moved directory open as `root` (shown
// as `shown`) its recorded owner, group and mode, deepest first (the
// reverse of their order); the moved directory itself too, last, with
// `with_top`. Each is reached through directories opened without
// following a link, and changed only when each of them, the root
// included, is the worker's alone (nobody else can change what they
// name), and only when it is the recorded entry or a file the worker made
// in its place (its copy of a renewed file, linked once, the worker's or
// its recorded owner's already: a give-back cut short between the owner
// and the mode). The recorded mode is applied whoever owns it now. An
// entry that has what the record holds is left alone. Failures are
// logged; whether every entry has it.
bool give_back_owners(int root, const fs::path& shown, const std::vector<MovedOwner>& owners, bool with_top) {
  const uid_t self = ::geteuid();
  bool all = true;
  struct stat st {};
  const bool root_safe = ::fstat(root, &st) == 0 && only_the_workers(st, self);
  // The parent directory of the last entry: entries of one directory
  // come together.
  std::optional<std::string> parent_path;
  UniqueFd parent;
  int parent_err = 0;
  bool parent_safe = false;
  for (auto it = owners.rbegin(); it != owners.rend(); ++it) {
    const MovedOwner& owner = *it;
    if (owner.path.empty()) continue;
    const std::size_t slash = owner.path.rfind('/');
    const std::string_view dir =
        slash == std::string::npos ? std::string_view() : std::string_view(owner.path).substr(0, slash);
    if (parent_path != dir) {
      parent_path = std::string(dir);
      parent = Takeover::open_below(root, dir);
      parent_err = parent ? 0 : errno;
      parent_safe = root_safe;
      // Each directory on the way is checked, the last one included.
      std::size_t from = 0;
      UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
      while (parent && at && parent_safe && from < dir.size()) {
        std::size_t end = dir.find('/', from);
        if (end == std::string_view::npos) end = dir.size();
        const std::string name(dir.substr(from, end - from));
        at = files::open_directory_nofollow_at(at.get(), name.c_str());
        parent_safe = at && ::fstat(at.get(), &st) == 0 && only_the_workers(st, self);
        from = end + 1;
      }
    }
    const std::string name(last_component(owner.path));
    const fs::path path = shown / owner.path;
    const int err = !parent ? parent_err
                    : ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno
                                                                                             : 0;
    // Gone: nothing of the record's is there to give back.
    if (err == ENOENT) continue;
    if (err != 0) {
      log::warn(kLogTarget, "cannot give " + display_path(path) + " back to its owner: " + system_error_text(err));
      all = false;
      continue;
    }
    const bool recorded = same_inode(st, owner.device, owner.inode);
    const bool copy = S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == self || st.st_uid == owner.uid);
    if (!recorded && !copy) continue;
    const bool link = S_ISLNK(st.st_mode);
    if (st.st_uid == owner.uid && st.st_gid == owner.gid && (link || (st.st_mode & 07777) == owner.mode)) continue;
    if (!parent_safe) {
      log::warn(kLogTarget,
                "cannot give " + display_path(path) + " back to its owner: its folder is no longer the worker's");
      all = false;
      continue;
    }
    if (move_steps_watched()) report_move_step("give back", path);
    bool given = ::fchownat(parent.get(), name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) == 0;
    if (given && !link) {
      if (move_steps_watched()) report_move_step("owner given back", path);
      given = ::fchmodat(parent.get(), name.c_str(), owner.mode, 0) == 0;
    }
    if (!given) {
      log::warn(kLogTarget, "cannot give " + display_path(path) + " back to its owner: " + system_error_text(errno));
      all = false;
    }
  }
  // The moved directory only once everything in it is given back: while
  // it is the worker's, a later give-back may still reach what it holds.
  if (with_top && all) {
    for (const MovedOwner& owner : owners) {
      if (!owner.path.empty()) continue;
      if (const int err = give_back_top(root, shown, owner); err != 0) {
        log::warn(kLogTarget, "cannot give " + display_path(shown) + " back to its owner: " + system_error_text(err));
        all = false;
      }
    }
  }
  return all;
}

}  // namespace

bool give_back_moved_tree(const MovedTree& tree) {
  std::vector<MovedOwner> owners;
  for (const MovedEntry& entry : tree.entries) {
    if (!entry.changed) continue;
    owners.push_back(MovedOwner{entry.relative_path, entry.device, entry.inode, entry.uid, entry.gid, entry.mode});
  }
  if (owners.empty()) return true;
  UniqueFd root(::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!root) {
    log::warn(kLogTarget, "cannot give " + display_path(tree.root) + " back to its owner: " + system_error_text(errno));
    return false;
  }
  return give_back_owners(root.get(), tree.root, owners, true);
}

namespace {

// Links followed while one target is resolved, as the kernel allows.
constexpr int kMaxLinksFollowed = 40;

}  // namespace

MovedTreeIndex::MovedTreeIndex(const MovedTree& tree) : tree_(tree) {
  at_.reserve(tree.entries.size());
  for (std::size_t i = 0; i < tree.entries.size(); ++i) at_.emplace(tree.entries[i].relative_path, i);
}

const MovedEntry* MovedTreeIndex::find(std::string_view relative) const {
  const auto it = at_.find(relative);
  return it == at_.end() ? nullptr : &tree_.entries[it->second];
}

std::optional<std::string> MovedTreeIndex::resolve_link(const MovedEntry& link) const {
  const std::size_t slash = link.relative_path.rfind('/');
  int links_left = kMaxLinksFollowed;
  return resolve(slash == std::string::npos ? std::string() : link.relative_path.substr(0, slash), link.link_text,
                 links_left);
}

std::optional<std::string> MovedTreeIndex::resolve(std::string dir, std::string_view text, int& links_left) const {
  if (text.empty() || text.front() == '/') return std::nullopt;
  std::string at = std::move(dir);
  bool file = false;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('/', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(from, end - from);
    from = end + 1;
    if (file) return std::nullopt;  // a file's name followed by more
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (at.empty()) return std::nullopt;
      const std::size_t slash = at.rfind('/');
      at.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = at;
    if (!next.empty()) next += '/';
    next += name;
    const MovedEntry* entry = find(next);
    if (entry == nullptr) return std::nullopt;
    if (entry->kind == MovedEntry::Kind::Link) {
      if (--links_left < 0) return std::nullopt;
      auto resolved = resolve(std::move(at), entry->link_text, links_left);
      if (!resolved) return std::nullopt;
      at = std::move(*resolved);
      const MovedEntry* target = find(at);
      file = target != nullptr && target->kind == MovedEntry::Kind::File;
    } else {
      at = std::move(next);
      file = entry->kind == MovedEntry::Kind::File;
    }
  }
  return at;
}

ImportResult<void> check_moved_links(const MovedTree& tree) {
  std::error_code ec;
  const fs::path root = fs::canonical(tree.root, ec);
  if (ec) return std::unexpected(fail("take over moved model folder " + display_path(tree.root) + ": " + ec.message()));
  // The tree is the worker's since its take-over: what it recorded is what
  // the links resolve through; one that leads to a recorded entry lies
  // inside the root. Else the disk decides.
  const MovedTreeIndex index(tree);
  for (const MovedEntry& entry : tree.entries) {
    if (entry.kind != MovedEntry::Kind::Link) continue;
    if (entry.link_text.empty() || entry.link_text.front() == '/') {
      return std::unexpected(fail("moved model folder holds absolute symlink " + entry.relative_path));
    }
    if (index.resolve_link(entry)) continue;
    // From the link's directory along its text (a dangling link's too).
    const fs::path link = tree.root / entry.relative_path;
    const auto target = paths::would_be_path(link.parent_path() / entry.link_text);
    if (!target || !paths::at_or_under(*target, root)) {
      return std::unexpected(fail("moved model folder symlink " + entry.relative_path + " escapes it"));
    }
  }
  return {};
}

namespace {

ImportError changed_while_taken(const fs::path& path) {
  return fail("take over moved model folder " + display_path(path) + ": it changed while it was taken over");
}

// Replaces the file of `entry` by a copy the worker makes as a temporary
// of `scratch_name` in `scratch_fd` (a reflink, else a kernel copy under
// a reservation), flushed, then renamed over it; the entry then names the
// copy, which goes back to the former owner if the move is undone.
ImportResult<void> renew_file(MovedEntry& entry, const fs::path& root, int scratch_fd, const std::string& scratch_name,
                              const cache::DiskReservationsPtr& reservations, uid_t self, bool by_change_time) {
  const fs::path path = root / entry.relative_path;
  const auto failed = [&](int err) {
    return fail("take over moved model folder " + display_path(path) + ": " + system_error_text(err));
  };
  const std::string name(last_component(entry.relative_path));
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(failed(errno));
  UniqueFd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(failed(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(failed(errno));
  // As the take-over saw it: a write since, also one whose owner put the
  // modification time back, changes its change time (so does the renewal
  // of another name of a file the tree holds twice: its size and
  // modification time tell then).
  const auto as_seen = [&entry, by_change_time](const struct stat& now) {
    return S_ISREG(now.st_mode) && static_cast<std::uint64_t>(now.st_dev) == entry.device &&
           static_cast<std::uint64_t>(now.st_ino) == entry.inode &&
           static_cast<std::uint64_t>(now.st_size) == entry.size && nanos_of(now.st_mtim) == entry.mtime_ns &&
           (!by_change_time || nanos_of(now.st_ctim) == entry.ctime_ns);
  };
  if (!as_seen(st)) return std::unexpected(changed_while_taken(path));
  auto temporary = files::create_unique_temporary(scratch_fd, scratch_name, 0600);
  if (!temporary) return std::unexpected(fail("take over moved model folder " + display_path(path) + ": " +
                                              temporary.error().to_string()));
  const int out = temporary->fd.get();
  auto made = [&]() -> ImportResult<void> {
    if (::ioctl(out, FICLONE, in.get()) != 0) {
      // No reflink here: the bytes are copied, with room for them.
      auto reserved = cache::reserve_disk_space(reservations, root, entry.size);
      if (!reserved) return std::unexpected(fail(reserved.error().to_string()));
      arrival::fill::KernelCopy kernel;
      std::uint64_t copied = 0;
      while (true) {
        auto got = kernel.piece(in.get(), out, static_cast<std::size_t>(1) << 30);
        if (!got) return std::unexpected(failed(got.error().raw_os_error()));
        if (*got == 0) break;
        copied += *got;
      }
      if (copied != entry.size) return std::unexpected(changed_while_taken(path));
    }
    // Nothing written while it was copied: the copy holds the bytes seen.
    struct stat after {};
    if (::fstat(in.get(), &after) != 0) return std::unexpected(failed(errno));
    if (!as_seen(after)) return std::unexpected(changed_while_taken(path));
    // The group stays; its owner's set-id bits do not (the mode is set
    // after the owner for that reason).
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchown(out, static_cast<uid_t>(-1), entry.gid) != 0 || ::fchmod(out, taken_mode(entry, self)) != 0 ||
        ::futimens(out, times) != 0) {
      return std::unexpected(failed(errno));
    }
    if (auto flushed = files::fsync_fd(out); !flushed) return std::unexpected(failed(flushed.error().raw_os_error()));
    if (::renameat(scratch_fd, temporary->name.c_str(), dir.get(), name.c_str()) != 0) {
      return std::unexpected(failed(errno));
    }
    return {};
  }();
  if (!made) {
    ::unlinkat(scratch_fd, temporary->name.c_str(), 0);
    return made;
  }
  struct stat copy {};
  if (::fstat(out, &copy) == 0) entry.inode = static_cast<std::uint64_t>(copy.st_ino);
  entry.changed = true;
  if (move_steps_watched()) report_move_step("renewed", path);
  return {};
}

}  // namespace

ImportResult<void> settle_moved_tree(MovedTree& tree, const fs::path& scratch,
                                     const cache::DiskReservationsPtr& reservations) {
  std::vector<std::size_t> renewals;
  bool changed = false;
  // Files the tree holds under more than one name.
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> names;
  for (std::size_t i = 0; i < tree.entries.size(); ++i) {
    if (tree.entries[i].renew) {
      renewals.push_back(i);
      ++names[{tree.entries[i].device, tree.entries[i].inode}];
    }
    changed = changed || tree.entries[i].changed || tree.entries[i].renew;
  }
  if (!renewals.empty()) {
    UniqueFd scratch_fd(::open(scratch.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!scratch_fd) {
      return std::unexpected(fail("take over moved model folder " + display_path(tree.root) + ": " +
                                  system_error_text(errno)));
    }
    const std::string scratch_name = scratch.filename().string();
    const cache::DiskReservationsPtr registry = reservations ? reservations : std::make_shared<cache::DiskReservations>();
    const uid_t self = ::geteuid();
    auto renewed = arrival::fill::for_each_in_flight<ImportError>(
        renewals.size(), arrival::fill::kFilesInFlight, [&](std::size_t i) -> ImportResult<void> {
          MovedEntry& entry = tree.entries[renewals[i]];
          const bool once = names.at({entry.device, entry.inode}) == 1;
          return renew_file(entry, tree.root, scratch_fd.get(), scratch_name, registry, self, once);
        });
    if (!renewed) return renewed;
  }
  // What the take-over changed (owners, modes, the copies' names) reaches
  // the disk with the publication's flush of the filesystem, before the
  // rename that publishes it.
  return {};
}

ImportResult<fs::path> moved_source_record_path(const fs::path& staging) {
  const std::string name = staging.filename().native();
  if (name.empty() || !text::is_valid_utf8(name)) return std::unexpected(fail("import staging name is not valid UTF-8"));
  return staging.parent_path() / (name + ".source");
}

// Found by the decoding of the record's "owners".
static json::Result<MovedOwner> decode_json(const json::Node& node, json::Tag<MovedOwner>) {
  MovedOwner owner;
  json::ObjectReader reader("struct MovedOwner");
  reader.required("path", owner.path)
      .required("device", owner.device)
      .required("inode", owner.inode)
      .required("uid", owner.uid)
      .required("gid", owner.gid)
      .required("mode", owner.mode);
  if (auto read = reader.read(node); !read) return std::unexpected(std::move(read.error()));
  return owner;
}

// Found by the decoding of the record's "checkedFiles".
static json::Result<CheckedFile> decode_json(const json::Node& node, json::Tag<CheckedFile>) {
  CheckedFile file;
  json::ObjectReader reader("struct CheckedFile");
  reader.required("path", file.path)
      .required("device", file.device)
      .required("inode", file.inode)
      .required("size", file.size)
      .required("mtime", file.mtime_ns)
      .required("ctime", file.ctime_ns);
  if (auto read = reader.read(node); !read) return std::unexpected(std::move(read.error()));
  return file;
}

namespace {

// The record's fields but its tag, in the file's member order.
json::Value moved_source_value(const MovedSource& source) {
  json::Value record = json::Value::object();
  record["source"] = source.path.native();
  record["parentDevice"] = source.parent_device;
  record["parentInode"] = source.parent_inode;
  record["private"] = source.private_folder;
  json::Value owners = json::Value::array();
  for (const MovedOwner& owner : source.owners) {
    json::Value item = json::Value::object();
    item["path"] = owner.path;
    item["device"] = owner.device;
    item["inode"] = owner.inode;
    item["uid"] = owner.uid;
    item["gid"] = owner.gid;
    item["mode"] = owner.mode;
    owners.push_back(std::move(item));
  }
  record["owners"] = std::move(owners);
  record["takenOver"] = source.taken_over;
  // Only when false: the tags of records written before the member stay
  // valid.
  if (!source.checked) record["checked"] = false;
  if (source.checked_files) {
    json::Value files = json::Value::array();
    for (const CheckedFile& file : *source.checked_files) {
      json::Value item = json::Value::object();
      item["path"] = file.path;
      item["device"] = file.device;
      item["inode"] = file.inode;
      item["size"] = file.size;
      item["mtime"] = file.mtime_ns;
      item["ctime"] = file.ctime_ns;
      files.push_back(std::move(item));
    }
    record["checkedFiles"] = std::move(files);
  }
  return record;
}

// A relative path of plain names ("" for the root).
bool is_plain_relative(std::string_view path) {
  if (path.empty()) return true;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(from, end - from);
    if (name.empty() || name == "." || name == "..") return false;
    from = end + 1;
  }
  return true;
}

}  // namespace

std::string encode_moved_source(const MovedSource& source) {
  json::Value record = moved_source_value(source);
  if (source.tag) record["tag"] = *source.tag;
  return json::write_compact(record).value_or(std::string());
}

std::optional<MovedSource> parse_moved_source(std::string_view text) {
  MovedSource out;
  std::string path;
  auto document = json::parse_document(text);
  if (!document) return std::nullopt;
  json::ObjectReader reader("struct MovedSource");
  reader.required("source", path)
      .required("parentDevice", out.parent_device)
      .required("parentInode", out.parent_inode)
      .optional("private", out.private_folder)
      .optional("owners", out.owners)
      .optional("takenOver", out.taken_over)
      .optional("checked", out.checked)
      .optional("checkedFiles", out.checked_files)
      .optional("tag", out.tag);
  if (!reader.read(json::Node(*document))) return std::nullopt;
  const fs::path source(path);
  if (!text::is_valid_utf8(path) || path.find('\0') != std::string::npos || !source.is_absolute() ||
      source.lexically_normal() != source || !source.has_filename() || source.parent_path() == source ||
      out.parent_inode == 0) {
    return std::nullopt;
  }
  for (const MovedOwner& owner : out.owners) {
    if (!text::is_valid_utf8(owner.path) || owner.path.find('\0') != std::string::npos ||
        !is_plain_relative(owner.path)) {
      return std::nullopt;
    }
  }
  for (const CheckedFile& file : out.checked_files.value_or(std::vector<CheckedFile>{})) {
    if (file.path.empty() || !text::is_valid_utf8(file.path) || file.path.find('\0') != std::string::npos ||
        !is_plain_relative(file.path)) {
      return std::nullopt;
    }
  }
  out.path = source;
  return out;
}

std::optional<std::string> moved_source_tag(const MovedSource& source, std::string_view place_name) {
  const auto key = weights::marker_key();
  if (!key) return std::nullopt;
  // The place's name, by its length first, then the canonical text of the
  // fields: one text for each pair, whatever the names hold.
  auto fields = json::write_compact(moved_source_value(source));
  if (!fields) return std::nullopt;
  const std::string signed_text = "mrvn moved source\n" + std::to_string(place_name.size()) + ":" +
                                  std::string(place_name) + "\n" + *fields;
  const std::string mac =
      hmac_sha256(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()), signed_text);
  if (mac.empty()) return std::nullopt;
  return text::hex_lower(std::span(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

namespace {

// Writes `record` (tagged for its place when the worker has a key) whole
// and flushed before its name: a kill or a power loss leaves the former
// record or this one. Its directory is not flushed here: for a new record
// the rename of the source into the staging place comes after it in that
// directory, and the move's publication flushes them both.
ImportResult<void> write_moved_source(const fs::path& staging, MovedSource& record) {
  auto path = moved_source_record_path(staging);
  if (!path) return std::unexpected(std::move(path.error()));
  record.tag = moved_source_tag(record, staging.filename().native());
  const std::string text = encode_moved_source(record);
  if (text.empty() || parse_moved_source(text) != record) {
    return std::unexpected(fail("record move source: " + display_path(record.path) + " cannot be recorded"));
  }
  UniqueFd dir(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(fail("record move source: " + system_error_text(errno)));
  const std::string name = path->filename().string();
  auto temporary = files::create_unique_temporary(dir.get(), name, 0600);
  if (!temporary) return std::unexpected(fail("record move source: " + temporary.error().to_string()));
  IoResult<void> written = files::write_all(temporary->fd.get(), text);
  if (written) written = files::fsync_fd(temporary->fd.get());
  if (written && ::renameat(dir.get(), temporary->name.c_str(), dir.get(), name.c_str()) != 0) {
    written = std::unexpected(IoError::last_os_error());
  }
  if (!written) {
    ::unlinkat(dir.get(), temporary->name.c_str(), 0);
    return std::unexpected(fail("record move source: " + written.error().to_string()));
  }
  return {};
}

}  // namespace

namespace {

// The record of `source` whose parent is `parent` and whose moved
// directory is `self`, untagged.
ImportResult<MovedSource> moved_source_of(const fs::path& source, files::FileId parent, const struct stat& self,
                                          bool private_folder) {
  if (!S_ISDIR(self.st_mode)) return std::unexpected(fail("record move source: " + display_path(source) + " is not a folder"));
  MovedSource record;
  record.path = source;
  record.parent_device = parent.device;
  record.parent_inode = parent.inode;
  record.private_folder = private_folder;
  record.owners.push_back(MovedOwner{{}, static_cast<std::uint64_t>(self.st_dev), static_cast<std::uint64_t>(self.st_ino),
                                     self.st_uid, self.st_gid, self.st_mode & 07777});
  return record;
}

}  // namespace

ImportResult<MovedSource> moved_source_now(const fs::path& source, const fs::path& tree, bool private_folder) {
  // The parent as a put-back reaches it: from "/", no link followed.
  auto parent = files::open_from_root(source.parent_path(), O_PATH | O_DIRECTORY);
  struct stat parent_st {};
  struct stat self {};
  if (!parent) return std::unexpected(fail("record move source: " + system_error_text(parent.error())));
  if (::fstat(parent->get(), &parent_st) != 0 || ::lstat(tree.c_str(), &self) != 0) {
    return std::unexpected(fail("record move source: " + system_error_text(errno)));
  }
  return moved_source_of(source, files::file_id_of(parent_st), self, private_folder);
}

ImportResult<MovedSource> record_moved_source(const fs::path& staging, const fs::path& source,
                                              const files::CheckedPlace& place, bool private_folder, bool checked) {
  auto record = moved_source_of(source, place.dir_id, place.entry, private_folder);
  if (!record) return record;
  record->checked = checked;
  if (auto written = write_moved_source(staging, *record); !written) return std::unexpected(std::move(written.error()));
  return record;
}

ImportResult<void> mark_moved_source_checked(const fs::path& staging, const MovedTree& tree) {
  auto record = read_trusted_moved_source(staging);
  // A record the worker cannot vouch for (it has no key) stays as it is:
  // a start leaves its place alone either way.
  if (!record || (record->checked && record->checked_files)) return {};
  record->checked = true;
  std::vector<CheckedFile> files;
  for (const MovedEntry& entry : tree.entries) {
    if (entry.kind != MovedEntry::Kind::File || !entry.renew) continue;
    files.push_back(CheckedFile{entry.relative_path, entry.device, entry.inode, entry.size, entry.mtime_ns,
                                entry.ctime_ns});
  }
  record->checked_files = std::move(files);
  return write_moved_source(staging, *record);
}

ImportResult<void> hold_moved_tree_to_check(const MovedTree& tree, const MovedSource& record) {
  if (!record.checked || !record.checked_files) {
    return std::unexpected(fail("take over moved model folder " + display_path(tree.root) +
                                ": what its check saw is not recorded"));
  }
  const ImportError changed =
      fail("take over moved model folder " + display_path(tree.root) + ": it changed since it was checked");
  std::unordered_map<std::string_view, const CheckedFile*> checked;
  checked.reserve(record.checked_files->size());
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> names;
  for (const CheckedFile& file : *record.checked_files) {
    checked.emplace(file.path, &file);
    ++names[{file.device, file.inode}];
  }
  std::size_t met = 0;
  for (const MovedEntry& entry : tree.entries) {
    if (entry.kind != MovedEntry::Kind::File) continue;
    const auto it = checked.find(entry.relative_path);
    if (it == checked.end()) {
      // The worker's alone at the check, and since.
      if (entry.renew) return std::unexpected(changed);
      continue;
    }
    const CheckedFile& file = *it->second;
    const bool same_bytes = entry.device == file.device && entry.size == file.size && entry.mtime_ns == file.mtime_ns;
    // Someone else may still write it: the very file checked, never
    // written since (a write changes its change time, whatever its
    // modification time says; so does the renewal of another name of a
    // file checked under several, whose size and modification time tell
    // then). Else the worker's copy of it, made from the checked file after
    // the check.
    const bool once = names.at({file.device, file.inode}) == 1;
    const bool held = entry.renew ? same_bytes && entry.inode == file.inode &&
                                        (!once || entry.ctime_ns == file.ctime_ns)
                                  : same_bytes;
    if (!held) return std::unexpected(changed);
    ++met;
  }
  if (met != checked.size()) return std::unexpected(changed);
  return {};
}

std::expected<MovedSource, std::string> read_trusted_moved_source(const fs::path& staging) {
  auto path = moved_source_record_path(staging);
  if (!path) return std::unexpected(path.error().text());
  auto text = files::read_small_regular_file(*path, 1 << 24);
  if (!text) return std::unexpected("its move record cannot be read: " + text.error().to_string());
  auto record = parse_moved_source(*text);
  if (!record) return std::unexpected(std::string("its move record is not one"));
  if (!record->tag) return std::unexpected(std::string("its move record carries no tag of this worker"));
  const auto expected = moved_source_tag(*record, staging.filename().native());
  if (!expected) return std::unexpected(std::string("the worker has no key to check its move record"));
  if (!constant_time_eq(*expected, *record->tag)) {
    return std::unexpected(std::string("its move record carries no tag of this worker"));
  }
  if (record->owners.empty() || !record->owners.front().path.empty() || record->owners.front().inode == 0) {
    return std::unexpected(std::string("its move record names no moved folder"));
  }
  return std::move(*record);
}

void forget_moved_source(const fs::path& staging) {
  if (auto path = moved_source_record_path(staging)) ::unlink(path->c_str());
}

namespace {

// Gives the moved directory open as `fd`, back at `source`, its recorded
// owner once everything inside it has its own (`inside`).
ImportResult<void> give_back_top_after(int fd, const fs::path& source, const MovedOwner& top, bool inside) {
  if (!inside) return {};
  if (const int err = give_back_top(fd, source, top); err != 0) {
    return std::unexpected(fail("give " + display_path(source) + " back to its owner: " + system_error_text(err)));
  }
  return {};
}

// The answer of a put-back whose folder is at its source: done, or not
// every entry has its owner back (the record stays for the next start).
ImportResult<void> given_back_fully(const fs::path& source, bool inside) {
  if (inside) return {};
  return std::unexpected(fail(display_path(source) + " is back but not fully given back to its owner"));
}

// Flushes the directory open as `fd` (`path`).
ImportResult<void> flush_directory(int fd, const fs::path& path) {
  if (auto flushed = files::fsync_fd(fd); !flushed) {
    return std::unexpected(fail("flush " + display_path(path) + ": " + flushed.error().to_string()));
  }
  return {};
}

}  // namespace

ImportResult<void> put_back_moved_tree(const fs::path& tree, const MovedSource& source) {
  if (source.parent_inode == 0 || source.owners.empty() || !source.owners.front().path.empty()) {
    return std::unexpected(fail("the folder it was moved from is not recorded"));
  }
  const MovedOwner& top = source.owners.front();
  UniqueFd from(::open(tree.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) return std::unexpected(fail(system_error_text(errno)));
  const std::string from_name = tree.filename().string();
  UniqueFd moved = files::open_directory_nofollow_at(from.get(), from_name.c_str());
  if (!moved) return std::unexpected(fail(system_error_text(errno)));
  struct stat st {};
  if (::fstat(moved.get(), &st) != 0) return std::unexpected(fail(system_error_text(errno)));
  if (!same_inode(st, top.device, top.inode)) {
    return std::unexpected(fail(display_path(tree) + " is not the folder that was moved"));
  }
  auto opened_to = files::open_from_root(source.path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!opened_to) return std::unexpected(fail(system_error_text(opened_to.error())));
  UniqueFd to = std::move(*opened_to);
  if (::fstat(to.get(), &st) != 0) return std::unexpected(fail(system_error_text(errno)));
  if (!same_inode(st, source.parent_device, source.parent_inode)) {
    return std::unexpected(fail(display_path(source.path.parent_path()) + " is no longer the folder it was moved from"));
  }
  const std::string to_name = source.path.filename().string();
  if (::fstatat(to.get(), to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(fail(system_error_text(EEXIST)));
  }
  const bool inside = give_back_owners(moved.get(), tree, source.owners, false);
  if (auto renamed = files::rename_noreplace(from.get(), from_name, to.get(), to_name); !renamed) {
    return std::unexpected(fail(system_error_text(renamed.error())));
  }
  if (move_steps_watched()) report_move_step("put back", source.path);
  // The moved directory itself last, through its descriptor: once it is
  // its owner's again, what it holds is theirs to change. While something
  // in it has not got its owner back it stays the worker's, and the
  // record with it: a start finishes the give-back.
  if (auto given = give_back_top_after(moved.get(), source.path, top, inside); !given) return given;
  if (auto flushed = flush_directory(moved.get(), source.path); !flushed) return flushed;
  if (auto flushed = flush_directory(to.get(), source.path.parent_path()); !flushed) return flushed;
  if (auto flushed = flush_directory(from.get(), tree.parent_path()); !flushed) return flushed;
  return given_back_fully(source.path, inside);
}

ImportResult<void> finish_put_back_moved_tree(const MovedSource& source) {
  if (source.parent_inode == 0 || source.owners.empty() || !source.owners.front().path.empty()) {
    return std::unexpected(fail("the folder it was moved from is not recorded"));
  }
  const MovedOwner& top = source.owners.front();
  // Nothing there, or something else: nothing of this move to finish.
  const auto absent = [](int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; };
  auto opened_to = files::open_from_root(source.path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!opened_to) {
    const int err = opened_to.error();
    if (absent(err)) return {};
    return std::unexpected(fail(system_error_text(err)));
  }
  UniqueFd to = std::move(*opened_to);
  struct stat st {};
  if (::fstat(to.get(), &st) != 0) return std::unexpected(fail(system_error_text(errno)));
  if (!same_inode(st, source.parent_device, source.parent_inode)) return {};
  const std::string name = source.path.filename().string();
  UniqueFd moved = files::open_directory_nofollow_at(to.get(), name.c_str());
  if (!moved) {
    const int err = errno;
    if (absent(err)) return {};
    return std::unexpected(fail(system_error_text(err)));
  }
  if (::fstat(moved.get(), &st) != 0) return std::unexpected(fail(system_error_text(errno)));
  if (!same_inode(st, top.device, top.inode)) return {};
  // What it holds was given back before the rename, unless that failed;
  // the moved directory is given back here once everything in it is.
  bool inside = give_back_owners(moved.get(), source.path, source.owners, false);
  const uid_t self = ::geteuid();
  if (!inside && ::fstat(moved.get(), &st) == 0 && !only_the_workers(st, self)) {
    // Its owner's already (an older put-back gave it back first): the
    // worker's again while what it holds is given back.
    if (::fchown(moved.get(), self, static_cast<gid_t>(-1)) == 0 &&
        ::fchmod(moved.get(), (st.st_mode & 07777) & ~kOthersWrite) == 0) {
      inside = give_back_owners(moved.get(), source.path, source.owners, false);
    }
  }
  if (auto given = give_back_top_after(moved.get(), source.path, top, inside); !given) return given;
  if (auto flushed = flush_directory(moved.get(), source.path); !flushed) return flushed;
  if (auto flushed = flush_directory(to.get(), source.path.parent_path()); !flushed) return flushed;
  return given_back_fully(source.path, inside);
}

ImportResult<void> finish_recorded_put_back(const fs::path& staging, const fs::path& tree) {
  struct stat st {};
  if (::lstat(tree.c_str(), &st) == 0 || errno != ENOENT) return {};
  auto record = read_trusted_moved_source(staging);
  if (!record) return {};
  if (auto finished = finish_put_back_moved_tree(*record); !finished) {
    return std::unexpected(fail("finish putting back " + display_path(record->path) + ": " + finished.error().text()));
  }
  forget_moved_source(staging);
  return {};
}

std::string checked_place_error(const fs::path& path, int err) {
  if (err == ESTALE) return display_path(path) + " is no longer the folder that was checked";
  if (err == ELOOP || err == ENOTDIR) return display_path(path) + " is reached through a link";
  return system_error_text(err);
}

void set_move_step_hook_for_test(MoveStepTestHook hook) { g_move_step_hook.store(hook); }

void report_move_step(std::string_view step, const fs::path& path) {
  if (const MoveStepTestHook hook = g_move_step_hook.load()) hook(step, path);
}

}  // namespace mrvn::model_import
