/*
 * Tests `resolve_cache_disks`, which works out the cache disks, the primary download disk, the
 * read-only roots and the shared model origin. It uses the manifest, a saved host path and three
 * environment variables. The fixture unsets those variables before and after each test, and the
 * table test also unsets them per case, so no value carries over between cases.
 */
#include "modules/cache/cache_disks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

class CacheDisksTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : {"MRVN_CACHE_HOST_PATH", "HF_HOME", "MRVN_MODELS_SHARED_PATH"}) ::unsetenv(v);
  }
  static manifest::Manifest base() {
    manifest::Manifest m;
    m.dataRoot = "/data";
    return m;
  }
};

// The host path comes from MRVN_CACHE_HOST_PATH first, then HF_HOME, then the saved path, then a
// fixed default. The container path is HF_HOME when it is set and the default path otherwise. A
// value of spaces counts as set and is used as it is. Without a manifest the single disk is the
// primary, labelled models-local.
TEST_F(CacheDisksTest, DefaultDiskAndItsHostPathSources) {
  struct Case {
    const char* name;
    std::optional<std::string> cache_host_path, hf_home, saved;
    std::string host, container;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}, "/var/lib/gpu-morvane/hf-cache", "/root/.cache/huggingface"},
      {"HF_HOME only", {}, "/data/hf", {}, "/data/hf", "/data/hf"},
      {"both variables", "/mnt/c", "/data/hf", {}, "/mnt/c", "/data/hf"},
      {"saved path", {}, {}, "/saved", "/saved", "/root/.cache/huggingface"},
      {"variable before saved path", "/mnt/c", {}, "/saved", "/mnt/c", "/root/.cache/huggingface"},
      {"blanks count as set", "  ", {}, {}, "  ", "/root/.cache/huggingface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.cache_host_path) ::setenv("MRVN_CACHE_HOST_PATH", c.cache_host_path->c_str(), 1);
    if (c.hf_home) ::setenv("HF_HOME", c.hf_home->c_str(), 1);
    const auto r = resolve_cache_disks(std::nullopt, c.saved, false);
    ASSERT_EQ(r.disks.size(), 1u);
    EXPECT_EQ(r.primary_disk, r.disks[0]);
    EXPECT_EQ(r.primary_disk.host_path, c.host);
    EXPECT_EQ(r.primary_disk.container_path, c.container);
    EXPECT_EQ(r.primary_disk.label, "models-local");
    EXPECT_TRUE(r.primary_disk.is_default_download);
    EXPECT_FALSE(r.primary_disk.read_only);
    EXPECT_FALSE(r.shared_origin);
    // With no origin, shared_origin is empty while shared_origin_inventory is still true.
    EXPECT_TRUE(r.shared_origin_inventory);
  }
}

// The first manifest disk that is not read-only becomes primary, even when it comes second. Its
// blank container path falls back to the default. The read-only disk is listed as a read-only
// root, and the saved path is not used once the manifest names disks.
TEST_F(CacheDisksTest, FirstWritableManifestDiskIsPrimary) {
  auto m = base();
  m.cacheDisks = {{"/ro", "ro", std::nullopt, std::nullopt, true}, {"/rw", std::nullopt, " ", 10.0, false}};
  const auto r = resolve_cache_disks(m, "/saved", false);
  ASSERT_EQ(r.disks.size(), 2u);
  EXPECT_EQ(r.primary_disk.host_path, "/rw");
  EXPECT_EQ(r.primary_disk.container_path, "/root/.cache/huggingface");  // blank container path
  EXPECT_EQ(r.read_only_roots, (std::vector<std::string>{"/ro"}));
}

// When the manifest has only read-only disks, a default download disk is appended after them,
// taking its host path from the variable. With the last argument true, the nested directory a/b is
// created.
TEST_F(CacheDisksTest, OnlyReadOnlyDisksGetASynthesizedDefaultWhoseDirectoryIsCreated) {
  testing::TempDir dir;
  ::setenv("MRVN_CACHE_HOST_PATH", dir.file("a/b").c_str(), 1);
  auto m = base();
  m.cacheDisks = {{"/ro", std::nullopt, std::nullopt, std::nullopt, true}};
  const auto r = resolve_cache_disks(m, std::nullopt, true);
  ASSERT_EQ(r.disks.size(), 2u);
  EXPECT_EQ(r.disks[1].host_path, dir.file("a/b"));
  EXPECT_TRUE(r.disks[1].is_default_download);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b")));
}

// The origin can come from MRVN_MODELS_SHARED_PATH as a path. A value naming the primary disk's
// own directory, even with trailing separators, gives no origin. An NFS origin from the manifest
// with a blank subpath ends up with no subpath.
TEST_F(CacheDisksTest, SharedOrigin) {
  testing::TempDir dir;
  ::setenv("MRVN_CACHE_HOST_PATH", dir.path().c_str(), 1);
  ::setenv("MRVN_MODELS_SHARED_PATH", "/shared", 1);
  auto from_env = resolve_cache_disks(std::nullopt, std::nullopt, false);
  ASSERT_TRUE(from_env.shared_origin);
  EXPECT_EQ(std::get<manifest::SharedOrigin::Path>(from_env.shared_origin->value).hostPath, "/shared");

  // The same place as the primary disk (trailing separator) is no origin.
  ::setenv("MRVN_MODELS_SHARED_PATH", (dir.path().string() + "//").c_str(), 1);
  EXPECT_FALSE(resolve_cache_disks(std::nullopt, std::nullopt, false).shared_origin);

  auto m = base();
  m.sharedOrigin = manifest::SharedOrigin{manifest::SharedOrigin::Nfs{"h", "/e", " ", 2049, {}, {}, {}}};
  const auto nfs = resolve_cache_disks(m, std::nullopt, false);
  ASSERT_TRUE(nfs.shared_origin);
  EXPECT_FALSE(std::get<manifest::SharedOrigin::Nfs>(nfs.shared_origin->value).subpath);
}

}  // namespace
}  // namespace mrvn::cache
