/*
 * Tests for the manifest store: resolving the manifest path from MRVN_MANIFEST_PATH, deriving the
 * lock file and directory, reading files with typed I/O errors, and replacing the file through
 * hidden temporaries with mode 0600. The helpers read permission bits, list hidden ".tmp"
 * leftovers, set and restore environment variables, and poll pipes. The lock tests call
 * lock_manifest_file with a shared ManifestLocks. They cover waiting between threads, between
 * forked processes and with spawned child programs, and show that a held lock keeps its
 * ManifestLocks alive and releases its hold when another lock is moved over it.
 */
#include "modules/manifest/manifest_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "modules/manifest/dir_events.hpp"
#include "support/subprocess.hpp"

// Declared here because posix_spawnp takes the environment explicitly, and the spawn test hands
// the child this process's own.
extern char** environ;

namespace mrvn::manifest {
namespace {

namespace fs = std::filesystem;
using mrvn::manifest::testing::DirEvents;
using mrvn::testing::read_text;
using mrvn::testing::TempDir;
using mrvn::testing::write_text;

// Manifests built here differ only in image, so a reader can tell which write it saw by comparing
// whole values.
Manifest sample(std::string image) {
  Manifest m;
  m.image = std::move(image);
  m.dataRoot = "/data";
  m.env = {{"A", "1"}};
  m.cacheDisks = {CacheDisk{"/mnt/a", "A", std::nullopt, 2.0, false}};
  return m;
}

// Keeps only the permission bits, dropping the file type and the setuid, setgid and sticky bits.
// If stat fails, the failure is recorded and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Matches the ".<name>.<id>.tmp" shape of the writer's temporaries; an empty result means no write
// left one behind.
std::vector<std::string> hidden_temp_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Sets a variable, or unsets it when value is nullptr, for one scope; the destructor restores the
// earlier value or its absence. name_ keeps only the pointer, so the name must outlive the object;
// string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied out because the pointer getenv returns may not survive the setenv or unsetenv that
    // follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Waits for one byte on `fd` for at most `ms` milliseconds.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and an error (-1) both give false. A pipe whose write end is closed also counts
  // as ready, and the caller's read then returns 0 instead of 1.
  return ::poll(&p, 1, ms) == 1;
}

// An empty value and a non-UTF-8 value both fall back to the default path, and a set value is used
// verbatim, spaces included.
TEST(ManifestPath, ResolvedFromTheEnvironment) {
  struct Case {
    std::string_view name;
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", nullptr, "/etc/gpu-morvane/manifest.json"},
      {"empty", "", "/etc/gpu-morvane/manifest.json"},
      {"set", "/srv/node.json", "/srv/node.json"},
      {"not trimmed", " /srv/m.json ", " /srv/m.json "},
      {"not UTF-8", "/srv/\xff.json", "/etc/gpu-morvane/manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so each case restores the variable before the next one sets it.
    ScopedEnv env("MRVN_MANIFEST_PATH", c.value);
    EXPECT_EQ(resolve_manifest_path(), fs::path(c.expected));
  }
}

// ".lock" is appended to the whole file name. A path ending in "/" takes the default file name
// manifest.json, a bare name lives in ".", and a file name that is not UTF-8 falls back to
// manifest.json.
TEST(ManifestPath, LockFileAndDirectory) {
  EXPECT_EQ(manifest_lock_path("/srv/node.json"), fs::path("/srv/node.json.lock"));
  EXPECT_EQ(manifest_lock_path("/etc/gpu-morvane/manifest.json"), fs::path("/etc/gpu-morvane/manifest.json.lock"));
  EXPECT_EQ(manifest_lock_path("/srv/"), fs::path("/srv/manifest.json.lock"));
  EXPECT_EQ(manifest_lock_path("manifest.json"), fs::path("manifest.json.lock"));
  EXPECT_EQ(manifest_dir("manifest.json"), fs::path("."));
  EXPECT_EQ(manifest_file_name("/srv/\xff"), "manifest.json");
}

// read_manifest_file keeps the I/O kind. load_manifest flattens it into text prefixed "cannot read
// manifest:" with the OS message and errno.
TEST(ManifestRead, MissingFile) {
  TempDir dir;
  auto r = read_manifest_file(dir.file("manifest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
  auto l = load_manifest(dir.file("manifest.json"));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "cannot read manifest: No such file or directory (os error 2)");
}

TEST(ManifestRead, ParseErrorIsInvalidDataWithPosition) {
  TempDir dir;
  write_text(dir.file("manifest.json"), "{\n  \"image\": \"\",\n  \"dataRoot\": \"/d\",\n  \"extra\": true\n}\n");
  auto r = read_manifest_file(dir.file("manifest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
  auto l = load_manifest(dir.file("manifest.json"));
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with("cannot read manifest: unknown field `extra`, expected one of `schemaVersion`"))
      << l.error();
  EXPECT_TRUE(l.error().ends_with("`externalRental` at line 4 column 9")) << l.error();
}

TEST(ManifestWrite, ReplacesTheFileWithMode0600AndNoFinalNewline) {
  TempDir dir;
  const auto path = dir.file("manifest.json");
  write_text(path, "old");
  // The old file starts at 0644, so a result of 0600 shows the writer sets the mode itself rather
  // than keeping the replaced file's.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const auto m = sample("img:2");
  ASSERT_TRUE(write_manifest_file(m, path));
  // The file holds exactly the rendered text, with nothing appended.
  EXPECT_EQ(read_text(path), *render_manifest(m));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(*read_manifest_file(path), m);
  EXPECT_TRUE(hidden_temp_files(dir.path()).empty());
}

TEST(ManifestWrite, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  // A umask of 0277 would strip owner write from 0600 if the writer relied on open's mode
  // argument. The umask is restored before any assertion, so a failure cannot leave it set for
  // later tests.
  const auto old = ::umask(0277);
  auto r = write_manifest_file(sample("x"), dir.file("manifest.json"));
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_of(dir.file("manifest.json")), 0600u);
}

TEST(ManifestWrite, TemporaryNamesNeverRepeat) {
  TempDir dir;
  const auto path = dir.file("node.json");
  // Watches the directory for inotify events. Only the two temporaries raise IN_CREATE, because
  // rename into place reports a move, not a create, even on the first write.
  DirEvents events(dir.path());
  ASSERT_TRUE(write_manifest_file(sample("a"), path));
  ASSERT_TRUE(write_manifest_file(sample("b"), path));
  std::vector<std::string> created;
  for (const auto& e : events.take()) {
    if (e.mask & IN_CREATE) created.push_back(e.name);
  }
  ASSERT_EQ(created.size(), 2u);
  // "." plus the file name, a version-4 UUID shape, then ".tmp"; a fresh random name per write
  // keeps concurrent or repeated writers from colliding.
  const std::regex temporary(R"(\.node\.json\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
  EXPECT_TRUE(std::regex_match(created[0], temporary)) << created[0];
  EXPECT_TRUE(std::regex_match(created[1], temporary)) << created[1];
  EXPECT_NE(created[0], created[1]);
}

TEST(ManifestWrite, LeftoversOfKilledWritersNeitherBlockWritesNorOutliveTheNextStart) {
  TempDir dir;
  const auto path = dir.file("manifest.json");
  // What a process with this pid, killed mid-write, would have left under
  // the older naming, and a killed writer's unique temporary.
  std::vector<std::string> leftovers;
  // Counters 0 to 4 with this process's own pid, so a writer choosing names that way would run
  // into existing files.
  for (int counter = 0; counter < 5; ++counter) {
    leftovers.push_back(".manifest.json." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".tmp");
  }
  leftovers.push_back(".manifest.json.0b1f3c1e-5d6a-4e7f-8a9b-0c1d2e3f4a5b.tmp");
  for (const auto& name : leftovers) write_text(dir.file(name), "partial");

  for (const char* image : {"a", "b", "c"}) {
    auto r = write_manifest_file(sample(image), path);
    // Each write must succeed with the leftovers in place, and it may not remove or reuse them.
    ASSERT_TRUE(r) << r.error().to_string();
  }
  EXPECT_EQ(read_manifest_file(path)->image, "c");

  // The cleanup removes every hidden temporary, whatever its naming, and leaves the manifest
  // itself and its content untouched.
  remove_stale_manifest_temporaries(path);
  EXPECT_TRUE(hidden_temp_files(dir.path()).empty());
  EXPECT_EQ(read_manifest_file(path)->image, "c");
}

TEST(ManifestWrite, BareFileNameWritesInTheCurrentDirectory) {
  TempDir dir;
  const auto cwd = fs::current_path();
  // The working directory is restored before any assertion, so a failure does not leave later
  // tests running inside the deleted temp directory.
  fs::current_path(dir.path());
  auto r = write_manifest_file(sample("x"), "manifest.json");
  fs::current_path(cwd);
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::exists(dir.file("manifest.json")));
  EXPECT_TRUE(hidden_temp_files(dir.path()).empty());
}

TEST(ManifestWrite, MissingDirectoryFailsBeforeAnythingIsWritten) {
  TempDir dir;
  // The parent directory is missing, so the first step fails with NotFound.
  auto r = write_manifest_file(sample("x"), dir.file("nope/manifest.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
}

TEST(ManifestWrite, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  const auto path = dir.file("manifest.json");
  fs::create_directory(path);
  // The "keep" file makes the directory non-empty, so rename fails. hidden_temp_files lists only
  // the top level, where the temporary would sit.
  write_text(path + "/keep", "x");
  auto r = write_manifest_file(sample("x"), path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(hidden_temp_files(dir.path()).empty());
}

// A reader thread loops over the file while the main thread rewrites it 300 times. Any failed
// read, or content that is neither a nor b, counts as bad.
TEST(ManifestWrite, ReadersAlwaysFindTheOldOrTheNewManifest) {
  TempDir dir;
  const auto path = dir.file("manifest.json");
  const auto a = sample("image-a");
  const auto b = sample("image-b");
  ASSERT_TRUE(write_manifest_file(a, path));
  DirEvents events(dir.path());

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto m = read_manifest_file(path);
      if (!m || (*m != a && *m != b)) ++bad;
      ++reads;
    }
  });
  // i = 0 writes b, so the content changes from the first write on.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_manifest_file(i % 2 ? a : b, path));
  while (reads.load() < 50) std::this_thread::yield();
  stop = true;
  reader.join();

  EXPECT_EQ(bad.load(), 0);
  // The directory events must show manifest.json was only ever replaced, never written in place or
  // deleted.
  EXPECT_FALSE(DirEvents::touched_in_place_or_removed(events.take(), "manifest.json"));
}

TEST(ManifestLockTest, CreatesThePrivateLockFileBesideTheManifest) {
  const auto locks = std::make_shared<ManifestLocks>();
  TempDir dir;
  // The lock is taken and dropped inside the block, and the umask is restored right after it,
  // before any assertion.
  const auto old = ::umask(0077);
  {
    auto lock = lock_manifest_file(locks, dir.file("node.json"));
    ASSERT_TRUE(lock) << lock.error().to_string();
  }
  ::umask(old);
  EXPECT_EQ(mode_of(dir.file("node.json.lock")), 0600u);
  // Locking creates only the lock file, never the manifest.
  EXPECT_FALSE(fs::exists(dir.file("node.json")));
}

TEST(ManifestLockTest, SymbolicLinkInPlaceOfTheLockFileIsNotFollowed) {
  const auto locks = std::make_shared<ManifestLocks>();
  TempDir dir;
  // The dangling link points at a file that does not exist, so following it would create
  // "elsewhere".
  fs::create_symlink(dir.file("elsewhere"), dir.file("manifest.json.lock"));
  auto lock = lock_manifest_file(locks, dir.file("manifest.json"));
  ASSERT_FALSE(lock);
  // ELOOP is what open reports for a symbolic link when told not to follow one.
  EXPECT_EQ(lock.error().raw_os_error(), ELOOP);
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
}

// A lock attempt that fails in a missing directory must release whatever it took. Otherwise the
// next lock on the same ManifestLocks would hang or fail.
TEST(ManifestLockTest, FailedLockLeavesTheMutexFree) {
  const auto locks = std::make_shared<ManifestLocks>();
  TempDir dir;
  EXPECT_FALSE(lock_manifest_file(locks, dir.file("missing/manifest.json")));
  auto lock = lock_manifest_file(locks, dir.file("manifest.json"));
  EXPECT_TRUE(lock);
}

// A second thread on the same ManifestLocks and path blocks until the first hold ends. The 150 ms
// pause is a heuristic window for seeing that it waited.
TEST(ManifestLockTest, SecondHolderInTheSameProcessWaits) {
  const auto locks = std::make_shared<ManifestLocks>();
  TempDir dir;
  const auto path = dir.file("manifest.json");
  auto first = lock_manifest_file(locks, path);
  ASSERT_TRUE(first);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    auto second = lock_manifest_file(locks, path);
    acquired = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(acquired.load());
  // Released explicitly while first still exists, so the other thread can finish before the join.
  first->unlock_manifest_file();
  other.join();
  EXPECT_TRUE(acquired.load());
}

// The child waits up to 20 s for the "go" byte, then locks and reports with "L". Exit codes 2 to 4
// name the step that failed, and _exit skips the test framework's exit handlers in the child.
TEST(ManifestLockTest, AnotherProcessWaitsUntilTheHolderDropsIt) {
  const auto locks = std::make_shared<ManifestLocks>();
  TempDir dir;
  const auto path = dir.file("manifest.json");
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // The child has its own copy of locks after fork, so only the file lock keeps it out, not the
    // in-process state.
    if (!readable_within(go[0], 20000) || ::read(go[0], &c, 1) != 1) ::_exit(2);
    auto lock = lock_manifest_file(locks, path);
    if (!lock) ::_exit(3);
    if (::write(done[1], "L", 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  {
    auto lock = lock_manifest_file(locks, path);
    ASSERT_TRUE(lock);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // The child has been released and should be blocked; a byte within 300 ms means it took a held
    // lock.
    EXPECT_FALSE(readable_within(done[0], 300)) << "the other process took a held lock";
  }
  // The parent's lock ends with the block above, so the child should now get it.
  EXPECT_TRUE(readable_within(done[0], 10000)) << "the other process never got the lock";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

TEST(ManifestLockTest, ChildProgramsNeverHoldTheLock) {
  const auto locks = std::make_shared<ManifestLocks>();
  TempDir dir;
  const auto path = dir.file("manifest.json");
  pid_t child = -1;
  {
    auto lock = lock_manifest_file(locks, path);
    ASSERT_TRUE(lock);
    const char* argv[] = {"sleep", "30", nullptr};
    // The child runs with the lock held, so any lock descriptor not marked close-on-exec would
    // carry over into it.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // The holder is gone; only a leaked descriptor in the child could still
  // hold the lock.
  const int fd = ::open(manifest_lock_path(path).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock is shared by every descriptor that refers to the same open file, so a leaked copy in
  // the child would make this non-blocking attempt fail.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "a child program kept the manifest lock";
  ::close(fd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A held lock keeps its locks alive after every other owner let go; a lock
// moved over a held one releases the hold it replaces.
TEST(ManifestLockTest, AHeldLockKeepsItsLocksAndAMoveOverItReleasesIt) {
  TempDir dir;
  // Probes with its own descriptor and a non-blocking exclusive flock. Closing the descriptor
  // drops any lock the probe took.
  const auto free_now = [&](const std::string& manifest) {
    const int fd = ::open(manifest_lock_path(dir.file(manifest)).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  };
  auto first_locks = std::make_shared<ManifestLocks>();
  // The weak_ptr shows whether the first ManifestLocks has been destroyed, without keeping it
  // alive.
  const std::weak_ptr<ManifestLocks> first_watch = first_locks;
  auto first = lock_manifest_file(first_locks, dir.file("a.json"));
  ASSERT_TRUE(first);
  // Drops the test's own reference, so the only owner left is the held lock.
  first_locks.reset();
  EXPECT_FALSE(first_watch.expired()) << "the holder keeps its locks alive";
  // The temporary ManifestLocks survives only through the lock it returns.
  auto second = lock_manifest_file(std::make_shared<ManifestLocks>(), dir.file("b.json"));
  ASSERT_TRUE(second);
  *first = std::move(*second);
  EXPECT_TRUE(first_watch.expired()) << "the replaced hold went with its locks";
  EXPECT_TRUE(free_now("a.json"));
  EXPECT_FALSE(free_now("b.json"));
  first->unlock_manifest_file();
  EXPECT_TRUE(free_now("b.json"));
}

}  // namespace
}  // namespace mrvn::manifest
