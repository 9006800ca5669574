// Writing files of fixed names (markers, temporaries, identity files) in
// directories that engine containers can also write: whatever stands at the
// name is removed first, then the file is created exclusively without
// following a symbolic link, so a planted link or file is never written
// through.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::cache {

/// unlink (a missing name is fine), then open O_WRONLY|O_CREAT|O_EXCL|
/// O_NOFOLLOW|O_CLOEXEC with `mode` (before the umask).
[[nodiscard]] IoResult<UniqueFd> create_fixed_name_file(const std::filesystem::path& path, mode_t mode = 0666);

/// The same, for `name` in the directory open as `dir_fd`.
[[nodiscard]] IoResult<UniqueFd> create_fixed_name_file_at(int dir_fd, const char* name, mode_t mode = 0666);

/// Opens the directory `anchor` (links followed: a configured root) and
/// then each component of `relative` as a directory without following a
/// link (O_NOFOLLOW|O_DIRECTORY, relative to the previous one), so that no
/// link planted inside the cache redirects a write. With `create`, missing
/// components are made (mode 0777 before the umask), the anchor too. A relative path that
/// is absolute or holds ".." fails with EINVAL; a link at any component
/// fails (ELOOP or ENOTDIR).
[[nodiscard]] IoResult<UniqueFd> open_dir_beneath(const std::filesystem::path& anchor,
                                                  const std::filesystem::path& relative, bool create = false);
/// The same from a directory already open as `dir_fd`.
[[nodiscard]] IoResult<UniqueFd> open_dir_beneath_at(int dir_fd, const std::filesystem::path& relative,
                                                     bool create = false);

/// The directory `dir`: walked from `anchor` as open_dir_beneath does when
/// it lies lexically below `anchor`, else opened as given (an area of the
/// caller's own outside the cache).
[[nodiscard]] IoResult<UniqueFd> open_dir_within(const std::filesystem::path& anchor,
                                                 const std::filesystem::path& dir, bool create = false);
/// The cache root a repository directory lies in (the hub's parent): the
/// anchor of every walk into that repository.
std::filesystem::path cache_root_of_repo(const std::filesystem::path& repo_dir);

/// create_fixed_name_file, then all of `content` written; with `flush` the
/// file is also fsynced before it is closed.
[[nodiscard]] IoResult<void> write_fixed_name_file(const std::filesystem::path& path, std::string_view content,
                                                   bool flush = false);

}  // namespace mrvn::cache
