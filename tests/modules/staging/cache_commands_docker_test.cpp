// The deletions, stale eviction and the image sweep against the private
// Docker daemon: the census of its running containers and its images.
#include <gtest/gtest.h>

#include <fstream>

#include "docker/docker_service.hpp"
#include "modules/staging/cache_commands_fixture.hpp"
#include "modules/staging/image_use.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using cache::test::make_repo;
using cache::test::revision_of;
using test::error_of;
using test::now_secs;
using test::set_mtime;

// Runs the staging cache commands against the Docker daemon named by MRVN_TEST_DOCKER_HOST, which
// must be set. SetUp looks up the id of the busybox test image by its tag so TearDown can retag
// it.
class CacheCommandsDocker : public test::CacheCommandsT<testing::DockerServiceTest> {
 protected:
  void SetUp() override {
    testing::DockerServiceTest::SetUp();
    env_.unset("MRVN_ENGINE_RUNTIME");
    const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
    ASSERT_NE(host, nullptr);
    env_.set("DOCKER_HOST", host);
    // If several images carried the busybox tag, the last one listed would win.
    for (const auto& image : images()) {
      const auto& tags = image.repo_tags;
      if (std::find(tags.begin(), tags.end(), testing::kTestBusyboxImage) != tags.end()) busybox_id_ = image.id;
    }
    ASSERT_FALSE(busybox_id_.empty());
  }

  void TearDown() override {
    // The sweep may have taken the busybox tag itself off the shared image.
    if (!busybox_id_.empty()) {
      run([&](auto) -> asio::awaitable<void> {
        auto tagging = client().tag_image(busybox_id_, "mrvn-test/busybox", "latest");
        (void)co_await std::move(tagging);
      });
    }
    for (const auto& tag : tags_) {
      run([&](auto) -> asio::awaitable<void> {
        auto removing = client().remove_image(tag, docker::RemoveImageOptions{});
        (void)co_await std::move(removing);
      });
    }
    testing::DockerServiceTest::TearDown();
  }

  void tag(std::string repo, std::string name) {
    // The tag is recorded before tagging, so teardown tries to remove it even if tagging fails.
    // Each new tag points at the shared busybox image.
    tags_.push_back(repo + ":" + name);
    run([&](auto) -> asio::awaitable<void> {
      auto tagging = client().tag_image(std::string(testing::kTestBusyboxImage), repo, name);
      auto tagged = co_await std::move(tagging);
      EXPECT_TRUE(tagged) << tagged.error().to_string();
    });
  }

  // A failed listing yields an empty list, so has_tag reports false and the SetUp lookup fails its
  // assertion.
  std::vector<docker::ImageSummary> images() {
    return run([&](auto) -> asio::awaitable<std::vector<docker::ImageSummary>> {
      auto listing = client().list_images(docker::ListImagesOptions{});
      auto listed = co_await std::move(listing);
      co_return listed ? *listed : std::vector<docker::ImageSummary>{};
    });
  }

  bool has_tag(std::string_view wanted) {
    for (const auto& image : images()) {
      for (const auto& t : image.repo_tags) {
        if (t == wanted) return true;
      }
    }
    return false;
  }

  // Writes the image's use marker under the run directory. The sweep reads the marker's
  // modification time, set here to secs, as the image's last use.
  void mark_use(const std::string& image, std::int64_t secs) {
    const fs::path marker = image_use_marker_path(dir_.path() / "run", image);
    fs::create_directories(marker.parent_path());
    std::ofstream(marker) << image;
    set_mtime(marker, secs);
  }

  std::vector<std::string> tags_;
  std::string busybox_id_;
};

// The busy model's mtime of 1000 s makes it stale. The running container references it, so every
// delete is refused, and eviction with an empty allow list proposes nothing.
TEST_F(CacheCommandsDocker, ModelsThatARunningContainerUsesAreNeverDeletedOrProposed) {
  const fs::path busy = owned("acme/busy", 'b');
  const fs::path stranger = make_repo(root_, "acme/stranger", revision_of('s'), {{"w.gguf", 10}});
  set_mtime(busy, 1000);
  json::Value config = testing::DockerServiceTest::config_of(testing::kTestBusyboxImage, {"sleep", "600"});
  // One model is referenced by its repo id and the other by its cache directory path; both count
  // as in use.
  config["Env"] = {"MODEL=acme/busy", "OTHER=/cache/hub/models--acme--stranger"};
  start_container("recipe-census", config);

  struct Case {
    std::string command;
    json::Value payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cmd:delete_cached_model", {{"repoId", "acme/busy"}},
       "cached_model_in_use: model is referenced by a running workload"},
      {"cmd:delete_cached_model_files", {{"repoId", "acme/busy"}, {"groupKey", "w.gguf"}},
       "cached_model_in_use: model is referenced by a running workload"},
      {"cmd:delete_unowned_model", {{"path", stranger.string()}},
       "unowned_model_in_use: model is referenced by a running workload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error_of(command(c.command, c.payload)), c.error);
  }
  const module::ModuleResult r = command("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 1}},
                                         [](const json::Value&) { return std::vector<cache::EvictionAllowedModel>{}; });
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE(advice_requests_.empty());  // the only stale model is in use
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_TRUE(fs::exists(stranger));
}

// Without a census nothing may be deleted. An unusable host scheme makes the capability
// unavailable, and a socket path with nothing behind it fails the container listing. Each command
// must fail with the case's prefix, and the directory must survive.
TEST_F(CacheCommandsDocker, WithoutACensusNothingIsDeleted) {
  const fs::path dir = owned("acme/a", 'a');
  set_mtime(dir, 1000);
  struct Case {
    std::string docker_host;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"ftp://nowhere", "capability unavailable: docker socket unavailable: "},
      {"unix://" + (dir_.path() / "no.sock").string(),
       "workload census unavailable, nothing deleted: cannot list running containers: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.docker_host);
    env_.set("DOCKER_HOST", c.docker_host);
    for (const auto& [type, payload] : std::vector<std::pair<std::string, json::Value>>{
             {"cmd:delete_cached_model", {{"repoId", "acme/a"}}},
             {"cmd:delete_unowned_model", {{"path", dir.string()}}},
             {"cmd:evict_stale", {{"modelsOlderThanDays", 1}}}}) {
      SCOPED_TRACE(type);
      const std::string error = error_of(command(type, payload));
      EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    }
  }
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_TRUE(advice_requests_.empty());
}

// Four test tags share the busybox image. Only the image's first tag gets an old use marker,
// because the sweep judges an image by that tag, and the sweep is run with a 7-day limit.
TEST_F(CacheCommandsDocker, ImageSweepRemovesUnusedStaleTagsAndCountsOnlyDeletedImages) {
  tag("mrvn-test/stale", "one");
  tag("mrvn-test/stale", "two");
  tag("mrvn-test/recent", "one");
  tag("mrvn-test/stopped", "one");
  // Every tag shares the busybox image, which other tags keep: removing one
  // only untags it and frees nothing.
  const std::int64_t old = now_secs() - 30 * 86400;
  // The sweep judges an image by its first tag.
  std::string first_stale_tag;
  int busybox_tags = 0;
  for (const auto& image : images()) {
    const auto& tags = image.repo_tags;
    if (std::find(tags.begin(), tags.end(), "mrvn-test/stale:one") == tags.end()) continue;
    first_stale_tag = tags.front();
    // busybox_tags counts every tag on that image, so the assertion below confirms it keeps other
    // tags after one is removed.
    busybox_tags = static_cast<int>(tags.size());
  }
  ASSERT_FALSE(first_stale_tag.empty());
  mark_use(first_stale_tag, old);
  ASSERT_GT(busybox_tags, 1);
  const module::ModuleResult r = command("cmd:evict_stale", json::Value{{"imagesOlderThanDays", 7}});
  ASSERT_TRUE(r) << error_of(r);
  // One tag removal is counted, and zero bytes are freed because the image stays tagged. The
  // engine image, with no old use marker, keeps its tag.
  EXPECT_EQ(*r, (json::Value{{"removed", 1}, {"freedBytes", 0}}));
  EXPECT_FALSE(has_tag(first_stale_tag));
  // The removed tag's use marker is deleted along with it.
  EXPECT_FALSE(fs::exists(image_use_marker_path(dir_.path() / "run", first_stale_tag)));
  EXPECT_TRUE(has_tag(testing::kTestEngineImage));

  // An image that a stopped container uses stays, however old its use.
  create_container("recipe-stopped", testing::DockerServiceTest::config_of(testing::kTestEngineImage, {"x"}));
  mark_use(std::string(testing::kTestEngineImage), old);
  const module::ModuleResult again = command("cmd:evict_stale", json::Value{{"imagesOlderThanDays", 7}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_TRUE(has_tag(testing::kTestEngineImage));
}

// In the process runtime the sweep reports zero removals, and the tag stays despite a use marker
// at 1000 s.
TEST_F(CacheCommandsDocker, ProcessRuntimeSkipsTheImageSweep) {
  env_.set("MRVN_ENGINE_RUNTIME", "process");
  tag("mrvn-test/stale", "one");
  mark_use("mrvn-test/stale:one", 1000);
  const module::ModuleResult r = command("cmd:evict_stale", json::Value{{"imagesOlderThanDays", 1}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, (json::Value{{"removed", 0}, {"freedBytes", 0}}));
  EXPECT_TRUE(has_tag("mrvn-test/stale:one"));
}

}  // namespace
}  // namespace mrvn::staging
