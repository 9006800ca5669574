/*
 * Tests the model inventory of hub-layout cache roots: the digest over entries, quant-group
 * detection in snapshots, per-root entry building, the entry limit, shared origins (a mounted path
 * or NFS with a cached listing), partial rescans, and resistance to planted refs, links and
 * staging names. Repositories are built on disk with make_repo and add_snapshot, then scanned
 * through the local scan helper and compared as JSON entries. Tests whose failure could hang or
 * exhaust memory run the scan in a child process. The store test shows collect_model_inventory
 * publishing a snapshot that read() returns.
 */
#include "modules/cache/inventory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>

#include "json/write.hpp"
#include "modules/cache/child_process.hpp"
#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/origin/local.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/cache/status.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;
using test::make_repo;
using test::revision_of;

// A scan with a listing cache of its own.
ModelInventorySnapshot scan(const InventoryScanInput& input) {
  // A fresh listing cache per call means no origin listing carries over between scans; the caching
  // tests build their own cache instead.
  OriginListingCache listing(std::make_shared<rt::ManualClock>());
  return scan_model_inventory(input, listing, *NfsOriginAccessSlot().get());
}

json::Value entry(const char* text) { return json::Value::parse(text); }

TEST(InventoryDigest, FollowsTheLineRules) {
  // Expects a fixed digest for an empty entry list.
  EXPECT_EQ(compute_inventory_digest({}), "cbf29ce484222325");
  const std::string rev(40, 'a');
  // FNV-1a 64 of "org/a@{rev}@primary@q4@".
  EXPECT_EQ(compute_inventory_digest({json::Value{{"hfRepo", "org/a"}, {"revision", rev}, {"quants", {"q4"}}}}),
            "a9aa8397040dfb86");
  // Two lines sorted and joined by a line feed; quants joined by ",".
  const auto z = entry(R"({"hfRepo":"z","revision":"r","disk":"extra","quants":["k1",5,"k2"],"privateMetadata":{"v":1}})");
  const auto x = entry(R"({"hfRepo":"x","revision":null})");
  // Lines are sorted before joining, so the order of the input entries does not change the digest.
  EXPECT_EQ(compute_inventory_digest({z, x}), "0ce1a9760e0626b5");
  EXPECT_EQ(compute_inventory_digest({x, z}), "0ce1a9760e0626b5");

  // A missing disk hashes like "primary".
  EXPECT_EQ(compute_inventory_digest({entry(R"({"hfRepo":"x"})")}),
            compute_inventory_digest({entry(R"({"hfRepo":"x","disk":"primary"})")}));
  // Private metadata is part of the hashed line, so changing it changes the digest.
  EXPECT_NE(compute_inventory_digest({entry(R"({"hfRepo":"x","privateMetadata":{"a":1}})")}),
            compute_inventory_digest({entry(R"({"hfRepo":"x","privateMetadata":{"a":2}})")}));
}

TEST(QuantGroups, GroupsShardsLabelsAndPrefersTheMainSnapshot) {
  testing::TempDir dir;
  const auto main = revision_of('b');
  const auto old = revision_of('a');
  const auto repo = make_repo(dir.path(), "o/m", main,
                              {{"model-Q4_K_M-00002-of-00002.gguf", 30},
                               {"model-Q4_K_M-00001-of-00002.gguf", 20},
                               {"sub/weights.gguf", 10},
                               {"mmproj-model-f16.gguf", 5},
                               {"config.json", 7}});
  // The old snapshot repeats a Q4_K_M shard with a different size and adds a Q8_0 file. The shard
  // group must come from main (20+30=50 bytes, not 99), while Q8_0, found only in the old
  // snapshot, carries the old revision.
  test::add_snapshot(repo, old, {{"model-Q4_K_M-00001-of-00002.gguf", 99}, {"other.Q8_0.gguf", 60}});

  const auto groups = scan_snapshot_gguf_groups(repo);
  // Groups are ordered by weight ascending: weights (10), Q4_K_M (50), Q8_0 (60). Neither
  // config.json nor the mmproj file becomes one of the three groups.
  ASSERT_EQ(groups.size(), 3u);
  // An unsplit file's group key is its relative path. Without a quant token, its label is the file
  // stem.
  EXPECT_EQ(groups[0], (QuantGroup{"sub/weights.gguf", "weights", {"sub/weights.gguf"}, 10, main}));
  // Split shards share a lowercased key without the shard suffix. Their files are listed in shard
  // order and their sizes summed.
  EXPECT_EQ(groups[1], (QuantGroup{"model-q4_k_m",
                                   "Q4_K_M",
                                   {"model-Q4_K_M-00001-of-00002.gguf", "model-Q4_K_M-00002-of-00002.gguf"},
                                   50,
                                   main}));
  EXPECT_EQ(groups[2].label, "Q8_0");
  EXPECT_EQ(groups[2].revision, old);

  const auto value = serialize_quant_groups_value({groups[0]});
  EXPECT_EQ(value.dump(), R"([{"groupKey":"sub/weights.gguf","label":"weights","files":["sub/weights.gguf"],)"
                          R"("weightBytes":10,"revision":")" + main + R"("}])");
  // Keys come back in group order.
  EXPECT_EQ(collect_quant_group_keys(groups),
            (std::vector<std::string>{"sub/weights.gguf", "model-q4_k_m", "other.Q8_0.gguf"}));
}

// A split file is offered only with all its shards: one whose removal was
// killed half-way, or whose shards disagree on their count, is left out.
TEST(QuantGroups, OffersASplitFileOnlyWithEveryShard) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> files;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"all", {{"m-Q4_0-00001-of-00003.gguf", 1}, {"m-Q4_0-00002-of-00003.gguf", 1}, {"m-Q4_0-00003-of-00003.GGUF", 1}}, true},
      {"one of one", {{"m-Q4_0-00001-of-00001.gguf", 1}}, true},
      {"first missing", {{"m-Q4_0-00002-of-00003.gguf", 1}, {"m-Q4_0-00003-of-00003.gguf", 1}}, false},
      {"last missing", {{"m-Q4_0-00001-of-00003.gguf", 1}, {"m-Q4_0-00002-of-00003.gguf", 1}}, false},
      {"counts differ", {{"m-Q4_0-00001-of-00002.gguf", 1}, {"m-Q4_0-00002-of-00003.gguf", 1}}, false},
      {"beyond its count", {{"m-Q4_0-00001-of-00001.gguf", 1}, {"m-Q4_0-00002-of-00001.gguf", 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto files = c.files;
    // A zero-byte single file sorts before every 1-byte shard, so the expected keys always begin
    // with it.
    files.push_back({"single.Q8_0.gguf", 0});  // listed first: the smallest
    const auto groups = scan_snapshot_gguf_groups(make_repo(dir.path(), "o/m", revision_of('c'), files));
    std::vector<std::string> expected = {"single.Q8_0.gguf"};
    if (c.offered) expected.push_back("m-q4_0");
    EXPECT_EQ(collect_quant_group_keys(groups), expected);
  }
}

TEST(QuantGroups, KeepsTheSmallestThirtyTwo) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::size_t>> files;
  // This makes 40 single files sized 200 down to 161 bytes.
  for (int i = 0; i < 40; ++i) files.push_back({"m" + std::to_string(100 + i) + "-q4_0.gguf", std::size_t(200 - i)});
  const auto groups = scan_snapshot_gguf_groups(make_repo(dir.path(), "o/m", revision_of('c'), files));
  // Only the smallest 32 are kept, 161 through 192, in ascending order.
  ASSERT_EQ(groups.size(), kQuantGroupLimit);
  EXPECT_EQ(groups.front().weight_bytes, 161u);
  EXPECT_EQ(groups.back().weight_bytes, 192u);
}

TEST(InventoryScan, BuildsEntriesPerRootAndSkipsWhatCannotBeListed) {
  testing::TempDir primary;
  testing::TempDir extra;
  const auto rev = revision_of('d');
  make_repo(primary.path(), "org/gguf", rev, {{"m-Q4_K_M.gguf", 1000}});
  make_repo(primary.path(), "org/plain", rev, {{"model.safetensors", 24}});
  // Unparseable private metadata makes this repository unlistable, so it is skipped.
  const auto bad_private = make_repo(primary.path(), "mrvn/secret", rev, {{"w", 1}});
  testing::write_text((bad_private / ".mrvn-private.json").string(), "{not json");
  // A repository without refs, and a hub directory not named like a repository, are both left out.
  // The nonexistent root below is skipped without failing the scan.
  fs::create_directories(join_hub_repo_dir(primary.path(), "org/unresolved") / "snapshots");
  fs::create_directories(join_hub_dir(primary.path()) / "not-a-repo" / "snapshots");
  make_repo(extra.path(), "org/other", rev);

  InventoryScanInput input{{{primary.path(), "primary"}, {extra.path(), "extra"}, {"/nonexistent/root", "extra"}}};
  const auto scanned = scan(input);
  // The three entries are org/gguf and org/plain from primary, then org/other from extra.
  ASSERT_EQ(scanned.entries.size(), 3u);
  EXPECT_FALSE(scanned.truncated);

  const auto& gguf = scanned.entries[0];
  EXPECT_EQ(gguf["hfRepo"], "org/gguf");
  EXPECT_EQ(gguf["revision"], rev);
  EXPECT_EQ(gguf["disk"], "primary");
  // sizeBytes measures the whole repository directory, not just the snapshot.
  EXPECT_EQ(gguf["sizeBytes"], measure_tree_bytes(join_hub_repo_dir(primary.path(), "org/gguf")));
  EXPECT_EQ(gguf["quants"], json::Value({"m-Q4_K_M.gguf"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : gguf.items()) keys.push_back(k);
  // The JSON key order is part of the format.
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk", "quants",
                                            "quantSelections"}));

  EXPECT_EQ(scanned.entries[1]["hfRepo"], "org/plain");
  // A repository with no GGUF files carries neither quants key.
  EXPECT_FALSE(scanned.entries[1].contains("quants"));
  EXPECT_FALSE(scanned.entries[1].contains("quantSelections"));
  EXPECT_EQ(scanned.entries[2]["disk"], "extra");
  EXPECT_EQ(scanned.digest, compute_inventory_digest(scanned.entries));
}

TEST(InventoryScan, ListsAPrivateModelWithItsMetadata) {
  testing::TempDir primary;
  cache::PrivateModelMetadata metadata;
  metadata.handle = "mrvn/tuned";
  // The manifest names one 7-byte file, matching the 7-byte "weights" written into the snapshot
  // below.
  metadata.manifest.files = {{"w.bin", "9a129038d9a00aed0cf6a7ea059ca50a813449061ab87848cf1a13eafdf33b2c", 7}};
  metadata.manifest.total_size = 7;
  metadata.manifest.root_sha256 = cache::compute_manifest_root_sha256(metadata.manifest.files);
  // The snapshot directory is named by the manifest's root hash, which refs/main also holds.
  const auto repo = make_repo(primary.path(), "mrvn/tuned", metadata.manifest.root_sha256, {{"w.bin", 0}});
  testing::write_text((repo / "snapshots" / metadata.manifest.root_sha256 / "w.bin").string(), "weights");
  const auto value = cache::serialize_private_model_metadata_value(metadata);
  testing::write_text((repo / ".mrvn-private.json").string(), *json::write_compact(value));

  const auto scanned = scan(InventoryScanInput{{{primary.path(), "primary"}}});
  ASSERT_EQ(scanned.entries.size(), 1u);
  EXPECT_EQ(scanned.entries[0]["hfRepo"], "mrvn/tuned");
  // The parsed metadata file is reported back whole under privateMetadata.
  EXPECT_EQ(scanned.entries[0]["privateMetadata"], value);
}

TEST(InventoryScan, CapsAtTheLimitAndSkipsTheOrigin) {
  testing::TempDir primary;
  testing::TempDir origin;
  const auto rev = revision_of('e');
  // Creates 600 repositories, o/m1000 through o/m1599.
  for (int i = 0; i < 600; ++i) make_repo(primary.path(), "o/m" + std::to_string(1000 + i), rev);
  make_repo(origin.path(), "o/shared", rev);

  InventoryScanInput input{{{primary.path(), "primary"}}, manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path()}}};
  const auto scanned = scan(input);
  // Entries come in sorted order and stop at the limit, here o/m1000 through o/m1511. Once the
  // local roots fill the limit, the origin is not listed at all.
  ASSERT_EQ(scanned.entries.size(), kModelInventoryLimit);
  EXPECT_TRUE(scanned.truncated);
  EXPECT_EQ(scanned.entries.front()["hfRepo"], "o/m1000");
  EXPECT_EQ(scanned.entries.back()["hfRepo"], "o/m1511");
  EXPECT_TRUE(std::none_of(scanned.entries.begin(), scanned.entries.end(),
                           [](const json::Value& e) { return e["disk"] == "shared"; }));
}

TEST(InventoryScan, ListsAMountedOriginAfterTheLocalRoots) {
  testing::TempDir primary;
  testing::TempDir origin;
  const auto rev = revision_of('f');
  make_repo(primary.path(), "o/local", rev);
  make_repo(origin.path(), "o/shared", rev, {{"w.bin", 2048}});
  // An mrvn/ repository on the origin without a private metadata file is not listed.
  make_repo(origin.path(), "mrvn/nometa", rev);

  InventoryScanInput input{{{primary.path(), "primary"}}, manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path()}}};
  auto scanned = scan(input);
  ASSERT_EQ(scanned.entries.size(), 2u);
  // Origin entries come after the local ones, carry disk "shared", and have no quants. A 2048-byte
  // repository rounds to a sizeGb of 0.0.
  EXPECT_EQ(scanned.entries[1].dump(),
            R"({"hfRepo":"o/shared","revision":")" + rev + R"(","sizeGb":0.0,"sizeBytes":)" +
                std::to_string(measure_tree_bytes(join_hub_repo_dir(origin.path(), "o/shared"))) +
                R"(,"disk":"shared"})");

  // With this flag off, the same input lists only the local entry.
  input.shared_origin_inventory = false;
  EXPECT_EQ(scan(input).entries.size(), 1u);
}

// Scanning only the repositories an import handled gives what a full scan
// of the same state gives for them (added, changed, removed), keeps every
// other entry as the last scan saw it, and declines where it could differ
// from a full scan.
TEST(InventoryScan, RescansOnlyTheNamedRepositories) {
  testing::TempDir primary;
  testing::TempDir extra;
  testing::TempDir origin;
  const auto rev = revision_of('a');
  make_repo(primary.path(), "o/changed", rev, {{"m-Q4_K_M.gguf", 10}});
  make_repo(primary.path(), "o/gone", rev);
  make_repo(primary.path(), "o/kept", rev, {{"w.bin", 5}});
  make_repo(extra.path(), "o/other", rev);
  make_repo(origin.path(), "o/shared", rev);
  const InventoryScanInput input{{{primary.path(), "primary"}, {extra.path(), "extra"}},
                                 manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path()}}};
  // Before the changes there are five entries: changed, gone and kept from primary, other from
  // extra, and shared from the origin.
  const ModelInventorySnapshot before = scan(input);
  ASSERT_EQ(before.entries.size(), 5u);

  // Same revision: the Q4_K_M file stays and a Q8_0 file joins it in the snapshot.
  make_repo(primary.path(), "o/changed", rev, {{"m-Q8_0.gguf", 20}});
  make_repo(primary.path(), "o/added", rev, {{"n-Q4_K_M.gguf", 30}});
  fs::remove_all(join_hub_repo_dir(primary.path(), "o/gone"));
  // Changed too, but not named: left as the last scan saw it.
  make_repo(primary.path(), "o/kept", rev, {{"k-Q4_K_M.gguf", 40}});
  // "o/never" exists nowhere, so naming it adds nothing.
  const auto rescanned = rescan_inventory_repos(before, input, {"o/changed", "o/added", "o/gone", "o/never"});
  ASSERT_TRUE(rescanned);
  const ModelInventorySnapshot full = scan(input);
  const auto by_repo = [](const ModelInventorySnapshot& s) {
    std::map<std::string, json::Value> out;
    for (const auto& e : s.entries) out[e["hfRepo"].get<std::string>()] = e;
    return out;
  };
  auto expected = by_repo(full);
  expected["o/kept"] = by_repo(before)["o/kept"];
  EXPECT_EQ(by_repo(*rescanned), expected);
  std::vector<std::string> order;
  for (const auto& e : rescanned->entries) order.push_back(e["hfRepo"].get<std::string>());
  // The merged result keeps full-scan order: primary repositories sorted, then extra, then the
  // origin.
  EXPECT_EQ(order, (std::vector<std::string>{"o/added", "o/changed", "o/kept", "o/other", "o/shared"}));
  EXPECT_EQ(rescanned->digest, compute_inventory_digest(rescanned->entries));
  EXPECT_FALSE(rescanned->truncated);

  // A repository its writer has just measured counts those bytes.
  const auto measured = rescan_inventory_repos(before, input, {"o/added", "o/changed"}, {{"o/added", 12345}});
  ASSERT_TRUE(measured);
  EXPECT_EQ(by_repo(*measured)["o/added"]["sizeBytes"], 12345);
  EXPECT_EQ(by_repo(*measured)["o/changed"], expected["o/changed"]);

  // Where it could differ from a full scan: no full scan before, another
  // set of roots, a truncated one.
  EXPECT_FALSE(rescan_inventory_repos(ModelInventorySnapshot{}, input, {"o/changed"}));
  EXPECT_FALSE(rescan_inventory_repos(before, InventoryScanInput{{{primary.path(), "primary"}}}, {"o/changed"}));
  ModelInventorySnapshot truncated = before;
  truncated.truncated = true;
  EXPECT_FALSE(rescan_inventory_repos(truncated, input, {"o/changed"}));
}

// A hostile or half-written hub: refs that would block or never end, and
// the staging directories this cache makes beside repositories. The scan
// runs in a child with a watchdog and a memory limit, so that a hang or an
// endless read fails the test instead of the suite.
TEST(InventoryScan, PlantedRefsNeitherBlockNorExhaustMemoryAndStagingIsLeftOut) {
  testing::TempDir primary;
  testing::TempDir origin;
  const auto rev = revision_of('c');
  for (const auto& root : {primary.path(), origin.path()}) {
    make_repo(root, "o/good", rev);
    const auto fifo = make_repo(root, "o/fifo", rev);
    fs::remove(fifo / "refs" / "main");
    // Reading a FIFO with no writer would block forever.
    ASSERT_EQ(::mkfifo((fifo / "refs" / "main").c_str(), 0644), 0);
    const auto zero = make_repo(root, "o/zero", rev);
    fs::remove(zero / "refs" / "main");
    // Reading through this link would never end.
    fs::create_symlink("/dev/zero", zero / "refs" / "main");
    // Copy staging (complete, just before its rename), link staging and a
    // replaced repository waiting for removal: transient names of this cache.
    make_repo(root, "o/m.staging-tmp-" + rev, rev);
    make_repo(root, "o/m.staging-tmp", rev);
    make_repo(root, "o/m.staging-tmp-old", rev);
    // Hub names may contain these words: a real repository stays listed.
    make_repo(root, "o/m.staging-tmp-final", rev);
  }
  const auto status = test::run_in_child([&] {
    ::alarm(120);
#ifndef __SANITIZE_ADDRESS__
    // Caps the address space at 2 GiB so an unbounded read fails inside the child.
    // AddressSanitizer builds skip the cap because they reserve large address ranges.
    const rlimit limit{std::size_t{2} << 30, std::size_t{2} << 30};
    CHILD_CHECK(::setrlimit(RLIMIT_AS, &limit) == 0);
#endif
    InventoryScanInput input{{{primary.path(), "primary"}},
                             manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path()}}};
    const auto scanned = scan(input);
    std::vector<std::string> listed;
    for (const auto& e : scanned.entries) listed.push_back(e["hfRepo"].get<std::string>() + "@" + e["disk"].get<std::string>());
    // Per root, only o/good and the repository whose name merely contains "staging-tmp" are
    // listed. The FIFO and /dev/zero repositories and the three staging names are left out.
    CHILD_CHECK(listed == (std::vector<std::string>{"o/good@primary", "o/m.staging-tmp-final@primary", "o/good@shared",
                                                    "o/m.staging-tmp-final@shared"}));
    return 0;
  });
  EXPECT_EQ(status.signal, 0);
  EXPECT_EQ(status.exit_code, 0);
}

// Links planted in a hub: what a link resolves to counts only when its
// whole resolution stays inside the repository holding it. A hub
// snapshot's links to its own blobs count; nothing planted makes the
// status, the measures or the inventory walk or report anything else.
TEST(HubWalks, APlantedLinkCountsNothingOutsideItsRepository) {
  // 2^30 bytes.
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // Sizes in whole GiB of files without blocks, so that the gigabytes the
  // status reports show every byte counted.
  const auto sparse = [](const fs::path& path, std::uint64_t bytes) {
    fs::create_directories(path.parent_path());
    testing::write_text(path.string(), "");
    // resize_file sets the length without writing data, so gigabyte sizes cost no disk space.
    fs::resize_file(path, bytes);
  };
  const auto rev = revision_of('a');
  const auto other_rev = revision_of('b');
  struct Case {
    std::string name;
    // (repository "o/evil", the outside directory)
    std::function<void(const fs::path&, const fs::path&)> plant;
  };
  const auto snapshot_of = [&rev](const fs::path& repo) { return repo / "snapshots" / rev; };
  const std::vector<Case> cases = {
      {"nothing planted", [](const fs::path&, const fs::path&) {}},
      {"snapshot directory to /",
       [&](const fs::path& repo, const fs::path&) { fs::create_directory_symlink("/", repo / "snapshots" / other_rev); }},
      {"snapshot directory to a directory outside",
       [&](const fs::path& repo, const fs::path& outside) {
         fs::create_directory_symlink(outside, repo / "snapshots" / other_rev);
       }},
      {"snapshot directory out of the hub through ..",
       [&](const fs::path& repo, const fs::path& outside) {
         fs::create_directory_symlink(fs::relative(outside, repo / "snapshots"), repo / "snapshots" / other_rev);
       }},
      {"file link to /etc/passwd",
       [&](const fs::path& repo, const fs::path&) {
         fs::create_symlink("/etc/passwd", snapshot_of(repo) / "passwd.Q4_0.gguf");
       }},
      {"file link to another repository's blob",
       [&](const fs::path& repo, const fs::path&) {
         fs::create_symlink("../../../models--o--good/blobs/good", snapshot_of(repo) / "stolen.Q4_0.gguf");
       }},
      {"file link out of the hub through ..",
       [&](const fs::path& repo, const fs::path& outside) {
         fs::create_symlink(fs::relative(outside / "big.Q3_K.gguf", snapshot_of(repo)),
                            snapshot_of(repo) / "far.Q3_K.gguf");
       }},
      {"file link through a blob that leads out",
       [&](const fs::path& repo, const fs::path& outside) {
         fs::create_symlink(outside / "big.Q3_K.gguf", repo / "blobs" / "hop");
         fs::create_symlink("../../blobs/hop", snapshot_of(repo) / "hop.Q5_K.gguf");
       }},
      {"absolute link into the same repository",
       [&](const fs::path& repo, const fs::path&) {
         fs::create_symlink(repo / "blobs" / "own", snapshot_of(repo) / "abs.Q6_K.gguf");
       }},
      {"repository directory to a repository outside",
       [&](const fs::path& repo, const fs::path& outside) {
         const auto fake = make_repo(outside, "o/fake", rev);
         sparse(snapshot_of(fake) / "fake.Q2_K.gguf", 64 * kGiB);
         fs::create_directory_symlink(fake, repo.parent_path() / "models--o--fake");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    testing::TempDir outside;
    // 64 GiB outside the repository: if any planted path reached it, every measure below would
    // jump by at least 64.
    sparse(outside.path() / "big.Q3_K.gguf", 64 * kGiB);
    // Two hub-layout repositories: each snapshot file a link to its blob.
    const auto good = make_repo(root.path(), "o/good", rev);
    sparse(good / "blobs" / "good", kGiB);
    fs::create_symlink("../../blobs/good", snapshot_of(good) / "good.Q4_0.gguf");
    const auto evil = make_repo(root.path(), "o/evil", rev);
    sparse(evil / "blobs" / "own", 4 * kGiB);
    fs::create_symlink("../../blobs/own", snapshot_of(evil) / "own.Q8_0.gguf");
    c.plant(evil, outside.path());

    // Each blob once in blobs/ and once through its snapshot's link (and
    // refs/main, which holds the revision).
    DiskReservations reservations;
    const auto status = probe_local_disk_status(ResolvedCacheDisk{root.path().string(), "/c"}, 0, true, reservations);
    // (1 GiB good blob + 4 GiB own blob) × 2 = 10, because each blob counts once in blobs/ and
    // once through its snapshot link.
    EXPECT_EQ(status["used_by_models_gb"], 10.0);
    // Counting unique files, the blob counts once: 4 GiB plus the 40-byte refs/main.
    EXPECT_EQ(measure_tree_unique_bytes(evil), 4 * kGiB + rev.size());
    // Following links, the blob counts twice. Nothing planted adds to either measure.
    EXPECT_EQ(measure_tree_bytes_following_links(evil), 8 * kGiB + rev.size());

    // The same hub as a mounted origin: its listing of the main snapshot.
    const auto origin_listing = origin::list_path_origin_snapshots(root.path(), "o/evil");
    ASSERT_TRUE(origin_listing && *origin_listing) << (origin_listing ? "none" : origin_listing.error());
    ASSERT_EQ((*origin_listing)->files.size(), 1u);
    EXPECT_EQ((*origin_listing)->files[0].path, "own.Q8_0.gguf");
    EXPECT_EQ((*origin_listing)->total_bytes, 4 * kGiB);
    // o/fake either does not exist or, in one case, is a directory link to outside; either way no
    // listing is returned.
    const auto fake = origin::list_path_origin_snapshots(root.path(), "o/fake");
    EXPECT_TRUE(fake && !*fake);

    const auto scanned = scan(InventoryScanInput{{{root.path(), "primary"}}});
    std::vector<std::string> listed;
    for (const auto& e : scanned.entries) {
      // A repository without quant selections dumps as null.
      listed.push_back(e["hfRepo"].get<std::string>() + " " + e.value("quantSelections", json::Value()).dump());
    }
    const auto selection = [&rev](const std::string& file, std::uint64_t bytes) {
      // The label is the text between the first and last dots: "own.Q8_0.gguf" gives "Q8_0".
      const auto label = file.substr(file.find('.') + 1, file.rfind('.') - file.find('.') - 1);
      return json::Value::array({json::Value{{"groupKey", file}, {"label", label}, {"files", {file}},
                                             {"weightBytes", bytes}, {"revision", rev}}})
          .dump();
    };
    // Only o/evil and o/good appear, in sorted order, each with just its own blob's group; the
    // linked o/fake is never listed.
    EXPECT_EQ(listed, (std::vector<std::string>{"o/evil " + selection("own.Q8_0.gguf", 4 * kGiB),
                                                "o/good " + selection("good.Q4_0.gguf", kGiB)}));
  }
}

class CountingNfs final : public NfsOriginAccess {
 public:
  std::expected<std::unique_ptr<NfsOriginSession>, std::string> open(const manifest::SharedOrigin::Nfs&) override {
    return std::unexpected(std::string("unreachable"));
  }
  std::expected<std::vector<OriginInventoryEntry>, std::string> collect_inventory(const manifest::SharedOrigin::Nfs&,
                                                                                  std::size_t limit) override {
    ++listings;
    last_limit = limit;
    return std::vector<OriginInventoryEntry>{{"o/remote", std::nullopt, std::nullopt, 5}};
  }
  std::atomic<int> listings{0};
  std::size_t last_limit = 0;
};

TEST(InventoryScan, CachesAnNfsListingForSixtySeconds) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto nfs = std::make_shared<CountingNfs>();
  OriginListingCache listing(clock);
  testing::TempDir primary;
  make_repo(primary.path(), "o/local", revision_of('1'));
  InventoryScanInput input{{{primary.path(), "primary"}},
                           manifest::SharedOrigin{manifest::SharedOrigin::Nfs{"h", "/e/", std::nullopt}}};

  auto first = scan_model_inventory(input, listing, *nfs);
  ASSERT_EQ(first.entries.size(), 2u);
  // The remote entry comes after the local one, with a null revision.
  EXPECT_EQ(first.entries[1]["revision"], nullptr);
  // The origin is asked for up to 512 entries.
  EXPECT_EQ(nfs->last_limit, 512u);
  clock->advance(std::chrono::seconds(30));
  // After 30 s the cached listing is reused, so the count stays at 1.
  EXPECT_EQ(scan_model_inventory(input, listing, *nfs).entries.size(), 2u);
  EXPECT_EQ(nfs->listings, 1);
  // The listing is now 61 s old, past the 60 s bound, so it is fetched again.
  clock->advance(std::chrono::seconds(31));
  (void)scan_model_inventory(input, listing, *nfs);
  EXPECT_EQ(nfs->listings, 2);
  // A different origin misses at once.
  input.shared_origin = manifest::SharedOrigin{manifest::SharedOrigin::Nfs{"h2", "/e", std::nullopt}};
  (void)scan_model_inventory(input, listing, *nfs);
  EXPECT_EQ(nfs->listings, 3);
}

TEST(OriginInventoryCache, HitsOnlyForACompleteOrLargeEnoughListing) {
  auto clock = std::make_shared<rt::ManualClock>();
  const std::vector<OriginInventoryEntry> three{{"a", {}, {}, 1}, {"b", {}, {}, 2}, {"c", {}, {}, 3}};
  OriginListingCache cache(clock);
  // Storing three entries under a limit of 3 marks the listing as possibly cut short.
  cache.store("L", 3, three);  // full: more may exist
  // A lookup wanting more than 3 misses, while one wanting 2 hits and gets only 2.
  EXPECT_FALSE(cache.lookup("L", 4, std::chrono::seconds(60)));
  EXPECT_EQ(cache.lookup("L", 2, std::chrono::seconds(60))->size(), 2u);
  EXPECT_FALSE(cache.lookup("M", 2, std::chrono::seconds(60)));
  // Three entries under a limit of 10 means the listing is complete, so any limit hits and gets
  // all 3.
  cache.store("L", 10, three);  // complete
  EXPECT_EQ(cache.lookup("L", 50, std::chrono::seconds(60))->size(), 3u);
  clock->advance(std::chrono::seconds(60));
  // Exactly 60 s old still hits, and 1 ns more misses, so the age bound is inclusive.
  EXPECT_TRUE(cache.lookup("L", 5, std::chrono::seconds(60)));
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache.lookup("L", 5, std::chrono::seconds(60)));
}

TEST(CollectModelInventory, PublishesTheSnapshot) {
  testing::TempDir primary;
  make_repo(primary.path(), "o/one", revision_of('2'));
  const InventoryScanInput input{{{primary.path(), "primary"}}};
  auto store = std::make_shared<ModelInventoryStore>(std::make_shared<rt::ManualClock>());
  mrvn::test::run_async([&](auto) -> boost::asio::awaitable<void> {
    // Scans and writes the snapshot into store; read() below must return it with a digest matching
    // its entries.
    auto collecting = collect_model_inventory(input, store, NfsOriginAccessSlot().get());
    co_await std::move(collecting);
  });
  const auto snapshot = store->read();
  ASSERT_EQ(snapshot.entries.size(), 1u);
  EXPECT_EQ(snapshot.digest, compute_inventory_digest(snapshot.entries));
}

}  // namespace
}  // namespace mrvn::cache
