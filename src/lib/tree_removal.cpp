/*
 * Removes a directory tree in two passes over descriptors. check_tree first walks the whole tree
 * without changing anything, enforcing the depth limit and the starting device, and empty_tree
 * then deletes entries bottom-up. Each subdirectory is opened relative to its parent without
 * following links, and open_listed_directory compares its device and inode with what fstatat
 * listed, so an entry swapped between listing and opening fails with ESTALE. Errors become texts
 * that carry the path, shown with invalid bytes replaced.
 */
#include "lib/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::files {
namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Paths may hold any bytes, so messages show them with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const fs::path& path) { return text::to_valid_utf8(path.native()); }

std::string errno_text(std::string_view before, const fs::path& path, int err) {
  return std::string(before) + display_path(path) + ": " + IoError::from_errno(err).to_string();
}

/// Opens the directory `name` listed with `listed` and checks that it is
/// still that directory.
std::expected<UniqueFd, int> open_listed_directory(int parent_fd, const std::string& name, const struct stat& listed) {
  UniqueFd fd = open_directory_nofollow_at(parent_fd, name.c_str());
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // The entry was replaced between the listing and the open: it is not the directory that was
  // checked.
  if (st.st_dev != listed.st_dev || st.st_ino != listed.st_ino) return std::unexpected(ESTALE);
  return fd;
}

// Checks the tree under the directory open at `fd` without changing it.
Step check_tree(int fd, const fs::path& shown, dev_t device, unsigned depth) {
  if (depth > kMaxRemovalDepth) {
    return fail(display_path(shown) + " exceeds the removal depth of " + std::to_string(kMaxRemovalDepth));
  }
  auto names = list_directory_names(fd);
  if (!names) return fail(errno_text("cannot inspect ", shown, names.error()));
  for (const auto& name : *names) {
    const fs::path path = shown / name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_text("cannot inspect ", path, errno));
    // The device test applies to every entry, files included, so a mount point anywhere in the
    // tree stops the removal before anything is deleted.
    if (st.st_dev != device) return fail(display_path(path) + " lies on another filesystem");
    if (!S_ISDIR(st.st_mode)) continue;
    auto sub = open_listed_directory(fd, name, st);
    if (!sub) return fail(errno_text("cannot inspect ", path, sub.error()));
    if (auto ok = check_tree(sub->get(), path, device, depth + 1); !ok) return ok;
  }
  return {};
}

// Empties the directory open at `fd`; it is still checked entry by entry.
Step empty_tree(int fd, const fs::path& shown, dev_t device, unsigned depth) {
  if (depth > kMaxRemovalDepth) {
    return fail(display_path(shown) + " exceeds the removal depth of " + std::to_string(kMaxRemovalDepth));
  }
  auto names = list_directory_names(fd);
  if (!names) return fail(errno_text("", shown, names.error()));
  for (const auto& name : *names) {
    const fs::path path = shown / name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished after the listing counts as already removed.
      if (errno == ENOENT) continue;
      return fail(errno_text("", path, errno));
    }
    if (st.st_dev != device) return fail(display_path(path) + " lies on another filesystem");
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_listed_directory(fd, name, st);
      if (!sub) return fail(errno_text("", path, sub.error()));
      if (auto ok = empty_tree(sub->get(), path, device, depth + 1); !ok) return ok;
      // Drops the child's descriptor before its directory is removed, so at most one descriptor is
      // open per level of the descent.
      sub->reset();
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return fail(errno_text("", path, errno));
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(errno_text("", path, errno));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> remove_tree_at(int parent_fd, const std::string& name, const fs::path& shown) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errno_text("cannot inspect ", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return fail(errno_text("", shown, errno));
    return {};
  }
  {
    // The descriptor used for checking is closed at the end of this scope; the reopen below is
    // compared with the same stat again, so a top directory replaced between the two passes fails
    // with ESTALE.
    auto top = open_listed_directory(parent_fd, name, st);
    if (!top) return fail(errno_text("cannot inspect ", shown, top.error()));
    // Depth starts at 0 for the top, so kMaxRemovalDepth levels below it are allowed.
    if (auto ok = check_tree(top->get(), shown, st.st_dev, 0); !ok) return ok;
  }
  auto top = open_listed_directory(parent_fd, name, st);
  if (!top) return fail(errno_text("", shown, top.error()));
  if (auto ok = empty_tree(top->get(), shown, st.st_dev, 0); !ok) return ok;
  top->reset();
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(errno_text("", shown, errno));
  return {};
}

std::expected<void, std::string> remove_tree_in_dir(const fs::path& path) {
  // A bare name such as "cache" is looked up in the current directory.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    // A missing parent means nothing is there to remove.
    if (errno == ENOENT) return {};
    return fail(errno_text("cannot inspect ", parent, errno));
  }
  struct stat st {};
  // Only ENOENT counts as removed here; any other stat error is left for remove_tree_at to report.
  if (::fstatat(dir.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
  return remove_tree_at(dir.get(), path.filename().native(), path);
}

}  // namespace mrvn::files
