/*
 * Makes chosen opens of a directory and its direct entries wait, using fanotify permission events.
 * A background thread polls the fanotify group together with a stop eventfd. For each event it
 * resolves the path through /proc/self/fd and asks `hold_` under `mutex_`, then either allows the
 * open at once or keeps the event descriptor in `held_` and wakes `wait_held`. `release` answers
 * every kept descriptor and sets `released_`, so later events pass straight through. The
 * destructor signals the eventfd, joins the thread, releases, and closes the descriptors.
 */
#include "support/open_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace mrvn::testing {

namespace fs = std::filesystem;

namespace {

// Writing FAN_ALLOW for `fd` lets the open() that is waiting on it return. The descriptor is
// closed here, so `fd` must not be used afterwards.
void answer(int fanotify, int fd) {
  fanotify_response response{};
  response.fd = fd;
  response.response = FAN_ALLOW;
  (void)::write(fanotify, &response, sizeof response);
  ::close(fd);
}

// readlink does not null-terminate, so only the returned length `n` is used. The result is an
// empty path when the link cannot be read, and `hold_` then sees that empty path.
fs::path path_of(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? fs::path(std::string(buffer, static_cast<std::size_t>(n))) : fs::path();
}

}  // namespace

OpenGate::OpenGate(const fs::path& dir, std::function<bool(const fs::path&)> hold) : hold_(std::move(hold)) {
  // Permission events need FAN_CLASS_CONTENT. On any failure below, `error_` is set and no thread
  // starts, so the destructor skips the join.
  fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fanotify_ < 0) {
    error_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  // FAN_EVENT_ON_CHILD covers the entries directly inside `dir`, and FAN_ONDIR adds opens of the
  // directory itself.
  if (::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR, AT_FDCWD,
                      dir.c_str()) != 0) {
    error_ = std::string("fanotify_mark: ") + std::strerror(errno);
    return;
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    error_ = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

OpenGate::~OpenGate() {
  // The thread is joinable only when construction got through. Writing 1 makes `stop_` readable,
  // which ends `run`.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
  }
  // Releasing after the join means no event can be added to `held_` once the held ones have been
  // answered.
  release();
  if (stop_ >= 0) ::close(stop_);
  // Closing the group lets whatever is still pending pass.
  if (fanotify_ >= 0) ::close(fanotify_);
}

void OpenGate::run() {
  // The alignment makes the cast of this buffer to fanotify_event_metadata valid.
  alignas(fanotify_event_metadata) char buffer[8192];
  while (true) {
    pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before any read, so shutdown wins even while events are pending.
    if ((fds[1].revents & POLLIN) != 0) return;
    const ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
    // With FAN_NONBLOCK a read can come back empty (EAGAIN), and the loop then simply polls again.
    if (n <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      // An event with a negative fd carries no descriptor to answer.
      if (event->fd < 0) continue;
      const fs::path path = path_of(event->fd);
      std::unique_lock lock(mutex_);
      // `hold_` runs with `mutex_` locked, so it must not call back into the gate.
      if (released_ || !hold_(path)) {
        lock.unlock();
        answer(fanotify_, event->fd);
        continue;
      }
      held_.push_back(event->fd);
      // Only the first held path is recorded; later held events only join `held_`.
      if (!first_held_) first_held_ = path;
      changed_.notify_all();
    }
  }
}

std::optional<fs::path> OpenGate::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups. `first_held_` stays set after a release, so
  // later calls return at once.
  changed_.wait_for(lock, limit, [this] { return first_held_.has_value(); });
  return first_held_;
}

bool OpenGate::holding() {
  std::lock_guard lock(mutex_);
  return !held_.empty();
}

void OpenGate::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  // Answering while the lock is held keeps `run` from holding a new event in the middle of the
  // release.
  for (const int fd : held_) answer(fanotify_, fd);
  held_.clear();
}

}  // namespace mrvn::testing
