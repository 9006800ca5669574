/*
 * Tests for the manifest text format. parse_manifest reads JSON text with strict top-level keys
 * and errors that carry a position, and manifest_from_value gives the same messages without one.
 * render_manifest writes every key in declaration order with two-space indentation, sorted maps
 * and no final newline. validate_manifest runs its checks in a fixed order and returns the first
 * failure. kAllKeys is the key list that unknown-key messages carry, and with_members builds the
 * smallest accepted object plus extra members.
 */
#include "modules/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace mrvn::manifest {
namespace {

// Also the order render_manifest writes the top-level keys in.
constexpr std::string_view kAllKeys =
    "expected one of `schemaVersion`, `image`, `containerName`, `mode`, `cluster`, `networkMode`, `gpus`, "
    "`restartPolicy`, `dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, "
    "`secretsRef`, `ledBinary`, `peerServe`, `eviction`, `externalRental`";

// image and dataRoot are the two required fields, so this object with no members is the smallest
// one parse_manifest accepts.
std::string with_members(std::string_view members) {
  std::string text = R"({"image": "", "dataRoot": "/data")";
  if (!members.empty()) {
    text += ", ";
    text += members;
  }
  text += "}";
  return text;
}

// Dereferences without a check; these manifests are expected to render.
std::string render(const Manifest& m) { return *render_manifest(m); }

// The smallest file equals a default Manifest with only dataRoot set. Rendering still writes every
// key, with null, [] or {} for empty values.
TEST(ManifestRead, SmallestFileTakesEveryDefaultAndWritesAllKeys) {
  auto m = parse_manifest(R"({"image": "", "dataRoot": "/data"})");
  ASSERT_TRUE(m) << m.error();
  Manifest expected;
  expected.dataRoot = "/data";
  EXPECT_EQ(*m, expected);
  EXPECT_EQ(render(*m),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"image\": \"\",\n"
            "  \"containerName\": \"gpu-morvane\",\n"
            "  \"mode\": \"worker\",\n"
            "  \"cluster\": \"default\",\n"
            "  \"networkMode\": \"host\",\n"
            "  \"gpus\": \"all\",\n"
            "  \"restartPolicy\": \"unless-stopped\",\n"
            "  \"dataRoot\": \"/data\",\n"
            "  \"cacheDisks\": [],\n"
            "  \"sharedOrigin\": null,\n"
            "  \"sharedOriginInventory\": true,\n"
            "  \"ports\": {},\n"
            "  \"env\": {},\n"
            "  \"secretsRef\": {},\n"
            "  \"ledBinary\": null,\n"
            "  \"peerServe\": {\n"
            "    \"enabled\": true,\n"
            "    \"aggregateMiBps\": 0,\n"
            "    \"maxSessions\": 4\n"
            "  },\n"
            "  \"eviction\": {\n"
            "    \"allowUnmanaged\": false,\n"
            "    \"freeSpaceFloorGb\": null\n"
            "  },\n"
            "  \"externalRental\": false\n"
            "}");
}

// Shows that output ignores input key order: maps are sorted by byte value, so "Z" comes before
// "a"; budgetGb 2 is written as 2.0; absent optional fields come out as null; and the
// "aggregateMibps" spelling is read but written as aggregateMiBps.
TEST(ManifestWrite, FullManifestIsWrittenInDeclarationOrder) {
  // Keys in an unusual order, maps unsorted, integral floating point values.
  auto m = parse_manifest(R"({
    "externalRental": true,
    "eviction": {"freeSpaceFloorGb": 15.6, "allowUnmanaged": true},
    "peerServe": {"maxSessions": 8, "aggregateMibps": 50, "enabled": false},
    "ledBinary": "/usr/bin/led",
    "secretsRef": {"b": "vault:b", "a": "vault:a"},
    "env": {"b": "2", "Z": "1", "a": "3"},
    "ports": {"web": 8080, "api": 80},
    "sharedOriginInventory": false,
    "sharedOrigin": {"gid": 7, "export": "/exp", "host": "nas", "kind": "nfs", "nfsPort": 2049},
    "cacheDisks": [{"readOnly": true, "budgetGb": 2, "hostPath": "/mnt/a"}, {"hostPath": "/mnt/b", "label": "B", "budgetGb": 1.5, "containerPath": "/c"}],
    "dataRoot": "/data",
    "restartPolicy": "always",
    "gpus": [0, 2],
    "networkMode": "bridge",
    "cluster": "c1",
    "mode": "m",
    "containerName": "w",
    "image": "img:1",
    "schemaVersion": 3
  })");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(render(*m),
            "{\n"
            "  \"schemaVersion\": 3,\n"
            "  \"image\": \"img:1\",\n"
            "  \"containerName\": \"w\",\n"
            "  \"mode\": \"m\",\n"
            "  \"cluster\": \"c1\",\n"
            "  \"networkMode\": \"bridge\",\n"
            "  \"gpus\": [\n"
            "    0,\n"
            "    2\n"
            "  ],\n"
            "  \"restartPolicy\": \"always\",\n"
            "  \"dataRoot\": \"/data\",\n"
            "  \"cacheDisks\": [\n"
            "    {\n"
            "      \"hostPath\": \"/mnt/a\",\n"
            "      \"label\": null,\n"
            "      \"containerPath\": null,\n"
            "      \"budgetGb\": 2.0,\n"
            "      \"readOnly\": true\n"
            "    },\n"
            "    {\n"
            "      \"hostPath\": \"/mnt/b\",\n"
            "      \"label\": \"B\",\n"
            "      \"containerPath\": \"/c\",\n"
            "      \"budgetGb\": 1.5,\n"
            "      \"readOnly\": false\n"
            "    }\n"
            "  ],\n"
            "  \"sharedOrigin\": {\n"
            "    \"kind\": \"nfs\",\n"
            "    \"host\": \"nas\",\n"
            "    \"export\": \"/exp\",\n"
            "    \"subpath\": null,\n"
            "    \"nfsPort\": 2049,\n"
            "    \"mountPort\": null,\n"
            "    \"uid\": null,\n"
            "    \"gid\": 7\n"
            "  },\n"
            "  \"sharedOriginInventory\": false,\n"
            "  \"ports\": {\n"
            "    \"api\": 80,\n"
            "    \"web\": 8080\n"
            "  },\n"
            "  \"env\": {\n"
            "    \"Z\": \"1\",\n"
            "    \"a\": \"3\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"secretsRef\": {\n"
            "    \"a\": \"vault:a\",\n"
            "    \"b\": \"vault:b\"\n"
            "  },\n"
            "  \"ledBinary\": \"/usr/bin/led\",\n"
            "  \"peerServe\": {\n"
            "    \"enabled\": false,\n"
            "    \"aggregateMiBps\": 50,\n"
            "    \"maxSessions\": 8\n"
            "  },\n"
            "  \"eviction\": {\n"
            "    \"allowUnmanaged\": true,\n"
            "    \"freeSpaceFloorGb\": 15.6\n"
            "  },\n"
            "  \"externalRental\": true\n"
            "}");
  // What is written reads back to the same manifest.
  EXPECT_EQ(*parse_manifest(render(*m)), *m);
}

// A path origin is written as kind "path" plus hostPath alone. An infinite budgetGb becomes null,
// since JSON has no infinity, and 100.0 keeps its decimal point.
TEST(ManifestWrite, PathOriginAndNonFiniteNumbers) {
  Manifest m;
  m.dataRoot = "/d";
  m.sharedOrigin = SharedOrigin{SharedOrigin::Path{"/mnt/origin"}};
  m.cacheDisks.push_back(
      CacheDisk{"/mnt/a", std::nullopt, std::nullopt, std::numeric_limits<double>::infinity(), false});
  m.eviction.freeSpaceFloorGb = 100.0;
  const auto text = render(m);
  EXPECT_NE(text.find("  \"sharedOrigin\": {\n    \"kind\": \"path\",\n    \"hostPath\": \"/mnt/origin\"\n  },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"budgetGb\": null"), std::string::npos);
  EXPECT_NE(text.find("\"freeSpaceFloorGb\": 100.0"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

// Unknown keys are rejected at the top level but skipped inside peerServe and cache disks. null is
// accepted only for optional fields, and numbers must fit their integer type. 1e0 counts as
// floating point, and a byte-order mark or a trailing value is refused.
TEST(ManifestRead, Rules) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // prefix of the message; empty: accepted
  };
  const Case cases[] = {
      {"empty object names image", "{}", "missing field `image`"},
      {"only image names dataRoot", R"({"image": ""})", "missing field `dataRoot`"},
      {"case differs from a key", with_members(R"("DataRoot": "/x")"),
       "unknown field `DataRoot`, " + std::string(kAllKeys)},
      {"comment key", with_members(R"("_comment": "x")"), "unknown field `_comment`, " + std::string(kAllKeys)},
      {"unknown key in peerServe is skipped", with_members(R"("peerServe": {"x": {"y": [1]}})"), ""},
      {"unknown key in a cache disk is skipped", with_members(R"("cacheDisks": [{"hostPath": "/a", "x": 1}])"), ""},
      {"containerName null", with_members(R"("containerName": null)"), "invalid type: null, expected a string"},
      {"ledBinary null", with_members(R"("ledBinary": null)"), ""},
      {"sharedOrigin null", with_members(R"("sharedOrigin": null)"), ""},
      {"peerServe null", with_members(R"("peerServe": null)"), "invalid type: null, expected struct PeerServe"},
      {"both spellings of aggregateMiBps", with_members(R"("peerServe": {"aggregateMiBps": 1, "aggregateMibps": 2})"),
       "duplicate field `aggregateMiBps`"},
      {"repeated top-level key", R"({"image": "", "dataRoot": "/a", "image": "x"})", "duplicate field `image`"},
      {"gpus negative", with_members(R"("gpus": [0, -1])"), "data did not match any variant of untagged enum Gpus"},
      {"gpus fraction", with_members(R"("gpus": [0.5])"), "data did not match any variant of untagged enum Gpus"},
      {"gpus number", with_members(R"("gpus": 3)"), "data did not match any variant of untagged enum Gpus"},
      {"gpus null", with_members(R"("gpus": null)"), "data did not match any variant of untagged enum Gpus"},
      {"nfsPort above 16 bits",
       with_members(R"("sharedOrigin": {"kind": "nfs", "host": "h", "export": "/e", "nfsPort": 70000})"),
       "invalid value: integer `70000`, expected u16"},
      {"port above 16 bits", with_members(R"("ports": {"a": 65536})"), "invalid value: integer `65536`, expected u16"},
      {"schemaVersion with exponent", with_members(R"("schemaVersion": 1e0)"),
       "invalid type: floating point `1.0`, expected u32"},
      {"maxSessions negative", with_members(R"("peerServe": {"maxSessions": -4})"),
       "invalid value: integer `-4`, expected u32"},
      {"budgetGb fraction", with_members(R"("cacheDisks": [{"hostPath": "/a", "budgetGb": 1.5}])"), ""},
      {"cache disk without hostPath", with_members(R"("cacheDisks": [{"label": "x"}])"), "missing field `hostPath`"},
      {"origin of another kind", with_members(R"("sharedOrigin": {"kind": "smb"})"),
       "unknown variant `smb`, expected one of `path`, `nfs`"},
      {"origin without kind", with_members(R"("sharedOrigin": {"hostPath": "/o"})"), "missing field `kind`"},
      {"origin kind twice", with_members(R"("sharedOrigin": {"kind": "path", "hostPath": "/o", "kind": "nfs"})"),
       "duplicate field `kind`"},
      {"path origin with a host key",
       with_members(R"("sharedOrigin": {"kind": "path", "hostPath": "/o", "host": "h"})"), ""},
      {"nfs origin without host", with_members(R"("sharedOrigin": {"kind": "nfs", "export": "/e"})"),
       "missing field `host`"},
      {"nfs origin without export", with_members(R"("sharedOrigin": {"kind": "nfs", "host": "h"})"),
       "missing field `export`"},
      {"origin as a string", with_members(R"("sharedOrigin": "nfs")"),
       "invalid type: string \"nfs\", expected internally tagged enum SharedOrigin"},
      {"env value not text", with_members(R"("env": {"A": 1})"), "invalid type: integer `1`, expected a string"},
      {"not an object", "[]", "invalid type: sequence, expected struct Manifest"},
      {"byte-order mark", "\xEF\xBB\xBF" + with_members(""), "expected value at line 1 column 1"},
      {"second value", with_members("") + " {}", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error();
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().starts_with(c.error)) << m.error();
      // Every rejection of text reports where it happened.
      EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
    }
  }
}

// aggregateMibps fills aggregateMiBps. A repeated env key keeps its last value ("2"), where a
// repeated field is an error. An integral budgetGb reads as 2.0, and a path origin ignores a stray
// host key.
TEST(ManifestRead, ValuesOfTheReadingRules) {
  auto m = parse_manifest(with_members(
      R"("peerServe": {"aggregateMibps": 50}, "gpus": [0, 2], "env": {"A": "1", "A": "2"},
         "cacheDisks": [{"hostPath": "/a", "budgetGb": 2}], "ledBinary": null,
         "sharedOrigin": {"kind": "path", "hostPath": "/o", "host": "h"})"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->peerServe.aggregateMiBps, 50u);
  EXPECT_EQ(m->gpus, (Gpus{std::vector<std::uint32_t>{0, 2}}));
  EXPECT_EQ(m->env.at("A"), "2");
  EXPECT_EQ(m->cacheDisks.at(0).budgetGb, 2.0);
  EXPECT_EQ(m->ledBinary, std::nullopt);
  EXPECT_EQ(m->sharedOrigin, (SharedOrigin{SharedOrigin::Path{"/o"}}));
  // Absent and null read the same where null is allowed.
  EXPECT_EQ(*parse_manifest(with_members(R"("ledBinary": null)")), *parse_manifest(with_members("")));
}

TEST(ManifestRead, ErrorsInTextCarryTheirPosition) {
  auto m = parse_manifest("{\n  \"image\": \"\",\n  \"dataRoot\": \"/d\",\n  \"Image\": 1\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "unknown field `Image`, " + std::string(kAllKeys) + " at line 4 column 9");
  // The same value held in memory gives the message alone.
  auto v = manifest_from_value(*json::parse(R"({"image": "", "dataRoot": "/d", "Image": 1})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "unknown field `Image`, " + std::string(kAllKeys));
}

// The checks run on dataRoot, then containerName, then maxSessions, and only the first failure is
// returned. "data root first" breaks all three but reports dataRoot, and Unicode spaces count as
// blank.
TEST(ManifestValidate, ChecksInOrder) {
  struct Case {
    std::string_view name;
    std::string data_root;
    std::string container_name;
    std::uint32_t max_sessions;
    std::string error;
  };
  const Case cases[] = {
      {"acceptable", "/d", "c", 1, ""},
      {"blank data root", "   ", "c", 1, "manifest.dataRoot is empty"},
      {"unicode blank data root", "\u00a0\u2003", "c", 1, "manifest.dataRoot is empty"},
      {"data root first", "", "", 0, "manifest.dataRoot is empty"},
      {"blank container name", "/d", " \t", 0, "manifest.containerName is empty"},
      {"no sessions", "/d", "c", 0, "manifest.peerServe.maxSessions must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.dataRoot = c.data_root;
    m.containerName = c.container_name;
    m.peerServe.maxSessions = c.max_sessions;
    auto r = validate_manifest(m);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Reading does not validate.
  EXPECT_TRUE(parse_manifest(R"({"image": "", "dataRoot": "   ", "peerServe": {"maxSessions": 0}})"));
}

}  // namespace
}  // namespace mrvn::manifest
