#include "modules/cache/fixed_name_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files.hpp"

namespace mrvn::cache {

IoResult<UniqueFd> create_fixed_name_file(const std::filesystem::path& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return UniqueFd(fd);
}

IoResult<void> write_fixed_name_file(const std::filesystem::path& path, std::string_view content, bool flush) {
  auto fd = create_fixed_name_file(path);
  if (!fd) return std::unexpected(fd.error());
  if (auto ok = files::write_all(fd->get(), content); !ok) return ok;
  if (flush) {
    if (auto ok = files::fsync_fd(fd->get()); !ok) return ok;
  }
  return {};
}

}  // namespace mrvn::cache
