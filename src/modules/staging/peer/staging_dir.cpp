/*
 * Opens staging directories one component at a time beneath a held descriptor, so the result is a
 * descriptor rather than a path that links could redirect. HeldDir shares that descriptor among
 * copies and names it through /proc/self/fd.
 */
#include "modules/staging/peer/staging_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "modules/cache/fixed_name_file.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;

HeldDir::HeldDir(UniqueFd fd) : fd_(std::make_shared<const UniqueFd>(std::move(fd))) {}

// Valid only while this process keeps the descriptor open.
fs::path HeldDir::path() const { return fs::path("/proc/self/fd") / std::to_string(fd()); }

IoResult<HeldDir> open_staging_dir_at(int dir_fd, const fs::path& relative) {
  if (relative.is_absolute()) return std::unexpected(IoError::from_errno(EINVAL));
  // Duplicated so the caller's dir_fd stays untouched. Each step's assignment closes the previous
  // level.
  UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(IoError::last_os_error());
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // Empty parts (from a trailing slash) and "." are skipped.
    if (name.empty() || name == ".") continue;
    auto next = cache::open_dir_beneath_at(current.get(), part, true);
    if (!next && (next.error().raw_os_error() == ELOOP || next.error().raw_os_error() == ENOTDIR)) {
      // A link where a directory belongs: the link goes, its target stays.
      struct stat st {};
      // Only a symbolic link is removed. Any other entry keeps its ELOOP or ENOTDIR error.
      if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          return std::unexpected(IoError::last_os_error());
        }
        // Retried once, after the link is gone.
        next = cache::open_dir_beneath_at(current.get(), part, true);
      }
    }
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return HeldDir(std::move(current));
}

IoResult<HeldDir> open_staging_dir(const fs::path& anchor, const fs::path& relative) {
  UniqueFd base(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return std::unexpected(IoError::last_os_error());
  return open_staging_dir_at(base.get(), relative);
}

std::string describe_staging_dir_error(const IoError& error) {
  // Zero means no OS error number, so the error's own text is used.
  if (error.raw_os_error() == 0) return error.to_string();
  return std::error_code(error.raw_os_error(), std::generic_category()).message();
}

}  // namespace mrvn::staging
