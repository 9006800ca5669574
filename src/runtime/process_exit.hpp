// Waiting for the end of a child process without a thread or a poll: the
// child's pidfd becomes readable once it has ended.
//
//   auto ended = co_await rt::wait_process_exit(pid);   // and reaps it
//   if (ended && WIFEXITED(*ended)) ...
#pragma once

#include <sys/types.h>

#include <expected>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace mrvn::rt {

/// What becomes of the child once it has ended.
enum class Reap : bool {
  /// Collected: its pid is free again.
  Yes,
  /// Left a zombie: its pid and its process group id stay taken until it
  /// is reaped (to kill what is left of its group first, say).
  No,
};

/// Completes once the child `pid` of this process has ended, with its wait
/// status (as `waitpid` gives it), and reaps it unless `reap` is
/// `Reap::No`. A kernel without pidfds (before 5.3) waits on the blocking
/// pool instead. Errors: those of `pidfd_open` and `waitid` (ECHILD: not a
/// child of this process, or reaped elsewhere). Throws operation_aborted
/// when cancelled, leaving the child as it is.
[[nodiscard]] boost::asio::awaitable<std::expected<int, std::error_code>> wait_process_exit(pid_t pid,
                                                                                           Reap reap = Reap::Yes);

}  // namespace mrvn::rt
