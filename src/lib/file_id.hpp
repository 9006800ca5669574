// A file's identity on its machine: what a place is, whatever path led to
// it. The files layer holds places to it; the path facts compare by it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace mrvn::files {

/// A file's identity on its machine.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
[[nodiscard]] FileId file_id_of(const struct stat& st);

}  // namespace mrvn::files
