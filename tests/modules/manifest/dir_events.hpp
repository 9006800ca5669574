// Test helper: records what happens to the names of one directory
// (inotify), to check that a file is never missing or rewritten in place.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mrvn::manifest::testing {

struct DirEvent {
  std::uint32_t mask;
  std::string name;
};

class DirEvents {
 public:
  explicit DirEvents(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    if (::inotify_add_watch(fd_, dir.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY) < 0) {
      throw std::runtime_error("inotify_add_watch failed");
    }
  }
  ~DirEvents() { ::close(fd_); }
  DirEvents(const DirEvents&) = delete;
  DirEvents& operator=(const DirEvents&) = delete;

  /// Every event queued so far.
  std::vector<DirEvent> take() {
    std::vector<DirEvent> out;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        out.push_back(DirEvent{e->mask, e->len > 0 ? std::string(e->name) : std::string()});
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return out;
  }

  /// Whether `name` was ever removed, moved away or written in place.
  static bool touched_in_place_or_removed(const std::vector<DirEvent>& events, const std::string& name) {
    for (const auto& e : events) {
      if (e.name == name && (e.mask & (IN_DELETE | IN_MOVED_FROM | IN_MODIFY | IN_CLOSE_WRITE)) != 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

}  // namespace mrvn::manifest::testing
