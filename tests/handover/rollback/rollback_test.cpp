/*
 * Tests the start-time crash-loop check and its rollback helpers. Each test builds an
 * Installation: a temporary directory holding an executable, an optional .bak backup and a fresh
 * update marker. It then calls check_update_at_start at chosen offsets and checks the returned
 * StartDecision, the executable's bytes, the backup and the decoded marker. Starts pile up in the
 * marker's boots list, so the order of start calls in a test matters: the third start within 120
 * seconds triggers a restore or a crash_loop record. The probation and restart timers run under a
 * ManualClock, so those tests move time forward by hand.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handover/rollback/rollback.hpp"
#include "handover/rollback/update_marker.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Base timestamp in milliseconds, used as the marker's updated_at_ms. start() adds seconds*1000 to
// it, so a start at 50 s records kInstalledAt + 50'000 in boots.
constexpr std::int64_t kInstalledAt = 1'700'000'000'000;

// An executable with its backup and a fresh marker, in a directory of
// their own.
struct Installation {
  // Declared first because executable and marker are initialized from dir.path(), and members are
  // initialized in declaration order.
  testing::TempDir dir;
  fs::path executable = dir.path() / "bin" / "gpu-morvane-worker";
  // The marker sits under state/, apart from bin/, so the leftover-cleanup test can place
  // temporary files beside each of them.
  fs::path marker = update_marker_path(dir.path() / "state");
  std::string version;
  // Whether the executable's path cannot be found.
  bool executable_unknown = false;

  // The executable holds "new" and the backup holds "old", so tests can tell by content which
  // build is at the executable path. An empty version makes a marker that names no build, and
  // reasons then print it as "(unknown)".
  explicit Installation(bool with_backup, std::string version_ = "20260101000000-v") : version(std::move(version_)) {
    fs::create_directories(executable.parent_path());
    testing::write_text(executable.string(), "new");
    if (with_backup) testing::write_text(backup_path_for(executable).string(), "old");
    const UpdateMarker fresh{.state = "fresh", .version = version, .updated_at_ms = kInstalledAt};
    EXPECT_TRUE(write_update_marker(marker, fresh).has_value());
  }

  // A start of the installed release (or of build `running`, run from the
  // file `runs`, by default the installed one).
  StartDecision start(std::int64_t seconds_after_install, std::optional<std::string> running = std::nullopt,
                      std::optional<fs::path> runs = std::nullopt) {
    // The values are copied before the lambda captures them, so executable_unknown must be set
    // before start() is called to take effect.
    const fs::path exe = executable;
    const bool unknown = executable_unknown;
    // The lambda is the executable-path lookup: when executable_unknown is set it fails with
    // ENOENT, otherwise it returns the installed executable. By default the running version is the
    // marker's own and the started file is the installed one.
    return check_update_at_start(
        marker,
        [exe, unknown]() -> IoResult<fs::path> {
          if (unknown) return std::unexpected(IoError::from_errno(ENOENT));
          return exe;
        },
        kInstalledAt + seconds_after_install * 1000, running.value_or(version), runs.value_or(exe));
  }
};

TEST(BackupPath, SetsOrAddsTheExtension) {
  // Only the last extension is replaced by .bak, as in a.b.c becoming a.b.bak. Names with no
  // extension get .bak appended; std::filesystem gives ".hidden" no extension, so it gets .bak
  // appended too. Dots in directory names play no part.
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
  // fs::equivalent compares the files themselves, so differing path strings, such as a symlink
  // path, still match.
  EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

// The starts at 0 s and 50 s are inside the window, so each goes on under probation of
// kInstalledAt. The start at 100 s is the third within 120 s, so the backup replaces the
// executable and go_on is false.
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
  // The marker's empty version is printed as "(unknown)" in the reason.
  EXPECT_EQ(marker->rollback_reason, "3 restarts within 120s of update to \"(unknown)\"");
  EXPECT_EQ(marker->boots, (std::vector<std::int64_t>{kInstalledAt, kInstalledAt + 50'000, kInstalledAt + 100'000}));

  // Later starts leave the rolled-back marker as it is.
  const auto later = install.start(110);
  EXPECT_TRUE(later.go_on);
  EXPECT_FALSE(later.probation_of.has_value());
  EXPECT_EQ(decode_update_marker(install.marker), marker);
}

// The start at 0 s is recorded, but by 130 s it is more than 120 s old and is dropped from boots.
// Only two starts remain in the window, so nothing is restored and the state stays fresh.
TEST(CrashLoopRollback, StartsOutsideTheWindowAreForgotten) {
  Installation install(true);
  for (const std::int64_t at : {0, 130, 140}) EXPECT_TRUE(install.start(at).go_on) << at;
  const auto marker = decode_update_marker(install.marker);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->state, "fresh");
  EXPECT_EQ(marker->boots, (std::vector<std::int64_t>{kInstalledAt + 130'000, kInstalledAt + 140'000}));
  EXPECT_EQ(testing::read_text(install.executable.string()), "new");
}

// Each case blocks the restore in a different way. The third start must still go on and give no
// probation, leave the executable and any backup untouched, and record state crash_loop with a
// reason while rolled_back stays false.
TEST(CrashLoopRollback, ALoopWithNothingToRestoreIsRecordedWithoutClaimingARollback) {
  struct Case {
    const char* what;
    bool with_backup;
    bool backup_is_executable;
    bool executable_unknown;
    std::string why;
  };
  const Case cases[] = {
      {"no backup", false, false, false, "no .bak to restore"},
      {"a backup that is the executable", true, true, false, "the executable already is the .bak build"},
      {"an executable that cannot be found", true, false, true, "the executable's path is unknown"},
  };
  for (const Case& c : cases) {
    // Quotes in the version check that the reason escapes them, as the expected text for
    // crash_loop_reason shows.
    Installation install(c.with_backup, "20260101000000-\"q\"");
    // Makes the executable byte-identical to the backup.
    if (c.backup_is_executable) testing::write_text(install.executable.string(), "old");
    install.executable_unknown = c.executable_unknown;
    const std::string bytes = testing::read_text(install.executable.string());
    // Starts from the fresh marker, because only state, boots and crash_loop_reason are expected
    // to change.
    UpdateMarker expected = *decode_update_marker(install.marker);
    install.start(0);
    install.start(1);
    const auto third = install.start(2);
    // The new executable keeps running, never declared stable.
    EXPECT_TRUE(third.go_on) << c.what;
    EXPECT_FALSE(third.probation_of.has_value()) << c.what;
    EXPECT_EQ(testing::read_text(install.executable.string()), bytes) << c.what;
    // When there is no backup, the check must not create one.
    EXPECT_EQ(fs::exists(backup_path_for(install.executable)), c.with_backup) << c.what;
    if (c.with_backup) {
      EXPECT_EQ(testing::read_text(backup_path_for(install.executable).string()), "old") << c.what;
    }
    expected.state = "crash_loop";
    expected.boots = {kInstalledAt, kInstalledAt + 1000, kInstalledAt + 2000};
    expected.crash_loop_reason =
        "3 restarts within 120s of update to \"20260101000000-\\\"q\\\"\"; nothing restored: " + c.why;
    const auto marker = decode_update_marker(install.marker);
    ASSERT_TRUE(marker.has_value()) << c.what;
    EXPECT_EQ(*marker, expected) << c.what;
    EXPECT_FALSE(marker->rolled_back) << c.what;

    // Later starts leave it as it is.
    const auto later = install.start(3);
    EXPECT_TRUE(later.go_on) << c.what;
    EXPECT_FALSE(later.probation_of.has_value()) << c.what;
    EXPECT_EQ(decode_update_marker(install.marker), marker) << c.what;
  }
}

// A stable marker counts no starts and gives no probation, even for three quick starts. Without
// any marker file, a start goes on and does not create one.
TEST(CrashLoopRollback, StableMarkersAndNoMarkerChangeNothing) {
  Installation install(true);
  // boots {1} is already present, so the equality check afterwards shows that the boots list was
  // not touched.
  UpdateMarker stable{.state = "stable", .version = install.version, .updated_at_ms = kInstalledAt, .boots = {1}};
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

// Covers the same blocked restore as the crash-loop cases, this time with a marker that names no
// build, so the reason says "(unknown)".
TEST(CrashLoopRollback, ABackupThatIsTheExecutableStays) {
  // A marker naming no build, over an executable that the backup copies.
  Installation install(true, "");
  testing::write_text(install.executable.string(), "old");
  install.start(0);
  install.start(1);
  const auto third = install.start(2);
  EXPECT_TRUE(third.go_on);
  EXPECT_FALSE(third.probation_of.has_value());
  EXPECT_EQ(testing::read_text(install.executable.string()), "old");
  EXPECT_EQ(testing::read_text(backup_path_for(install.executable).string()), "old");
  // Nothing was put back: the marker does not say rolled back.
  const auto marker = decode_update_marker(install.marker);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->state, "crash_loop");
  EXPECT_FALSE(marker->rolled_back);
  EXPECT_EQ(marker->crash_loop_reason, "3 restarts within 120s of update to \"(unknown)\"; nothing restored: the "
                                       "executable already is the .bak build");
}

// The cases vary four things: the marker's state, whether the running version matches the
// marker's, whether the start came from the installed file, and whether an installation holds the
// staged file's lock. MarkedNotInstalled rewrites the marker as rolled_back with a "not installed"
// reason. Untouched leaves the marker as it was, byte for byte.
TEST(CrashLoopRollback, AFreshUpdateCountsOnlyStartsOfItsBuild) {
  // Counted: a fresh marker counts the start; a stable one stays as it is.
  enum class Outcome { Counted, MarkedNotInstalled, Untouched };
  struct Case {
    const char* what;
    std::string state;
    std::string marker_version;
    std::string running;
    bool runs_installed_file;  // else a file replaced since it started
    bool installation_running;
    Outcome outcome;
  };
  const std::string release = "20260101000000-v";
  const std::string previous = "20251201000000-u";
  const Case cases[] = {
      {"its build", "fresh", release, release, true, false, Outcome::Counted},
      {"a marker naming no build", "fresh", "", previous, true, false, Outcome::Counted},
      {"the previous build, installed", "fresh", release, previous, true, false, Outcome::MarkedNotInstalled},
      {"the previous build, replaced since it started", "fresh", release, previous, false, false,
       Outcome::Untouched},
      {"the previous build during an installation", "fresh", release, previous, true, true, Outcome::Untouched},
      {"stable: its build", "stable", release, release, true, false, Outcome::Counted},
      {"stable: a marker naming no build", "stable", "", previous, true, false, Outcome::Counted},
      {"stable: another build, installed", "stable", release, previous, true, false, Outcome::MarkedNotInstalled},
      {"stable: another build, replaced since it started", "stable", release, previous, false, false,
       Outcome::Untouched},
      {"stable: another build during an installation", "stable", release, previous, true, true,
       Outcome::Untouched},
  };
  for (const Case& c : cases) {
    Installation install(true, c.marker_version);
    if (c.state != "fresh") {
      UpdateMarker marker = *decode_update_marker(install.marker);
      marker.state = c.state;
      ASSERT_TRUE(write_update_marker(install.marker, marker).has_value()) << c.what;
    }
    const UpdateMarker before = *decode_update_marker(install.marker);
    const bool fresh = c.state == "fresh";
    // This is a separate file with the same "new" bytes. Passing it as runs makes the process's
    // file differ from the installed executable path.
    const fs::path replaced = install.dir.path() / "replaced";
    testing::write_text(replaced.string(), "new");
    const fs::path staged = staged_path_for(install.executable);
    UniqueFd held;
    if (c.installation_running) {
      testing::write_text(staged.string(), "staged");
      // An exclusive flock on the staged file marks an installation in progress. The lock lasts
      // until held is destroyed at the end of the iteration, and the start must leave the staged
      // file in place.
      held = UniqueFd(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(held.get(), LOCK_EX), 0) << c.what;
    }

    const auto decision =
        install.start(0, c.running, c.runs_installed_file ? install.executable : replaced);
    EXPECT_TRUE(decision.go_on) << c.what;
    // Probation comes back only when a start is counted against a fresh marker.
    EXPECT_EQ(decision.probation_of.has_value(), fresh && c.outcome == Outcome::Counted) << c.what;
    EXPECT_EQ(testing::read_text(install.executable.string()), "new") << c.what;
    EXPECT_EQ(testing::read_text(backup_path_for(install.executable).string()), "old") << c.what;
    EXPECT_EQ(fs::exists(staged), c.installation_running) << c.what;
    const auto marker = decode_update_marker(install.marker);
    ASSERT_TRUE(marker) << c.what;
    switch (c.outcome) {
      case Outcome::Counted:
        // For a stable marker, Counted means the start is accepted without writing anything.
        if (!fresh) {
          EXPECT_EQ(*marker, before) << c.what;
          break;
        }
        EXPECT_EQ(marker->state, "fresh") << c.what;
        // boots holds just this start at offset 0, so the run counted exactly once.
        EXPECT_EQ(marker->boots, std::vector<std::int64_t>{kInstalledAt}) << c.what;
        break;
      case Outcome::MarkedNotInstalled: {
        UpdateMarker expected = before;
        expected.state = "rolled_back";
        expected.rolled_back = true;
        expected.rollback_reason = "update to \"" + release + "\" is not installed: \"" + previous + "\" runs";
        EXPECT_EQ(*marker, expected) << c.what;
        break;
      }
      case Outcome::Untouched:
        EXPECT_EQ(*marker, before) << c.what;
        break;
    }
  }
}

// create_directories makes the backup path a non-empty directory. The rollback is still recorded
// as rolled_back while "new" keeps running. Once a real backup file is in place, the next start
// finishes the restore and returns go_on false.
TEST(CrashLoopRollback, ARestoreThatFailedIsTriedAgainAtTheNextStart) {
  Installation install(false);
  // A backup that cannot be renamed over the executable.
  const fs::path backup = backup_path_for(install.executable);
  fs::create_directories(backup / "x");
  install.start(0);
  install.start(1);
  const auto third = install.start(2);
  EXPECT_TRUE(third.go_on);
  EXPECT_FALSE(third.probation_of.has_value());  // the new executable is never declared stable
  EXPECT_EQ(testing::read_text(install.executable.string()), "new");
  EXPECT_EQ(decode_update_marker(install.marker)->state, "rolled_back");

  fs::remove_all(backup);
  testing::write_text(backup.string(), "old");
  const auto next = install.start(3);
  EXPECT_FALSE(next.go_on);
  EXPECT_EQ(testing::read_text(install.executable.string()), "old");
  EXPECT_FALSE(fs::exists(backup));
}

// Only a rolled_back marker whose release is still the one running, with a backup that differs
// from the executable, is finished at start. In every case the marker's contents stay the same.
TEST(CrashLoopRollback, FinishesOnlyRollbacksThatDidNotTakePlace) {
  struct Case {
    const char* what;
    std::string state;
    std::optional<std::string> backup;  // none: no backup
    std::string running;
    bool finished;
  };
  const std::string version = "20260101000000-v";
  const Case cases[] = {
      {"rolled back, the release still installed", "rolled_back", "old", version, true},
      {"rolled back, no backup", "rolled_back", std::nullopt, version, false},
      {"rolled back, the backup is the executable", "rolled_back", "new", version, false},
      {"rolled back, another build runs", "rolled_back", "old", "20260102000000-w", false},
      {"stable, keeping its backup", "stable", "old", version, false},
  };
  for (const Case& c : cases) {
    Installation install(false, version);
    if (c.backup) testing::write_text(backup_path_for(install.executable).string(), *c.backup);
    UpdateMarker marker = *decode_update_marker(install.marker);
    marker.state = c.state;
    // The rolled_back flag is kept in step with the state, as the check writes it.
    marker.rolled_back = c.state == "rolled_back";
    ASSERT_TRUE(write_update_marker(install.marker, marker).has_value());

    const auto decision = install.start(0, c.running);
    EXPECT_EQ(decision.go_on, !c.finished) << c.what;
    EXPECT_FALSE(decision.probation_of.has_value()) << c.what;
    EXPECT_EQ(testing::read_text(install.executable.string()), c.finished ? "old" : "new") << c.what;
    EXPECT_EQ(decode_update_marker(install.marker), marker) << c.what;
  }
}

// Temporary files named after the backup or the marker, with a uuid and a .tmp suffix, are removed
// at start. A .tmp file with any other base name in the same directory is kept.
TEST(CrashLoopRollback, StartsRemoveWhatInterruptedWritesLeft) {
  Installation install(true);
  const std::string uuid = "0a1b2c3d-0000-4000-8000-000000000000";
  const fs::path backup_leftover = install.executable.parent_path() / (".gpu-morvane-worker.bak." + uuid + ".tmp");
  const fs::path marker_leftover = install.marker.parent_path() / (".workerd-update.json." + uuid + ".tmp");
  const fs::path other = install.executable.parent_path() / (".other." + uuid + ".tmp");
  for (const auto& path : {backup_leftover, marker_leftover, other}) testing::write_text(path.string(), "left");
  install.start(0);
  EXPECT_FALSE(fs::exists(backup_leftover));
  EXPECT_FALSE(fs::exists(marker_leftover));
  EXPECT_TRUE(fs::exists(other));
}

// The restore moves the backup away, so a second call fails with an error naming the missing
// backup path.
TEST(RestoreRollbackBackup, ConsumesTheBackup) {
  Installation install(true);
  ASSERT_TRUE(restore_rollback_backup(install.executable).has_value());
  EXPECT_EQ(testing::read_text(install.executable.string()), "old");
  const auto again = restore_rollback_backup(install.executable);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "rollback backup " + backup_path_for(install.executable).string() + " is missing");
}

// Only state, rolled_back and rollback_reason change; boots stays empty. With the marker file
// removed, the call does not create a new one.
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

// Probation sleeps kProbation on the clock. At 1 ms short the marker is still fresh, and the last
// millisecond lets it write stable with boots cleared. In the second part the marker belongs to
// another installation, so a probation for kInstalledAt, even with no delay, leaves it unchanged.
TEST(UpdateProbation, MarksOnlyItsOwnInstallationStable) {
  Installation install(true);
  install.start(0);
  auto clock = std::make_shared<rt::ManualClock>();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto probation = rt::spawn(ex, confirm_update_probation(install.marker, kInstalledAt, clock), "probation");
    auto sleeping = [&clock] { return clock->sleeper_count() > 0; };
    // Waits until the coroutine is sleeping on the clock; otherwise advance could run before the
    // timer is registered and the wait would never end.
    co_await test::eventually(sleeping);
    // The settle after this advance lets any wake-up run before the marker is checked.
    clock->advance(kProbation - std::chrono::milliseconds(1));
    co_await test::settle();
    // Still on probation.
    auto before = decode_update_marker(install.marker);
    EXPECT_EQ(before ? before->state : "", "fresh");
    clock->advance(std::chrono::milliseconds(1));
    auto joining = probation.join();
    (void)co_await std::move(joining);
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
    co_await confirm_update_probation(std::move(path), kInstalledAt, clock, std::chrono::milliseconds(0));
  });
  EXPECT_EQ(decode_update_marker(install.marker), newer);
}

// Same timing pattern as the probation test: the exit action must not run at kRestartDelay minus 1
// ms, and it must have run once the full delay has passed.
TEST(RestartExit, RunsTheExitAfterTheDelay) {
  auto clock = std::make_shared<rt::ManualClock>();
  // Atomic because the exit action sets it inside the async run while the test reads it.
  std::atomic<bool> exited{false};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ExitAction exit = [&exited] { exited = true; };
    auto restart = rt::spawn(ex, schedule_restart_exit(std::move(exit), clock), "restart");
    auto sleeping = [&clock] { return clock->sleeper_count() > 0; };
    co_await test::eventually(sleeping);
    clock->advance(kRestartDelay - std::chrono::milliseconds(1));
    co_await test::settle();
    EXPECT_FALSE(exited.load());
    clock->advance(std::chrono::milliseconds(1));
    auto joining = restart.join();
    (void)co_await std::move(joining);
  });
  EXPECT_TRUE(exited.load());
}

}  // namespace
}  // namespace mrvn::handover
