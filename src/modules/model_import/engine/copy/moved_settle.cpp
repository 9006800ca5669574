#include "modules/model_import/engine/copy/moved_tree.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/files.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/arrival/fill/fill.hpp"
#include "modules/model_import/engine/copy/moved_tree_internal.hpp"
#include "modules/model_import/source/source_paths.hpp"

namespace mrvn::model_import {

namespace fs = std::filesystem;
using moved_internal::fail;
using moved_internal::move_steps_watched;
using moved_internal::nanos_of;
using moved_internal::taken_mode;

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

}  // namespace mrvn::model_import
