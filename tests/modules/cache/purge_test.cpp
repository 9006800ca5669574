/*
 * Tests the clean-up of one repository's leftovers in a hub cache, and the two-step removal of a
 * cached repository directory. A fixture builds a complete repository at hub/models--o--m:
 * refs/main names kRev, there is a 1000-byte snapshot file and there is an ownership marker. Each
 * test then plants staging directories, removal leftovers, links or blank ids, and checks what
 * purge_repo_leftovers, remove_cached_repo_dir and remove_removed_dir_leftovers keep and delete. A
 * removal killed part-way runs in a child process through a stage hook, so the parent can inspect
 * the disk the kill left behind.
 */
#include "modules/cache/purge.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include "modules/cache/child_process.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// A 40-character revision; refs/main holds exactly these 40 bytes, so removing the complete
// repository frees 1000 + 40 bytes.
const std::string kRev(40, 'e');

class PurgeTest : public ::testing::Test {
 protected:
  fs::path hub() const { return dir_.path() / "hub"; }
  fs::path repo() const { return hub() / "models--o--m"; }
  // The verification marker's path is the repository path with a suffix appended, so the marker
  // sits beside the directory rather than inside it.
  fs::path verification_marker() const { return append_path_suffix(repo(), kVerificationMarkerSuffix); }
  void make_complete() {
    fs::create_directories(repo() / "snapshots" / kRev);
    fs::create_directories(repo() / "refs");
    write_text((repo() / "refs" / "main").string(), kRev);
    write_text((repo() / "snapshots" / kRev / "w").string(), std::string(1000, 'w'));
    // ASSERT_TRUE in a void helper returns only from the helper; the failure is recorded, but the
    // calling test keeps running.
    ASSERT_TRUE(write_ownership_marker(repo(), "o/m", kRev, "n", "copy"));
  }
  // Each test gets its own temporary root, and the hub lies in its hub subdirectory.
  testing::TempDir dir_;
};

TEST_F(PurgeTest, RemovesLeftoversButNeverACompleteSnapshot) {
  make_complete();
  fs::create_directories(hub() / ".staging-tmp" / "models--o--m" / "x");
  write_text((hub() / ".staging-tmp" / "models--o--m" / "x" / "part").string(), "abc");
  fs::create_directories(hub() / ("models--o--m.staging-tmp-" + kRev));
  fs::create_directories(hub() / "models--o--m.staging-tmp");
  fs::create_directories(hub() / "models--o--mm.staging-tmp");  // another repository
  // The cache root is passed, not the hub; the id o/m maps to the hub name models--o--m.
  auto outcome = purge_repo_leftovers(dir_.path(), "o/m");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->staging_removed);
  EXPECT_FALSE(outcome->repo_removed);
  // Staging held only the 3-byte part, which rounds to 0 gigabytes, and the complete repository
  // stays, so nothing shows as freed.
  EXPECT_EQ(outcome->freed_gb, 0);
  EXPECT_TRUE(has_resolved_snapshot(repo()));
  EXPECT_TRUE(has_ownership_marker(repo()));
  EXPECT_FALSE(fs::exists(hub() / ".staging-tmp" / "models--o--m"));
  EXPECT_FALSE(fs::exists(hub() / ("models--o--m.staging-tmp-" + kRev)));
  EXPECT_FALSE(fs::exists(hub() / "models--o--m.staging-tmp"));
  // This name starts with models--o--m but belongs to o/mm, so leftovers are not matched by a bare
  // name prefix.
  EXPECT_TRUE(fs::exists(hub() / "models--o--mm.staging-tmp"));
}

// Hub names may contain ".staging-tmp": only the exact names of this
// cache's staging directories are leftovers, and one that resolves a
// complete snapshot is never removed.
TEST_F(PurgeTest, RepositoriesNamedLikeStagingAreKept) {
  make_complete();
  const auto keep = [&](const std::string& id) {
    const fs::path other = join_hub_repo_dir(dir_.path(), id);
    fs::create_directories(other / "snapshots" / kRev);
    fs::create_directories(other / "refs");
    write_text((other / "refs" / "main").string(), kRev);
    return other;
  };
  const fs::path final_repo = keep("o/m.staging-tmp-final");
  const fs::path word_repo = keep("o/m.staging-tmpx");
  const fs::path complete_copy = keep("o/m.staging-tmp-" + kRev);  // a copy killed just before its rename
  // A staging-named directory that holds only a partial tree resolves no snapshot, so it is
  // removed; its removal is what sets staging_removed.
  fs::create_directories(hub() / ("models--o--m.staging-tmp-" + std::string(64, 'a')) / "partial");
  auto outcome = purge_repo_leftovers(dir_.path(), "o/m");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->staging_removed);
  EXPECT_TRUE(has_resolved_snapshot(final_repo));
  EXPECT_TRUE(has_resolved_snapshot(word_repo));
  // Unlike the empty directory of the same name in the previous test, this one resolves a snapshot
  // through refs/main, so it is kept.
  EXPECT_TRUE(has_resolved_snapshot(complete_copy));
  EXPECT_TRUE(has_resolved_snapshot(repo()));
  EXPECT_FALSE(fs::exists(hub() / ("models--o--m.staging-tmp-" + std::string(64, 'a'))));
}

TEST_F(PurgeTest, RemovesAnIncompleteRepositoryWithItsMarker) {
  fs::create_directories(repo() / "blobs");
  write_text((repo() / "blobs" / "b").string(), std::string(6 * 1024 * 1024, 'b'));
  // The marker names no revision and the directory has no snapshots, so nothing resolves and the
  // whole repository is removed.
  ASSERT_TRUE(write_ownership_marker(repo(), "o/m", std::nullopt, "n", "copy"));
  auto outcome = purge_repo_leftovers(dir_.path(), "o/m");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->repo_removed);
  EXPECT_FALSE(outcome->staging_removed);
  // 6 MiB is 6291456 bytes; 6291456 / 1073741824 ≈ 0.0059, which rounds to 0.01 at two decimal
  // places.
  EXPECT_DOUBLE_EQ(outcome->freed_gb, 0.01);  // 6 MiB
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_FALSE(has_ownership_marker(repo()));
}

// Set only inside the child, so the parent's copy never matches a stage.
std::string g_kill_stage;
void kill_at_stage(std::string_view stage) {
  // SIGKILL cannot be caught, so the child dies without any clean-up, as it would in a crash.
  if (stage == g_kill_stage) ::raise(SIGKILL);
}

// A removal killed at any point leaves the whole repository, still the
// worker's own, or none under its name: what is left lies under a name the
// hub's scans ignore, and the clean-up of leftovers removes it. No marker
// outlives the directory beside it, so a directory someone else makes
// there later is not taken for the worker's own.
TEST_F(PurgeTest, ARemovalKilledOnTheWayLeavesTheRepositoryWholeOrGone) {
  // Both stages share one fixture, so each iteration rebuilds the complete repository with
  // make_complete.
  for (const std::string& stage : std::vector<std::string>{"markers_moved", "renamed"}) {
    SCOPED_TRACE(stage);
    make_complete();
    write_text(verification_marker().string(), "{}");
    const test::ChildStatus child = test::run_in_child([this, &stage] {
      g_kill_stage = stage;
      set_remove_stage_hook_for_test(&kill_at_stage);
      std::uint64_t freed = 0;
      (void)remove_cached_repo_dir(repo(), freed);
      return 0;
    });
    ASSERT_EQ(child.signal, SIGKILL);
    EXPECT_FALSE(fs::exists(verification_marker()));
    // At both stages the marker files are gone from their usual paths, yet at markers_moved
    // has_ownership_marker still reports one, so it does not rely on that path alone.
    EXPECT_FALSE(fs::exists(make_ownership_marker_path(repo())));
    if (stage == "markers_moved") {
      EXPECT_TRUE(has_resolved_snapshot(repo()));
      EXPECT_TRUE(has_ownership_marker(repo()));
      std::uint64_t freed = 0;
      // A second removal finishes what the killed one started and still reports the repository as
      // removed.
      auto removed = remove_cached_repo_dir(repo(), freed);
      ASSERT_TRUE(removed) << removed.error();
      EXPECT_TRUE(*removed);
      EXPECT_FALSE(fs::exists(repo()));
      continue;
    }
    EXPECT_FALSE(fs::exists(repo()));
    // At renamed the whole tree, snapshot file included, sits under removed_dir_path.
    EXPECT_TRUE(fs::exists(removed_dir_path(repo()) / "snapshots" / kRev / "w"));
    // No hub entry may both parse as a repository directory name and be a directory, so no scan
    // sees the half-removed tree.
    for (const auto& name : list_hub_repo_dir_names(hub())) {
      EXPECT_FALSE(parse_repo_dir_name(name) && fs::is_directory(hub() / name)) << name;
    }
    remove_removed_dir_leftovers(hub());
    EXPECT_FALSE(fs::exists(removed_dir_path(repo())));
    // A fresh directory at the old name must not appear owned, since no marker outlived the
    // removal.
    fs::create_directories(repo() / "snapshots");
    EXPECT_FALSE(has_ownership_marker(repo()));
    // Clears the directory recreated above before the loop moves on.
    fs::remove_all(repo());
  }
}

// A later removal of the same name takes over the leftover of a killed one;
// the verification marker goes with the repository.
TEST_F(PurgeTest, RemovalReplacesALeftoverAndTakesBothMarkers) {
  make_complete();
  write_text(verification_marker().string(), "{}");
  // A leftover of an earlier killed removal already sits at the removal name; the new removal
  // still succeeds.
  fs::create_directories(removed_dir_path(repo()) / "snapshots");
  // This leftover under .staging-tmp is cleared by remove_removed_dir_leftovers below, after which
  // .staging-tmp is empty.
  fs::create_directories(hub() / ".staging-tmp" / (std::string(kRemovedDirPrefix) + "models--o--x") / "part");
  std::uint64_t freed = 0;
  auto removed = remove_cached_repo_dir(repo(), freed);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  // 1000 bytes of weights plus 40 bytes of kRev; the 2 bytes of the verification marker are not in
  // the count.
  EXPECT_EQ(freed, 1040u);  // the snapshot file and refs/main
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_FALSE(fs::exists(removed_dir_path(repo())));
  EXPECT_FALSE(has_ownership_marker(repo()));
  EXPECT_FALSE(fs::exists(verification_marker()));
  remove_removed_dir_leftovers(hub());
  EXPECT_TRUE(fs::is_empty(hub() / ".staging-tmp"));
}

// A removal place may hold a user's tree (a move's source set aside):
// its links, to directories outside, go as links and what they lead to
// stays; the places go.
TEST_F(PurgeTest, LeftoversGoWithoutFollowingTheirLinks) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "inner");
  write_text((outside / "inner" / "keep").string(), "k");
  // One place at the hub's top and one under .staging-tmp; each holds a link to the whole outside
  // directory and a link deep inside a snapshot.
  const std::vector<fs::path> places = {
      hub() / (std::string(kRemovedDirPrefix) + ".models--o--m.mrvn-import-" + kRev),
      hub() / ".staging-tmp" / (std::string(kRemovedDirPrefix) + "models--o--x"),
  };
  for (const fs::path& place : places) {
    fs::create_directories(place / "snapshots" / kRev);
    fs::create_directory_symlink(outside, place / "blobs");
    fs::create_directory_symlink(outside / "inner", place / "snapshots" / kRev / "sub");
  }
  const fs::path linked = hub() / (std::string(kRemovedDirPrefix) + "models--o--l");
  // A place can itself be a link: only the link goes, and the directory it names stays.
  fs::create_directory_symlink(outside, linked);
  remove_removed_dir_leftovers(hub());
  // symlink_status does not follow links, so a link left behind would still count as existing.
  for (const fs::path& place : places) EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << place;
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked)));
  // The file behind every link is unchanged, so the removal did not follow any link.
  EXPECT_EQ(testing::read_text((outside / "inner" / "keep").string()), "k");
}

TEST_F(PurgeTest, LinksNamedLikeStagingAreLeftAlone) {
  fs::create_directories(dir_.path() / "precious");
  write_text(dir_.file("precious/keep"), "k");
  fs::create_directories(hub());
  fs::create_directory_symlink(dir_.path() / "precious", hub() / "models--o--m.staging-tmp-x");
  fs::create_directory_symlink(dir_.path() / "precious", repo());
  int guards = 0;
  // The callback receives the repository path; it returns an empty pointer and only counts its
  // calls.
  auto outcome = purge_repo_leftovers(dir_.path(), "o/m", [&](const fs::path& p) {
    EXPECT_EQ(p, repo());
    ++guards;
    return std::shared_ptr<void>();
  });
  ASSERT_TRUE(outcome) << outcome.error();
  // The callback runs once, for the repository only, and not for the staging-named link.
  EXPECT_EQ(guards, 1);
  EXPECT_FALSE(outcome->staging_removed);
  EXPECT_FALSE(outcome->repo_removed);
  EXPECT_TRUE(fs::exists(dir_.path() / "precious" / "keep"));
  // The link itself survives as well, not only the directory it points to.
  EXPECT_TRUE(fs::is_symlink(hub() / "models--o--m.staging-tmp-x"));
}

TEST_F(PurgeTest, NothingToRemoveAndBlankIds) {
  auto nothing = purge_repo_leftovers(dir_.path(), "o/m");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->freed_gb, 0);
  EXPECT_FALSE(nothing->staging_removed || nothing->repo_removed);
  // An empty id, an id of only whitespace, and an id with an embedded NUL; the explicit length of
  // 4 keeps the NUL in the string.
  for (const std::string& id : std::vector<std::string>{"", "  \n", std::string("o/\0m", 4)}) {
    SCOPED_TRACE(id);
    auto refused = purge_repo_leftovers(dir_.path(), id);
    ASSERT_FALSE(refused);
    // Each refusal is an error with a fixed prefix, not an empty outcome.
    EXPECT_TRUE(refused.error().starts_with("purge_repo_required: ")) << refused.error();
  }
}

TEST(PurgeRoundingTest, HalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(bytes_to_rounded_gb(0), 0);
  // 2^30 bytes make one gigabyte, so the unit is binary.
  EXPECT_DOUBLE_EQ(bytes_to_rounded_gb(1073741824), 1);
  EXPECT_DOUBLE_EQ(bytes_to_rounded_gb(134217728), 0.13);  // 0.125: the half goes up
  // 3 * 2^30 exceeds a 32-bit int, so the ULL suffix keeps the product exact; half of it gives
  // exactly 1.5.
  EXPECT_DOUBLE_EQ(bytes_to_rounded_gb(3 * 1073741824ULL / 2), 1.5);
}

}  // namespace
}  // namespace mrvn::cache
