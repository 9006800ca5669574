// What the staging benchmarks measure besides wall time, and the page cache they prepare.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace mrvn::bench {

/// CPU seconds (user and system) of this process and its waited-for children.
inline double cpu_seconds() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(self.ru_utime) + secs(self.ru_stime) + secs(children.ru_utime) + secs(children.ru_stime);
}

/// Writes the file's data back to disk, so that every row pays the same write-back.
inline void flush_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
}

/// Reads the file once, so that its pages are in the page cache before any row is timed. The origins serve
/// sparse files: the first read fills the page cache with zeroed pages for their holes, which otherwise only
/// the first row pays (about a third of a 2 GiB row on a loaded machine).
inline void warm_page_cache(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

}  // namespace mrvn::bench
