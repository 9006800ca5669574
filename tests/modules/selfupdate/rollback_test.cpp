/*
 * Tests the start-up crash-loop check and the helpers around it: backup naming, restoring the
 * backup, marking an update rolled back, confirming probation and the delayed restart exit. The
 * Installation fixture lays out an executable holding "new", an optional backup holding "old" and
 * a "fresh" marker in one temporary directory. Each start() call runs check_update_at_start with a
 * clock offset from the install time, so a test steps through boots by their seconds. The tests
 * then read the marker back and check its state, its boots and which file content the executable
 * holds.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/selfupdate/rollback.hpp"
#include "modules/selfupdate/update_marker.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::selfupdate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Install time in milliseconds; every simulated start is this value plus its seconds times 1000.
constexpr std::int64_t kInstalledAt = 1'700'000'000'000;

// An executable with its backup and a fresh marker, in a directory of
// their own.
struct Installation {
  testing::TempDir dir;
  fs::path executable = dir.path() / "bin" / "gpu-morvane-worker";
  // The marker lives in a "state" subdirectory, apart from the executable's "bin".
  fs::path marker = update_marker_path(dir.path() / "state");

  // The two file contents tell which binary is in place after a check: "new" for the update and
  // "old" for the backup.
  explicit Installation(bool with_backup, std::string version = "20260101000000-v") {
    fs::create_directories(executable.parent_path());
    testing::write_text(executable.string(), "new");
    if (with_backup) testing::write_text(backup_path_for(executable).string(), "old");
    // The marker starts with no recorded boots, so the first start is the first boot counted
    // against the window.
    const UpdateMarker fresh{.state = "fresh", .version = std::move(version), .updated_at_ms = kInstalledAt};
    EXPECT_TRUE(write_update_marker(marker, fresh).has_value());
  }

  // The path resolver returns a by-value copy of the executable path. For example, start(50)
  // passes kInstalledAt + 50'000 as the current time.
  StartDecision start(std::int64_t seconds_after_install) {
    const fs::path exe = executable;
    return check_update_at_start(
        marker, [exe]() -> IoResult<fs::path> { return exe; }, kInstalledAt + seconds_after_install * 1000);
  }
};

// The cases show the last extension being replaced ("worker.bin" becomes "worker.bak", "a.b.c"
// becomes "a.b.bak"). Where there is none, ".bak" is appended; a dot in a directory name or a
// leading dot does not count as an extension.
TEST(BackupPath, SetsOrAddsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/gpu-morvane-worker", "/usr/bin/gpu-morvane-worker.bak"},
      {"/opt/w/worker.bin", "/opt/w/worker.bak"},
      {"/opt/w.d/worker", "/opt/w.d/worker.bak"},
      {"/opt/w/.hidden", "/opt/w/.hidden.bak"},
      {"/opt/w/a.b.c", "/opt/w/a.b.bak"},
      {"worker", "worker.bak"},
  };
  for (const auto& [exe, bak] : cases) EXPECT_EQ(backup_path_for(exe), fs::path(bak)) << exe;
  EXPECT_EQ(with_extension("/usr/bin/gpu-morvane-worker", "new"), fs::path("/usr/bin/gpu-morvane-worker.new"));
}

TEST(CurrentExecutablePath, IsThisProgramWithoutTheDeletedSuffix) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path.has_value());
  // fs::equivalent compares the files themselves, so the two paths may be spelled differently.
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

// With an empty version the reason names the update "(unknown)". Starts at 0 s and 50 s go on
// under probation of the install time. The start at 100 s is the third within 120 s, so the backup
// replaces the executable, the backup file is consumed and the process is told to stop.
TEST(CrashLoopRollback, TheThirdStartWithinTheWindowRestoresTheBackup) {
  Installation install(true, "");
  for (const std::int64_t at : {0, 50}) {
    const auto decision = install.start(at);
    EXPECT_TRUE(decision.go_on);
    EXPECT_EQ(decision.probation_of, kInstalledAt);
  }
  const auto third = install.start(100);
  EXPECT_FALSE(third.go_on);
  EXPECT_FALSE(third.probation_of.has_value());
  EXPECT_EQ(testing::read_text(install.executable.string()), "old");
  EXPECT_FALSE(fs::exists(backup_path_for(install.executable)));
  const auto marker = decode_update_marker(install.marker);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->state, "rolled_back");
  EXPECT_TRUE(marker->rolled_back);
  EXPECT_EQ(marker->rollback_reason, "3 restarts within 120s of update to \"(unknown)\"");
  // Every counted boot is kept in milliseconds, including the one that triggered the rollback.
  EXPECT_EQ(marker->boots, (std::vector<std::int64_t>{kInstalledAt, kInstalledAt + 50'000, kInstalledAt + 100'000}));

  // Later starts leave the rolled-back marker as it is.
  const auto later = install.start(110);
  EXPECT_TRUE(later.go_on);
  EXPECT_FALSE(later.probation_of.has_value());
  EXPECT_EQ(decode_update_marker(install.marker), marker);
}

// The boot at 0 s is more than 120 s before the one at 130 s, so it is dropped. Only two boots
// remain in the window, which is not enough for a rollback.
TEST(CrashLoopRollback, StartsOutsideTheWindowAreForgotten) {
  Installation install(true);
  for (const std::int64_t at : {0, 130, 140}) EXPECT_TRUE(install.start(at).go_on) << at;
  const auto marker = decode_update_marker(install.marker);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->state, "fresh");
  EXPECT_EQ(marker->boots, (std::vector<std::int64_t>{kInstalledAt + 130'000, kInstalledAt + 140'000}));
  EXPECT_EQ(testing::read_text(install.executable.string()), "new");
}

// Without a backup the third start still marks the marker rolled_back, but the process goes on
// with the new executable. The quotes in the version are escaped with backslashes inside the
// quoted reason.
TEST(CrashLoopRollback, ALoopWithoutBackupKeepsRunningTheNewExecutable) {
  Installation install(false, "20260101000000-\"q\"");
  install.start(0);
  install.start(1);
  const auto third = install.start(2);
  EXPECT_TRUE(third.go_on);
  EXPECT_FALSE(third.probation_of.has_value());
  EXPECT_EQ(testing::read_text(install.executable.string()), "new");
  const auto marker = decode_update_marker(install.marker);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->state, "rolled_back");
  EXPECT_EQ(marker->rollback_reason, "3 restarts within 120s of update to \"20260101000000-\\\"q\\\"\"");
}

// A stable marker counts no boots: its boots stay {1} and it compares equal afterwards. Once the
// marker is removed, a start goes on and does not create one.
TEST(CrashLoopRollback, StableMarkersAndNoMarkerChangeNothing) {
  Installation install(true);
  UpdateMarker stable{.state = "stable", .version = "v", .updated_at_ms = kInstalledAt, .boots = {1}};
  ASSERT_TRUE(write_update_marker(install.marker, stable).has_value());
  for (const std::int64_t at : {0, 1, 2}) {
    const auto decision = install.start(at);
    EXPECT_TRUE(decision.go_on);
    EXPECT_FALSE(decision.probation_of.has_value());
  }
  EXPECT_EQ(decode_update_marker(install.marker), stable);
  EXPECT_EQ(testing::read_text(install.executable.string()), "new");

  fs::remove(install.marker);
  EXPECT_TRUE(install.start(3).go_on);
  EXPECT_FALSE(fs::exists(install.marker));
}

// A restore moves the backup into place, so a second restore finds no backup and reports its path
// as missing.
TEST(RestoreRollbackBackup, ConsumesTheBackup) {
  Installation install(true);
  ASSERT_TRUE(restore_rollback_backup(install.executable).has_value());
  EXPECT_EQ(testing::read_text(install.executable.string()), "old");
  const auto again = restore_rollback_backup(install.executable);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "rollback backup " + backup_path_for(install.executable).string() + " is missing");
}

// Only state, rolled_back and rollback_reason change; the version and install time stay, and boots
// stays empty as in the fresh marker. A missing marker is not recreated.
TEST(MarkUpdateRolledBack, KeepsTheOtherFields) {
  Installation install(false);
  mark_update_rolled_back(install.marker, "handover failed");
  const auto marker = decode_update_marker(install.marker);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, (UpdateMarker{.state = "rolled_back",
                                   .version = "20260101000000-v",
                                   .updated_at_ms = kInstalledAt,
                                   .rolled_back = true,
                                   .rollback_reason = "handover failed"}));
  fs::remove(install.marker);
  mark_update_rolled_back(install.marker, "x");
  EXPECT_FALSE(fs::exists(install.marker));
}

// start(0) records one boot. Confirming with the matching install time after 1 ms turns the marker
// stable and clears the boots.
TEST(UpdateProbation, MarksOnlyItsOwnInstallationStable) {
  Installation install(true);
  install.start(0);
  test::run_async([&](auto) -> asio::awaitable<void> {
    fs::path marker = install.marker;
    co_await confirm_update_probation(std::move(marker), kInstalledAt, std::chrono::milliseconds(1));
  });
  auto marker = decode_update_marker(install.marker);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->state, "stable");
  EXPECT_TRUE(marker->boots.empty());

  // A newer installation replaced the marker meanwhile: it stays fresh.
  const UpdateMarker newer{.state = "fresh", .version = "n", .updated_at_ms = kInstalledAt + 1, .boots = {5}};
  ASSERT_TRUE(write_update_marker(install.marker, newer).has_value());
  test::run_async([&](auto) -> asio::awaitable<void> {
    fs::path path = install.marker;
    co_await confirm_update_probation(std::move(path), kInstalledAt, std::chrono::milliseconds(1));
  });
  EXPECT_EQ(decode_update_marker(install.marker), newer);
}

// The exit action records when it ran; the gap from the start must be at least 250 ms of
// steady-clock time.
TEST(RestartExit, RunsTheExitAfterTheDelay) {
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point exited{};
  test::run_async([&](auto) -> asio::awaitable<void> {
    ExitAction exit = [&exited] { exited = std::chrono::steady_clock::now(); };
    co_await schedule_restart_exit(std::move(exit));
  });
  EXPECT_GE(exited - started, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace mrvn::selfupdate
