// Tests against a real Docker daemon: images, pulls and the images event.
#include "docker/docker_integration_test.hpp"

namespace mrvn::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using docker::DockerResult;

// Hashes in one call with OpenSSL's EVP_Digest and formats the result as "sha256:" plus lowercase
// hex, the digest form the registry answers below use.
std::string sha256_digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return "sha256:" + text::hex_lower(std::span<const unsigned char>(md, n));
}

/// Runs `run` when the scope ends, however the test leaves it.
struct Cleanup {
  std::function<void()> run;
  // The destructor also runs when an ASSERT returns early from the test body, so cleanup happens
  // on every way out of the test.
  ~Cleanup() { run(); }
};

/// A registry on 127.0.0.1 serving one image, mrvn-test/pulled:1, over plain
/// HTTP (the daemon takes loopback registries as insecure and falls back to
/// HTTP), so that pulled images carry repository digests.
class LoopbackRegistry {
 public:
  // Members are built in declaration order. make_blobs assigns the manifest and digest strings,
  // which are declared before blobs_ and so already exist, and server_ starts last, after
  // everything answer reads.
  LoopbackRegistry()
      : blobs_(make_blobs()),
        server_([this](const RecordedRequest& r) { return answer(r); }, FakeDockerServer::Transport::Tcp) {}

  /// 127.0.0.1:{port}/mrvn-test/pulled
  std::string repository() const {
    return "127.0.0.1:" + std::to_string(server_.endpoint().port) + "/mrvn-test/pulled";
  }
  const std::string& manifest_digest() const { return manifest_digest_; }
  const std::string& config_digest() const { return config_digest_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  static constexpr std::string_view kManifestType = "application/vnd.docker.distribution.manifest.v2+json";

  // Builds a one-layer image: a tar holding a single file, a config naming the layer's digest as
  // its diff id, and a schema-2 manifest naming the config and the layer by size and digest.
  std::map<std::string, std::string> make_blobs() {
    TempDir root;
    std::ofstream(root.file("hello.txt")) << "pulled from a registry\n";
    // Sorted names, a zero mtime and fixed numeric owners make the tar bytes repeatable, so the
    // tar is not affected by file times or owners.
    const ProcessResult tar = run_process({.argv = {"/bin/tar", "-C", root.path().string(), "--sort=name", "--mtime=@0",
                                                    "--owner=0", "--group=0", "--numeric-owner", "-cf", "-", "."}});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(tar.exit_code, 0) << tar.err;
    const std::string layer = tar.out;
    const std::string layer_digest = sha256_digest(layer);
    // The layer is served as an uncompressed tar, so its diff id is the same as its blob digest.
    const std::string config = R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/hello.txt"]},)"
                               R"("rootfs":{"type":"layers","diff_ids":[")" +
                               layer_digest + R"("]}})";
    // The config digest is what the pulled-image test expects as the image id after the pull.
    config_digest_ = sha256_digest(config);
    manifest_ = R"({"schemaVersion":2,"mediaType":")" + std::string(kManifestType) +
                R"(","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":)" +
                std::to_string(config.size()) + R"(,"digest":")" + config_digest_ +
                R"("},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar","size":)" +
                std::to_string(layer.size()) + R"(,"digest":")" + layer_digest + R"("}]})";
    manifest_digest_ = sha256_digest(manifest_);
    // Served blobs keyed by digest: the layer and the config.
    return {{layer_digest, layer}, {config_digest_, config}};
  }

  // Answers the registry paths the daemon uses: /v2/, the manifest by tag 1 or by its digest, and
  // blobs by digest. Anything else gets a 404 with a registry-style error body.
  FakeResponse answer(const RecordedRequest& r) const {
    FakeResponse a;
    a.headers.emplace_back("Docker-Distribution-API-Version", "registry/2.0");
    const std::string prefix = "/v2/mrvn-test/pulled/";
    // A 200 with the API version header marks the server as a version 2 registry.
    if (r.path == "/v2/") {
      a.body = "{}";
    } else if (r.path == prefix + "manifests/1" || r.path == prefix + "manifests/" + manifest_digest_) {
      a.headers.emplace_back("Content-Type", std::string(kManifestType));
      a.headers.emplace_back("Docker-Content-Digest", manifest_digest_);
      // A HEAD gets the headers, digest included, without the body.
      if (r.method != "HEAD") a.body = manifest_;
    } else if (r.path.starts_with(prefix + "blobs/") && blobs_.contains(r.path.substr(prefix.size() + 6))) {
      const std::string digest = r.path.substr(prefix.size() + 6);
      a.headers.emplace_back("Content-Type", "application/octet-stream");
      a.headers.emplace_back("Docker-Content-Digest", digest);
      a.body = blobs_.at(digest);
    } else {
      a.status = 404;
      a.headers.emplace_back("Content-Type", "application/json");
      a.body = R"({"errors":[{"code":"NAME_UNKNOWN","message":"unknown"}]})";
    }
    return a;
  }

  std::string manifest_;
  std::string manifest_digest_;
  std::string config_digest_;
  const std::map<std::string, std::string> blobs_;
  // Last: its thread calls `answer`.
  FakeDockerServer server_;
};

// Tags busybox a second time, takes the images event, then removes that tag; the event is read
// before the removal, so both tags appear in it.
TEST_F(DockerDaemon, ImagesEventFromTheLocalImages) {
  auto tagged = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto result = co_await client().tag_image(std::string(kTestBusyboxImage), "mrvn-test/busybox", "second-tag");
    co_return result;
  });
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  auto payload = images_event();
  auto untagged = run([&](auto) -> asio::awaitable<DockerResult<std::vector<docker::ImageDeleted>>> {
    auto result = co_await client().remove_image("mrvn-test/busybox:second-tag", {});
    co_return result;
  });
  EXPECT_TRUE(untagged.has_value());

  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->at("nodeId"), "node-7");
  // Only the few images made before the test exist, far below the cap, so no truncated flag is
  // expected.
  EXPECT_FALSE(payload->contains("truncated"));
  std::map<std::string, std::string> id_by_ref;
  for (const auto& entry : payload->at("images")) {
    id_by_ref[entry.at("ref").get<std::string>()] = entry.at("imageId").get<std::string>();
    EXPECT_GT(entry.at("sizeBytes").get<std::int64_t>(), 0);
    // Imported images come from no registry.
    EXPECT_FALSE(entry.contains("manifestDigest"));
  }
  ASSERT_TRUE(id_by_ref.contains("mrvn-test/busybox:latest"));
  ASSERT_TRUE(id_by_ref.contains("mrvn-test/busybox:second-tag"));
  ASSERT_TRUE(id_by_ref.contains("mrvn-test/engine:latest"));
  // Two tags of one image share an image id, while different images have different ones.
  EXPECT_EQ(id_by_ref["mrvn-test/busybox:latest"], id_by_ref["mrvn-test/busybox:second-tag"]);
  EXPECT_NE(id_by_ref["mrvn-test/busybox:latest"], id_by_ref["mrvn-test/engine:latest"]);
}

// Pulls from the loopback registry, tags the result again in the same repository and in a second
// repository, then checks which tags carry the manifest digest.
TEST_F(DockerDaemon, ImagesEventDigestsOfAPulledImage) {
  LoopbackRegistry registry;
  const std::string repository = registry.repository();
  const std::vector<std::string> refs = {repository + ":1", repository + ":again", "mrvn-test/pulled-copy:2"};
  // Force-removes every ref and ignores errors, including refs that were never made, so an early
  // failure does not leave the pulled image behind.
  const Cleanup cleanup{[&] {
    run([&](auto) -> asio::awaitable<void> {
      docker::RemoveImageOptions force;
      force.force = true;
      for (const std::string& ref : refs) (void)co_await client().remove_image(ref, force);
    });
  }};

  // pull gives an empty string on success and the failure text otherwise.
  ASSERT_EQ(pull(repository, "1"), "");
  auto tagged = run([&](auto) -> asio::awaitable<DockerResult<void>> {
    auto again = co_await client().tag_image(refs[0], repository, "again");
    // The second tag is tried only if the first worked; the first error is returned as it is.
    if (!again) co_return again;
    auto copy = co_await client().tag_image(refs[0], "mrvn-test/pulled-copy", "2");
    co_return copy;
  });
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();

  auto payload = images_event();
  ASSERT_TRUE(payload.has_value());
  std::map<std::string, json::Value> by_ref;
  for (const auto& entry : payload->at("images")) by_ref[entry.at("ref").get<std::string>()] = entry;
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(by_ref.contains(ref));
    // All three tags name one image, and its id is the config digest.
    EXPECT_EQ(by_ref[ref].at("imageId"), registry.config_digest());
  }
  // The digest belongs to the tags of the repository it was pulled from.
  EXPECT_EQ(by_ref[refs[0]].value("manifestDigest", ""), registry.manifest_digest());
  EXPECT_EQ(by_ref[refs[1]].value("manifestDigest", ""), registry.manifest_digest());
  // A tag in another repository carries no manifest digest, even though it points to the same
  // image.
  EXPECT_FALSE(by_ref[refs[2]].contains("manifestDigest"));

  // The last path segment of each GET is kept, so the config digest shows up if the daemon fetched
  // that blob.
  std::set<std::string> fetched;
  for (const auto& r : registry.requests()) {
    if (r.method == "GET") fetched.insert(r.path.substr(r.path.find_last_of('/') + 1));
  }
  EXPECT_TRUE(fetched.contains(registry.config_digest()));
}

// Grows the images event to exactly 256 entries and then 257, checking the 256 cap and that
// truncated appears only when something was cut off.
TEST_F(DockerDaemon, ImagesEventStopsAt256EntriesAndSaysSoOnlyThen) {
  auto first = images_event();
  ASSERT_TRUE(first.has_value());
  const std::size_t existing = first->at("images").size();
  // There must be room to add tags up to 256.
  ASSERT_LT(existing, 256u);

  // Counts successful tags; the cleanup captures it by reference and removes tags 0 to tags-1,
  // even when an assertion ends the test early.
  int tags = 0;
  const Cleanup cleanup{[&] {
    run([&](auto) -> asio::awaitable<void> {
      for (int i = 0; i < tags; ++i) (void)co_await client().remove_image("mrvn-test/many:" + std::to_string(i), {});
    });
  }};
  // Adds tags numbered from the current count until existing + tags reaches total. With 5 existing
  // entries, tag_up_to(256) makes tags 0 to 250, and tag_up_to(257) then adds only tag 251.
  auto tag_up_to = [&](std::size_t total) {
    return run([&](auto) -> asio::awaitable<DockerResult<void>> {
      while (existing + static_cast<std::size_t>(tags) < total) {
        auto tagged = co_await client().tag_image(std::string(kTestBusyboxImage), "mrvn-test/many", std::to_string(tags));
        // The first failed tag stops the loop and returns its error; tags is raised only after a
        // success.
        if (!tagged) co_return tagged;
        ++tags;
      }
      co_return DockerResult<void>();
    });
  };

  // Exactly 256 tags: all of them, and no "truncated".
  auto tagged = tag_up_to(256);
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  auto all = images_event();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->at("images").size(), 256u);
  EXPECT_FALSE(all->contains("truncated"));

  // One more: the first 256 in the daemon's order, and "truncated".
  tagged = tag_up_to(257);
  ASSERT_TRUE(tagged.has_value()) << tagged.error().to_string();
  auto cut = images_event();
  ASSERT_TRUE(cut.has_value());
  // ASSERT, so the grouping below works on exactly 256 entries.
  ASSERT_EQ(cut->at("images").size(), 256u);
  EXPECT_EQ(cut->at("truncated"), true);
  // Images made in the same second come in either order; within an image
  // its tags come in the daemon's order. So the entries must be whole images'
  // tag lists, one image after the other, the last one cut short.
  auto listed = run([&](auto) -> asio::awaitable<DockerResult<std::vector<docker::ImageSummary>>> {
    auto result = co_await client().list_images({});
    co_return result;
  });
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  // Image id to its tags in the daemon's order, skipping the placeholder that untagged images
  // show.
  std::map<std::string, std::vector<std::string>> tags_of;
  for (const auto& image : *listed) {
    for (const auto& tag : image.repo_tags) {
      if (tag != "<none>:<none>") tags_of[image.id].push_back(tag);
    }
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  // Consecutive entries with the same image id form one run: ids A, A, B give run A with two refs
  // and run B with one.
  for (const auto& entry : cut->at("images")) {
    const std::string id = entry.at("imageId").get<std::string>();
    if (runs.empty() || runs.back().first != id) runs.emplace_back(id, std::vector<std::string>{});
    runs.back().second.push_back(entry.at("ref").get<std::string>());
  }
  std::set<std::string> walked;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& [id, refs] = runs[i];
    SCOPED_TRACE(id);
    // An id in two runs would mean one image's tags were split apart.
    EXPECT_TRUE(walked.insert(id).second) << "image listed twice";
    ASSERT_TRUE(tags_of.contains(id));
    const std::vector<std::string>& image_tags = tags_of.at(id);
    // Every run except the last must be the image's full tag list; the last may be only a leading
    // part of it, where the 256 cap fell.
    if (i + 1 < runs.size()) {
      EXPECT_EQ(refs, image_tags);
    } else {
      ASSERT_LE(refs.size(), image_tags.size());
      const std::vector<std::string> head(image_tags.begin(),
                                          image_tags.begin() + static_cast<std::ptrdiff_t>(refs.size()));
      EXPECT_EQ(refs, head);
    }
  }
}

TEST_F(DockerDaemon, PullFailureIsReported) {
  // Nothing listens on port 1: the daemon fails without leaving the machine.
  const std::string outcome = pull("127.0.0.1:1/missing", "1");
  EXPECT_NE(outcome, "");
  EXPECT_NE(outcome.find("127.0.0.1:1"), std::string::npos) << outcome;
}

}  // namespace
}  // namespace mrvn::testing
