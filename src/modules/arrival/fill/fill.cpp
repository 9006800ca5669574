#include "modules/arrival/fill/fill.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>

#include "lib/unique_fd.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::arrival::fill {

IoResult<std::size_t> KernelCopy::piece(int in, int out, std::size_t length) {
  while (copy_file_range_) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, length, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Two file systems that cannot copy between each other, or one that
    // cannot copy at all: sendfile moves the same pages.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return std::unexpected(IoError::last_os_error());
    }
    copy_file_range_ = false;
  }
  while (true) {
    const ssize_t n = ::sendfile(out, in, nullptr, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

namespace {
std::atomic<SyncTreeTestHook> g_sync_hook{nullptr};
}  // namespace

void set_sync_tree_hook_for_test(SyncTreeTestHook hook) { g_sync_hook.store(hook); }

IoResult<void> sync_tree(const std::filesystem::path& dir) {
  if (const SyncTreeTestHook hook = g_sync_hook.load()) hook(dir);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_os_error());
  while (::syncfs(fd.get()) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

namespace detail {

struct InFlight::Shared {
  std::size_t count = 0;
  std::size_t in_flight = 1;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;  // helpers working now
  bool closed = false;     // the caller stopped waiting for helpers
  std::function<void()> work;

  // One helper on a pool thread: works unless the run is over already.
  void help() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      ++active;
    }
    work();
    std::lock_guard lock(mutex);
    if (--active == 0) idle.notify_all();
  }
};

InFlight::InFlight(std::size_t count, std::size_t in_flight) : shared_(std::make_shared<Shared>()) {
  shared_->count = count;
  shared_->in_flight = std::max<std::size_t>(1, std::min(count, in_flight));
}

InFlight::~InFlight() = default;

void InFlight::run(std::function<void()> work) {
  shared_->work = std::move(work);
  for (std::size_t i = 1; i < shared_->in_flight; ++i) {
    rt::blocking_pool().submit([shared = shared_] { shared->help(); });
  }
  shared_->work();
  std::unique_lock lock(shared_->mutex);
  shared_->closed = true;
  shared_->idle.wait(lock, [&] { return shared_->active == 0; });
  // What the work refers to lives in the caller's frame: a helper that
  // starts from now on finds the run closed and never calls it.
}

std::optional<std::size_t> InFlight::next() {
  const std::size_t i = shared_->next.fetch_add(1, std::memory_order_relaxed);
  if (i >= shared_->count || i > shared_->first_failed.load(std::memory_order_acquire)) return std::nullopt;
  return i;
}

bool InFlight::failed(std::size_t index) {
  std::size_t current = shared_->first_failed.load(std::memory_order_acquire);
  while (index < current) {
    if (shared_->first_failed.compare_exchange_weak(current, index, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace detail

}  // namespace mrvn::arrival::fill
