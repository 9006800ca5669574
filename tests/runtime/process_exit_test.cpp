/*
 * Tests wait_process_exit, which awaits a child's end and returns its raw wait status. It reaps
 * the child by default, or leaves it a zombie when given Reap::No. start_child forks a child that
 * either exits with a given code or pauses until a signal arrives. zombie checks whether a child
 * has ended without reaping it.
 */
#include "runtime/process_exit.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;

// A child that exits with `status` at once, or (negative) waits for a
// signal.
pid_t start_child(int status) {
  // In the child, pause sits in a loop so that only a signal ends it. _exit skips the atexit
  // handlers and stdio buffers the forked copy inherited.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (status < 0) {
      for (;;) ::pause();
    }
    ::_exit(status);
  }
  return pid;
}

// Whether `pid` is an ended child nobody reaped yet.
bool zombie(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable and WNOHANG keeps the call from blocking. When no child has
  // ended yet, waitid still returns 0 with si_pid left at 0 (info is zeroed first), so the pid
  // check tells that case apart.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST(ProcessExit, GivesTheWaitStatusAndReapsTheChild) {
  const pid_t exited = start_child(3);
  const pid_t killed = start_child(-1);
  ASSERT_GT(exited, 0);
  ASSERT_GT(killed, 0);
  // The kill happens before the wait, so that wait finds a child already ended by SIGKILL.
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    const auto status = co_await wait_process_exit(exited);
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    const auto signalled = co_await wait_process_exit(killed);
    CO_ASSERT_TRUE(signalled.has_value());
    EXPECT_TRUE(WIFSIGNALED(*signalled));
    EXPECT_EQ(WTERMSIG(*signalled), SIGKILL);
  });
  // Reaped: no longer a child.
  EXPECT_EQ(::waitpid(exited, nullptr, WNOHANG), -1);
  EXPECT_EQ(::waitpid(killed, nullptr, WNOHANG), -1);
}

TEST(ProcessExit, CompletesOnlyOnceTheChildEnds) {
  const pid_t child = start_child(-1);
  ASSERT_GT(child, 0);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto waiter = spawn(ex, wait_process_exit(child), "exit wait");
    co_await test::settle();
    // After settling, the waiter is still suspended, because the paused child has not ended.
    EXPECT_FALSE(waiter.is_finished());
    ::kill(child, SIGTERM);
    const auto joined = co_await waiter.join();
    CO_ASSERT_TRUE(joined.has_value());
    // There are two layers here: the task's join result, then the wait's own status inside it.
    CO_ASSERT_TRUE(joined->has_value());
    EXPECT_EQ(WTERMSIG(**joined), SIGTERM);
  });
}

TEST(ProcessExit, LeavesTheChildAZombieWhenAsked) {
  const pid_t child = start_child(7);
  ASSERT_GT(child, 0);
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    const auto status = co_await wait_process_exit(child, Reap::No);
    CO_ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    EXPECT_TRUE(zombie(child));
    // A later wait still finds it, and reaps it.
    const auto again = co_await wait_process_exit(child);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(WEXITSTATUS(*again), 7);
    EXPECT_FALSE(zombie(child));
  });
}

TEST(ProcessExit, ACancelledWaitLeavesTheChildAlone) {
  const pid_t child = start_child(-1);
  ASSERT_GT(child, 0);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto waiter = spawn(ex, wait_process_exit(child), "exit wait");
    co_await test::settle();
    waiter.abort();
    const auto joined = co_await waiter.join();
    CO_ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcessExit, AProcessThatIsNoChildIsAnError) {
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    // Pid 1 is never this test's child, so the wait fails with no_child_process.
    const auto status = co_await wait_process_exit(1);
    CO_ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), std::errc::no_child_process);
  });
}

}  // namespace
}  // namespace mrvn::rt
