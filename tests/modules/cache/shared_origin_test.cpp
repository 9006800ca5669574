/*
 * Tests how a shared model origin is listed and probed. A mounted origin is a plain directory read
 * through the local filesystem. An NFS origin goes through an NfsOriginAccess taken from an
 * NfsOriginAccessSlot, and a slot without a client yields an access that fails each step with
 * kNfsUnsupported. PathOriginTest builds a hub with complete, incomplete and private repositories;
 * the tests check which are listed, in what order, with what sizes and metadata, and how the
 * listing limit counts.
 */
#include "modules/cache/shared_origin.hpp"

#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "json/write.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/status.hpp"
#include "runtime/clock.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;
using manifest::SharedOrigin;
using test::make_repo;
using test::revision_of;

// The access of a slot without an NFS client (a mounted origin never uses
// it).
NfsOriginAccessPtr without_nfs_client() { return NfsOriginAccessSlot().get(); }

// Keeps only the ids, in listing order, so whole listings compare in one check.
std::vector<std::string> repo_ids(const std::vector<OriginInventoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.repo_id);
  return out;
}

// A mounted origin: public repositories whose names sort differently in
// byte order and by letter, an incomplete one, and two private ones of
// which only one carries valid metadata.
class PathOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_repo(dir_.path(), "alpha/b", revision_of('a'), {{"w.bin", 10}});
    make_repo(dir_.path(), "Zeta/a", revision_of('b'), {{"w.bin", 20}});
    const auto incomplete = make_repo(dir_.path(), "org/m", revision_of('c'));
    // With its snapshots removed, org/m resolves no revision and is not listed.
    fs::remove_all(incomplete / "snapshots");
    // The private repository without a metadata file; the listing leaves it out.
    make_repo(dir_.path(), "mrvn/nometa", revision_of('d'));
    cache::PrivateModelMetadata metadata;
    metadata.handle = "mrvn/tuned";
    metadata.manifest.files = {{"w.bin", "9a129038d9a00aed0cf6a7ea059ca50a813449061ab87848cf1a13eafdf33b2c", 7}};
    metadata.manifest.total_size = 7;
    metadata.manifest.root_sha256 = cache::compute_manifest_root_sha256(metadata.manifest.files);
    // The repository's revision is the manifest root hash, so its snapshot directory carries that
    // name.
    const auto repo = make_repo(dir_.path(), "mrvn/tuned", metadata.manifest.root_sha256);
    testing::write_text((repo / "snapshots" / metadata.manifest.root_sha256 / "w.bin").string(), "weights");
    private_value_ = cache::serialize_private_model_metadata_value(metadata);
    // The metadata is written as compact JSON; the listing must return the same value as
    // private_value_.
    testing::write_text((repo / ".mrvn-private.json").string(), *json::write_compact(private_value_));
    // A plain file in the hub is skipped, not treated as an error.
    testing::write_text((join_hub_dir(dir_.path()) / "not-a-repo").string(), "x");
  }
  SharedOrigin origin() const { return SharedOrigin{SharedOrigin::Path{dir_.path().string()}}; }

  testing::TempDir dir_;
  json::Value private_value_;
};

TEST_F(PathOriginTest, ListsCompleteRepositoriesInByteOrder) {
  auto listed = collect_shared_origin_inventory(*without_nfs_client(), origin(), 10);
  ASSERT_TRUE(listed);
  // In byte order 'Z' (0x5A) sorts before 'a' (0x61), so Zeta/a comes first, unlike a letter-wise
  // sort.
  EXPECT_EQ(repo_ids(*listed), (std::vector<std::string>{"Zeta/a", "alpha/b", "mrvn/tuned"}));
  EXPECT_EQ((*listed)[0].revision, revision_of('b'));
  // The size is that of the whole repository tree as measure_tree_bytes counts it, not only the
  // 20-byte weight file.
  EXPECT_EQ((*listed)[0].size_bytes, measure_tree_bytes(join_hub_repo_dir(dir_.path(), "Zeta/a")));
  EXPECT_FALSE((*listed)[0].private_metadata);
  EXPECT_EQ((*listed)[2].private_metadata, private_value_);
}

TEST_F(PathOriginTest, TheLimitCountsListedRepositoriesOnly) {
  struct Case {
    std::size_t limit;
    std::vector<std::string> ids;
  };
  // In byte order the hub holds Zeta/a, alpha/b, mrvn/nometa, mrvn/tuned and org/m; limit 3 still
  // yields all three listed ones, so skipped entries do not use up the limit.
  const Case cases[] = {{0, {}}, {1, {"Zeta/a"}}, {3, {"Zeta/a", "alpha/b", "mrvn/tuned"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(repo_ids(list_path_origin_inventory(dir_.path(), c.limit)), c.ids);
  }
}

TEST(PathOrigin, AMissingHubOrOriginIsAnEmptyListing) {
  testing::TempDir dir;
  // A root with no hub and a root that does not exist both list as empty, not as an error.
  for (const fs::path& root : {dir.path(), dir.path() / "not-mounted"}) {
    SCOPED_TRACE(root.string());
    auto listed = collect_shared_origin_inventory(*without_nfs_client(), SharedOrigin{SharedOrigin::Path{root.string()}}, 10);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
}

TEST(PathOrigin, ProbeReasons) {
  testing::TempDir dir;
  testing::write_text(dir.file("plain-file"), "x");
  struct Case {
    fs::path path;
    std::optional<std::string> reason;
  };
  // A directory probes fine, a missing path reads as not mounted, and a file reads as not readable
  // with the system error appended.
  const Case cases[] = {
      {dir.path(), std::nullopt},
      {dir.path() / "missing", "shared origin not mounted at " + (dir.path() / "missing").string()},
      {dir.file("plain-file"),
       "shared origin not readable: " + dir.file("plain-file") + " (Not a directory (os error 20))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(probe_nfs_origin(*without_nfs_client(), SharedOrigin{SharedOrigin::Path{c.path.string()}}), c.reason);
  }
}

// An NFS access that refuses every call; it only fills the slot before the slot is emptied again.
class OtherNfs final : public NfsOriginAccess {
 public:
  std::expected<std::unique_ptr<NfsOriginSession>, std::string> open(const SharedOrigin::Nfs&) override {
    return std::unexpected(std::string("other"));
  }
  std::expected<std::vector<OriginInventoryEntry>, std::string> collect_inventory(const SharedOrigin::Nfs&,
                                                                                  std::size_t) override {
    return std::unexpected(std::string("other"));
  }
};

// Until an NFS client is put in the slot (or after it is taken out again),
// an NFS origin fails every step with one clear text and never reads as
// usable.
TEST(NfsOriginWithoutClient, FailsEveryStepClearly) {
  NfsOriginAccessSlot fresh;
  NfsOriginAccessSlot emptied;
  const auto other = std::make_shared<OtherNfs>();
  emptied.set(other);
  EXPECT_EQ(emptied.get(), other);
  // Setting nullptr returns the slot to having no client.
  emptied.set(nullptr);
  testing::TempDir dir;
  const SharedOrigin nfs{SharedOrigin::Nfs{"nas", "/models", std::nullopt}};
  for (NfsOriginAccessSlot* slot : {&fresh, &emptied}) {
    const NfsOriginAccessPtr access = slot->get();
    ASSERT_NE(access, nullptr);
    // Repeated calls to get() return the same access while the slot is unchanged.
    EXPECT_EQ(slot->get(), access) << "one access until the slot is set";
    EXPECT_EQ(probe_nfs_origin(*access, nfs), std::string(kNfsUnsupported));
    auto listed = collect_shared_origin_inventory(*access, nfs, 10);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kNfsUnsupported);

    OriginProbeCache probes(std::make_shared<rt::ManualClock>());
    // The NFS origin is required but not usable, and the reason is the same text the probe gives.
    const auto readiness = evaluate_cache_readiness_blocking(dir.path(), nfs, probes, *access);
    EXPECT_TRUE(readiness.shared_required);
    EXPECT_FALSE(readiness.shared_ok);
    EXPECT_EQ(readiness.shared_reason, std::string(kNfsUnsupported));
    // The status probe reports nothing as existing and gives no size.
    const auto status = probe_shared_origin_status_blocking(nfs, 0, *access);
    EXPECT_EQ(status["exists"], false);
    EXPECT_EQ(status["readable"], false);
    EXPECT_EQ(status["writable"], false);
    EXPECT_TRUE(status["total_gb"].is_null());
  }
}

}  // namespace
}  // namespace mrvn::cache
