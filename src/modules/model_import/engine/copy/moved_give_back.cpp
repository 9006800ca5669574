#include "modules/model_import/engine/copy/moved_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/model_import/engine/copy/moved_tree_internal.hpp"
#include "modules/model_import/source/source_paths.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;
using moved_internal::fail;
using moved_internal::kLogTarget;
using moved_internal::kOthersWrite;
using moved_internal::move_steps_watched;
using moved_internal::same_inode;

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
      auto levels = files::open_levels_beneath(root, dir);
      parent_err = levels ? 0 : levels.error();
      // Each directory on the way is checked, the last one included.
      parent_safe = root_safe;
      for (std::size_t i = 1; levels && parent_safe && i < levels->size(); ++i) {
        parent_safe = ::fstat((*levels)[i].get(), &st) == 0 && only_the_workers(st, self);
      }
      parent = levels ? std::move(levels->back()) : UniqueFd();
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

}  // namespace mrvn::model_import
