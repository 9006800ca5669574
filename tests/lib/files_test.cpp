/*
 * Tests the atomic private-file writer and the file helpers around it. Each test builds a fresh
 * TempDir, drives one helper, and then checks the directory listing, modes and bytes.
 * write_private_file_atomically is observed through set_write_stage_hook_for_test, which takes a
 * plain function pointer called with stage names, so the hooks work through globals and must be
 * cleared after use. Crash cases fork a child that raises SIGKILL at a chosen stage. The parent
 * then checks that the target holds the old or the new content, and that remove_stale_temporaries
 * clears whatever is left.
 */
#include "support/subprocess.hpp"
#include "lib/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mrvn::files {
namespace {

namespace fs = std::filesystem;

using mrvn::testing::TempDir;

// Sets the process umask for its lifetime and restores the previous mask on destruction, so a
// failing ASSERT inside the scope still leaves later cases with the original mask.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  // The value umask returned at construction, which is the mask to put back.
  mode_t old_;
};

// Returns the permission and special bits of p, following links. A failed stat gives 07777, which
// matches no mode the tests expect, so a missing file fails the comparison instead of passing it.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Sorted file names in dir; directory_iterator skips . and .., and sorting makes comparisons
// independent of the file system's order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Creates or truncates p with the content and then forces the mode with fchmod, because the mode
// given to open is narrowed by the umask (0777 under umask 022 is created 0755). An ASSERT here
// returns only from this helper, not from the calling test.
void write_plain(const fs::path& p, std::string_view content, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, content).has_value());
  ::fchmod(fd, mode);
  ::close(fd);
}

// Temporary name form: a leading dot, the target's name, a dot, a lower-case version-4 UUID
// (version digit 4, variant digit 8, 9, a or b), then .tmp. Group 1 captures the name and group 2
// the UUID.
const std::regex kTempName(R"(\.(.+)\.([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\.tmp)");

TEST(WritePrivateFileAtomically, EndsWithMode0600AndTheNewContent) {
  struct Case {
    std::string_view name;
    mode_t umask;
    std::optional<mode_t> previous_mode;  // none: no previous target
    std::string content;
  };
  // Covers a restrictive and an open umask, previous targets with wider modes, empty content with
  // and without earlier content, and bytes that include NUL and 0xff.
  const std::vector<Case> cases = {
      {"new file, umask 0277", 0277, std::nullopt, "secret key"},
      {"new file, umask 0", 0, std::nullopt, "secret key"},
      {"previous 0644 target", 022, 0644, "replacement"},
      {"previous 0777 target, umask 0277", 0277, 0777, "replacement"},
      {"empty bytes", 022, std::nullopt, ""},
      {"empty bytes over content", 022, 0644, ""},
      {"binary with NUL", 022, std::nullopt, std::string("a\0b\xff", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "key.pem";
    // The old content is longer than every replacement, so a write in place without truncation
    // would leave old bytes at the end.
    if (c.previous_mode) write_plain(target, "old content that is longer", *c.previous_mode);
    {
      // The umask is changed only around the write; the 0600 result must hold under any mask, so
      // the writer cannot rely on the umask to narrow its mode.
      UmaskGuard mask(c.umask);
      auto r = write_private_file_atomically(target, c.content);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    EXPECT_EQ(mode_of(target), 0600u);
    auto content = read_file(target);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, c.content);
    // Only the target remains, because the temporary was renamed over it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key.pem"});
  }
}

TEST(WritePrivateFileAtomically, ByteSpanOverloadWritesTheSameBytes) {
  TempDir dir;
  const auto target = dir.path() / "id";
  const std::array<std::byte, 3> bytes{std::byte{0}, std::byte{0x7f}, std::byte{0xfe}};
  ASSERT_TRUE(write_private_file_atomically(target, std::span<const std::byte>(bytes)).has_value());
  EXPECT_EQ(*read_file(target), std::string("\x00\x7f\xfe", 3));
}

// Captured by the stage hook (a plain function pointer).
fs::path g_watch_dir;
// Directory listing taken when the hook reports the created stage.
std::vector<std::string> g_names_at_create;
// Mode of the dot-prefixed entry at that stage, or 07777 if none was found.
mode_t g_temp_mode_at_create = 0;

// Hook that acts on the created stage only and treats any dot-prefixed name as the temporary,
// which is the only such name in the test directory.
void capture_at_create(std::string_view stage) {
  if (stage != "created") return;
  g_names_at_create = names_in(g_watch_dir);
  g_temp_mode_at_create = 07777;
  for (const auto& n : g_names_at_create) {
    if (n.starts_with(".")) g_temp_mode_at_create = mode_of(g_watch_dir / n);
  }
}

// TearDown clears the hook, so a failing ASSERT in a test body does not leave capture_at_create
// installed for later tests.
class StageHookTest : public ::testing::Test {
 protected:
  void TearDown() override { set_write_stage_hook_for_test(nullptr); }
};

TEST_F(StageHookTest, TemporaryIsHiddenBesideTargetAndPrivateFromCreation) {
  struct Case {
    std::string_view name;
    std::string file_name;
    std::string expected_stem;
  };
  // A name that is not UTF-8 gives the temporary the stem secret instead of its own bytes.
  const std::vector<Case> cases = {
      {"utf-8 name", "key.pem", "key.pem"},
      {"non-utf-8 name", std::string("k\xff\xfe"), "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    g_watch_dir = dir.path();
    g_names_at_create.clear();
    set_write_stage_hook_for_test(&capture_at_create);
    {
      // A permissive umask must not leave the staged secret readable by others.
      UmaskGuard mask(0);
      ASSERT_TRUE(write_private_file_atomically(dir.path() / c.file_name, "s").has_value());
    }
    // At creation the target does not exist yet, so the temporary is the only entry.
    ASSERT_EQ(g_names_at_create.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(g_names_at_create[0], m, kTempName)) << g_names_at_create[0];
    EXPECT_EQ(m[1].str(), c.expected_stem);
    // No group or other bits even under umask 0: the temporary is private from the moment it is
    // created, not narrowed afterwards.
    EXPECT_EQ(g_temp_mode_at_create & 077, 0u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.file_name});
  }
}

TEST(WritePrivateFileAtomically, FailureLeavesNoTemporaryAndTargetUntouched) {
  TempDir dir;
  // Missing directory: an I/O error, nothing created anywhere.
  auto r = write_private_file_atomically(dir.path() / "missing" / "key.pem", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  // The text carries the system message and errno 2, which is ENOENT.
  EXPECT_EQ(r.error().to_string(), "io: No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir.path()).empty());

  // The rename fails (a non-empty directory is in the way): temporary removed.
  fs::create_directory(dir.path() / "target");
  write_plain(dir.path() / "target" / "inside", "keep", 0644);
  // Renaming a file over a non-empty directory fails, so the writer reaches its rename and must
  // then unlink its temporary.
  r = write_private_file_atomically(dir.path() / "target", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(*read_file(dir.path() / "target" / "inside"), "keep");
}

// Crash safety: a child killed at each stage leaves the old or the new
// content, never a mix, and at most a hidden temporary file.
const char* g_kill_stage = nullptr;
// Kills the process at the named stage, so no destructor or cleanup in the writer runs, as in a
// crash.
void kill_at_stage(std::string_view stage) {
  if (stage == g_kill_stage) ::raise(SIGKILL);
}

TEST(WritePrivateFileAtomically, KilledWriterLeavesOldOrNewContent) {
  struct Case {
    const char* stage;
    bool expect_new;
    bool expect_leftover;
  };
  // Before the rename, the target keeps its old content and the temporary remains; from the rename
  // on, the target has the new content and nothing is left over.
  const std::vector<Case> cases = {
      {"created", false, true},
      {"written", false, true},
      {"synced", false, true},
      {"renamed", true, false},
      {"dir_synced", true, false},
  };
  // Lengths of 1048576 and 1048593 bytes with different fill bytes, so a partial or mixed file
  // cannot equal either content.
  const std::string old_content(1 << 20, 'o');
  const std::string new_content((1 << 20) + 17, 'n');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    TempDir dir;
    const auto target = dir.path() / "state.json";
    write_plain(target, old_content, 0600);

    // Forked so that SIGKILL ends only the child, while the parent inspects what the child left on
    // disk.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // If the hook never fires, the child exits with status 3 and the signal check below fails.
    if (pid == 0) {
      // Set only in the child, so the parent's global and hook stay unset.
      g_kill_stage = c.stage;
      set_write_stage_hook_for_test(&kill_at_stage);
      (void)write_private_file_atomically(target, new_content);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by SIGKILL shows that the hook fired at this stage.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_EQ(*read_file(target), c.expect_new ? new_content : old_content);
    auto names = names_in(dir.path());
    // Drops the target's name so that only leftovers remain to be checked.
    std::erase(names, "state.json");
    if (c.expect_leftover) {
      ASSERT_EQ(names.size(), 1u);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(names[0], m, kTempName)) << names[0];
      EXPECT_EQ(m[1].str(), "state.json");
    } else {
      EXPECT_TRUE(names.empty());
    }
    // The next start removes the leftover; the target stays as it was.
    EXPECT_EQ(remove_stale_temporaries(target), c.expect_leftover ? 1u : 0u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(*read_file(target), c.expect_new ? new_content : old_content);
  }
}

// A fixed value in version-4 form, used to build names that follow the writer's naming.
constexpr std::string_view kUuid = "0b1f3c1e-5d6a-4e7f-8a9b-0c1d2e3f4a5b";

TEST(RemoveStaleTemporaries, RemovesOnlyUnheldTemporariesOfOurNaming) {
  TempDir dir;
  const auto target = dir.path() / "manifest.json";
  const std::string uuid(kUuid);
  // Stale names: the UUID form, and also the form with a dot, two decimal numbers and .tmp in
  // place of the UUID.
  const std::vector<std::string> stale = {
      ".manifest.json." + uuid + ".tmp",
      ".manifest.json.4242.0.tmp",  // an older writer's pid and counter
      ".manifest.json.4242.17.tmp",
  };
  // Each kept name departs from the naming in one way: no .tmp ending, an extra suffix, a
  // non-numeric middle, no leading dot, or a different file's name.
  const std::vector<std::string> kept = {
      "manifest.json",
      ".manifest.json.lock",
      ".manifest.json.backup.tmp",
      ".manifest.json.x.0.tmp",
      ".manifest.json." + uuid + ".tmp.old",
      "manifest.json." + uuid + ".tmp",
      ".worker-state.json." + uuid + ".tmp",  // another file's
  };
  for (const auto& name : stale) write_plain(dir.path() / name, "partial", 0600);
  for (const auto& name : kept) write_plain(dir.path() / name, "keep", 0600);
  // Our naming on what is not a regular file is left alone.
  const std::string dir_named = ".manifest.json.1.2.tmp";
  fs::create_directory(dir.path() / dir_named);
  const std::string link_named = ".manifest.json.3.4.tmp";
  fs::create_symlink(dir.path() / "manifest.json", dir.path() / link_named);

  // A writer's live temporary is kept while it is held, even once its
  // writing descriptor is closed.
  const UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Returns the name, a writing descriptor and a hold; while the hold lives, the sweep leaves the
  // file alone, even after the descriptor is reset.
  auto live = create_unique_temporary(dir_fd.get(), "manifest.json", 0600);
  ASSERT_TRUE(live.has_value()) << live.error().to_string();
  EXPECT_TRUE(std::regex_match(live->name, kTempName)) << live->name;
  live->fd.reset();

  // Only the three stale names are removed; the directory, the link, the kept names and the held
  // temporary all stay.
  EXPECT_EQ(remove_stale_temporaries(target), stale.size());
  auto expected = kept;
  expected.push_back(dir_named);
  expected.push_back(link_named);
  expected.push_back(live->name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_TRUE(fs::exists(dir.path() / "manifest.json"));

  // Let go without a rename, it is a leftover like any other.
  const std::string live_name = live->name;
  live->hold.reset();
  // Once unheld, the former live temporary is the only entry to remove.
  EXPECT_EQ(remove_stale_temporaries(target), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / live_name));

  // A directory only the worker writes is swept of every file's leftovers.
  EXPECT_EQ(remove_stale_temporaries_in(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / (".worker-state.json." + uuid + ".tmp")));
  EXPECT_EQ(remove_stale_temporaries_in(dir.path() / "missing"), 0u);
}

TEST(CreateUniqueTemporary, NamesNeverRepeatAndALeftoverIsNoObstacle) {
  TempDir dir;
  const UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::set<std::string> names;
  std::vector<UniqueTemporary> open;
  // 32 temporaries for one target, all open at the same time, and every name must be new.
  for (int i = 0; i < 32; ++i) {
    auto tmp = create_unique_temporary(dir_fd.get(), "state.json", 0600);
    ASSERT_TRUE(tmp.has_value()) << tmp.error().to_string();
    EXPECT_TRUE(names.insert(tmp->name).second) << tmp->name;
    open.push_back(std::move(*tmp));
  }
  // Every one is held: a sweep removes none of them.
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "state.json"), 0u);
  EXPECT_EQ(names_in(dir.path()).size(), 32u);
}

TEST(SyncParentDir, FlushesTheDirectoryHoldingThePath) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  write_plain(dir.path() / "plain", "", 0644);
  struct Case {
    std::string_view name;
    fs::path path;
    std::optional<int> expected_errno;
  };
  // The parent of a file path, the parent of a directory path (the directory holding sub, not sub
  // itself), a missing parent giving ENOENT, and a parent that is a regular file giving ENOTDIR.
  const std::vector<Case> cases = {
      {"file in a directory", dir.path() / "sub" / "x.json", std::nullopt},
      {"trailing directory name", dir.path() / "sub", std::nullopt},
      {"missing directory", dir.path() / "nope" / "x.json", ENOENT},
      {"parent is a file", dir.path() / "plain" / "x.json", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sync_parent_dir(c.path);
    if (c.expected_errno) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().raw_os_error(), *c.expected_errno);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
  }
}

// A bare name is flushed through ".": in a child whose working directory it
// may not search, the bare name fails while an absolute path still works.
TEST(SyncParentDir, BareNameFlushesTheCurrentDirectory) {
  TempDir dir;
  // In the test's own working directory, the bare name succeeds before the fork.
  ASSERT_TRUE(sync_parent_dir("manifest.json").has_value());

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes 10 to 13 tell which step failed in the child.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(10);
    // Root is not stopped by directory modes, so as root the child makes the directory 0700 and
    // drops to an unprivileged gid and uid. Otherwise, mode 0 denies the owner search and read.
    if (::geteuid() == 0) {
      ::chmod(dir.path().c_str(), 0700);
      // The gid is changed first, because after giving up root the uid no longer permits the gid
      // change.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(11);
    } else {
      ::chmod(dir.path().c_str(), 0);
    }
    auto bare = sync_parent_dir("manifest.json");
    if (bare.has_value() || bare.error().raw_os_error() != EACCES) ::_exit(12);
    // The parent of an absolute path at the top is /, which stays reachable, so only the bare name
    // depends on the denied directory.
    if (!sync_parent_dir("/manifest.json").has_value()) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SetPrivateFileMode, SetsExactly0600) {
  TempDir dir;
  const auto p = dir.path() / "f";
  // Includes 0000 and the setuid mode 04755, whose special bit must be cleared as well to give
  // exactly 0600.
  for (mode_t m : {0000u, 0644u, 0777u, 04755u}) {
    SCOPED_TRACE(m);
    write_plain(p, "x", m);
    ASSERT_TRUE(set_private_file_mode(p).has_value());
    EXPECT_EQ(mode_of(p), 0600u);
  }
  auto r = set_private_file_mode(dir.path() / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io: No such file or directory (os error 2)");
}

TEST(GenerateUuidV4, HasTheVersion4TextForm) {
  const std::regex form(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  std::set<std::string> seen;
  std::set<char> variants;
  // 1000 draws must all differ, and the digit at index 19, the variant digit, must take each of 8,
  // 9, a and b.
  for (int i = 0; i < 1000; ++i) {
    auto u = generate_uuid_v4();
    ASSERT_TRUE(u.has_value());
    ASSERT_EQ(u->size(), 36u);
    ASSERT_TRUE(std::regex_match(*u, form)) << *u;
    variants.insert((*u)[19]);
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Only the two fixed variant bits are set: all four variant digits occur.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

// Listings longer than one read of the directory come whole, in byte
// order, from the start whatever the descriptor's offset, with each name's
// kind where the file system tells it.
TEST(ListDirectory, NamesInByteOrderWithTheirKinds) {
  TempDir dir;
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    // Names of 66 to 68 bytes ("file-", 60 x's, 1 to 3 digits), 600 of them.
    const std::string name = "file-" + std::string(60, 'x') + std::to_string(i);
    std::ofstream(dir.path() / name) << "x";
    expected.push_back(name);
  }
  fs::create_directory(dir.path() / "Sub");
  fs::create_symlink("Sub", dir.path() / "link");
  expected.insert(expected.end(), {"Sub", "link"});
  // Byte order puts Sub first, since an upper-case S sorts before f, and puts link after every
  // file- name.
  std::ranges::sort(expected);

  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The second pass reuses the descriptor whose offset the first pass moved; the listing must
  // still start from the beginning.
  for (int pass = 0; pass < 2; ++pass) {
    auto names = list_directory_names(fd.get());
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, expected);
    auto entries = list_directory_entries(fd.get());
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& entry = (*entries)[i];
      EXPECT_EQ(entry.name, expected[i]);
      const unsigned char kind = entry.name == "Sub" ? DT_DIR : entry.name == "link" ? DT_LNK : DT_REG;
      // DT_UNKNOWN is accepted for file systems that do not report the kind.
      EXPECT_TRUE(entry.type == kind || entry.type == DT_UNKNOWN) << entry.name;
    }
  }
  UniqueFd file(::open((dir.path() / expected[1]).c_str(), O_RDONLY | O_CLOEXEC));  // a file
  EXPECT_EQ(list_directory_entries(file.get()).error(), ENOTDIR);
  EXPECT_EQ(list_directory_names(file.get()).error(), ENOTDIR);
}

TEST(ReadFile, ReadsWholeFilesAndReportsErrors) {
  TempDir dir;
  // 200000 NUL bytes, so reading must go by the file's size and not stop at a NUL.
  const std::string big(200000, '\0');
  write_plain(dir.path() / "big", big, 0644);
  EXPECT_EQ(*read_file(dir.path() / "big"), big);
  auto r = read_file(dir.path() / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
  r = read_file(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), EISDIR);
}

TEST(WriteAll, WritesEverythingThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A pipe smaller than the data forces partial writes on a reader thread.
  const std::string data(300000, 'z');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  // write_all must keep writing until every byte is out, while the reader drains the pipe.
  EXPECT_TRUE(write_all(fds[1], data).has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
  EXPECT_FALSE(write_all(-1, "x").has_value());
}

TEST(WriteAllInPieces, WritesEveryByteInOrderWhateverThePieceSize) {
  std::string data(100001, '\0');
  // The byte at i is i*7 plus i/256, which does not repeat every 256 bytes, so a dropped or
  // reordered piece changes the result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  // A last piece that is short, one piece, and a size of 0 (one write).
  for (const std::size_t piece : {std::size_t{32768}, std::size_t{1} << 20, std::size_t{0}}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string got;
    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(write_all_in_pieces(fds[1], data, piece).has_value()) << piece;
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    // Compares with == so that a failure does not print 100001 bytes.
    EXPECT_TRUE(got == data) << piece;
  }
  EXPECT_FALSE(write_all_in_pieces(-1, data, 32768).has_value());
}


// A checked place is reached from "/" without following a link and held
// to the identities asked for; its rename takes only the entry checked,
// never over anything, and puts back one swapped in after the look.
TEST(CheckedPlace, ActsOnlyOnTheEntryItChecked) {
  TempDir dir;
  // Canonical base, so that a walk from / meets no link in the temporary directory's own path.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "a" / "own");
  fs::create_directories(base / "b" / "theirs");
  fs::create_directories(base / "to");
  fs::create_directory_symlink(base / "b", base / "link");
  struct stat st {};
  ASSERT_EQ(::stat((base / "a" / "own").c_str(), &st), 0);
  // Identity of a/own, used to require that the opened place is this exact directory.
  const FileId own = file_id_of(st);

  // A link on the way, another directory, another entry, nothing.
  const int through_link = open_checked_place(base / "link" / "theirs").error();
  EXPECT_TRUE(through_link == ELOOP || through_link == ENOTDIR) << through_link;
  // Demanding a foreign identity, whether own's identity for b/theirs or a default FileId for own,
  // gives ESTALE.
  EXPECT_EQ(open_checked_place(base / "b" / "theirs", std::nullopt, own).error(), ESTALE);
  EXPECT_EQ(open_checked_place(base / "a" / "own", FileId{}).error(), ESTALE);
  EXPECT_EQ(open_checked_place(base / "a" / "missing").error(), ENOENT);

  UniqueFd to(::open((base / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory swapped for a link after the look: the held one is used.
  auto place = open_checked_place(base / "a" / "own", std::nullopt, own);
  ASSERT_TRUE(place);
  // After the open, a is moved aside and replaced by a link to b; the held descriptors still refer
  // to a-held/own.
  fs::rename(base / "a", base / "a-held");
  fs::create_directory_symlink(base / "b", base / "a");
  ASSERT_TRUE(open_checked_directory(*place));
  // The rename goes through the held parent, so own arrives at to/moved while b/theirs stays where
  // it was.
  ASSERT_TRUE(rename_checked(*place, to.get(), "moved"));
  ASSERT_EQ(::stat((base / "to" / "moved").c_str(), &st), 0);
  EXPECT_EQ(file_id_of(st), own);
  EXPECT_TRUE(fs::exists(base / "b" / "theirs"));

  // The entry swapped after the look: it is not renamed; never over
  // anything either.
  auto again = open_checked_place(base / "b" / "theirs");
  ASSERT_TRUE(again);
  // theirs is replaced by a new directory of the same name, so the identity taken at the open no
  // longer matches.
  fs::rename(base / "b" / "theirs", base / "b" / "before");
  fs::create_directories(base / "b" / "theirs");
  EXPECT_EQ(rename_checked(*again, to.get(), "other").error(), ESTALE);
  EXPECT_EQ(open_checked_directory(*again).error(), ESTALE);
  EXPECT_FALSE(fs::exists(base / "to" / "other"));
  auto taken = open_checked_place(base / "b" / "theirs");
  ASSERT_TRUE(taken);
  // to/moved already exists, so the rename fails with EEXIST instead of replacing it.
  EXPECT_EQ(rename_checked(*taken, to.get(), "moved").error(), EEXIST);
  EXPECT_TRUE(fs::exists(base / "b" / "theirs"));
}
}  // namespace
}  // namespace mrvn::files
