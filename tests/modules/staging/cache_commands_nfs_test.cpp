// The origin probe and the origin delete of the staging module against the
// private NFS server.
#include <gtest/gtest.h>

#include "modules/cache/origin/nfs/access.hpp"
#include "modules/cache/origin_nfs_fixture.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/staging/cache_commands_fixture.hpp"

namespace mrvn::staging {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// The NFS origin fixture is the base, so the commands harness is already built when SetUp runs.
// SetUp then installs NFS access and overwrites the default manifest.
class CacheCommandsNfs : public test::CacheCommandsT<cache::origin::nfs::test::NfsOriginTest> {
 protected:
  // The NFS fixture's SetUp must run first so config() is ready. Its subpath, nfsPort and
  // mountPort are dereferenced unchecked while building the sharedOrigin entry, so all three must
  // be set.
  void SetUp() override {
    cache::origin::nfs::test::NfsOriginTest::SetUp();
    services_->cache->nfs_access->set(cache::origin::nfs::make_nfs_origin_access(rt::process_clock()));
    const auto c = config();
    write_manifest(R"(,"sharedOrigin":{"kind":"nfs","host":")" + c.host + R"(","export":")" + c.exportPath +
                   R"(","subpath":")" + *c.subpath + R"(","nfsPort":)" + std::to_string(*c.nfsPort) +
                   R"(,"mountPort":)" + std::to_string(*c.mountPort) + "}");
  }

  std::string label() const {
    std::string exported = config().exportPath;
    while (exported.starts_with('/')) exported.erase(0, 1);
    return "nfs://" + config().host + "/" + exported + "/" + *config().subpath;
  }
};

// 3 << 20 gives 3 MiB of weights to time. With measure set, the probe reports a numeric read rate.
// The second probe omits measure, so readMbps is null, and the absent repository reports present
// false with a null revision.
TEST_F(CacheCommandsNfs, ProbeMeasuresTheLargestBlobAndLooksTheRepositoryUp) {
  const std::string rev(40, 'a');
  make_hub_repo(dir(), "acme/o", rev, {{"model.safetensors", std::string(3 << 20, 'w')}, {"config.json", "{}"}});
  module::ModuleResult r = command("cmd:probe_origin", json::Value{{"measure", true}, {"hfRepo", "acme/o"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["configured"], true);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["detail"], nullptr);
  EXPECT_EQ((*r)["origin"], label());
  EXPECT_TRUE((*r)["readMbps"].is_number()) << r->dump();
  EXPECT_EQ((*r)["repo"], (json::Value{{"present", true}, {"revision", rev}}));

  r = command("cmd:probe_origin", json::Value{{"hfRepo", "acme/none"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["readMbps"], nullptr);
  EXPECT_EQ((*r)["repo"], (json::Value{{"present", false}, {"revision", nullptr}}));
}

// acme/keep shows that only the named repository goes. The repeated delete finds nothing and still
// succeeds, reporting deleted false rather than an error.
TEST_F(CacheCommandsNfs, DeleteOriginModelRemovesTheRepositoryAndItsMarker) {
  const fs::path repo = make_hub_repo(dir(), "acme/o", std::string(40, 'b'), {{"w.gguf", "weights"}});
  make_hub_repo(dir(), "acme/keep", std::string(40, 'c'), {{"w.gguf", "weights"}});
  mrvn::testing::write_text(cache::make_ownership_marker_path(repo).string(), "{}");
  module::ModuleResult r = command("cmd:delete_origin_model", json::Value{{"repoId", "acme/o"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, (json::Value{{"deleted", true}, {"origin", label()}}));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(cache::make_ownership_marker_path(repo)));
  EXPECT_TRUE(fs::exists(cache::join_hub_repo_dir(dir(), "acme/keep")));
  r = command("cmd:delete_origin_model", json::Value{{"repoId", "acme/o"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["deleted"], false);
}

}  // namespace
}  // namespace mrvn::staging
