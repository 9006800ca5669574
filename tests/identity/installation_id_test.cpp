/*
 * Tests validation, reading and creation of the installation id stored at the path from
 * MRVN_MACHINE_ID_FILE, which IdentityEnvTest points at etc/machine-id in a temporary directory. A
 * valid id is a hyphenated UUIDv4 in either case, and surrounding white space is allowed.
 * load_or_create_installation_id returns an existing file's value lowercased without rewriting the
 * file, and refuses invalid content or a symbolic link. When no file exists it creates one, once.
 * The racing test releases twelve forked processes together and checks that they all agree on one
 * id.
 */
#include "identity/installation_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>

#include "identity/identity_env.hpp"

namespace mrvn::identity {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class InstallationIdTest : public testing::IdentityEnvTest {
 protected:
  std::string id_path() const { return dir_.file("etc/machine-id"); }
};

// The version digit (first of the third group) must be 4, and the variant digit (first of the
// fourth group) passes for 8, a and b but fails for c. The string must be exactly 8-4-4-4-12 hex
// digits with no braces.
TEST_F(InstallationIdTest, Validity) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"lower case", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"upper case with white space", " \t0F8FAD5B-D9CB-469F-A165-70867728950E\n", true},
      {"variant 8", "0f8fad5b-d9cb-469f-8165-70867728950e", true},
      {"variant b", "0f8fad5b-d9cb-469f-b165-70867728950e", true},
      {"variant c", "0f8fad5b-d9cb-469f-c165-70867728950e", false},
      {"version 1", "0f8fad5b-d9cb-169f-a165-70867728950e", false},
      {"dash misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"not hexadecimal", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"one character short", "0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"braces", "{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_installation_id(c.text), c.valid);
  }
}

TEST_F(InstallationIdTest, ExistingFileIsReadTrimmedAndLowerCased) {
  fs::create_directories(dir_.file("etc"));
  write_text(id_path(), "0F8FAD5B-D9CB-469F-A165-70867728950E\n");
  auto id = load_or_create_installation_id();
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Reading does not normalise the file: the upper-case text and its newline stay as written.
  EXPECT_EQ(read_text(id_path()), "0F8FAD5B-D9CB-469F-A165-70867728950E\n");
}

TEST_F(InstallationIdTest, InvalidContentIsAnErrorAndTheFileStays) {
  fs::create_directories(dir_.file("etc"));
  // A version-1 UUID, text that is not hex and an empty file all give the same error, and none of
  // them is overwritten with a new id.
  for (const std::string content : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8\n", "garbage", ""}) {
    SCOPED_TRACE(content);
    write_text(id_path(), content);
    auto id = load_or_create_installation_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), WorkerError::Kind::IdentityStore);
    EXPECT_EQ(id.error().to_string(), "identity store: " + id_path() + " does not contain a valid UUIDv4");
    EXPECT_EQ(read_text(id_path()), content);
  }
}

TEST_F(InstallationIdTest, ReadErrorsNameThePath) {
  // read_installation_id only reads, so a missing file is an error that names the path instead of
  // triggering creation.
  auto missing = read_installation_id(id_path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "identity store: " + id_path() + ": No such file or directory (os error 2)");

  fs::create_directories(dir_.file("etc"));
  write_text(dir_.file("etc/real-id"), "0f8fad5b-d9cb-469f-a165-70867728950e\n");
  // The link points at a valid id, yet load refuses it with the link error instead of following
  // it.
  fs::create_symlink("real-id", id_path());
  auto linked = load_or_create_installation_id();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().to_string(),
            "identity store: " + id_path() + ": Too many levels of symbolic links (os error 40)");
}

TEST_F(InstallationIdTest, CreatedOnceWithModeAndNewline) {
  // umask 0 would let a created file keep any mode it is given, so the 0600 checked below must
  // come from the mode the code passes.
  const mode_t old_mask = ::umask(0);
  auto first = load_or_create_installation_id();
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(is_valid_installation_id(*first));
  EXPECT_EQ(read_text(id_path()), *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(id_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary link is gone

  auto second = load_or_create_installation_id();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.file("etc"))) names.push_back(e.path().filename().string());
  // Only machine-id remains in etc, so creation left no temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"machine-id"});
}

TEST_F(InstallationIdTest, CreationFailsWithIoWhenTheParentCannotBeMade) {
  // A regular file named etc blocks creation of the parent directory, and that is reported as Io.
  write_text(dir_.file("etc"), "a file where the directory belongs");
  auto id = load_or_create_installation_id();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), WorkerError::Kind::Io);
}

TEST_F(InstallationIdTest, RacingProcessesEndWithOneId) {
  constexpr int kProcesses = 12;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      ::close(out[0]);
      // Each child first closes its copy of start's write end; otherwise this read would never see
      // end of file, because a writer would still be open.
      char go = 0;
      (void)::read(start[0], &go, 1);  // returns once the parent closes its end
      auto id = load_or_create_installation_id();
      // A failing child writes its error text, so it lands in the set as a second distinct entry
      // and the size check fails.
      const std::string line = id ? *id : "error: " + id.error().to_string();
      (void)::write(out[1], line.data(), line.size());
      ::_exit(id ? 0 : 1);
    }
    ::close(out[1]);
    // The parent drops its copy of out's write end, so reading the child's pipe reaches end of
    // file when the child exits.
    children.emplace_back(pid, out[0]);
  }
  ::close(start[0]);
  ::close(start[1]);  // all children start together

  std::set<std::string> ids;
  for (auto [pid, fd] : children) {
    std::string line;
    std::array<char, 128> buf;
    // Reads until end of file, because a child's line may arrive in several pieces.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) line.append(buf.data(), static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
    ids.insert(line);
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(read_text(id_path()), *ids.begin() + "\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.file("etc"))) ++entries;
  // One entry in etc after the race means no racer left a temporary file behind.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace mrvn::identity
