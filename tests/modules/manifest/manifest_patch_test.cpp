/*
 * Tests apply_manifest_patch, which merges a JSON object into a Manifest member by member. null
 * deletes a map key, returns a member to its default or removes an optional; lists and gpus are
 * replaced whole; secretsRef may not be patched. Any failure leaves the manifest exactly as it
 * was, with an error that carries no position. It also checks that manifest_to_value round-trips,
 * that summarize_manifest gives fourteen members, and that ManifestSummaryCache answers as a fresh
 * read of the manifest or worker-state file would after each kind of change.
 */
#include "modules/manifest/manifest_patch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/manifest/worker_state.hpp"
#include "support/subprocess.hpp"

namespace mrvn::manifest {
namespace {

// Test inputs are all valid JSON, so the parse result is dereferenced directly.
json::Value j(std::string_view text) { return *json::parse(text); }

// The base every case starts from; peerServe.enabled is false here so that resetting it to its
// default, true, shows as a change.
Manifest base_manifest() {
  return *parse_manifest(R"({
    "image": "img", "dataRoot": "/data",
    "env": {"A": "1", "B": "2", "C": "3"},
    "ports": {"api": 80},
    "secretsRef": {"S": "ref"},
    "cacheDisks": [{"hostPath": "/mnt/a"}, {"hostPath": "/mnt/b"}],
    "peerServe": {"enabled": false, "maxSessions": 2, "aggregateMiBps": 10},
    "eviction": {"allowUnmanaged": true, "freeSpaceFloorGb": 5.0},
    "sharedOrigin": {"kind": "nfs", "host": "nas", "export": "/e", "subpath": "models", "uid": 1000}
  })");
}

// Each case applies its patch to one copy of the base and hand-edits another copy; the two must
// then be equal.
TEST(ManifestPatch, MergesByMember) {
  struct Case {
    std::string_view name;
    std::string patch;
    std::function<void(Manifest&)> expect;  // applied to the base to give the expected result
  };
  const Case cases[] = {
      {"empty patch", "{}", [](Manifest&) {}},
      {"env: null deletes, text sets, others kept", R"({"env": {"A": null, "D": "4", "B": "9"}})",
       [](Manifest& m) {
         // A removed by null, B overwritten, C kept, D added.
         m.env = {{"B", "9"}, {"C", "3"}, {"D", "4"}};
       }},
      {"ports merged by name", R"({"ports": {"web": 8080}})", [](Manifest& m) { m.ports["web"] = 8080; }},
      {"peerServe: one member", R"({"peerServe": {"maxSessions": 8}})",
       [](Manifest& m) { m.peerServe.maxSessions = 8; }},
      {"peerServe: null returns a member to its default", R"({"peerServe": {"enabled": null}})",
       [](Manifest& m) { m.peerServe.enabled = true; }},
      {"eviction: null floor becomes absent", R"({"eviction": {"freeSpaceFloorGb": null}})",
       [](Manifest& m) { m.eviction.freeSpaceFloorGb.reset(); }},
      {"cacheDisks replaced whole", R"({"cacheDisks": [{"hostPath": "/mnt/z"}]})",
       [](Manifest& m) { m.cacheDisks = {CacheDisk{"/mnt/z"}}; }},
      {"cacheDisks emptied", R"({"cacheDisks": []})", [](Manifest& m) { m.cacheDisks.clear(); }},
      {"gpus replaced", R"({"gpus": [1]})", [](Manifest& m) { m.gpus = Gpus{std::vector<std::uint32_t>{1}}; }},
      {"image emptied", R"({"image": ""})", [](Manifest& m) { m.image = ""; }},
      {"sharedOrigin: one member kept the rest", R"({"sharedOrigin": {"host": "nas2"}})",
       [](Manifest& m) { std::get<SharedOrigin::Nfs>(m.sharedOrigin->value).host = "nas2"; }},
      {"sharedOrigin removed", R"({"sharedOrigin": null})", [](Manifest& m) { m.sharedOrigin.reset(); }},
      {"nfs origin turned into a path origin", R"({"sharedOrigin": {"kind": "path", "hostPath": "/p"}})",
       [](Manifest& m) { m.sharedOrigin = SharedOrigin{SharedOrigin::Path{"/p"}}; }},
      {"ledBinary set then", R"({"ledBinary": "/bin/led", "externalRental": true})",
       [](Manifest& m) {
         m.ledBinary = "/bin/led";
         m.externalRental = true;
       }},
  };
  // Each case starts from fresh copies, so no case sees another's changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = base_manifest();
    Manifest expected = base_manifest();
    c.expect(expected);
    auto r = apply_manifest_patch(m, j(c.patch));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(m, expected);
  }
}

// Every failure must match the prefix, carry no " at line " position, and leave the manifest equal
// to the base.
TEST(ManifestPatch, FailuresLeaveTheManifestUnchanged) {
  struct Case {
    std::string_view name;
    std::string patch;
    std::string error;  // prefix
  };
  // In the second secretsRef case the unknown "bogus" comes first, yet the secretsRef refusal is
  // the one reported.
  const Case cases[] = {
      {"not an object", R"([1])", "patch must be a JSON object"},
      {"null", "null", "patch must be a JSON object"},
      {"secretsRef with its value", R"({"secretsRef": {"S": "ref"}})", "secretsRef cannot be modified via patch"},
      {"secretsRef null, before anything else", R"({"bogus": 1, "secretsRef": null})",
       "secretsRef cannot be modified via patch"},
      {"unknown key, no position", R"({"bogus": 1})", "unknown field `bogus`, expected one of `schemaVersion`"},
      {"env value of the wrong type", R"({"env": {"A": 5}})", "invalid type: integer `5`, expected a string"},
      {"image null", R"({"image": null})", "invalid type: null, expected a string"},
      {"maxSessions 0", R"({"peerServe": {"maxSessions": 0}})", "manifest.peerServe.maxSessions must be positive"},
      {"dataRoot blank", R"({"dataRoot": " "})", "manifest.dataRoot is empty"},
      {"required origin member removed", R"({"sharedOrigin": {"host": null}})", "missing field `host`"},
      {"both spellings", R"({"peerServe": {"aggregateMibps": 1}})", "duplicate field `aggregateMiBps`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = base_manifest();
    auto r = apply_manifest_patch(m, j(c.patch));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(r.error().find(" at line "), std::string::npos) << r.error();
    EXPECT_EQ(m, base_manifest());
  }
}

// Once the origin is removed, a partial origin has nothing to merge into, so kind is required. A
// complete origin without subpath leaves subpath absent.
TEST(ManifestPatch, OriginMustBeCompleteWhenTheManifestHasNone) {
  Manifest m = base_manifest();
  ASSERT_TRUE(apply_manifest_patch(m, j(R"({"sharedOrigin": null})")));
  auto r = apply_manifest_patch(m, j(R"({"sharedOrigin": {"host": "nas"}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `kind`");
  ASSERT_TRUE(apply_manifest_patch(m, j(R"({"sharedOrigin": {"kind": "nfs", "host": "n", "export": "/x"}})")));
  EXPECT_EQ(std::get<SharedOrigin::Nfs>(m.sharedOrigin->value).subpath, std::nullopt);
}

// Validation runs even for an empty patch, so an already invalid manifest is refused.
TEST(ManifestPatch, EmptyPatchOnAnInvalidManifestFailsValidation) {
  Manifest m = base_manifest();
  m.containerName = "";
  auto r = apply_manifest_patch(m, j("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "manifest.containerName is empty");
}

// Writing manifest_to_value pretty gives the same text as render_manifest, and reading the value
// back gives the original.
TEST(ManifestValue, HoldsTheWrittenContent) {
  const Manifest m = base_manifest();
  const auto v = manifest_to_value(m);
  EXPECT_EQ(*json::write_pretty(v), *render_manifest(m));
  EXPECT_EQ(*manifest_from_value(v), m);
}

// The summary leaves out env and secret values; secretKeys lists only the key names, in order A
// then B, whatever order they were set in.
TEST(ManifestSummary, FourteenMembersWithoutSecretsOrEnvironment) {
  Manifest m = base_manifest();
  m.secretsRef = {{"B", "secret-b"}, {"A", "secret-a"}};
  EXPECT_EQ(*json::write_compact(summarize_manifest(m)),
            R"({"schemaVersion":1,"image":"img","containerName":"gpu-morvane","mode":"worker","cluster":"default",)"
            R"("networkMode":"host","gpus":"all","dataRoot":"/data","cacheDisks":[)"
            R"({"hostPath":"/mnt/a","label":null,"containerPath":null,"budgetGb":null,"readOnly":false},)"
            R"({"hostPath":"/mnt/b","label":null,"containerPath":null,"budgetGb":null,"readOnly":false}],)"
            R"("ports":{"api":80},"secretKeys":["A","B"],"ledBinary":null,)"
            R"("peerServe":{"enabled":false,"aggregateMiBps":10,"maxSessions":2},"externalRental":false})");
}

// Empty lists are shown as empty arrays rather than left out, a missing ledBinary is null, and a
// GPU list appears as a JSON array.
TEST(ManifestSummary, EmptyListsAndNoLedTool) {
  Manifest m;
  m.dataRoot = "/d";
  m.gpus = Gpus{std::vector<std::uint32_t>{0, 1}};
  const auto s = summarize_manifest(m);
  EXPECT_EQ(s.size(), 14u);
  EXPECT_EQ(s["cacheDisks"], json::Value::array());
  EXPECT_EQ(s["secretKeys"], json::Value::array());
  EXPECT_TRUE(s["ledBinary"].is_null());
  EXPECT_EQ(s["gpus"], j("[0, 1]"));
}

}  // namespace
}  // namespace mrvn::manifest

namespace mrvn::manifest {
namespace {

// The summary cache follows every change of the file: a replacement (new
// inode), an in-place rewrite, removal and a return.
TEST(ManifestSummaryCache, SummaryFollowsEveryChangeOfTheFile) {
  // A missing file gives a null summary.
  testing::TempDir dir;
  const auto path = dir.path() / "manifest.json";
  ManifestSummaryCache cache;
  EXPECT_TRUE(cache.summary(path).is_null());

  Manifest m = base_manifest();
  ASSERT_TRUE(write_manifest_file(m, path).has_value());
  EXPECT_EQ(cache.summary(path)["image"], "img");
  // Asking twice without a change gives the same answer.
  EXPECT_EQ(cache.summary(path)["image"], "img");

  // Same-length image, so the rewritten file keeps its size and size alone cannot reveal the
  // change.
  m.image = "im2";  // same length: the rewrite keeps the size
  ASSERT_TRUE(write_manifest_file(m, path).has_value());
  EXPECT_EQ(cache.summary(path)["image"], "im2");

  const std::string text = testing::read_text(path.string());
  const auto at = text.find("im2");
  // im3 is spliced in for im2, the same length again, as an in-place rewrite of the file.
  testing::write_text(path.string(), text.substr(0, at) + "im3" + text.substr(at + 3));
  EXPECT_EQ(cache.summary(path)["image"], "im3");

  // After removal the summary is null again, and the file that comes back is read anew.
  std::filesystem::remove(path);
  EXPECT_TRUE(cache.summary(path).is_null());
  ASSERT_TRUE(write_manifest_file(m, path).has_value());
  EXPECT_EQ(cache.summary(path)["image"], "im2");
}

// The manifest and its summary are one snapshot: a file whose last change
// is settled is read once for both and kept; a rewrite and a removal show
// in both.
TEST(ManifestSummaryCache, ManifestAndSummaryAreOneSnapshot) {
  testing::TempDir dir;
  const auto path = dir.path() / "manifest.json";
  ManifestSummaryCache cache;
  EXPECT_EQ(cache.manifest(path), nullptr);

  Manifest m = base_manifest();
  ASSERT_TRUE(write_manifest_file(m, path).has_value());
  // Waits more than a second so the file's last change counts as settled and the parsed manifest
  // is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // settled: kept once read
  EXPECT_EQ(cache.summary(path)["image"], "img");
  const auto kept = cache.manifest(path);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->image, "img");
  // Pointer equality shows the kept manifest was returned, not read again.
  EXPECT_EQ(cache.manifest(path), kept) << "read again";

  m.image = "im2";
  // A rewrite after settling must still be seen by both manifest() and summary().
  ASSERT_TRUE(write_manifest_file(m, path).has_value());
  const auto rewritten = cache.manifest(path);
  ASSERT_NE(rewritten, nullptr);
  EXPECT_EQ(rewritten->image, "im2");
  EXPECT_EQ(cache.summary(path)["image"], "im2");

  std::filesystem::remove(path);
  EXPECT_EQ(cache.manifest(path), nullptr);
  EXPECT_TRUE(cache.summary(path).is_null());
}

// The local models folder of the worker state beside the manifest gives
// what reading the state gives at every step: missing, recorded, kept once
// settled, rewritten in place with the same size, replaced, unreadable,
// removed.
TEST(ManifestSummaryCache, LocalModelsPathAnswersAsReadingTheWorkerStateDoes) {
  // local_models_path looks up the worker state at resolve_worker_state_path(manifest_path); each
  // step compares it with a direct load_worker_state, asked twice.
  testing::TempDir dir;
  const auto manifest_path = dir.path() / "manifest.json";
  const auto state = resolve_worker_state_path(manifest_path);
  ManifestSummaryCache cache;
  auto expect_as_read = [&](const std::optional<std::string>& expected) {
    auto read = load_worker_state(state);
    const std::optional<std::string> direct = read ? read->localModelsPath : std::nullopt;
    EXPECT_EQ(direct, expected) << "the reading itself";
    EXPECT_EQ(cache.local_models_path(manifest_path), expected);
    EXPECT_EQ(cache.local_models_path(manifest_path), expected) << "asked again";
  };
  // Saves a state with only localModelsPath set; the ASSERT inside the lambda returns only from
  // the lambda.
  auto record = [&](const std::string& folder) {
    WorkerLocalState recorded;
    recorded.localModelsPath = folder;
    ASSERT_TRUE(save_worker_state(state, recorded).has_value());
  };

  expect_as_read(std::nullopt);
  record("/models/a");
  expect_as_read("/models/a");
  // Past the settle time, the recorded value must still come back once it is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // settled: kept once read
  expect_as_read("/models/a");

  const std::string text = testing::read_text(state.string());
  const auto at = text.find("/models/a");
  ASSERT_NE(at, std::string::npos);
  // 9 is the length of "/models/a"; "/models/b" replaces it in place, with the size unchanged.
  testing::write_text(state.string(), text.substr(0, at) + "/models/b" + text.substr(at + 9));
  expect_as_read("/models/b");

  record("/models/c");
  expect_as_read("/models/c");
  // Unparsable state reads as no folder, for the cache as for the direct load.
  testing::write_text(state.string(), "{not json");
  expect_as_read(std::nullopt);
  record("/models/d");
  expect_as_read("/models/d");
  std::filesystem::remove(state);
  expect_as_read(std::nullopt);
}

}  // namespace
}  // namespace mrvn::manifest
