/*
 * Tests the status and readiness reports of cache disks and of the shared origin. probe_dir_access
 * decides exists, readable and writable by writing and removing a probe file.
 * probe_local_disk_status and probe_cache_disk_status turn disk sizes, the 100 MiB floor and
 * reservations into JSON objects with a fixed key order. evaluate_cache_readiness_blocking judges
 * the local directory and, when one is given, the origin, and reuses NFS probe results through an
 * OriginProbeCache driven by a manual clock. FakeNfs scripts whether each NFS step succeeds and
 * records the calls, so the tests can check their order.
 */
#include "modules/cache/status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "modules/cache/child_process.hpp"
#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/shared_origin.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;
using manifest::SharedOrigin;

// The readiness with a probe cache of its own.
CacheReadiness readiness(const fs::path& primary, const std::optional<SharedOrigin>& origin) {
  // A fresh cache per call, so no probe result carries over between calls; the empty slot's access
  // answers any NFS origin with kNfsUnsupported.
  OriginProbeCache probes(std::make_shared<rt::ManualClock>());
  return evaluate_cache_readiness_blocking(primary, origin, probes, *NfsOriginAccessSlot().get());
}

// Collects keys in iteration order, so comparing with kStatusKeys also pins the output order.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The exact keys of every status object, in output order; disks and the origin share them.
const std::vector<std::string> kStatusKeys = {
    "id",       "path",     "label",    "shared",   "read_only", "is_default_download", "enabled",           "budget_gb",
    "exists",   "readable", "writable", "total_gb", "free_gb",   "available_gb",        "used_by_models_gb", "critical"};

TEST(DirAccess, ProbesLeaveNothingBehind) {
  testing::TempDir dir;
  // A missing path is neither readable nor writable.
  EXPECT_EQ(probe_dir_access(dir.path() / "missing"), (DirAccess{false, false, false}));
  EXPECT_EQ(probe_dir_access(dir.path()), (DirAccess{true, true, true}));
  // The write probe file is removed after a successful check.
  EXPECT_FALSE(fs::exists(dir.path() / ".mrvn-write-probe"));
  testing::write_text(dir.file("plain"), "x");
  // A plain file exists, but as a non-directory it is reported neither readable nor writable.
  EXPECT_EQ(probe_dir_access(dir.path() / "plain"), (DirAccess{true, false, false}));
  EXPECT_FALSE(query_disk_space_gb(dir.path() / "missing"));
  // An embedded NUL gives no space figure.
  EXPECT_FALSE(query_disk_space_gb(std::string("a\0b", 3)));
}

// Things planted at the probe's name: a hard link to a model blob keeps the
// blob's bytes, a link (dangling or to a file) neither is written through
// nor makes the disk unwritable.
TEST(DirAccess, APlantedProbeNameIsReplacedNeverWrittenThrough) {
  testing::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  fs::create_directories(cache);
  const fs::path probe = cache / ".mrvn-write-probe";
  testing::write_text(dir.file("blob"), "weights");
  testing::write_text(dir.file("elsewhere"), "keep");
  // Each plant is made in turn at the same name, which relies on the previous probe having removed
  // it.
  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"hard link to a blob", [&] { fs::create_hard_link(dir.path() / "blob", probe); }},
      {"link to a file", [&] { fs::create_symlink(dir.path() / "elsewhere", probe); }},
      {"dangling link", [&] { fs::create_symlink(dir.path() / "nowhere", probe); }},
      {"link to a directory", [&] { fs::create_directory_symlink(dir.path(), probe); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    plant();
    // In each case the probe still succeeds, so a planted name is not mistaken for an unwritable
    // disk.
    EXPECT_EQ(probe_dir_access(cache), (DirAccess{true, true, true}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
    // The blob and the link's target keep their content, and the dangling link's target was not
    // created.
    EXPECT_EQ(testing::read_text(dir.file("blob")), "weights");
    EXPECT_EQ(testing::read_text(dir.file("elsewhere")), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  }
}

// Sizes on a tmpfs of known size, in a private mount namespace.
TEST(DiskStatus, ReportsExactSizesOfATmpfs) {
  testing::TempDir dir;
  const fs::path big = dir.path() / "big";
  const fs::path small = dir.path() / "small";
  const auto status = test::run_in_child([&] {
    CHILD_CHECK(test::mount_private_tmpfs(big, "2g"));
    CHILD_CHECK(test::mount_private_tmpfs(small, "50m"));
    test::make_repo(big, "o/m", test::revision_of('a'), {{"w.bin", 10 * 1048576}});
    // Host path, then label, budget, read_only and is_default_download, as the JSON checks below
    // show.
    ResolvedCacheDisk disk{big.string(), "/c", "fast", 500.5, false, true};
    DiskReservations reservations;
    // Id 0; with true the model usage is measured, while false below leaves used_by_models_gb
    // null.
    auto s = probe_local_disk_status(disk, 0, true, reservations);
    CHILD_CHECK(s["total_gb"] == 2.0);
    CHILD_CHECK(s["free_gb"] == 1.99);         // 2048 MiB - 10 MiB
    CHILD_CHECK(s["available_gb"] == 1.89);    // minus the 100 MiB floor
    // The 10 MiB repository: 10 / 1024 ≈ 0.0098, which rounds to 0.01.
    CHILD_CHECK(s["used_by_models_gb"] == 0.01);
    CHILD_CHECK(s["budget_gb"] == 500.5);
    CHILD_CHECK(s["label"] == "fast" && s["is_default_download"] == true && s["critical"] == false);
    auto low = probe_local_disk_status(ResolvedCacheDisk{small.string(), "/c"}, 1, false, reservations);
    // The 50 MiB disk is below the 100 MiB floor, so available space is 0 and the disk is
    // critical; its total, 50 / 1024 ≈ 0.049, rounds to 0.05.
    CHILD_CHECK(low["critical"] == true);
    CHILD_CHECK(low["available_gb"] == 0.0);
    CHILD_CHECK(low["total_gb"] == 0.05);
    // Without a label, budget or measurement these fields are null, not absent, so the key set
    // stays fixed.
    CHILD_CHECK(low["used_by_models_gb"].is_null() && low["label"].is_null() && low["budget_gb"].is_null());
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0) << "failed near line " << status.exit_code;
}

TEST(DiskStatus, ListsEveryDiskThenTheOrigin) {
  testing::TempDir dir;
  testing::TempDir origin;
  const ResolvedCacheDisk present{dir.path().string(), "/c", "a", std::nullopt, false, true};
  const ResolvedCacheDisk missing{(dir.path() / "gone").string(), "/c", std::nullopt, 10.0, true, false};
  const std::vector<ResolvedCacheDisk> disks{present, missing};
  const SharedOrigin shared{SharedOrigin::Path{origin.path().string()}};
  // The probe is awaited on a test event loop and returns each disk in order, then the origin.
  const auto list = mrvn::test::run_async([&](auto) -> boost::asio::awaitable<std::vector<json::Value>> {
    auto probing =
        probe_cache_disk_status(disks, shared, std::make_shared<DiskReservations>(), NfsOriginAccessSlot().get());
    co_return co_await std::move(probing);
  });
  // Two disks plus the origin make three entries, with ids in that order.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& s : list) EXPECT_EQ(keys_of(s), kStatusKeys);
  EXPECT_EQ(list[0]["id"], 0);
  EXPECT_EQ(list[0]["exists"], true);
  // The present disk holds no repository, so its model usage is the number 0.0, not null.
  EXPECT_EQ(list[0]["used_by_models_gb"], 0.0);
  EXPECT_TRUE(list[0]["total_gb"].is_number());

  // A disk that does not exist keeps its configured fields, reports every measured field as null,
  // and is not critical.
  EXPECT_EQ(list[1].dump(), R"({"id":1,"path":")" + missing.host_path +
                                R"(","label":null,"shared":false,"read_only":true,"is_default_download":false,)"
                                R"("enabled":true,"budget_gb":10.0,"exists":false,"readable":false,"writable":false,)"
                                R"("total_gb":null,"free_gb":null,"available_gb":null,"used_by_models_gb":null,)"
                                R"("critical":false})");

  EXPECT_EQ(list[2]["id"], 2);
  // The origin comes after the disks, with a fixed label.
  EXPECT_EQ(list[2]["label"], "models-shared");
  EXPECT_EQ(list[2]["path"], origin.path().string());
  EXPECT_EQ(list[2]["shared"], true);
  EXPECT_EQ(list[2]["read_only"], false);
  EXPECT_EQ(list[2]["writable"], true);
  // A mounted origin whose directory is writable reports read_only false, but it has no available
  // or model figures.
  EXPECT_TRUE(list[2]["available_gb"].is_null() && list[2]["used_by_models_gb"].is_null());
  // Probing the origin's write access also leaves no probe file behind.
  EXPECT_FALSE(fs::exists(origin.path() / ".mrvn-write-probe"));
}

TEST(OriginLabel, FormsBothKinds) {
  EXPECT_EQ(format_origin_label(SharedOrigin{SharedOrigin::Path{"/srv/models"}}), "/srv/models");
  // Slashes are trimmed so the export and subdirectory join with single slashes and no trailing
  // one.
  EXPECT_EQ(format_origin_label(SharedOrigin{SharedOrigin::Nfs{"nas", "/export/", "/sub/dir/"}}),
            "nfs://nas/export/sub/dir");
  EXPECT_EQ(format_origin_label(SharedOrigin{SharedOrigin::Nfs{"nas", "/export", std::nullopt}}), "nfs://nas/export");
}

// A scripted NFS origin that records what it was asked.
class FakeNfs final : public NfsOriginAccess {
 public:
  // Each flag makes the matching step fail; all default to success.
  struct Script {
    bool open_ok = true;
    bool write_ok = true;
    bool fsstat_ok = true;
    bool readdir_ok = true;
  };
  class Session final : public NfsOriginSession {
   public:
    explicit Session(FakeNfs& owner) : owner_(owner) {}
    std::expected<void, std::string> readdirplus_root() override {
      owner_.calls.push_back("readdirplus");
      // The probe passes this text through unchanged as its reason.
      if (!owner_.script.readdir_ok) return std::unexpected(std::string("nfs origin readdir: NFS3ERR_ACCES"));
      return {};
    }
    std::expected<void, std::string> upload_file(std::string_view name, std::string_view bytes) override {
      owner_.calls.push_back("upload " + std::string(name) + " " + std::string(bytes));
      if (!owner_.script.write_ok) return std::unexpected(std::string("NFS3ERR_ROFS"));
      return {};
    }
    // Removal always succeeds, so a missing removal in the calls can only follow a failed upload.
    std::expected<void, std::string> remove(std::string_view name) override {
      owner_.calls.push_back("remove " + std::string(name));
      return {};
    }
    std::expected<OriginFsStat, std::string> fsstat() override {
      owner_.calls.push_back("fsstat");
      if (!owner_.script.fsstat_ok) return std::unexpected(std::string("fsstat failed"));
      // 4 GiB and 1 GiB; the first is what appears below as total_gb 4.0.
      return OriginFsStat{4ULL << 30, 1ULL << 30};
    }
    // Recording close lets the tests tell whether the session was closed.
    void close() override { owner_.calls.push_back("close"); }

   private:
    // The session writes into its owner's calls, so the owner must outlive the session.
    FakeNfs& owner_;
  };

  std::expected<std::unique_ptr<NfsOriginSession>, std::string> open(const SharedOrigin::Nfs&) override {
    calls.push_back("open");
    if (!script.open_ok) return std::unexpected(std::string("mount refused"));
    return std::make_unique<Session>(*this);
  }
  std::expected<std::vector<OriginInventoryEntry>, std::string> collect_inventory(const SharedOrigin::Nfs&,
                                                                                  std::size_t) override {
    // Listing is not under test here, so it returns an empty inventory.
    return std::vector<OriginInventoryEntry>{};
  }

  Script script;
  std::vector<std::string> calls;
};

TEST(SharedOriginStatus, ProbesAnNfsOriginStepByStep) {
  const SharedOrigin origin{SharedOrigin::Nfs{"nas", "/e", std::nullopt}};
  struct Case {
    const char* name;
    FakeNfs::Script script;
    std::vector<std::string> calls;
    DirAccess access;
    json::Value total;
  };
  // Healthy runs every step; a refused upload skips the removal and leaves writable false; a
  // failed fsstat keeps access but nulls total_gb; a failed open stops at once, with everything
  // false and no close.
  const Case cases[] = {
      {"healthy", {}, {"open", "readdirplus", "upload .mrvn-write-probe probe", "remove .mrvn-write-probe", "fsstat", "close"},
       {true, true, true}, 4.0},
      {"refuses writes", {true, false, true}, {"open", "readdirplus", "upload .mrvn-write-probe probe", "fsstat", "close"},
       {true, true, false}, 4.0},
      {"no fsstat", {true, true, false}, {"open", "readdirplus", "upload .mrvn-write-probe probe", "remove .mrvn-write-probe", "fsstat", "close"},
       {true, true, true}, nullptr},
      {"does not open", {false, true, true}, {"open"}, {false, false, false}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nfs = std::make_shared<FakeNfs>();
    nfs->script = c.script;
    // Id 2; the NFS origin is reported read-only even when the write probe succeeded.
    const auto s = probe_shared_origin_status_blocking(origin, 2, *nfs);
    EXPECT_EQ(nfs->calls, c.calls);
    EXPECT_EQ((DirAccess{s["exists"].get<bool>(), s["readable"].get<bool>(), s["writable"].get<bool>()}), c.access);
    EXPECT_EQ(s["total_gb"], c.total);
    EXPECT_EQ(s["path"], "nfs://nas/e");
    EXPECT_EQ(s["read_only"], true);
    EXPECT_TRUE(s["budget_gb"].is_null() && s["available_gb"].is_null() && s["used_by_models_gb"].is_null());
  }
  // With no origin configured, the async probe yields no status at all.
  EXPECT_FALSE(mrvn::test::run_async([](auto) -> boost::asio::awaitable<bool> {
    auto probing = probe_shared_origin_status(std::nullopt, 0, nullptr);
    auto shared = co_await std::move(probing);
    co_return shared.has_value();
  }));
}

// The origin probe closes (UMNT) only a session whose root read; one whose
// READDIRPLUS failed is dropped without UMNT.
TEST(SharedOriginStatus, TheProbeUnmountsOnlyAfterTheRootReads) {
  const SharedOrigin origin{SharedOrigin::Nfs{"nas", "/e", std::nullopt}};
  struct Case {
    const char* name;
    FakeNfs::Script script;
    std::vector<std::string> calls;
    std::optional<std::string> reason;
  };
  // This probe uses only open, READDIRPLUS and close; it makes no upload, removal or fsstat call.
  const Case cases[] = {
      {"reads", {}, {"open", "readdirplus", "close"}, std::nullopt},
      {"root does not read", {.readdir_ok = false}, {"open", "readdirplus"}, "nfs origin readdir: NFS3ERR_ACCES"},
      {"does not open", {.open_ok = false}, {"open"}, "mount refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNfs nfs;
    nfs.script = c.script;
    EXPECT_EQ(probe_nfs_origin(nfs, origin), c.reason);
    EXPECT_EQ(nfs.calls, c.calls);
  }
}

TEST(Readiness, JudgesTheLocalDirectory) {
  testing::TempDir dir;
  const auto missing = readiness(dir.path() / "nope", std::nullopt);
  // A missing local directory fails with its path in the reason; with no origin, shared is not
  // required and counts as ok.
  EXPECT_EQ(missing, (CacheReadiness{false, "local cache dir missing: " + (dir.path() / "nope").string(), false, true,
                                     std::nullopt}));
  EXPECT_EQ(readiness(dir.path(), std::nullopt), (CacheReadiness{true, std::nullopt, false, true, std::nullopt}));
  // The JSON form keeps every field, with shared_reason null.
  EXPECT_EQ(cache_readiness_to_json(missing).dump(),
            R"({"local_ok":false,"local_reason":"local cache dir missing: )" + (dir.path() / "nope").string() +
                R"(","shared_required":false,"shared_ok":true,"shared_reason":null})");

  // Permissions only bind without root's capabilities: check as nobody.
  const fs::path wo = dir.path() / "write-only";
  const fs::path ro = dir.path() / "read-only";
  const auto status = test::run_in_child([&] {
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(wo);
    fs::create_directories(ro);
    // Mode 0300 gives its owner, nobody, write and search but not read.
    CHILD_CHECK(::chown(wo.c_str(), 65534, 65534) == 0 && ::chmod(wo.c_str(), 0300) == 0);
    CHILD_CHECK(::chmod(ro.c_str(), 0555) == 0);
    // The group is dropped first, because after setresuid to an unprivileged user a later
    // setresgid would be refused.
    CHILD_CHECK(::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0);
    const auto a = readiness(wo, std::nullopt);
    // An unreadable directory still counts as ready, only with a reason; a directory that is not
    // writable fails.
    CHILD_CHECK(a.local_ok && a.local_reason == "local cache dir not readable: " + wo.string());
    const auto b = readiness(ro, std::nullopt);
    CHILD_CHECK(!b.local_ok && b.local_reason == "local cache dir not writable: " + ro.string());
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0) << "failed near line " << status.exit_code;
}

TEST(Readiness, ProbesAMountedOriginEveryTime) {
  testing::TempDir dir;
  // A mounted origin is checked on each call, and a missing path is reported as not mounted.
  const auto r = readiness(dir.path(), SharedOrigin{SharedOrigin::Path{"/no/such/origin"}});
  EXPECT_TRUE(r.local_ok);
  EXPECT_TRUE(r.shared_required);
  EXPECT_FALSE(r.shared_ok);
  EXPECT_EQ(r.shared_reason, "shared origin not mounted at /no/such/origin");
  EXPECT_TRUE(readiness(dir.path(), SharedOrigin{SharedOrigin::Path{dir.path()}}).shared_ok);
}

TEST(Readiness, ReusesAnNfsProbeForTenSeconds) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto nfs = std::make_shared<FakeNfs>();
  OriginProbeCache probes(clock);
  testing::TempDir dir;
  const SharedOrigin a{SharedOrigin::Nfs{"nas", "/e", std::nullopt}};
  const SharedOrigin b{SharedOrigin::Nfs{"nas", "/other", std::nullopt}};
  // Each open is one real NFS probe, so counting opens counts probes.
  auto opens = [&] { return std::count(nfs->calls.begin(), nfs->calls.end(), "open"); };

  EXPECT_TRUE(evaluate_cache_readiness_blocking(dir.path(), a, probes, *nfs).shared_ok);
  clock->advance(std::chrono::seconds(5));
  // A fresh probe would now fail, so a result that is still ok shows the cached one was used.
  nfs->script.open_ok = false;
  EXPECT_TRUE(evaluate_cache_readiness_blocking(dir.path(), a, probes, *nfs).shared_ok);  // cached
  EXPECT_EQ(opens(), 1);
  clock->advance(std::chrono::seconds(5));
  (void)evaluate_cache_readiness_blocking(dir.path(), a, probes, *nfs);  // exactly 10 s: fresh
  EXPECT_EQ(opens(), 1);
  clock->advance(std::chrono::seconds(1));
  // At 11 s the entry is stale: a new probe opens and fails with mount refused.
  const auto stale = evaluate_cache_readiness_blocking(dir.path(), a, probes, *nfs);
  EXPECT_EQ(opens(), 2);
  EXPECT_EQ(stale.shared_reason, "mount refused");
  (void)evaluate_cache_readiness_blocking(dir.path(), b, probes, *nfs);  // another origin
  EXPECT_EQ(opens(), 3);
  // invalidate drops the cached entries, so origin b is probed again.
  probes.invalidate();
  (void)evaluate_cache_readiness_blocking(dir.path(), b, probes, *nfs);
  EXPECT_EQ(opens(), 4);
}

}  // namespace
}  // namespace mrvn::cache
