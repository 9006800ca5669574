// Runs a check in a forked child (optionally in a private mount namespace
// with a small tmpfs) and reports where it failed by its exit code.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace mrvn::cache::test {

/// In a child: exits with the line number when `cond` is false.
#define CHILD_CHECK(cond)                   \
  do {                                      \
    if (!(cond)) _exit(__LINE__ % 250 + 1); \
  } while (0)

struct ChildStatus {
  int exit_code = -1;  // -1 when killed
  int signal = 0;
};

/// Runs `body` in a forked child; its return value is the exit code. An
/// exception leaving `body` ends the child with 99, never in the caller's
/// code (which would go on running the parent's tests in the child).
inline ChildStatus run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception in child: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "exception in child\n");
    }
    _exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

/// Runs `body` in a forked child that a test hook may kill; whether SIGKILL
/// ended it (else it must have returned).
inline bool killed_in_child(const std::function<void()>& body) {
  const auto status = run_in_child([&] {
    body();
    return 0;
  });
  EXPECT_TRUE(status.signal == SIGKILL || status.exit_code == 0) << status.exit_code;
  return status.signal == SIGKILL;
}

/// In a child: a private mount namespace with a tmpfs of `size` at `where`.
inline bool mount_private_tmpfs(const std::filesystem::path& where, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::filesystem::create_directories(where);
  return ::mount("none", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

/// The failed checks the running test has recorded so far.
inline int failed_checks_so_far() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

/// Runs the checks of `body` in a forked child with a private mount
/// namespace; the running test fails when a check failed there or the child
/// died. Only the child's own checks count: it inherits the failures the
/// test had before the fork.
inline void expect_in_private_namespace(const std::function<void()>& body) {
  const int failed_before = failed_checks_so_far();
  const auto status = run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 90;
    body();
    return failed_checks_so_far() > failed_before ? 1 : 0;
  });
  EXPECT_EQ(status.signal, 0);
  EXPECT_EQ(status.exit_code, 0);
}

}  // namespace mrvn::cache::test
