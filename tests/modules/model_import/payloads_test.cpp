/*
 * Tests for the model-import wire payloads: a preflight (probe) response is written to JSON in a
 * fixed key order and read back equal, text that is not UTF-8 is refused, and command payloads are
 * read with exact refusal messages. Every test builds on `sample_preflight`, a hub-cache folder
 * with one repository and two units (a repository and a GGUF quant) that all carry the same mode
 * set. Tests change copies of its JSON form and then decode them. Command payloads refuse unknown
 * keys, while the preflight nested in them as `expected` ignores keys it does not know, at any
 * depth.
 */
#include "modules/model_import/payloads.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace mrvn::model_import {
namespace {

// Records a test failure that shows the text when parsing fails, then returns a default Value so
// the test can go on to its later checks.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Returns an empty string when writing fails, after recording the failure, so a comparison against
// the expected text fails instead of crashing.
std::string compact(const json::Value& v) {
  auto t = json::write_compact(v);
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

// A reason of `std::nullopt` is written as `"reason":null`, as the expected `modes` text in the
// first test shows.
ProbeModes all_modes() {
  ProbeModes m;
  m.link = {true, std::nullopt};
  m.move = {false, "Move needs the primary cache's filesystem."};
  m.copy = {true, std::nullopt};
  return m;
}

// The repository's `unitIds` list the ids of both units ('1' × 64 and '2' × 64), and `totalBytes`,
// `sizeBytes` and each unit's `size_bytes` are all 30.
ProbeModelFolderResponse sample_preflight() {
  ProbeModelFolderResponse p;
  p.kind = ModelFolderKind::HubCache;
  p.canonicalPath = "/mnt/models/hub";
  p.repoCount = 1;
  p.totalBytes = 30;
  p.sourceOwnership = SourceOwnership::External;
  p.suggestedSlug = std::nullopt;
  ProbeRepository r;
  r.hfRepo = "acme/tiny";
  r.revision = std::string(40, 'a');
  r.sizeBytes = 30;
  r.sourceRelativePath = "models--acme--tiny";
  r.unitIds = {std::string(64, '1'), std::string(64, '2')};
  r.rootFullyListed = true;
  r.modes = all_modes();
  p.repositories.push_back(r);
  ProbeImportUnit repo;
  repo.kind = ImportUnitKind::Repository;
  repo.id = std::string(64, '1');
  repo.label = "acme/tiny";
  repo.size_bytes = 30;
  repo.modes = all_modes();
  repo.hf_repo = "acme/tiny";
  repo.revision = r.revision;
  p.units.push_back(repo);
  // The quant starts as a copy of the repository unit, so it keeps `size_bytes` 30, the modes,
  // `hf_repo` and `revision`, and gains only the quant-only members. Its `weight_bytes` 20 plus
  // `shared_bytes` 10 equals those 30.
  ProbeImportUnit quant = repo;
  quant.kind = ImportUnitKind::GgufQuant;
  quant.id = std::string(64, '2');
  quant.label = "acme/tiny Q4_K_M";
  quant.group_key = "tiny-q4_k_m.gguf";
  quant.weight_bytes = 20;
  quant.shared_bytes = 10;
  quant.shard_count = 2;
  p.units.push_back(quant);
  p.modes = all_modes();
  return p;
}

// The expected text fixes the writer's order. Common unit keys come first (`kind`, `id`, `label`,
// `size_bytes`, `modes`, `hf_repo`, `revision`), then the quant-only keys. An empty
// `suggestedSlug` is written as null, not left out, and a repository unit has no `group_key`.
TEST(ModelImportPayloads, PreflightIsWrittenInWireOrderAndReadsBackEqual) {
  auto p = sample_preflight();
  auto written = write_probe_response(p);
  ASSERT_TRUE(written.has_value()) << written.error();
  const std::string modes =
      R"({"link":{"available":true,"reason":null},"move":{"available":false,"reason":"Move needs the primary cache's filesystem."},"copy":{"available":true,"reason":null}})";
  const std::string expected =
      R"({"kind":"hub_cache","canonicalPath":"/mnt/models/hub","repoCount":1,"totalBytes":30,"sourceOwnership":"external","suggestedSlug":null,)"
      R"("repositories":[{"hfRepo":"acme/tiny","revision":")" +
      std::string(40, 'a') + R"(","sizeBytes":30,"sourceRelativePath":"models--acme--tiny","unitIds":[")" +
      std::string(64, '1') + R"(",")" + std::string(64, '2') + R"("],"rootFullyListed":true,"modes":)" + modes +
      R"(}],"units":[{"kind":"repository","id":")" + std::string(64, '1') +
      R"(","label":"acme/tiny","size_bytes":30,"modes":)" + modes + R"(,"hf_repo":"acme/tiny","revision":")" +
      std::string(40, 'a') + R"("},{"kind":"gguf_quant","id":")" + std::string(64, '2') +
      R"(","label":"acme/tiny Q4_K_M","size_bytes":30,"modes":)" + modes +
      R"(,"hf_repo":"acme/tiny","revision":")" + std::string(40, 'a') +
      R"(","group_key":"tiny-q4_k_m.gguf","weight_bytes":20,"shared_bytes":10,"shard_count":2}],"modes":)" + modes +
      "}";
  EXPECT_EQ(compact(*written), expected);

  // `decode` reads the written Value directly. The later `decode_text` goes through the compact
  // string, which covers the text parser as well.
  auto back = json::decode<ProbeModelFolderResponse>(*written);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);

  // Through text too, with a slug and a raw weights unit.
  p.kind = ModelFolderKind::RawWeights;
  p.suggestedSlug = "tiny";
  p.repositories.clear();
  ProbeImportUnit raw;
  raw.kind = ImportUnitKind::RawWeights;
  raw.id = std::string(64, '3');
  raw.label = "tiny";
  raw.size_bytes = 5;
  raw.modes = all_modes();
  p.units = {raw};
  // A raw weights unit is written without `hf_repo`, so the key must not appear anywhere in the
  // text once `repositories` is empty.
  auto text = compact(*write_probe_response(p));
  EXPECT_EQ(text.find("hf_repo"), std::string::npos);
  auto again = json::decode_text<ProbeModelFolderResponse>(text);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, p);
}

TEST(ModelImportPayloads, ReplyRefusesTextsThatAreNotUtf8) {
  auto p = sample_preflight();
  // The lone byte 0xff makes the string invalid UTF-8. The reply builder must fail with kind
  // `Failed` and the prefixed message, not emit the byte.
  p.canonicalPath = "/mnt/\xff";
  auto reply = probe_reply_json(p);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), module::ModuleError::Kind::Failed);
  EXPECT_TRUE(reply.error().text().starts_with("cannot serialize preflight: ")) << reply.error().text();
}

// Unknown keys are ignored at the top, in `modes`, in a mode, in a repository and in a unit. A
// quant-only key on a repository unit is ignored too, and the result still equals the untouched
// sample.
TEST(ModelImportPayloads, PreflightReadsLenientlyAtEveryDepth) {
  auto v = *write_probe_response(sample_preflight());
  v["addedByController"] = json::Value::array();
  v["modes"]["link"]["extra"] = 1;
  v["modes"]["extra"] = "x";
  v["repositories"][0]["extra"] = {{"a", 1}};
  v["units"][0]["group_key"] = "belongs to another variant";
  v["units"][1]["extra"] = nullptr;
  // The copy mode's reason is empty in the sample, so a missing `reason` key reads the same as
  // `null`.
  v["modes"]["copy"].erase("reason");
  auto back = json::decode<ProbeModelFolderResponse>(v);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, sample_preflight());
}

// `extra_members` is spliced in right after `"mode"` and must end with a comma. The payload links
// the folder and selects only the repository unit ('1' × 64).
std::string import_payload_text(std::string_view extra_members = "") {
  return R"({"operationId":"op-1","path":"/mnt/models/hub","mode":"link",)" + std::string(extra_members) +
         R"("expected":)" + compact(*write_probe_response(sample_preflight())) + R"(,"selectedUnitIds":[")" +
         std::string(64, '1') + R"("]})";
}

TEST(ModelImportPayloads, ImportPayloadReads) {
  auto p = json::decode<ImportModelFolderPayload>(parse(import_payload_text()));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->operationId, "op-1");
  EXPECT_EQ(p->mode, ImportMode::Link);
  EXPECT_FALSE(p->slug.has_value());
  EXPECT_FALSE(p->expectedRootSha256.has_value());
  EXPECT_EQ(p->expected, sample_preflight());

  // Explicit nulls for the optional `slug` and `expectedRootSha256` read the same as absent keys,
  // so both payloads compare equal.
  auto nulls = json::decode<ImportModelFolderPayload>(
      parse(import_payload_text(R"("slug":null,"expectedRootSha256":null,)")));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, *p);

  // Payloads differing only in a key the controller added to `expected` are equal.
  auto v = parse(import_payload_text());
  v["expected"]["units"][0]["modes"]["move"]["note"] = "x";
  EXPECT_EQ(*json::decode<ImportModelFolderPayload>(v), *p);

  // A key given twice counts once, with its last value.
  auto twice = json::decode<ProbeModelFolderPayload>(parse(R"({"path":"/a","path":"/b"})"));
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  EXPECT_EQ(twice->path, "/b");
}

TEST(ModelImportPayloads, RefusalMessages) {
  const std::string import_keys =
      "one of `operationId`, `path`, `mode`, `slug`, `expectedRootSha256`, `expected`, `selectedUnitIds`";
  // Builds a changed copy of the first unit. A patch key starting with "-" whose value is null
  // erases the key without the dash (for example `"-kind":null` removes `kind`). Any other key is
  // set to its value.
  auto unit_with = [](std::string_view member) {
    auto v = *write_probe_response(sample_preflight());
    json::Value unit = v["units"][0];
    auto patch = parse(member);
    for (auto& [k, item] : patch.items()) {
      if (item.is_null() && k.starts_with("-")) {
        unit.erase(k.substr(1));
      } else {
        unit[k] = item;
      }
    }
    return unit;
  };
  struct Case {
    std::string name;
    std::function<std::optional<std::string>()> read;
    std::string message;
  };
  // Each reader returns nothing on success or the error's text. `read_payload` errors carry the
  // "bad payload: " prefix, while a bare `json::decode` of a unit reports only the message.
  auto probe = [](std::string text) {
    return [text] {
      auto r = read_payload<ProbeModelFolderPayload>(parse(text));
      return r ? std::nullopt : std::optional(r.error().to_string());
    };
  };
  auto import = [](json::Value v) {
    return [v] {
      auto r = read_payload<ImportModelFolderPayload>(v);
      return r ? std::nullopt : std::optional(r.error().to_string());
    };
  };
  auto unit = [](json::Value v) {
    return [v] {
      auto r = json::decode<ProbeImportUnit>(v);
      return r ? std::nullopt : std::optional(r.error().message());
    };
  };
  auto import_without = [](std::vector<std::string> keys) {
    auto v = parse(import_payload_text());
    for (const auto& k : keys) v.erase(k);
    return v;
  };
  auto import_with = [](std::string key, json::Value value) {
    auto v = parse(import_payload_text());
    v[key] = std::move(value);
    return v;
  };
  // Replaces the first unit's `size_bytes` with the number exactly as written, so the parser, not
  // the test, decides whether it is an integer or a float.
  auto size_as = [&](std::string_view number) { return unit_with(R"({"size_bytes":)" + std::string(number) + "}"); };

  // Missing fields are reported in declaration order: with `operationId`, `path` and `expected`
  // removed, `operationId` is named, and `mode` is named before `expected`. Counts must be
  // integers: `12.0` and `1e3` are floats, and 2^64 no longer fits an integer and is read as the
  // float 1.8446744073709552e19. In "no kind", the bad `size_bytes` goes unreported, so `kind` is
  // checked first.
  const std::vector<Case> cases = {
      {"extra key", probe(R"({"path":"/x","extra":1})"), "bad payload: unknown field `extra`, expected `path`"},
      {"empty probe", probe("{}"), "bad payload: missing field `path`"},
      {"null probe", probe("null"), "bad payload: invalid type: null, expected struct ProbeModelFolderPayload"},
      {"path not text", probe(R"({"path":5})"), "bad payload: invalid type: integer `5`, expected a string"},
      {"preflight key",
       import([&] {
         // The preflight moves under an unknown key. The unknown key is what gets reported, not
         // the now-missing `expected`.
         auto v = parse(import_payload_text());
         v["preflight"] = v["expected"];
         v.erase("expected");
         return v;
       }()),
       "bad payload: unknown field `preflight`, expected " + import_keys},
      {"mode case", import(import_with("mode", "Link")),
       "bad payload: unknown variant `Link`, expected one of `link`, `move`, `copy`"},
      {"missing order", import(import_without({"operationId", "path", "expected"})),
       "bad payload: missing field `operationId`"},
      {"missing mode before expected", import(import_without({"mode", "selectedUnitIds", "expected"})),
       "bad payload: missing field `mode`"},
      {"missing selection", import(import_without({"selectedUnitIds"})), "bad payload: missing field `selectedUnitIds`"},
      {"float count", unit(size_as("12.0")), "invalid type: floating point `12.0`, expected u64"},
      {"exponent count", unit(size_as("1e3")), "invalid type: floating point `1000.0`, expected u64"},
      {"negative count", unit(size_as("-1")), "invalid value: integer `-1`, expected u64"},
      {"count beyond 64 bits", unit(size_as("18446744073709551616")),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"no kind", unit(unit_with(R"({"-kind":null,"size_bytes":"x"})")), "missing field `kind`"},
      {"kind not text", unit(unit_with(R"({"kind":3})")), "invalid type: integer `3`, expected variant identifier"},
      {"unknown kind", unit(unit_with(R"({"kind":"model"})")),
       "unknown variant `model`, expected one of `repository`, `gguf_quant`, `raw_weights`"},
      {"repository without hf_repo", unit(unit_with(R"({"-hf_repo":null})")), "missing field `hf_repo`"},
      {"quant without shard_count", unit(unit_with(R"({"kind":"gguf_quant","group_key":"g","weight_bytes":1,"shared_bytes":2})")),
       "missing field `shard_count`"},
      {"negative shard count",
       unit(unit_with(R"({"kind":"gguf_quant","group_key":"g","weight_bytes":1,"shared_bytes":2,"shard_count":-2})")),
       "invalid value: integer `-2`, expected usize"},
      {"reason not text", import([&] {
         // Being lenient about unknown keys inside `expected` does not extend to wrong types: a
         // boolean reason is refused through the whole payload.
         auto v = parse(import_payload_text());
         v["expected"]["modes"]["link"]["reason"] = false;
         return v;
       }()),
       "bad payload: invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(), std::optional<std::string>(c.message)) << c.name;
  }

  // A raw weights unit drops the keys of the other variants.
  auto raw = json::decode<ProbeImportUnit>(unit_with(R"({"kind":"raw_weights"})"));
  // The unit is decoded from the repository unit's JSON with only `kind` changed, so `hf_repo` and
  // `revision` are still in the input.
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->kind, ImportUnitKind::RawWeights);
  // Writing the raw unit back leaves out `hf_repo`, so keys of the other variants do not survive a
  // read and a write.
  EXPECT_EQ(compact(write_probe_unit(*raw)).find("hf_repo"), std::string::npos);
}

TEST(ModelImportPayloads, DeleteAndCancelPayloads) {
  auto v = parse(import_payload_text());
  // The delete payload reuses the import payload's `path`, `expected` and `selectedUnitIds` but
  // has no `operationId` or `mode`. Adding `mode` afterwards must be refused as unknown.
  json::Value del = {{"path", v["path"]}, {"expected", v["expected"]}, {"selectedUnitIds", v["selectedUnitIds"]}};
  auto d = read_payload<DeleteModelFolderUnitsPayload>(del);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->expected, sample_preflight());
  del["mode"] = "link";
  EXPECT_EQ(read_payload<DeleteModelFolderUnitsPayload>(del).error().to_string(),
            "bad payload: unknown field `mode`, expected one of `path`, `expected`, `selectedUnitIds`");

  // The cancel payload holds `operationId` alone. Any other key, such as `path`, is refused, and
  // the message names `operationId` as the only expected field.
  auto c = read_payload<CancelModelImportPayload>(parse(R"({"operationId":"op"})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->operationId, "op");
  EXPECT_EQ(read_payload<CancelModelImportPayload>(parse(R"({"operationId":"op","path":"/"})")).error().to_string(),
            "bad payload: unknown field `path`, expected `operationId`");
}

}  // namespace
}  // namespace mrvn::model_import
