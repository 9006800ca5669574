#include "modules/cache/purge.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

const std::string kRev(40, 'e');

class PurgeTest : public ::testing::Test {
 protected:
  fs::path hub() const { return dir_.path() / "hub"; }
  fs::path repo() const { return hub() / "models--o--m"; }
  void make_complete() {
    fs::create_directories(repo() / "snapshots" / kRev);
    fs::create_directories(repo() / "refs");
    write_text((repo() / "refs" / "main").string(), kRev);
    write_text((repo() / "snapshots" / kRev / "w").string(), std::string(1000, 'w'));
    ASSERT_TRUE(write_ownership_marker(repo(), "o/m", kRev, "n", "copy"));
  }
  testing::TempDir dir_;
};

TEST_F(PurgeTest, RemovesLeftoversButNeverACompleteSnapshot) {
  make_complete();
  fs::create_directories(hub() / ".staging-tmp" / "models--o--m" / "x");
  write_text((hub() / ".staging-tmp" / "models--o--m" / "x" / "part").string(), "abc");
  fs::create_directories(hub() / ("models--o--m.staging-tmp-" + kRev));
  fs::create_directories(hub() / "models--o--m.staging-tmp");
  fs::create_directories(hub() / "models--o--mm.staging-tmp");  // another repository
  auto outcome = purge_repo_leftovers(dir_.path(), "o/m");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->staging_removed);
  EXPECT_FALSE(outcome->repo_removed);
  EXPECT_EQ(outcome->freed_gb, 0);
  EXPECT_TRUE(has_resolved_snapshot(repo()));
  EXPECT_TRUE(has_ownership_marker(repo()));
  EXPECT_FALSE(fs::exists(hub() / ".staging-tmp" / "models--o--m"));
  EXPECT_FALSE(fs::exists(hub() / ("models--o--m.staging-tmp-" + kRev)));
  EXPECT_FALSE(fs::exists(hub() / "models--o--m.staging-tmp"));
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
  fs::create_directories(hub() / ("models--o--m.staging-tmp-" + std::string(64, 'a')) / "partial");
  auto outcome = purge_repo_leftovers(dir_.path(), "o/m");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->staging_removed);
  EXPECT_TRUE(has_resolved_snapshot(final_repo));
  EXPECT_TRUE(has_resolved_snapshot(word_repo));
  EXPECT_TRUE(has_resolved_snapshot(complete_copy));
  EXPECT_TRUE(has_resolved_snapshot(repo()));
  EXPECT_FALSE(fs::exists(hub() / ("models--o--m.staging-tmp-" + std::string(64, 'a'))));
}

TEST_F(PurgeTest, RemovesAnIncompleteRepositoryWithItsMarker) {
  fs::create_directories(repo() / "blobs");
  write_text((repo() / "blobs" / "b").string(), std::string(6 * 1024 * 1024, 'b'));
  ASSERT_TRUE(write_ownership_marker(repo(), "o/m", std::nullopt, "n", "copy"));
  auto outcome = purge_repo_leftovers(dir_.path(), "o/m");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->repo_removed);
  EXPECT_FALSE(outcome->staging_removed);
  EXPECT_DOUBLE_EQ(outcome->freed_gb, 0.01);  // 6 MiB
  EXPECT_FALSE(fs::exists(repo()));
  EXPECT_FALSE(has_ownership_marker(repo()));
}

TEST_F(PurgeTest, LinksNamedLikeStagingAreLeftAlone) {
  fs::create_directories(dir_.path() / "precious");
  write_text(dir_.file("precious/keep"), "k");
  fs::create_directories(hub());
  fs::create_directory_symlink(dir_.path() / "precious", hub() / "models--o--m.staging-tmp-x");
  fs::create_directory_symlink(dir_.path() / "precious", repo());
  int guards = 0;
  auto outcome = purge_repo_leftovers(dir_.path(), "o/m", [&](const fs::path& p) {
    EXPECT_EQ(p, repo());
    ++guards;
    return std::shared_ptr<void>();
  });
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(guards, 1);
  EXPECT_FALSE(outcome->staging_removed);
  EXPECT_FALSE(outcome->repo_removed);
  EXPECT_TRUE(fs::exists(dir_.path() / "precious" / "keep"));
  EXPECT_TRUE(fs::is_symlink(hub() / "models--o--m.staging-tmp-x"));
}

TEST_F(PurgeTest, NothingToRemoveAndBlankIds) {
  auto nothing = purge_repo_leftovers(dir_.path(), "o/m");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->freed_gb, 0);
  EXPECT_FALSE(nothing->staging_removed || nothing->repo_removed);
  for (const std::string& id : std::vector<std::string>{"", "  \n", std::string("o/\0m", 4)}) {
    SCOPED_TRACE(id);
    auto refused = purge_repo_leftovers(dir_.path(), id);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("purge_repo_required: ")) << refused.error();
  }
}

TEST(PurgeRoundingTest, HalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(bytes_to_rounded_gb(0), 0);
  EXPECT_DOUBLE_EQ(bytes_to_rounded_gb(1073741824), 1);
  EXPECT_DOUBLE_EQ(bytes_to_rounded_gb(134217728), 0.13);  // 0.125: the half goes up
  EXPECT_DOUBLE_EQ(bytes_to_rounded_gb(3 * 1073741824ULL / 2), 1.5);
}

}  // namespace
}  // namespace mrvn::cache
