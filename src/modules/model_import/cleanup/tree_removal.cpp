#include "modules/model_import/cleanup/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "lib/files.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "modules/model_import/source/source_walk.hpp"

namespace mrvn::model_import {
namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string errno_text(std::string_view before, const fs::path& path, int err) {
  return std::string(before) + display_path(path) + ": " + system_error_text(err);
}

/// Opens the directory `name` listed with `listed` and checks that it is
/// still that directory.
std::expected<UniqueFd, int> open_listed_directory(int parent_fd, const std::string& name, const struct stat& listed) {
  UniqueFd fd = files::open_directory_nofollow_at(parent_fd, name.c_str());
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (st.st_dev != listed.st_dev || st.st_ino != listed.st_ino) return std::unexpected(ESTALE);
  return fd;
}

// Checks the tree under the directory open at `fd` without changing it.
Step check_tree(int fd, const fs::path& shown, dev_t device, unsigned depth) {
  if (depth > kMaxRemovalDepth) {
    return fail(display_path(shown) + " exceeds the removal depth of " + std::to_string(kMaxRemovalDepth));
  }
  auto names = files::list_directory_names(fd);
  if (!names) return fail(errno_text("cannot inspect ", shown, names.error()));
  for (const auto& name : *names) {
    const fs::path path = shown / name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_text("cannot inspect ", path, errno));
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
  auto names = files::list_directory_names(fd);
  if (!names) return fail(errno_text("", shown, names.error()));
  for (const auto& name : *names) {
    const fs::path path = shown / name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(errno_text("", path, errno));
    }
    if (st.st_dev != device) return fail(display_path(path) + " lies on another filesystem");
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_listed_directory(fd, name, st);
      if (!sub) return fail(errno_text("", path, sub.error()));
      if (auto ok = empty_tree(sub->get(), path, device, depth + 1); !ok) return ok;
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

std::expected<bool, std::string> links_to(const fs::path& dir, const fs::path& target, unsigned depth) {
  if (depth > kMaxWalkDepth) {
    return fail("snapshot tree exceeds the maximum depth of " + std::to_string(kMaxWalkDepth));
  }
  auto names = list_directory_names(dir);
  if (!names) {
    if (names.error() == ENOENT) return false;
    return fail("cannot inspect snapshot references: " + system_error_text(names.error()));
  }
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("cannot inspect snapshot reference: " + system_error_text(errno));
    if (S_ISLNK(st.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) continue;
      const bool same = fs::path(resolved) == target;
      std::free(resolved);
      if (same) return true;
    } else if (S_ISDIR(st.st_mode)) {
      auto inner = links_to(path, target, depth + 1);
      if (!inner || *inner) return inner;
    }
  }
  return false;
}

std::expected<bool, std::string> residual(const fs::path& dir, unsigned depth) {
  if (depth > kMaxRemovalDepth) {
    return fail("cannot inspect residual active snapshot: " + display_path(dir) + " exceeds the depth of " +
                std::to_string(kMaxRemovalDepth));
  }
  auto names = list_directory_names(dir);
  if (!names) return fail("cannot inspect residual active snapshot: " + system_error_text(names.error()));
  for (const auto& name : *names) {
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail("cannot inspect residual active snapshot: " + system_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return false;
    auto inner = residual(path, depth + 1);
    if (!inner || !*inner) return inner;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> remove_empty_up_to(DirectoryChain& chain, std::size_t keep) {
  while (chain.depth() > keep && chain.depth() > 1) {
    const fs::path removed = chain.path();
    const std::string name = chain.pop();
    if (::unlinkat(chain.fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
    if (errno == ENOTEMPTY || errno == EEXIST) return {};
    return fail(errno_text("cannot remove empty cleanup directory ", removed, errno));
  }
  return {};
}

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
    auto top = open_listed_directory(parent_fd, name, st);
    if (!top) return fail(errno_text("cannot inspect ", shown, top.error()));
    if (auto ok = check_tree(top->get(), shown, st.st_dev, 0); !ok) return ok;
  }
  auto top = open_listed_directory(parent_fd, name, st);
  if (!top) return fail(errno_text("", shown, top.error()));
  if (auto ok = empty_tree(top->get(), shown, st.st_dev, 0); !ok) return ok;
  top->reset();
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return fail(errno_text("", shown, errno));
  return {};
}

std::expected<bool, std::string> snapshot_tree_links_to(const fs::path& dir, const fs::path& target) {
  return links_to(dir, target, 0);
}

std::expected<bool, std::string> is_residual_empty_tree(const fs::path& dir) { return residual(dir, 0); }

}  // namespace mrvn::model_import
