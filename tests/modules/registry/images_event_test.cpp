/*
 * Tests the registry's image event payload and the containerd image-store checks from the
 * image_store_probe header. build_images_event_payload turns Docker image summaries into one entry
 * per tag, with a manifest digest picked by manifest_digest_for, at most 256 entries and a
 * truncated flag. collect_images_event_payload fetches the list from a FakeDockerServer, and
 * driver_status_uses_containerd_snapshotter and check_docker_uses_containerd_store judge the
 * daemon's /info; the last test pins the default time limits of the whole check.
 */
#include "modules/registry/images_event.hpp"

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "json/write.hpp"
#include "modules/registry/image_store_probe.hpp"
#include "support/async_test.hpp"

namespace mrvn::registry {
namespace {

namespace asio = boost::asio;
using docker::ImageSummary;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// Builds an image summary with a size of 100 and no digests unless given.
ImageSummary image(std::string id, std::vector<std::string> tags, std::int64_t size = 100,
                   std::vector<std::string> digests = {}) {
  ImageSummary i;
  i.id = std::move(id);
  i.repo_tags = std::move(tags);
  i.size = size;
  i.repo_digests = std::move(digests);
  return i;
}

std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

TEST(ImagesEvent, OneEntryPerTagInTheDaemonsOrder) {
  // Image b carries only the untagged placeholder and image d has no tags, so neither produces an
  // entry; image c's size of -1 is reported as 0.
  const std::vector<ImageSummary> images = {
      image("sha256:a", {"app:1", "app:latest", "registry.local/app:1"}, 2048,
            {"other@sha256:000", "app@sha256:111", "registry.local/app@sha256:222"}),
      image("sha256:b", {"<none>:<none>"}, 5),
      image("sha256:c", {"localhost:5000/app:1"}, -1, {"localhost:5000/app@sha256:333"}),
      image("sha256:d", {}, 7),
  };
  // Image a's digests are matched by repository: "other@sha256:000" is skipped, app:1 and
  // app:latest both take sha256:111, and registry.local/app:1 takes sha256:222.
  EXPECT_EQ(compact(build_images_event_payload("node-1", images)),
            R"({"nodeId":"node-1","images":[)"
            R"({"ref":"app:1","imageId":"sha256:a","sizeBytes":2048,"manifestDigest":"sha256:111"},)"
            R"({"ref":"app:latest","imageId":"sha256:a","sizeBytes":2048,"manifestDigest":"sha256:111"},)"
            R"({"ref":"registry.local/app:1","imageId":"sha256:a","sizeBytes":2048,"manifestDigest":"sha256:222"},)"
            R"({"ref":"localhost:5000/app:1","imageId":"sha256:c","sizeBytes":0,"manifestDigest":"sha256:333"}]})");
}

TEST(ImagesEvent, DigestOnlyFromTheTagsOwnRepository) {
  struct Case {
    std::string_view name;
    std::string ref;
    std::vector<std::string> digests;
    std::optional<std::string> expected;
  };
  // The repository must match exactly with no name normalization, so nginx2 and library/nginx do
  // not match nginx; the colon of a registry port is not a tag separator, and a ref without a tag
  // is all repository; the first matching digest wins.
  const Case cases[] = {
      {"first match", "nginx:latest", {"nginx@sha256:1", "nginx@sha256:2"}, "sha256:1"},
      {"another repository", "nginx:latest", {"nginx2@sha256:1", "library/nginx@sha256:2"}, std::nullopt},
      {"registry port", "localhost:5000/app:1", {"localhost:5000/app@sha256:9"}, "sha256:9"},
      {"tag without a colon", "app", {"app@sha256:4"}, "sha256:4"},
      {"no digests", "app:1", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manifest_digest_for(c.ref, image("id", {c.ref}, 1, c.digests)), c.expected);
  }
}

TEST(ImagesEvent, AtMost256EntriesAndTruncatedOnlyWhenCut) {
  struct Case {
    std::string_view name;
    std::size_t tags;
    bool truncated;
  };
  // The cap is 256 entries; truncated appears only when tags were dropped, and is absent for zero
  // tags.
  const Case cases[] = {{"exactly 256", 256, false}, {"257", 257, true}, {"300", 300, true}, {"none", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ImageSummary> images;
    // Untagged images in between do not count.
    images.push_back(image("sha256:none", {"<none>:<none>"}));
    for (std::size_t i = 0; i < c.tags; ++i)
      images.push_back(image("sha256:" + std::to_string(i), {"app:" + std::to_string(i)}));
    const json::Value payload = build_images_event_payload("n", images);
    ASSERT_EQ(payload.at("images").size(), std::min<std::size_t>(c.tags, 256));
    if (c.tags > 0) {
      // The kept entries are the first 256 in daemon order, so the last one is app:255 whenever
      // tags were cut.
      EXPECT_EQ(payload.at("images").back().at("ref"), "app:" + std::to_string(std::min<std::size_t>(c.tags, 256) - 1));
    }
    EXPECT_EQ(payload.contains("truncated"), c.truncated);
    if (c.truncated) {
      EXPECT_EQ(payload.at("truncated"), true);
    }
  }
}

TEST(ImagesEvent, CollectedFromTheDaemonsImageList) {
  FakeDockerServer server([](const RecordedRequest& r) {
    // Any path other than the versioned image list gets a 404, which would show as a missing
    // payload.
    if (r.path != "/v1.41/images/json") return FakeResponse::json(404, "{}");
    // Null RepoDigests gives an entry without a manifestDigest key.
    return FakeResponse::json(200, R"([{"Id":"sha256:a","RepoTags":["app:1"],"RepoDigests":null,"Size":10}])");
  });
  docker::DockerClient client(server.endpoint(), docker::DockerClientOptions{.api_version = "1.41"});
  auto payload = test::run_async([&](auto) -> asio::awaitable<std::optional<json::Value>> {
    auto collected = co_await collect_images_event_payload(client, "node-1");
    co_return collected;
  });
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(compact(*payload), R"({"nodeId":"node-1","images":[{"ref":"app:1","imageId":"sha256:a","sizeBytes":10}]})");
  // Tagged images only, no filters.
  EXPECT_TRUE(server.requests().at(0).query.empty());

  // A failing daemon makes the collection return no payload rather than an error value.
  server.set_handler([](const RecordedRequest&) { return FakeResponse::json(500, R"({"message":"down"})"); });
  auto none = test::run_async([&](auto) -> asio::awaitable<std::optional<json::Value>> {
    auto collected = co_await collect_images_event_payload(client, "node-1");
    co_return collected;
  });
  EXPECT_FALSE(none.has_value());
}

TEST(ContainerdImageStore, DriverStatusMustNameAContainerdSnapshotter) {
  using Status = std::vector<std::vector<std::string>>;
  // The snapshotter name matches in either position of a pair, as the second case with it as a key
  // shows.
  EXPECT_TRUE(driver_status_uses_containerd_snapshotter(Status{{"driver-type", "io.containerd.snapshotter.v1"}}));
  EXPECT_TRUE(driver_status_uses_containerd_snapshotter(Status{{"a", "b"}, {"io.containerd.snapshotter.v1", "x"}}));
  EXPECT_FALSE(
      driver_status_uses_containerd_snapshotter(Status{{"Backing Filesystem", "extfs"}, {"Supports d_type", "true"}}));
  // An empty DriverStatus does not name the snapshotter.
  EXPECT_FALSE(driver_status_uses_containerd_snapshotter(Status{}));
}

TEST(ContainerdImageStore, CheckedThroughTheDaemonsInfo) {
  struct Case {
    std::string_view name;
    FakeResponse info;
    bool ok;
  };
  // A failed /info gives the same error text as a plain driver.
  const Case cases[] = {
      {"containerd store",
       FakeResponse::json(200,
                          R"({"Driver":"overlayfs","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})"),
       true},
      {"overlay2", FakeResponse::json(200, R"({"Driver":"overlay2","DriverStatus":[["Backing Filesystem","extfs"]]})"),
       false},
      {"info fails", FakeResponse::json(500, R"({"message":"down"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerServer server([&c](const RecordedRequest&) { return c.info; });
    docker::DockerClient client(server.endpoint(), docker::DockerClientOptions{.api_version = "1.41"});
    auto checked = test::run_async([&](auto) -> asio::awaitable<std::expected<void, std::string>> {
      auto result = co_await check_docker_uses_containerd_store(client);
      co_return result;
    });
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "Docker is not using the containerd image store");
    }
  }
}

TEST(ContainerdImageStore, EveryStepAndTheWholeCheckAreBounded) {
  // The session start awaits the check: it must end within 20 s whatever
  // the daemons do.
  const ImageStoreCheckLimits limits{.clock = rt::process_clock()};
  // With connect at 5 s and total at 20 s, each step's limit must stay below the total, so no
  // single step can consume the whole check.
  EXPECT_EQ(limits.containerd.connect, std::chrono::seconds(5));
  EXPECT_GT(limits.containerd.call.count(), 0);
  EXPECT_LT(limits.containerd.call, limits.total);
  EXPECT_GT(limits.docker.count(), 0);
  EXPECT_LT(limits.docker, limits.total);
  EXPECT_EQ(limits.total, std::chrono::seconds(20));
}

}  // namespace
}  // namespace mrvn::registry
