/*
 * Tests validate_import_request, which checks an import payload against the preflight plan it
 * carries in `expected` before any import runs. Two consistent baselines are built: a hub-cache
 * request with two repositories, three units and one unit selected, and a raw-weights request with
 * a single unit. The Refusals table changes one field of a baseline per case and expects one exact
 * error text. The suite also covers the repository and unit checks called on their own, safe
 * repository ids for selected units, and the 2048-unit bound together with a time limit.
 */
#include "modules/model_import/validate/import_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "modules/model_import/plan/unit_id.hpp"
#include "modules/model_import/source/source_paths.hpp"

namespace mrvn::model_import {
namespace {

// Every mode is available with no reason, so mode checks pass unless a case replaces one of them.
const ProbeModes kAll{{true, std::nullopt}, {true, std::nullopt}, {true, std::nullopt}};

// An empty key makes a Repository unit hashed under "repository" and labelled by the repo; any
// other key makes a GgufQuant hashed under "gguf_quant" and labelled by the key. The id depends on
// kind, repo, revision and key, so the two quants of "o/a" get distinct ids.
ProbeImportUnit hub_unit(const std::string& repo, const std::string& revision, const std::string& key,
                         std::uint64_t size) {
  ProbeImportUnit u;
  u.kind = key.empty() ? ImportUnitKind::Repository : ImportUnitKind::GgufQuant;
  u.id = hash_import_unit_id(key.empty() ? "repository" : "gguf_quant", repo, revision, key);
  u.label = key.empty() ? repo : key;
  u.size_bytes = size;
  u.modes = kAll;
  u.hf_repo = repo;
  u.revision = revision;
  u.group_key = key;
  return u;
}

/// A hub preflight: "o/a" with two quants, "o/b" as one repository unit.
ImportModelFolderPayload hub_request() {
  ImportModelFolderPayload p;
  p.operationId = "op-1";
  p.path = "/data/models";
  p.mode = ImportMode::Copy;
  auto& e = p.expected;
  e.kind = ModelFolderKind::HubCache;
  e.canonicalPath = "/data/models";
  const std::string rev_a(40, 'a');
  // A 64-character upper-case revision passes the repository checks, while "abc" is refused.
  const std::string rev_b(64, 'B');
  e.units = {hub_unit("o/a", rev_a, "q4.gguf", 10), hub_unit("o/a", rev_a, "q8.gguf", 20), hub_unit("o/b", rev_b, "", 5)};
  // sizeBytes 30 is the sum of the two quant units (10 + 20), and o/b's 5 brings totalBytes to 35;
  // the plan checks compare these sums and repoCount.
  ProbeRepository a{"o/a", rev_a, 30, "hub/models--o--a", {e.units[0].id, e.units[1].id}, true, kAll};
  ProbeRepository b{"o/b", rev_b, 5, "models--o--b", {e.units[2].id}, true, kAll};
  e.repositories = {a, b};
  e.repoCount = 2;
  e.totalBytes = 35;
  e.modes = kAll;
  // Only the q4 quant is selected, so Copy passes but Move is refused as a partial move of o/a.
  p.selectedUnitIds = {e.units[0].id};
  return p;
}

// The raw unit's id hashes the path with empty revision and key; repoCount 1 and totalBytes 12
// match the single unit's size, which the raw shape checks require.
ImportModelFolderPayload raw_request() {
  ImportModelFolderPayload p;
  p.operationId = "op-2";
  p.path = "/data/raw";
  p.mode = ImportMode::Link;
  p.slug = "my-model";
  auto& e = p.expected;
  e.kind = ModelFolderKind::RawWeights;
  e.canonicalPath = "/data/raw";
  e.repoCount = 1;
  e.totalBytes = 12;
  e.suggestedSlug = "my-model";
  ProbeImportUnit u;
  u.kind = ImportUnitKind::RawWeights;
  u.id = hash_import_unit_id("raw_weights", "/data/raw", "", "");
  u.label = "my-model";
  u.size_bytes = 12;
  u.modes = kAll;
  e.units = {u};
  e.modes = kAll;
  p.selectedUnitIds = {u.id};
  return p;
}

// Maps success to nullopt and failure to its error text, so each test can compare against a plain
// string.
std::optional<std::string> check(const ImportModelFolderPayload& p) {
  auto r = validate_import_request(p);
  return r ? std::nullopt : std::optional(r.error().to_string());
}

TEST(ImportRequest, ConsistentRequestsPass) {
  EXPECT_EQ(check(hub_request()), std::nullopt);
  EXPECT_EQ(check(raw_request()), std::nullopt);
  auto no_digest = raw_request();
  // A raw request may carry a lowercase 64-character expectedRootSha256; the upper-case case below
  // is refused.
  no_digest.expectedRootSha256 = std::string(64, 'f');
  EXPECT_EQ(check(no_digest), std::nullopt);
}

TEST(ImportRequest, Refusals) {
  using Change = std::function<void(ImportModelFolderPayload&)>;
  struct Case {
    std::string name;
    bool raw;
    Change change;
    std::string error;
  };
  const std::string subset = "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units";
  const std::string ids = "bad payload: expected import unit ids must be unique lowercase sha256 digests";
  const std::string plan = "bad payload: expected Hugging Face repository plan is inconsistent";
  const std::string match = "bad payload: expected import units do not match their repositories";
  const std::vector<Case> cases = {
      {"id 129 bytes", false, [](auto& p) { p.operationId = std::string(129, 'x'); },
       "bad payload: operationId must contain 1 to 128 characters"},
      {"id 43 three-byte chars", false, [](auto& p) {
         // Each appended literal is three bytes, so 43 of them make 129 bytes; the refusal shows
         // that the 1-to-128 limit counts bytes, not characters.
         p.operationId.clear();
         for (int i = 0; i < 43; ++i) p.operationId += "\xe2\x82\xac";
       },
       "bad payload: operationId must contain 1 to 128 characters"},
      {"id blank", false, [](auto& p) { p.operationId = "   "; },
       "bad payload: operationId must contain 1 to 128 characters"},
      {"path blank", false, [](auto& p) { p.path = " "; }, "bad payload: path is required"},
      {"path relative", false, [](auto& p) { p.path = "data"; }, "bad payload: path must be absolute"},
      {"path traversal", false, [](auto& p) { p.path = "/data/../x"; }, "path traversal ('..') is not allowed"},
      {"path not canonical", false, [](auto& p) { p.path = "/data/models/"; },
       "bad payload: path must equal the canonical path returned by the preflight"},
      {"total off by one", false, [](auto& p) { p.expected.totalBytes += 1; }, plan},
      {"repo count", false, [](auto& p) { p.expected.repoCount = 3; }, plan},
      {"size 2^53", false, [](auto& p) {
         // The total is raised by the same amount so the sum check still holds; the repository
         // size itself is refused at 2^53.
         p.expected.repositories[1].sizeBytes = kSafeIntegerLimit;
         p.expected.totalBytes = 30 + kSafeIntegerLimit;
       },
       plan},
      {"blank repo", false, [](auto& p) { p.expected.repositories[0].hfRepo = " "; }, plan},
      {"short revision", false, [](auto& p) { p.expected.repositories[0].revision = "abc"; }, plan},
      {"no unit ids", false, [](auto& p) { p.expected.repositories[0].unitIds.clear(); }, plan},
      {"relative path", false, [](auto& p) { p.expected.repositories[0].sourceRelativePath = "a/../b"; }, plan},
      {"raw shape", true, [](auto& p) { p.expected.repoCount = 2; },
       "bad payload: raw weights require one anonymous expected repository"},
      {"raw size", true, [](auto& p) { p.expected.totalBytes = 13; },
       "bad payload: raw weights require one anonymous expected repository"},
      {"no units", true, [](auto& p) {
         // The raw baseline is switched to a hub cache with one repository so that only the empty
         // unit list is wrong, and the unit-count bound answers.
         p.expected.kind = ModelFolderKind::HubCache;
         p.expected.repositories = {ProbeRepository{"o/a", std::string(40, 'a'), 12, ".", {"x"}, true, kAll}};
         p.expected.units.clear();
       },
       "bad payload: expected import units must contain 1 to 2048 entries"},
      {"upper-case unit id", false, [](auto& p) {
         // Only the hex letters of the id change case; the digits stay as they are.
         for (auto& c : p.expected.units[2].id) c = static_cast<char>(std::toupper(c));
       },
       ids},
      {"unit size 2^53", false, [](auto& p) { p.expected.units[2].size_bytes = kSafeIntegerLimit; }, ids},
      {"duplicate unit ids", false, [](auto& p) { p.expected.units[1].id = p.expected.units[0].id; }, ids},
      {"empty selection", false, [](auto& p) { p.selectedUnitIds.clear(); }, subset},
      {"selected twice", false, [](auto& p) { p.selectedUnitIds.push_back(p.selectedUnitIds[0]); }, subset},
      {"unknown selection", false, [](auto& p) { p.selectedUnitIds = {std::string(64, '0')}; }, subset},
      {"copy unavailable", false, [](auto& p) { p.expected.units[0].modes.copy = {false, std::nullopt}; },
       "bad payload: selected import mode Copy is unavailable"},
      {"link with reason", false, [](auto& p) {
         // A Link refusal uses the unit's own reason as the error text, where Copy without a
         // reason gets a generic message.
         p.mode = ImportMode::Link;
         p.expected.units[0].modes.link = {false, "on another filesystem"};
       },
       "bad payload: on another filesystem"},
      {"partial move", false, [](auto& p) { p.mode = ImportMode::Move; },
       "bad payload: .move requires every import unit of repository o/a"},
      {"unit under two repositories", false, [](auto& p) {
         // The repository lists and the units must map one to one, so the same id listed under two
         // repositories is refused like a missing or unknown id.
         p.expected.repositories[1].unitIds.push_back(p.expected.units[0].id);
       },
       match},
      {"unit of no repository", false, [](auto& p) { p.expected.repositories[0].unitIds.pop_back(); }, match},
      {"unknown listed id", false, [](auto& p) { p.expected.repositories[1].unitIds = {std::string(64, '0')}; }, match},
      {"wrong repository", false, [](auto& p) { p.expected.units[2].hf_repo = "o/c"; }, match},
      {"wrong revision", false, [](auto& p) { p.expected.units[2].revision = std::string(64, 'c'); }, match},
      {"hub with empty slug", false, [](auto& p) { p.slug = ""; },
       "bad payload: Hugging Face imports require their probed repository plan and no slug"},
      {"hub with digest", false, [](auto& p) { p.expectedRootSha256 = std::string(64, 'a'); },
       "bad payload: Hugging Face imports require their probed repository plan and no slug"},
      {"raw without slug", true, [](auto& p) { p.slug.reset(); }, "bad payload: slug is required for raw weights"},
      {"raw slug upper case", true, [](auto& p) { p.slug = "My-model"; },
       "bad payload: slug must already be normalized by the private model rule"},
      {"raw slug space", true, [](auto& p) { p.slug = "my model"; },
       "bad payload: slug must already be normalized by the private model rule"},
      {"raw slug empty", true, [](auto& p) { p.slug = ""; },
       "bad payload: slug must already be normalized by the private model rule"},
      {"raw slug too long", true, [](auto& p) { p.slug = std::string(65, 'a'); },
       "bad payload: slug must already be normalized by the private model rule"},
      {"raw digest upper case", true, [](auto& p) { p.expectedRootSha256 = std::string(64, 'F'); },
       "bad payload: expectedRootSha256 must be a lowercase sha256 digest"},
  };
  // Each case starts from a fresh baseline, so changes never build on one another.
  for (const auto& c : cases) {
    auto p = c.raw ? raw_request() : hub_request();
    c.change(p);
    EXPECT_EQ(check(p), std::optional(c.error)) << c.name;
  }
}

TEST(ImportRequest, PassingVariants) {
  auto p = hub_request();
  // 128 bytes is the inclusive upper bound.
  p.operationId = std::string(128, 'x');
  EXPECT_EQ(check(p), std::nullopt);
  // Surrounding spaces are accepted; only an id that is all blank was refused above.
  p.operationId = " x ";
  EXPECT_EQ(check(p), std::nullopt);
  p = hub_request();
  p.mode = ImportMode::Move;
  // Move needs every unit of each touched repository; o/b is untouched, so selecting both o/a
  // quants is enough.
  p.selectedUnitIds = {p.expected.units[0].id, p.expected.units[1].id};
  EXPECT_EQ(check(p), std::nullopt);
  p.mode = ImportMode::Copy;
  p.selectedUnitIds = {p.expected.units[1].id};
  EXPECT_EQ(check(p), std::nullopt);
  // An unselected unit's unavailable mode does not matter.
  p.expected.units[0].modes.copy = {false, "no"};
  // Mode availability is checked only for selected units, and units[0] is no longer selected.
  EXPECT_EQ(check(p), std::nullopt);

  // The delete command runs the repository and unit checks without a mode.
  p = hub_request();
  // Unit 0 stays selected; with no mode the mode checks are skipped and the unit check passes,
  // while passing Move makes it fail.
  p.expected.units[0].modes.move = {false, "x"};
  EXPECT_TRUE(validate_expected_repositories(p.expected).has_value());
  EXPECT_TRUE(validate_expected_units(p.expected, p.selectedUnitIds, std::nullopt).has_value());
  EXPECT_FALSE(validate_expected_units(p.expected, p.selectedUnitIds, ImportMode::Move).has_value());
}

// Only a safe repository id reaches the cache: a selected repository of
// another id is refused, an unselected one is not imported.
TEST(ImportRequest, SelectedRepositoriesNeedSafeIds) {
  // Both the repository and its unit get the unsafe name so the unit-to-repository match still
  // holds, and only the safety rule can answer.
  for (const std::string unsafe : {"../../../tmp/evil", "..", "o/b/c", "o/b c", "./b", "o\\b"}) {
    SCOPED_TRACE(unsafe);
    auto p = hub_request();
    p.expected.repositories[1].hfRepo = unsafe;
    p.expected.units[2].hf_repo = unsafe;
    // While o/b's unit is unselected, its unsafe id is accepted.
    EXPECT_EQ(check(p), std::nullopt);
    p.selectedUnitIds = {p.expected.units[2].id};
    EXPECT_EQ(check(p), "bad payload: hfRepo " + unsafe + " is not a safe repository id");
  }
}

TEST(ImportRequest, TwoThousandUnitsAreCheckedQuickly) {
  ImportModelFolderPayload p;
  p.operationId = "op";
  p.path = "/data/models";
  p.mode = ImportMode::Move;
  p.expected.kind = ModelFolderKind::HubCache;
  p.expected.canonicalPath = p.path;
  // sizeBytes starts at 0 and is set at 450, once the 2048 one-byte units exist.
  ProbeRepository repo{"o/a", std::string(40, 'a'), 0, ".", {}, true, kAll};
  for (int i = 0; i < 2048; ++i) {
    auto u = hub_unit("o/a", repo.revision, "q" + std::to_string(i) + ".gguf", 1);
    repo.unitIds.push_back(u.id);
    p.selectedUnitIds.push_back(u.id);
    p.expected.units.push_back(std::move(u));
  }
  repo.sizeBytes = 2048;
  p.expected.repositories = {repo};
  p.expected.repoCount = 1;
  p.expected.totalBytes = 2048;
  const auto start = std::chrono::steady_clock::now();
  // Ten full validations of 2048 units, with all of them selected under Move, must finish within
  // two seconds.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(check(p), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // The 2049th unit is not listed by any repository, yet the count bound answers, so the count is
  // checked before units are matched to repositories.
  p.expected.units.push_back(hub_unit("o/a", repo.revision, "extra.gguf", 1));
  EXPECT_EQ(check(p), "bad payload: expected import units must contain 1 to 2048 entries");
}

}  // namespace
}  // namespace mrvn::model_import
