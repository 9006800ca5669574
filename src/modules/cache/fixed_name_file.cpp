/*
 * Opens and creates directories and fixed-name files so that no symbolic link placed inside the
 * cache can redirect a write. Directory walks start from one anchor opened with links followed,
 * then open each further component relative to the previous descriptor with
 * O_NOFOLLOW|O_DIRECTORY, optionally creating missing ones. open_dir_within picks between such a
 * walk and a plain open, depending on whether the target lies lexically under the anchor. File
 * creation unlinks whatever holds the name and then creates it exclusively.
 */
#include "modules/cache/fixed_name_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files.hpp"

namespace mrvn::cache {

IoResult<UniqueFd> create_fixed_name_file_at(int dir_fd, const char* name, mode_t mode) {
  // Flag 0 removes only a non-directory entry; any failure other than a missing name is returned
  // as is, and nothing is created.
  if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
  int fd = -1;
  do {
    // O_EXCL with O_NOFOLLOW means that if anything reappears at the name between the unlink and
    // this open, the open fails with EEXIST instead of writing through it; EINTR is retried.
    fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return UniqueFd(fd);
}

IoResult<UniqueFd> create_fixed_name_file(const std::filesystem::path& path, mode_t mode) {
  return create_fixed_name_file_at(AT_FDCWD, path.c_str(), mode);
}

IoResult<UniqueFd> open_dir_beneath_at(int dir_fd, const std::filesystem::path& relative, bool create) {
  if (relative.is_absolute()) return std::unexpected(IoError::from_errno(EINVAL));
  // Works on a duplicate so the caller keeps sole ownership of dir_fd, and the descriptor returned
  // is always a separate one, even for an empty `relative`.
  UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(IoError::last_os_error());
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // Iterating "a/b/" yields a final empty component, and "." adds nothing, so both are skipped
    // rather than opened.
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(IoError::from_errno(EINVAL));
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(current.get(), name.c_str(), kFlags));
    if (!next && errno == ENOENT && create) {
      // EEXIST is accepted when another process made the directory in between; the reopen still
      // refuses a link, so a link planted at that moment fails there.
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(IoError::last_os_error());
      }
      next.reset(::openat(current.get(), name.c_str(), kFlags));
    }
    // errno here comes from the last openat or mkdirat, so a link gives ELOOP or ENOTDIR and a
    // missing component without `create` gives ENOENT.
    if (!next) return std::unexpected(IoError::last_os_error());
    current = std::move(next);
  }
  return current;
}

IoResult<UniqueFd> open_dir_beneath(const std::filesystem::path& anchor, const std::filesystem::path& relative,
                                    bool create) {
  // An empty anchor means the current working directory.
  const char* const root = anchor.empty() ? "." : anchor.c_str();
  UniqueFd base(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base && errno == ENOENT && create) {
    // The anchor is a configured root: made as given, links followed.
    std::error_code ec;
    // The error is ignored on purpose: if creation failed, the reopen below fails too and its
    // errno is returned.
    std::filesystem::create_directories(anchor, ec);
    base.reset(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!base) return std::unexpected(IoError::last_os_error());
  return open_dir_beneath_at(base.get(), relative, create);
}

IoResult<UniqueFd> open_dir_within(const std::filesystem::path& anchor, const std::filesystem::path& dir,
                                   bool create) {
  const auto normal = dir.lexically_normal();
  // Example: anchor "/c" with dir "/c/hub/x" gives "hub/x" and is walked; "/d/y" gives "../d/y",
  // and paths that cannot be related give an empty path, and both are opened directly instead.
  const auto inside = normal.lexically_relative(anchor.lexically_normal());
  if (!anchor.empty() && !inside.empty() && *inside.begin() != "..") return open_dir_beneath(anchor, inside, create);
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(normal, ec);
  }
  // The directory itself becomes the anchor, so links in it are followed; `create` is not passed
  // on here since the directory was already made above.
  return open_dir_beneath(normal, {});
}

std::filesystem::path cache_root_of_repo(const std::filesystem::path& repo_dir) {
  auto repo = repo_dir.lexically_normal();
  // Example: "/c/hub/models--a--b/" normalises with an empty last filename, is cut to
  // "/c/hub/models--a--b", and two parents up gives "/c"; the relative-path test keeps a bare "/"
  // from being cut.
  if (!repo.has_filename() && repo.has_relative_path()) repo = repo.parent_path();
  return repo.parent_path().parent_path();
}

IoResult<void> write_fixed_name_file(const std::filesystem::path& path, std::string_view content, bool flush) {
  auto fd = create_fixed_name_file(path);
  if (!fd) return std::unexpected(fd.error());
  // On a failed write or fsync the descriptor is still closed by UniqueFd when it goes out of
  // scope, and a partly written file stays at the path.
  if (auto ok = files::write_all(fd->get(), content); !ok) return ok;
  if (flush) {
    if (auto ok = files::fsync_fd(fd->get()); !ok) return ok;
  }
  return {};
}

}  // namespace mrvn::cache
