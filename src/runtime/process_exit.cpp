/*
 * Waits for a child's end by opening its pidfd, then alternating a non-blocking `waitid` with a
 * wait for the pidfd to become readable on the caller's executor. When the kernel lacks
 * `pidfd_open` (ENOSYS), a blocking `waitid` runs on the blocking pool instead. `wait_status_of`
 * turns the siginfo into a waitpid-style status. `Reap::No` adds WNOWAIT so the child stays a
 * zombie.
 */
#include "runtime/process_exit.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/blocking_pool.hpp"

namespace mrvn::rt {

namespace {

namespace asio = boost::asio;

// The wait status `waitpid` would give for what `waitid` found.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      // The exit code goes to the second byte: exit 3 gives 0x300, so WEXITSTATUS is 3.
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      // The core flag is added: signal 11 with a core dump gives 0x8b.
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0;
  }
}

// The child's wait status once it has ended; none while it runs (unless
// `block`).
std::expected<std::optional<int>, std::error_code> collect(pid_t pid, Reap reap, bool block) {
  siginfo_t info{};
  const int options = WEXITED | (block ? 0 : WNOHANG) | (reap == Reap::No ? WNOWAIT : 0);
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // `info` starts zeroed, and with WNOHANG a child still running leaves `si_pid` 0, which reads as
  // not ended yet.
  if (info.si_pid != pid) return std::nullopt;
  return wait_status_of(info);
}

std::expected<int, std::error_code> collect_blocking(pid_t pid, Reap reap) {
  auto got = collect(pid, reap, true);
  if (!got) return std::unexpected(got.error());
  return got->value_or(0);
}

}  // namespace

asio::awaitable<std::expected<int, std::error_code>> wait_process_exit(pid_t pid, Reap reap) {
  // Close-on-exec from its creation.
  const long raw = ::syscall(SYS_pidfd_open, pid, 0);
  if (raw < 0) {
    const int error = errno;
    // Errors other than ENOSYS, ESRCH say, are returned as they are.
    if (error != ENOSYS) co_return std::unexpected(std::error_code(error, std::system_category()));
    co_return co_await rt::offload(collect_blocking, pid, reap);
  }
  asio::posix::stream_descriptor exit_fd(co_await asio::this_coro::executor, static_cast<int>(raw));
  for (;;) {
    // Checked before the first wait, so a child that already ended returns at once.
    auto got = collect(pid, reap, false);
    if (!got) co_return std::unexpected(got.error());
    if (*got) co_return **got;
    boost::system::error_code ec;
    co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // A cancellation is thrown, not returned, and leaves the child unreaped.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
}

}  // namespace mrvn::rt
