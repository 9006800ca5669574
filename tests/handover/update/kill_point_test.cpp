// An installation or a rollback killed after any of its steps: the next
// start runs the old or the new executable, a new one is on probation
// (three quick starts put the old one back), and the marker never keeps a
// release that is not installed on probation.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/files.hpp"
#include "handover/update/install.hpp"
#include "handover/rollback/rollback.hpp"
#include "handover/rollback/update_marker.hpp"
#include "runtime/clock_ptr.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace fs = std::filesystem;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kOldBuild = "20261201000000-" + kCommit;
const std::string kNewBuild = "20261214101500-" + kCommit;
constexpr std::int64_t kMinute = 60'000;

std::string worker_script(const std::string& build) { return "#!/bin/sh\necho gpu-morvane-worker " + build + "\n"; }
const std::string kOldBytes = worker_script(kOldBuild);
const std::string kNewBytes = worker_script(kNewBuild);

// Thrown by the step hook: the process "dies" there, leaving the disk as
// it is (no clean-up of the failure paths runs).
struct Killed {};
std::string g_kill_at;
void kill_at_step(std::string_view step) {
  if (step == g_kill_at) throw Killed{};
}

// A node with the old executable installed and stable.
class Node {
 public:
  Node() {
    fs::create_directories(executable.parent_path());
    testing::write_text(executable.string(), kOldBytes);
    fs::permissions(executable, fs::perms(0755));
    testing::write_text(running_old.string(), kOldBytes);
    const UpdateMarker stable{.state = "stable", .version = kOldBuild, .updated_at_ms = 5};
    EXPECT_TRUE(write_update_marker(marker, stable).has_value());
  }
  ~Node() { set_update_step_hook_for_test(nullptr); }

  // Installs the new release, killed after `step` (none: not killed).
  // Whether it was killed.
  bool install(const std::optional<std::string>& step) {
    g_kill_at = step.value_or("");
    return install_hooked(step ? kill_at_step : nullptr);
  }

  // Installs the new release with `hook` called after each step. Whether a
  // throw of the hook (a kill) ended it.
  bool install_hooked(UpdateStepHook hook) {
    InstallRequest request{.clock = rt::process_clock()};
    request.binary.fd = UniqueFd(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    EXPECT_TRUE(files::write_all(request.binary.fd.get(), kNewBytes).has_value());
    request.binary.size = kNewBytes.size();
    request.executable = executable;
    request.marker_path = marker;
    request.version = kNewBuild;
    request.running_executable = running_old;
    set_update_step_hook_for_test(hook);
    try {
      const auto installed = install_release(std::move(request));
      EXPECT_TRUE(installed.has_value()) << installed.error();
    } catch (const Killed&) {
      set_update_step_hook_for_test(nullptr);
      return true;
    }
    set_update_step_hook_for_test(nullptr);
    return false;
  }

  // A start of whatever the executable is, `ms` after the test began;
  // killed after `step` of a rollback when given.
  std::optional<StartDecision> start(std::int64_t ms, const std::optional<std::string>& step = std::nullopt) {
    // Once a start has looked, a fresh or stable marker names the build
    // installed.
    const auto checked = [this] {
      const auto marker = update_marker();
      if (marker && (marker->state == "fresh" || marker->state == "stable")) {
        EXPECT_EQ(marker->version, installed() == kNewBytes ? kNewBuild : kOldBuild) << marker->state;
      }
    };
    const std::string running = installed() == kNewBytes ? kNewBuild : kOldBuild;
    const fs::path exe = executable;
    g_kill_at = step.value_or("");
    set_update_step_hook_for_test(step ? kill_at_step : nullptr);
    std::optional<StartDecision> decision;
    try {
      decision = check_update_at_start(
          marker, [exe]() -> IoResult<fs::path> { return exe; }, now_ + ms, running, exe);
    } catch (const Killed&) {
    }
    set_update_step_hook_for_test(nullptr);
    if (decision) checked();
    return decision;
  }

  std::string installed() const { return testing::read_text(executable.string()); }
  std::optional<UpdateMarker> update_marker() const { return decode_update_marker(marker); }
  std::vector<std::string> names_beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(executable.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  fs::path executable = dir.path() / "bin" / "gpu-morvane-worker";
  fs::path marker = update_marker_path(dir.path() / "state");
  // The old build's file as a process that started before a swap runs it.
  fs::path running_old = dir.path() / "running-old";

 private:
  std::int64_t now_ = wall_clock_ms();
};

TEST(InstallKillPoints, TheNextStartRunsOldOrNewAndANewOneOnProbation) {
  struct Case {
    std::optional<std::string> killed_after;
    bool new_installed;
    bool probation;  // of the executable the next start runs
    bool backed_up;
    std::string state;  // of the marker after that start
  };
  const Case cases[] = {
      {"staged", false, false, false, "stable"},
      {"checked", false, false, false, "stable"},
      {"backup_written", false, false, false, "stable"},
      {"backed_up", false, false, true, "stable"},
      // The marker names a release that never replaced the executable: the
      // old build is not on its probation.
      {"marked", false, false, true, "rolled_back"},
      {"swapped", true, true, true, "fresh"},
      {"synced", true, true, true, "fresh"},
      {std::nullopt, true, true, true, "fresh"},
  };
  for (const Case& c : cases) {
    const std::string what = c.killed_after.value_or("not killed");
    Node node;
    EXPECT_EQ(node.install(c.killed_after), c.killed_after.has_value()) << what;

    const auto first = node.start(0);
    ASSERT_TRUE(first) << what;
    EXPECT_TRUE(first->go_on) << what;
    EXPECT_EQ(node.installed(), c.new_installed ? kNewBytes : kOldBytes) << what;
    EXPECT_EQ(first->probation_of.has_value(), c.probation) << what;
    const auto marker = node.update_marker();
    ASSERT_TRUE(marker) << what;
    EXPECT_EQ(marker->state, c.state) << what;
    if (c.state != "stable") {
      EXPECT_EQ(marker->version, kNewBuild) << what;
    }
    if (!c.new_installed && c.state == "rolled_back") {
      EXPECT_EQ(marker->rollback_reason, "update to \"" + kNewBuild + "\" is not installed: \"" + kOldBuild + "\" runs")
          << what;
    }
    // What interrupted backups and the staging left went at the start; the
    // executable and its backup stay.
    std::vector<std::string> beside{"gpu-morvane-worker"};
    if (c.backed_up) beside.emplace_back("gpu-morvane-worker.bak");
    EXPECT_EQ(node.names_beside(), beside) << what;
    if (c.backed_up) {
      EXPECT_EQ(testing::read_text(backup_path_for(node.executable).string()), kOldBytes) << what;
    }

    // Two more quick starts: a new executable is taken back, an old one
    // stays.
    node.start(kMinute / 2);
    const auto third = node.start(kMinute);
    ASSERT_TRUE(third) << what;
    EXPECT_EQ(third->go_on, !c.probation) << what;
    EXPECT_EQ(node.installed(), kOldBytes) << what;
    // A rollback consumes the backup; an old executable keeps it.
    EXPECT_EQ(fs::exists(backup_path_for(node.executable)), c.backed_up && !c.probation) << what;
    if (!c.probation) {
      EXPECT_EQ(node.update_marker()->state, c.state) << what;
    }

    // The next update takes what is left away.
    EXPECT_FALSE(node.install(std::nullopt)) << what;
    EXPECT_EQ(node.installed(), kNewBytes) << what;
    EXPECT_EQ(node.names_beside(), (std::vector<std::string>{"gpu-morvane-worker", "gpu-morvane-worker.bak"})) << what;
  }
}

TEST(StagedReleaseSweep, TakesOnlyALeftoverRegularFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& staged, const fs::path& victim)> plant;
    bool removed;
  };
  const Case cases[] = {
      {"a leftover", [](const fs::path& staged, const fs::path&) { testing::write_text(staged.string(), kNewBytes); },
       true},
      {"a link to another file", [](const fs::path& staged, const fs::path& victim) { fs::create_symlink(victim, staged); },
       false},
      {"a directory",
       [](const fs::path& staged, const fs::path&) {
         fs::create_directories(staged);
         testing::write_text((staged / "inside").string(), "inside");
       },
       false},
  };
  for (const Case& c : cases) {
    Node node;
    const fs::path staged = staged_path_for(node.executable);
    const fs::path victim = node.dir.path() / "victim";
    testing::write_text(victim.string(), "victim");
    c.plant(staged, victim);
    const auto started = node.start(0);
    ASSERT_TRUE(started) << c.what;
    EXPECT_TRUE(started->go_on) << c.what;
    EXPECT_EQ(fs::exists(fs::symlink_status(staged)), !c.removed) << c.what;
    EXPECT_EQ(testing::read_text(victim.string()), "victim") << c.what;
    EXPECT_EQ(node.installed(), kOldBytes) << c.what;
  }
}

// A start of the old build beside a running installation (the "apply"
// verb while the daemon installs): it leaves the staged release, which is
// locked, and the marker of an installation that has not finished, whether
// this process runs the file still installed or one swapped out.
Node* g_installing = nullptr;
std::string g_start_at;
fs::path g_start_runs;
std::optional<std::string> g_staged_seen;
void start_while_installing(std::string_view step) {
  if (step != g_start_at) return;
  const fs::path exe = g_installing->executable;
  (void)check_update_at_start(
      g_installing->marker, [exe]() -> IoResult<fs::path> { return exe; }, wall_clock_ms(), kOldBuild, g_start_runs);
  const fs::path staged = staged_path_for(exe);
  g_staged_seen = fs::exists(staged) ? std::optional(testing::read_text(staged.string())) : std::nullopt;
}

TEST(StagedReleaseSweep, AStartLeavesARunningInstallationAlone) {
  struct Case {
    const char* step;
    bool runs_installed_file;  // else the file the swap replaced
    bool staged;               // at that step
  };
  const Case cases[] = {
      {"checked", true, true},
      {"marked", true, true},
      {"swapped", false, false},
      {"synced", false, false},
  };
  for (const Case& c : cases) {
    Node node;
    g_installing = &node;
    g_start_at = c.step;
    g_start_runs = c.runs_installed_file ? node.executable : node.running_old;
    g_staged_seen.reset();
    EXPECT_FALSE(node.install_hooked(start_while_installing)) << c.step;
    EXPECT_EQ(g_staged_seen, c.staged ? std::optional(kNewBytes) : std::nullopt) << c.step;
    EXPECT_EQ(node.installed(), kNewBytes) << c.step;
    EXPECT_EQ(testing::read_text(backup_path_for(node.executable).string()), kOldBytes) << c.step;
    const auto marker = node.update_marker();
    ASSERT_TRUE(marker) << c.step;
    EXPECT_EQ(marker->state, "fresh") << c.step;
    EXPECT_TRUE(marker->boots.empty()) << c.step;

    // The release's start puts it on probation.
    const auto started = node.start(0);
    ASSERT_TRUE(started) << c.step;
    EXPECT_TRUE(started->go_on) << c.step;
    EXPECT_TRUE(started->probation_of.has_value()) << c.step;
    EXPECT_EQ(node.installed(), kNewBytes) << c.step;
  }
}

TEST(RollbackKillPoints, AKilledRollbackEndsWithTheOldExecutable) {
  struct Case {
    const char* what;
    std::optional<std::string> killed_after;
    std::int64_t next_start_ms;
    bool probation;  // of the restored executable, at the next start
  };
  const Case cases[] = {
      {"killed after the restore, restarted at once", "restored", kMinute + 1000, false},
      {"killed after the restore, restarted later", "restored", 5 * kMinute, false},
      {"killed after the marker, restarted at once", "rollback_marked", kMinute + 1000, false},
      {"not killed, restarted at once", std::nullopt, kMinute + 1000, false},
  };
  for (const Case& c : cases) {
    Node node;
    ASSERT_FALSE(node.install(std::nullopt)) << c.what;
    node.start(0);
    node.start(kMinute / 2);
    const auto third = node.start(kMinute, c.killed_after);
    EXPECT_EQ(third.has_value(), !c.killed_after) << c.what;
    if (third) {
      EXPECT_FALSE(third->go_on) << c.what;
    }
    EXPECT_EQ(node.installed(), kOldBytes) << c.what;

    const auto next = node.start(c.next_start_ms);
    ASSERT_TRUE(next) << c.what;
    EXPECT_TRUE(next->go_on) << c.what;
    EXPECT_EQ(next->probation_of.has_value(), c.probation) << c.what;
    EXPECT_EQ(node.installed(), kOldBytes) << c.what;
    EXPECT_FALSE(fs::exists(backup_path_for(node.executable))) << c.what;
    if (!c.probation) {
      EXPECT_EQ(node.update_marker()->state, "rolled_back") << c.what;
    }
  }
}

TEST(RollbackKillPoints, ARollbackMarkedBeforeItsRestoreIsFinished) {
  // Marked rolled back, then killed before the backup went back (or the
  // restore failed): the executable is still the new release.
  Node node;
  ASSERT_FALSE(node.install(std::nullopt));
  mark_update_rolled_back(node.marker, "3 restarts within 120s of update to \"" + kNewBuild + "\"");
  ASSERT_EQ(node.installed(), kNewBytes);

  const auto finished = node.start(0);
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->go_on);
  EXPECT_EQ(node.installed(), kOldBytes);
  EXPECT_FALSE(fs::exists(backup_path_for(node.executable)));

  const auto next = node.start(1000);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->go_on);
  EXPECT_FALSE(next->probation_of.has_value());
  EXPECT_EQ(node.installed(), kOldBytes);
  EXPECT_EQ(node.update_marker()->state, "rolled_back");
}

}  // namespace
}  // namespace mrvn::handover
