// `cmd:seed_model_to_origin` through the staging module against a mounted
// path and the test run's nfs-ganesha: publication, the second seed, the
// checks that refuse before anything is written, and the activity.
#include <filesystem>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/shared_origin.hpp"
#include "modules/staging/seed/seed_model.hpp"
#include "modules/staging/staging_module.hpp"
#include "modules/weights/manifest.hpp"
#include "origin_nfs_fixture.hpp"
#include "support/async_test.hpp"

namespace mrvn::staging::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class SeedModel : public StagingNfsTest {
 protected:
  // Each call builds a new staging module over new standalone services with a real clock, so two
  // seeds share only what lies on disk and in the manifest; the payload is parsed inside the
  // coroutine and the whole command must finish within 120 seconds.
  module::ModuleResult seed(const std::string& payload_text) {
    auto module = new_staging_module(new_standalone_staging_services(std::make_shared<rt::RealClock>()));
    return mrvn::test::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<module::ModuleResult> {
          auto payload = json::Value::parse(payload_text);
          co_return co_await module->handle("cmd:seed_model_to_origin", std::move(payload), context(ex));
        },
        {.deadline = std::chrono::seconds(120)});
  }

  // Forty characters, the length of a full commit id; the tests use forty 'f' and forty 'a' as
  // other revisions of the same shape.
  const std::string rev_ = std::string(40, 'e');
  // 300000 bytes of content, compared byte for byte with what lands in the origin.
  const std::string weights_ = random_bytes(300000, 5);
};

TEST_F(SeedModel, PublishesOnceOntoEitherKindOfOrigin) {
  struct Case {
    std::string name;
    std::string origin_json;
    fs::path origin_root;
  };
  const fs::path mounted = local_.path() / "mounted";
  fs::create_directories(mounted);
  // The nfs origin publishes under dir(), the path origin under a folder of the local temp dir, so
  // the two cases never see each other's output.
  const std::vector<Case> cases = {{"nfs", nfs_origin_json(), dir()}, {"path", path_origin_json(mounted), mounted}};
  // One local copy, with a nested file, serves both origin kinds.
  const fs::path local = make_hub_repo(primary_, "org/s", rev_, {{"w.bin", weights_}, {"cfg/c.json", "{}"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Points the node's manifest at this case's origin before any seed runs.
    write_manifest(c.origin_json);
    const auto origin = json::decode<manifest::SharedOrigin>(json::Value::parse(c.origin_json));
    ASSERT_TRUE(origin);
    // The reply must name the origin by this label in originPath.
    const std::string label = cache::format_origin_label(*origin);

    // The repository id is padded with spaces; the reply's "org/s" shows it is trimmed before use.
    auto seeded = seed(R"({"hfRepo":"  org/s ","revision":")" + rev_ + R"("})");
    ASSERT_TRUE(seeded) << seeded.error().text();
    EXPECT_EQ(*seeded, json::Value::parse(R"({"seeded":true,"hfRepo":"org/s","revision":")" + rev_ +
                                          R"(","originPath":")" + label + R"("})"));
    const fs::path published = cache::join_hub_repo_dir(c.origin_root, "org/s");
    EXPECT_EQ(read_all(published / "snapshots" / rev_ / "w.bin"), weights_);
    EXPECT_EQ(read_all(published / "snapshots" / rev_ / "cfg" / "c.json"), "{}");
    // The published file is a symlink in the snapshot, while its content still reads back as the
    // weights.
    EXPECT_TRUE(fs::is_symlink(published / "snapshots" / rev_ / "w.bin"));
    // Only the repository's content: no mark of this node's own caches.
    EXPECT_FALSE(fs::exists(cache::make_pending_ownership_path(published)));
    // The marker sits beside the repository folder and records who put it there and from which
    // source.
    const fs::path marker_path = c.origin_root / "hub" / "models--org--s.mrvn.lock";
    const json::Value marker = json::Value::parse(read_all(marker_path));
    EXPECT_EQ(marker["repo"], "org/s");
    EXPECT_EQ(marker["revision"], rev_);
    EXPECT_EQ(marker["node_id"], "node-1");
    EXPECT_EQ(marker["source"], "seed");
    // No temporary staging folder may be left behind in the origin's hub.
    for (const auto& e : fs::directory_iterator(c.origin_root / "hub")) {
      EXPECT_EQ(e.path().filename().string().find("staging-tmp"), std::string::npos) << e.path();
    }
    // The write probe must be removed once writability has been checked.
    EXPECT_FALSE(fs::exists(c.origin_root / ".mrvn-write-probe"));
    const auto details = activity_details();
    ASSERT_FALSE(details.empty());
    // The first activity detail announces the publication and the last, empty one clears it.
    EXPECT_EQ(details.front(), "publishing to shared cache");
    EXPECT_EQ(details.back(), "");

    // Present now, whatever the revision asked: nothing is checked locally
    // and no activity is shown.
    auto again = seed(R"({"hfRepo":"org/s","revision":")" + std::string(40, 'f') + R"("})");
    ASSERT_TRUE(again) << again.error().text();
    // A second seed answers seeded false with no revision, even though forty 'f' differs from what
    // was published.
    EXPECT_EQ(*again, json::Value::parse(
                          R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"org/s"})"));
    EXPECT_TRUE(activity_details().empty());
    // The marker is left exactly as the first seed wrote it.
    EXPECT_EQ(read_all(marker_path), marker.dump());

    // A seed killed after its rename left the marker missing or empty: the
    // next seed finds the repository present and writes it.
    for (const bool empty : {false, true}) {
      SCOPED_TRACE(empty ? "empty marker" : "no marker");
      fs::remove(marker_path);
      if (empty) mrvn::testing::write_text(marker_path.string(), "");
      // No revision is asked, yet the rewritten marker records rev_, the revision this node holds.
      auto repeated = seed(R"({"hfRepo":"org/s"})");
      ASSERT_TRUE(repeated) << repeated.error().text();
      EXPECT_EQ((*repeated)["reason"], "already present in the shared origin");
      const json::Value rewritten = json::Value::parse(read_all(marker_path));
      EXPECT_EQ(rewritten["repo"], "org/s");
      EXPECT_EQ(rewritten["revision"], rev_);
      EXPECT_EQ(rewritten["source"], "seed");
    }
  }
}

TEST_F(SeedModel, RefusesBeforeWritingAnything) {
  make_hub_repo(primary_, "org/s", rev_, {{"w.bin", weights_}});
  // Only the size is right: the content proof fails.
  const std::vector<cache::ManifestFile> files = {{"w.bin", std::string(64, '0'), weights_.size()}};
  const std::string size = std::to_string(weights_.size());
  const std::string wrong_json = R"({"version":1,"files":[{"path":"w.bin","sha256":")" + files[0].sha256 +
                                 R"(","size":)" + size + R"(}],"total_size":)" + size + R"(,"root_sha256":")" +
                                 cache::compute_manifest_root_sha256(files) + R"("})";
  // org/half has a ref naming rev_ but no snapshot folder, the "snapshot missing" case.
  fs::create_directories(primary_ / "hub" / "models--org--half" / "refs");
  mrvn::testing::write_text((primary_ / "hub" / "models--org--half" / "refs" / "main").string(), rev_);
  // A regular file, so an origin path beneath it can never be created.
  const fs::path unwritable = local_.path() / "a-file";
  mrvn::testing::write_text(unwritable.string(), "x");

  struct Case {
    std::string name;
    std::string origin_json;
    std::string payload;
    std::string text;
    // Only the manifest mismatch carries a code (8); every other refusal must be of a non-coded
    // kind.
    std::optional<std::uint8_t> code;
  };
  const std::string nfs = nfs_origin_json();
  const std::vector<Case> cases = {
      {"blank repository id", nfs, R"({"hfRepo":"   "})", "hfRepo is required", {}},
      {"unsafe repository id", nfs, R"({"hfRepo":"../../../tmp/evil"})",
       "invalid repository id \"../../../tmp/evil\"", {}},
      {"no shared origin",
       "",
       R"({"hfRepo":"org/s"})",
       "This node has no shared cache origin distinct from its own cache, so \"org/s\" has nowhere to be published. "
       "Configure a shared model cache (Settings → Cache folders) first.",
       {}},
      {"origin not writable",
       path_origin_json(unwritable / "origin"),
       R"({"hfRepo":"org/s"})",
       "The shared cache origin \"" + (unwritable / "origin").string() + "\" is not writable by this node.",
       {}},
      {"no local copy",
       nfs,
       R"({"hfRepo":"org/none"})",
       "This node does not hold a complete copy of \"org/none\".",
       {}},
      {"snapshot missing",
       nfs,
       R"({"hfRepo":"org/half"})",
       "This node does not hold a complete copy of \"org/half\".",
       {}},
      {"other revision",
       nfs,
       R"({"hfRepo":"org/s","revision":")" + std::string(40, 'a') + R"("})",
       "Refusing to publish \"org/s\": this node holds revision " + rev_ + " but " + std::string(40, 'a') +
           " was requested.",
       {}},
      {"manifest mismatch", nfs, R"({"hfRepo":"org/s","manifest":)" + wrong_json + "}",
       "Refusing to publish \"org/s\": the local copy failed manifest verification (", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_manifest(c.origin_json);
    auto refused = seed(c.payload);
    ASSERT_FALSE(refused);
    // Compared as a prefix, since the manifest mismatch text goes on with details after the
    // opening parenthesis.
    EXPECT_EQ(refused.error().text().substr(0, c.text.size()), c.text);
    if (c.code) {
      EXPECT_EQ(refused.error().kind(), module::ModuleError::Kind::Coded);
      EXPECT_EQ(refused.error().code(), *c.code);
    } else {
      EXPECT_NE(refused.error().kind(), module::ModuleError::Kind::Coded);
    }
    // dir()/hub is where the nfs origin would publish; its absence shows the refusal came before
    // any write.
    EXPECT_FALSE(fs::exists(dir() / "hub"));
  }
  // A payload that does not decode fails with the decoder's text.
  write_manifest(nfs);
  // hfRepo is missing, so decoding the payload fails before any check of the origin.
  auto undecodable = seed(R"({"revision":"x"})");
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().text().find("hfRepo"), std::string::npos) << undecodable.error().text();
}

// The seed's rate: the peer-serving aggregate limit, never unlimited.
TEST(SeedRateLimit, FollowsTheAggregateLimitWithOneMiBPerSecondAtLeast) {
  mrvn::testing::TempDir dir;
  const fs::path manifest = dir.path() / "manifest.json";
  const std::string head = R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":"/c"}])";
  struct Case {
    std::string text;
    std::uint64_t rate;
  };
  for (const Case& c : {Case{head + R"(,"peerServe":{"aggregateMiBps":40}})", 40u * 1048576},
                        Case{head + R"(,"peerServe":{"aggregateMiBps":0}})", 1048576}, Case{head + "}", 1048576},
                        Case{"{not json", 1048576}}) {
    SCOPED_TRACE(c.text);
    mrvn::testing::write_text(manifest.string(), c.text);
    EXPECT_EQ(seed_rate_limit(manifest), c.rate);
  }
}

}  // namespace
}  // namespace mrvn::staging::test
