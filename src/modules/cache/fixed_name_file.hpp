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

/// create_fixed_name_file, then all of `content` written; with `flush` the
/// file is also fsynced before it is closed.
[[nodiscard]] IoResult<void> write_fixed_name_file(const std::filesystem::path& path, std::string_view content,
                                                   bool flush = false);

}  // namespace mrvn::cache
