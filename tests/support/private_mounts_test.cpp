// The private mounts the daemon fixtures take leave the host as it was.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "lib/state_dir.hpp"
#include "support/subprocess.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// In a child: the state directory is a tmpfs of its own, the entries of
// its parent all still there; the host does not get the directory.
TEST(PrivateMounts, TheWorkersStateDirectoryComesWithoutTouchingTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path state(kWorkerStateDir);
  const bool existed = fs::exists(fs::symlink_status(state));
  const std::set<std::string> siblings = entry_names(state.parent_path());
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    struct statfs mounted {};
    if (!enter_private_lock_namespace().empty()) {
      code = 1;
    } else if (!mount_private_worker_state_dir().empty()) {
      code = 2;
    } else if (::statfs(state.c_str(), &mounted) != 0 || mounted.f_type != TMPFS_MAGIC) {
      code = 3;
    } else {
      std::error_code ec;
      for (const auto& name : siblings) {
        if (!fs::exists(fs::symlink_status(state.parent_path() / name, ec))) code = 4;
      }
      try {
        write_text((state / "written").string(), "x");
      } catch (...) {
        code = 5;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::exists(fs::symlink_status(state)), existed);
  EXPECT_FALSE(fs::exists(state / "written"));
}

}  // namespace
}  // namespace mrvn::testing
