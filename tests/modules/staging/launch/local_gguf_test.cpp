/*
 * Tests how a model reference resolves to one local GGUF file inside a staged hub cache. Each test
 * gets its own temporary cache directory, built with the hub fixture helpers. The resolve() helper
 * calls resolve_local_gguf_file for the fixed repository "org/m" with two staged roots: the host
 * directory and the container root "/models/". The cases cover picking a shard, pinning a file by
 * name, choosing a revision, and the error texts for unstaged or incomplete snapshots.
 */
#include "modules/staging/launch/local_gguf.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "modules/cache/hub_fixture.hpp"
#include "modules/staging/launch/launch_recipe.hpp"

namespace mrvn::staging::launch {
namespace {

namespace fs = std::filesystem;
using cache::test::add_snapshot;
using cache::test::make_repo;
using cache::test::revision_of;

class LocalGgufTest : public ::testing::Test {
 protected:
  LocalGgufTest() {
    // The directory name holds the process id and the test name, so concurrent runs and separate
    // tests never share a cache root.
    root_ = fs::temp_directory_path() / ("mrvn-gguf-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and test name before the test
    // builds its repository.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~LocalGgufTest() override { fs::remove_all(root_); }

  std::expected<std::string, std::string> resolve(std::optional<std::string> revision, std::optional<std::string> pin,
                                                  std::string_view runtime = "docker") {
    ModelRef m;
    m.hfRepo = "org/m";
    m.revision = std::move(revision);
    m.ggufFile = std::move(pin);
    // The host root carries a trailing slash. The runtime picks the prefix: "docker" yields paths
    // under "/models/", while "process" yields paths under the host directory, as the first test
    // checks.
    return resolve_local_gguf_file(m, StagedModelRoots{root_.string() + "/", "/models/"}, runtime);
  }

  fs::path root_;
};

TEST_F(LocalGgufTest, ShardsOfOneQuantisationResolveToTheFirst) {
  const auto rev = revision_of('a');
  make_repo(root_, "org/m", rev,
            {{"m-Q4_K_M-00002-of-00002.gguf", 1}, {"m-Q4_K_M-00001-of-00002.gguf", 1}, {"mmproj-m-f16.gguf", 1}});
  // The first shard is chosen even though it was listed second, and the mmproj file does not count
  // as a second quantisation.
  EXPECT_EQ(resolve(std::nullopt, std::nullopt),
            "/models/hub/models--org--m/snapshots/" + rev + "/m-Q4_K_M-00001-of-00002.gguf");
  EXPECT_EQ(resolve(std::nullopt, std::nullopt, "process"),
            root_.string() + "/hub/models--org--m/snapshots/" + rev + "/m-Q4_K_M-00001-of-00002.gguf");
}

TEST_F(LocalGgufTest, PinsAndFailures) {
  const auto rev = revision_of('a');
  const auto other = revision_of('b');
  const auto repo = make_repo(root_, "org/m", rev, {{"m-Q4_K_M.gguf", 1}, {"m-Q8_0.gguf", 1}});
  add_snapshot(repo, other, {{"m-Q2_K.gguf", 1}});
  fs::create_directories(root_ / "hub" / "outside");
  struct Case {
    std::string_view name;
    std::optional<std::string> revision;
    std::optional<std::string> pin;
    std::string expected;
  };
  const std::string base = "/models/hub/models--org--m/snapshots/";
  // Results are compared with starts_with, so an error may carry more text after the expected
  // prefix.
  const Case cases[] = {
      {"two quantisations without a pin", std::nullopt, std::nullopt,
       "model org/m stages 2 GGUF quantisations side by side"},
      {"pin by file name", std::nullopt, "m-Q8_0.gguf", base + rev + "/m-Q8_0.gguf"},
      {"pin not staged", std::nullopt, "m-Q3_K.gguf", "model org/m does not stage the pinned GGUF file \"m-Q3_K.gguf\""},
      {"requested snapshot revision", other, std::nullopt, base + other + "/m-Q2_K.gguf"},
      // Not a snapshot revision: the refs' revision is used, never a path.
      {"revision leading out of the repository", "../../outside", "m-Q8_0.gguf", base + rev + "/m-Q8_0.gguf"},
      {"missing revision directory", revision_of('c'), "m-Q8_0.gguf", base + rev + "/m-Q8_0.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve(c.revision, c.pin);
    // Success values and error texts go into one string so a single table can check both.
    const std::string got = r ? *r : r.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
}

TEST_F(LocalGgufTest, UnstagedModels) {
  // Before make_repo runs there is no refs entry at all, which gives the "no revision ref"
  // message.
  EXPECT_EQ(resolve(std::nullopt, std::nullopt).error(), "model org/m is not staged (no revision ref)");
  const auto rev = revision_of('a');
  // A repository made with no files has a snapshot but no .gguf inside it.
  const auto repo = make_repo(root_, "org/m", rev);
  EXPECT_EQ(resolve(std::nullopt, std::nullopt).error(),
            "model org/m has no .gguf file in its staged snapshot — this engine loads a local GGUF file");
  // Refs still name the revision after its snapshot directory is deleted, which gives the
  // missing-snapshot error.
  fs::remove_all(repo / "snapshots");
  EXPECT_EQ(resolve(std::nullopt, std::nullopt).error(),
            "model org/m snapshot " + rev + " is missing from the cache");
}

}  // namespace
}  // namespace mrvn::staging::launch
