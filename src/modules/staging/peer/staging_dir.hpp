// Directories of a staging tree, reached from the cache without following
// links: a link planted inside the tree (engines may write to the cache)
// never redirects a download's writes out of it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::staging {

/// A directory held open. Its path() names it through /proc/self/fd, so a
/// file opened by that path lands in this very directory even when a
/// component above it is later replaced by a link or renamed. Copies share
/// the descriptor; it is closed with the last one.
class HeldDir {
 public:
  HeldDir() = default;
  explicit HeldDir(UniqueFd fd);

  int fd() const { return fd_ ? fd_->get() : -1; }
  std::filesystem::path path() const;
  explicit operator bool() const { return fd_ != nullptr; }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

/// Opens the directory `relative` below the directory open as `dir_fd`,
/// one component at a time without following a link, making what is
/// missing (mode 0777 before the umask). A link met on the way is removed,
/// never followed, and a directory made in its place. A relative path that
/// is absolute or holds ".." fails with EINVAL.
[[nodiscard]] IoResult<HeldDir> open_staging_dir_at(int dir_fd, const std::filesystem::path& relative);
/// The same from `anchor` (links followed: a configured root or a held
/// directory's path).
[[nodiscard]] IoResult<HeldDir> open_staging_dir(const std::filesystem::path& anchor,
                                                 const std::filesystem::path& relative);

/// The text of an error of the above as std::error_code words it (without
/// the error number).
std::string describe_staging_dir_error(const IoError& error);

}  // namespace mrvn::staging
