// The model staging pipeline copying a whole repository from the test
// run's nfs-ganesha: a fresh copy, a resumed one, one that replaces a stale
// staging directory, and links that would leave the repository.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/stopped_clock.hpp"
#include "modules/staging/model/nfs_repo_fetch.hpp"
#include "modules/staging/model/stage_model.hpp"
#include "origin_nfs_fixture.hpp"
#include "support/async_test.hpp"

namespace mrvn::staging::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class NfsRepoFetch : public StagingNfsTest {
 protected:
  void SetUp() override {
    StagingNfsTest::SetUp();
    fs::create_directories(primary_);
    write_manifest(nfs_origin_json());
  }

  std::expected<StagedModelRoots, module::ModuleError> stage(const std::string& repo_id) {
    return mrvn::test::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::expected<StagedModelRoots, module::ModuleError>> {
          ModelStageRequest request;
          request.ctx = context(ex);
          request.model.hfRepo = repo_id;
          request.model.source = "hf";
          request.operation_id = "op-1";
          request.operation = std::make_shared<StageOperation>();
          auto environment = std::make_shared<StageModelEnvironment>();
          environment->cache = std::make_shared<cache::CacheTables>(rt::process_clock());
          request.environment = environment;
          co_return co_await stage_model(std::move(request));
        },
        {.deadline = std::chrono::seconds(120)});
  }

  fs::path outside() const { return local_.path() / "outside"; }

  const std::string rev_ = std::string(40, 'd');
  // Large enough for the striped reader, with a small file and a nested one.
  const std::vector<std::pair<std::string, std::string>> files_ = {
      {"model.safetensors", random_bytes(9 * 1048576 + 123, 1)},
      {"config.json", R"({"a":1})"},
      {"tok/tokenizer.json", random_bytes(5000, 2)},
      {"empty.txt", ""}};
};

TEST_F(NfsRepoFetch, StagesTheWholeRepositoryFreshResumedOrOverAStaleStagingDir) {
  struct Case {
    std::string name;
    std::string repo_id;
    // Prepares the staging sibling of the destination before the stage.
    std::function<void(const fs::path& staging, const fs::path& origin_repo)> prepare;
  };
  const std::vector<Case> cases = {
      {"fresh", "org/fresh", nullptr},
      {"resumed", "org/resumed",
       [this](const fs::path& staging, const fs::path& origin_repo) {
         // An earlier fetch of this revision: the large blob half there, a
         // small one longer than on the origin, a link where a file goes.
         fs::create_directories(staging / "blobs");
         mrvn::testing::write_text((staging / ".mrvn-staging-revision").string(), rev_ + "\n");
         for (const auto& e : fs::directory_iterator(origin_repo / "blobs")) {
           const std::string bytes = read_all(e.path());
           const fs::path to = staging / "blobs" / e.path().filename();
           if (bytes.size() > 1048576) mrvn::testing::write_text(to.string(), bytes.substr(0, 3 * 1048576 + 7));
           if (bytes == R"({"a":1})") mrvn::testing::write_text(to.string(), "0123456789abcdef");
           if (bytes.size() == 5000) fs::create_symlink("/etc/hostname", to);
         }
       }},
      {"stale", "org/stale",
       [](const fs::path& staging, const fs::path&) {
         fs::create_directories(staging / "blobs");
         mrvn::testing::write_text((staging / ".mrvn-staging-revision").string(), std::string(40, '1'));
         mrvn::testing::write_text((staging / "blobs" / "left-over").string(), "old");
       }},
      {"linked folder", "org/linked",
       [this](const fs::path& staging, const fs::path&) {
         // A link planted where the blobs go: removed, never written through.
         fs::create_directories(staging);
         mrvn::testing::write_text((staging / ".mrvn-staging-revision").string(), rev_);
         fs::create_directories(outside());
         fs::create_symlink(outside(), staging / "blobs");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path origin_repo = make_hub_repo(dir(), c.repo_id, rev_, files_);
    const fs::path repo = cache::join_hub_repo_dir(primary_, c.repo_id);
    const fs::path staging = cache::append_path_suffix(repo, cache::kStagingSuffix);
    if (c.prepare) c.prepare(staging, origin_repo);

    auto staged = stage(c.repo_id);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(staged->host_root, primary_);
    for (const auto& [path, bytes] : files_) {
      const fs::path file = repo / "snapshots" / rev_ / path;
      EXPECT_TRUE(fs::is_symlink(file)) << path;
      EXPECT_EQ(read_all(file), bytes) << path;
    }
    EXPECT_EQ(read_all(repo / "refs" / "main"), rev_);
    EXPECT_FALSE(fs::exists(repo / "blobs" / "left-over"));
    EXPECT_FALSE(fs::exists(repo / ".mrvn-staging-revision"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_TRUE(!fs::exists(outside()) || fs::is_empty(outside()));
    const json::Value marker = json::Value::parse(read_all(cache::make_ownership_marker_path(repo)));
    EXPECT_EQ(marker["source"], "copy");
    const auto details = activity_details();
    EXPECT_NE(std::find(details.begin(), details.end(), "copying from shared cache"), details.end());
  }
}

TEST_F(NfsRepoFetch, RefusesLinksThatLeaveTheRepositoryAndPublishesNothing) {
  struct Case {
    std::string name;
    std::string target;
  };
  const std::vector<Case> cases = {{"absolute", "/etc/passwd"}, {"escaping", "../../../../outside"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo_id = "org/bad" + std::to_string(n++);
    const fs::path origin_repo = make_hub_repo(dir(), repo_id, rev_, {{"config.json", "{}"}});
    fs::create_directories(origin_repo / "extra");
    fs::create_symlink(c.target, origin_repo / "extra" / "link");

    auto staged = stage(repo_id);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(),
              "nfs origin: whole-repo fetch failed after 3 attempts: nfs origin: symlink extra/link points outside "
              "the repository");
    EXPECT_EQ(staged.error().kind(), module::ModuleError::Kind::Coded);
    EXPECT_EQ(staged.error().code(), 9);
    const fs::path repo = cache::join_hub_repo_dir(primary_, repo_id);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo)));
  }
}

// An origin that refuses every mount is tried three times, 500 ms apart on
// the fetch's clock: with the clock stopped the fetch waits however long
// the wall clock runs.
TEST(NfsRepoFetchRetries, PauseOnTheHandedClock) {
  auto clock = std::make_shared<rt::ManualClock>();
  mrvn::testing::TempDir local;
  staging::NfsRepoFetch fetch;
  // Nothing listens on port 1: every mount is refused at once.
  fetch.origin = {"127.0.0.1", "/e", std::nullopt, 1, 1, std::nullopt, std::nullopt};
  fetch.repo_id = "org/refused";
  fetch.repo_dir = local.path() / "models--org--refused";
  std::string error;
  // Three refused mounts take far less than the two pauses.
  const auto ran = mrvn::test::run_on_stopped_clock(*clock, std::chrono::milliseconds(2500), [&] {
    auto fetched = mrvn::test::run_async([&](auto) { return fetch_nfs_origin_repo(std::move(fetch), clock); });
    error = fetched ? std::string("fetched") : fetched.error().to_string();
  });
  EXPECT_FALSE(ran.finished_while_stopped) << "the pauses ran on another clock";
  EXPECT_GE(ran.advances, 4) << "two pauses of 500 ms";
  EXPECT_NE(error.find("whole-repo fetch failed after 3 attempts"), std::string::npos) << error;
}

}  // namespace
}  // namespace mrvn::staging::test
