/*
 * Tests the node lock: a file at a fixed path whose lock keeps a second worker from running.
 * acquire_node_lock creates missing directories, forces mode 0644, writes the holder's pid and a
 * newline, and refuses links, hard-linked, foreign-owned or directory inodes with the system's
 * cause. NodeLock copies share one state, so the lock ends only when the last copy is reset.
 * adopt_node_lock moves a freshly taken file into an existing shared handle. Forked children act
 * as the second process and report results as exit codes through in_child and try_acquire; tests
 * that switch users run only as root.
 */
#include "support/subprocess.hpp"
#include "node_lock/node_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/files.hpp"

extern char** environ;

namespace mrvn::node_lock {
namespace {

namespace fs = std::filesystem;

using mrvn::testing::TempDir;

// Returns 07777 when lstat fails, a value no test expects, so a missing path fails every mode
// check; lstat reports a link's own mode rather than its target's.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

std::string content_of(const fs::path& p) { return files::read_file(p).value_or("<unreadable>"); }

// The mode is set again with fchmod because open's mode is reduced by the umask and does not
// change a file that already exists.
void write_file(const fs::path& p, std::string_view content, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(files::write_all(fd, content).has_value());
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }

// Runs `body` in a forked child and returns its exit status (or -1).
int in_child(const std::function<int()>& body) {
  // A failed fork, a mismatched wait or a death by signal all give -1, which matches none of the
  // expected codes.
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Exit codes of a child's acquire attempt.
constexpr int kChildAcquired = 0;
constexpr int kChildHeld = 1;
constexpr int kChildUnavailable = 2;

int try_acquire(const fs::path& path) {
  auto r = acquire_node_lock(path);
  if (r) return kChildAcquired;
  // Every failure other than NodeLockHeld, including an unusable inode, maps to kChildUnavailable.
  return r.error().kind() == WorkerError::Kind::NodeLockHeld ? kChildHeld : kChildUnavailable;
}

class NodeLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Two directory levels below the temporary directory, so the first acquire has to create run and
  // run/lock.
  fs::path lock_path_ = dir_.path() / "run" / "lock" / "gpu-morvane-worker.lock";
};

TEST(NodeLockPath, IsFixed) { EXPECT_EQ(get_node_lock_path(), "/run/lock/gpu-morvane-worker.lock"); }

TEST_F(NodeLockTest, CreatesMissingDirectoriesAndWritesThePid) {
  ASSERT_FALSE(fs::exists(lock_path_.parent_path()));
  auto lock = acquire_node_lock(lock_path_);
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_TRUE(lock->has_file());
  EXPECT_TRUE(fs::is_directory(lock_path_.parent_path()));
  EXPECT_EQ(mode_of(lock_path_), 0644u);
  EXPECT_EQ(content_of(lock_path_), own_pid_line());
}

TEST_F(NodeLockTest, ExistingFileIsCorrectedAndRewritten) {
  struct Case {
    std::string_view name;
    mode_t umask;
    std::optional<mode_t> existing_mode;  // none: no file before
    std::string existing_content;
  };
  // The last case has no prior file: 0644 under umask 0077 would come out as 0600, so expecting
  // 0644 shows the mode is set whatever the umask.
  const std::vector<Case> cases = {
      {"mode 0600", 022, 0600, "4711\n"},
      {"mode 0666 with long stale content", 022, 0666, "123456789012345678901234567890\n"},
      {"mode 0000", 022, 0000, ""},
      {"created under umask 0077", 077, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(lock_path_.parent_path());
    fs::remove(lock_path_);
    if (c.existing_mode) write_file(lock_path_, c.existing_content, *c.existing_mode);
    // The umask is put back straight after acquiring, so later cases and tests run under the
    // original mask.
    const mode_t old_mask = ::umask(c.umask);
    // The previous iteration's lock was destroyed at the end of its loop body, so each case
    // acquires afresh.
    auto lock = acquire_node_lock(lock_path_);
    ::umask(old_mask);
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(mode_of(lock_path_), 0644u);
    EXPECT_EQ(content_of(lock_path_), own_pid_line());
  }
}

TEST_F(NodeLockTest, SecondHolderFindsTheLockHeld) {
  auto first = acquire_node_lock(lock_path_);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();

  // Another process.
  EXPECT_EQ(in_child([&] { return try_acquire(lock_path_); }), kChildHeld);
  // The same process through a second open file description.
  auto second = acquire_node_lock(lock_path_);
  // A second open in the same process is refused as well, so being the same process is no way
  // around the lock.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), WorkerError::Kind::NodeLockHeld);
  // The failed attempt leaves the file untouched, so the holder's pid line stays.
  EXPECT_EQ(second.error().to_string(), "another gpu-morvane-worker process is already running (node lock: " +
                                            lock_path_.string() + ")");
  // The holder's pid stays in the file.
  EXPECT_EQ(content_of(lock_path_), own_pid_line());

  // Dropping the last handle releases the lock.
  NodeLock copy = *first;
  // Resetting one copy leaves the lock held while the other copy lives; only resetting both frees
  // it for the child.
  first->reset();
  EXPECT_EQ(in_child([&] { return try_acquire(lock_path_); }), kChildHeld);
  copy.reset();
  EXPECT_EQ(in_child([&] { return try_acquire(lock_path_); }), kChildAcquired);
}

TEST_F(NodeLockTest, UnusableInodesAreRefusedWithTheirCause) {
  const auto target = dir_.path() / "target";
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> setup;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a file",
       [&](const fs::path& p) {
         write_file(target, "", 0644);
         fs::create_symlink(target, p);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"dangling symbolic link", [&](const fs::path& p) { fs::create_symlink(dir_.path() / "nowhere", p); },
       "Too many levels of symbolic links (os error 40)"},
      {"second hard link",
       [&](const fs::path& p) {
         write_file(p, "", 0644);
         fs::create_hard_link(p, dir_.path() / "other-link");
       },
       "lock inode must have exactly one filesystem link"},
      {"directory", [&](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"owned by another user",
       [&](const fs::path& p) {
         write_file(p, "", 0644);
         // As root the file is given to uid 65534, otherwise to root; only the root branch ever
         // runs, since the loop skips this case when not root.
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() == 0 ? 65534 : 0, static_cast<gid_t>(-1)), 0);
       },
       "lock inode must be owned by root or the current user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "owned by another user" && ::geteuid() != 0) continue;  // chown needs root
    // Wipes the whole temporary directory, including target and other-link from earlier cases, so
    // every setup starts from nothing.
    fs::remove_all(dir_.path());
    fs::create_directories(lock_path_.parent_path());
    c.setup(lock_path_);
    auto r = acquire_node_lock(lock_path_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::NodeLockUnavailable);
    EXPECT_EQ(r.error().to_string(),
              "cannot acquire the gpu-morvane-worker node lock at " + lock_path_.string() + ": " + c.cause);
  }
}

TEST_F(NodeLockTest, PathsWithoutParentAreRefused) {
  // Neither the empty path nor "/" has a parent directory to create, and both are refused as
  // InvalidInput.
  for (const fs::path& p : {fs::path(""), fs::path("/")}) {
    SCOPED_TRACE(p.string());
    auto r = acquire_node_lock(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(r.error().io_error().to_string(), "node lock path has no parent directory");
  }
}

// The link check fails after the lock was taken; the lock is given back.
TEST_F(NodeLockTest, RefusedInodeDoesNotStayLocked) {
  fs::create_directories(lock_path_.parent_path());
  write_file(lock_path_, "", 0644);
  fs::create_hard_link(lock_path_, dir_.path() / "other-link");
  ASSERT_FALSE(acquire_node_lock(lock_path_).has_value());
  // With the link count back to one, this same process can lock again, which would fail with
  // NodeLockHeld had the refused attempt kept its lock.
  fs::remove(dir_.path() / "other-link");
  EXPECT_TRUE(acquire_node_lock(lock_path_).has_value());
}

TEST_F(NodeLockTest, KilledHolderLeavesTheLockFree) {
  // The child reports 'y' or 'n' over this pipe once its acquire is done, so the parent checks the
  // file only after the child holds the lock.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquire_node_lock(lock_path_);
    const char ok = lock ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    // The child keeps its lock until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(content_of(lock_path_), std::to_string(child) + "\n");
  EXPECT_FALSE(acquire_node_lock(lock_path_).has_value());

  ::kill(child, SIGKILL);
  // Once the child is killed and reaped its descriptors are closed, which frees the lock although
  // no cleanup code ran in it.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto lock = acquire_node_lock(lock_path_);
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_EQ(content_of(lock_path_), own_pid_line());
}

TEST_F(NodeLockTest, LockDescriptorIsNotInheritedByExec) {
  auto lock = acquire_node_lock(lock_path_);
  ASSERT_TRUE(lock.has_value());
  pid_t child = 0;
  const char* argv[] = {"sh", "-c", "sleep 2", nullptr};
  // The shell starts while the lock is held, so it would inherit the lock's descriptor if that
  // descriptor lacked close-on-exec.
  ASSERT_EQ(::posix_spawnp(&child, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  lock->reset();
  // The child still runs; were the descriptor inherited, it would keep the lock.
  auto again = acquire_node_lock(lock_path_);
  EXPECT_TRUE(again.has_value()) << again.error().to_string();
  // WNOHANG returning 0 confirms the two-second sleep was still running when the lock was taken
  // again.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(NodeLockTest, AdoptMovesTheFileIntoTheSharedHandle) {
  NodeLock placeholder = new_node_lock(std::nullopt);
  NodeLock shared = placeholder;  // e.g. held by the daemon
  // The placeholder holds no file, and the copy sees the same empty state.
  EXPECT_FALSE(shared.has_file());

  auto fresh = acquire_node_lock(lock_path_);
  ASSERT_TRUE(fresh.has_value());
  // Adopting moves the file from fresh into the state placeholder shares with shared, which is why
  // shared now has it and fresh does not.
  ASSERT_TRUE(adopt_node_lock(placeholder, *fresh).has_value());
  EXPECT_TRUE(shared.has_file());
  EXPECT_FALSE(fresh->has_file());

  // The lock now lives as long as the shared handles.
  fresh->reset();
  placeholder.reset();
  // With fresh and placeholder reset, shared alone keeps the lock held.
  EXPECT_EQ(in_child([&] { return try_acquire(lock_path_); }), kChildHeld);
  shared.reset();
  EXPECT_EQ(in_child([&] { return try_acquire(lock_path_); }), kChildAcquired);
}

TEST_F(NodeLockTest, AdoptClosesTheTargetsPreviousFile) {
  const auto other_path = dir_.path() / "other.lock";
  auto old_lock = acquire_node_lock(other_path);
  auto fresh = acquire_node_lock(lock_path_);
  ASSERT_TRUE(old_lock.has_value() && fresh.has_value());
  // Adopting into old_lock closes the file it held for other_path, so a child can lock that path
  // while lock_path_ stays held.
  ASSERT_TRUE(adopt_node_lock(*old_lock, *fresh).has_value());
  EXPECT_EQ(in_child([&] { return try_acquire(other_path); }), kChildAcquired);
  EXPECT_EQ(in_child([&] { return try_acquire(lock_path_); }), kChildHeld);
}

TEST_F(NodeLockTest, AdoptFailsOnPoisonedState) {
  struct Case {
    std::string_view name;
    bool poison_target;
  };
  for (const auto& c : std::vector<Case>{{"poisoned target", true}, {"poisoned source", false}}) {
    SCOPED_TRACE(c.name);
    NodeLock target = new_node_lock(std::nullopt);
    NodeLock source = new_node_lock(std::nullopt);
    (c.poison_target ? target : source).poison_for_test();
    auto r = adopt_node_lock(target, source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "node lock state poisoned");
  }
}

// Runs `body` as an unprivileged user; skipped when not root.
int as_nobody(const std::function<int()>& body) {
  return in_child([&] {
    // Group ids are switched first, since they can no longer be changed once the user id is
    // dropped; 100 marks a failed switch, apart from the acquire codes.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 100;
    return body();
  });
}

TEST_F(NodeLockTest, ReadOnlyFallbackForAFileTheUserCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  fs::create_directories(lock_path_.parent_path());
  // The temporary directory and both lock directories get 0777 so the unprivileged user can reach
  // and open the lock file.
  fs::permissions(dir_.path(), fs::perms::all);  // searchable by the other user
  fs::permissions(lock_path_.parent_path().parent_path(), fs::perms::all);
  fs::permissions(lock_path_.parent_path(), fs::perms::all);

  // Root-owned 0644: opened read-only, locked, content left as it was.
  write_file(lock_path_, "1\n", 0644);
  // The unprivileged user cannot write a root-owned 0644 file, yet the read-only open still locks,
  // and "1\n" stays because no pid is written.
  EXPECT_EQ(as_nobody([&] { return try_acquire(lock_path_); }), kChildAcquired);
  EXPECT_EQ(content_of(lock_path_), "1\n");

  // Root-owned 0604: the mode cannot be corrected; the fchmod error is the cause.
  write_file(lock_path_, "1\n", 0604);
  // 0604 is not 0644 and the user does not own the file, so fchmod fails with EPERM; 10 and 11
  // tell an unexpected success from a different error.
  EXPECT_EQ(as_nobody([&] {
              auto r = acquire_node_lock(lock_path_);
              if (r) return 10;
              return r.error().io_error().to_string() == "Operation not permitted (os error 1)" ? 0 : 11;
            }),
            0);
}

}  // namespace
}  // namespace mrvn::node_lock
