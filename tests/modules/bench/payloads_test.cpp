/*
 * Tests how the run_benchmark command payload is read from JSON: which defaults are filled in,
 * which members are kept as given, and the messages for refused payloads. It also tests how signed
 * GPU ids map to 32-bit GPU indices. `run_payload` builds a minimal valid payload with one run and
 * can append extra top-level members, and `run` parses text and hands the root node to
 * `read_run_benchmark`. Every refusal must start with "bad payload: " and contain a case-specific
 * phrase.
 */
#include "modules/bench/wire/payloads.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace mrvn::bench {
namespace {

constexpr std::string_view kEngine = R"({"dockerImage":"vllm/vllm:1"})";

// `extra` is appended after the model member, so passing a key that is already present (such as
// recipeId) produces a duplicate key instead of overriding it.
std::string run_payload(std::string_view extra, std::string_view runs = R"([{"benchmarkId":1,"resultId":2,"loadProfile":"chat"}])") {
  std::string text = "{\"runs\":" + std::string(runs) + ",\"recipeId\":7,\"engine\":" + std::string(kEngine) +
                     ",\"model\":{\"hfRepo\":\"acme/tiny\"}";
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// If the text does not parse, a failure naming the text is recorded without stopping the test.
template <class F>
auto read_text(std::string_view text, F read) {
  auto doc = json::parse_document(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return read(json::Node(*doc));
}

std::expected<RunBenchmarkPayload, std::string> run(std::string_view text) {
  return read_text(text, [](const json::Node& n) { return read_run_benchmark(n); });
}

// Defaults: maxParallelRequests is 4 and recipeParams is an empty object. An absent gpuIds means
// the job uses GPU 0. An unknown top-level member ("extra") is accepted.
TEST(BenchPayloads, DefaultsAndKeptMembers) {
  auto p = run(run_payload(R"("extra":1)"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->maxParallelRequests, 4U);
  EXPECT_FALSE(p->gpuIds.has_value());
  EXPECT_EQ(job_gpu_ids(*p), std::vector<std::int64_t>{0});
  EXPECT_TRUE(p->recipeParams.is_object() && p->recipeParams.empty());
  EXPECT_TRUE(p->engineActions.empty());

  // Explicit values override the defaults: 0 parallel requests is kept, and an empty gpuIds list
  // means no GPU at all, which differs from an absent list. Every member of model is kept, unknown
  // ones included, and recipeParams keeps its key order (b before a).
  auto m = run(R"({"runs":[{"benchmarkId":1,"resultId":2,"loadProfile":"chat"}],"recipeId":7,)"
               R"("engine":{"dockerImage":"x","source":{"any":1}},"model":{"hfRepo":"acme/tiny","revision":"main","z":[1]},)"
               R"("maxParallelRequests":0,"gpuIds":[],"recipeParams":{"b":1,"a":2}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->maxParallelRequests, 0U);
  ASSERT_TRUE(m->gpuIds.has_value());
  EXPECT_TRUE(m->gpuIds->empty());
  EXPECT_TRUE(job_gpu_ids(*m).empty());
  EXPECT_EQ(json::write_compact(m->model.members).value(), R"({"hfRepo":"acme/tiny","revision":"main","z":[1]})");
  EXPECT_EQ(json::write_compact(m->recipeParams).value(), R"({"b":1,"a":2})");
}

// A negative resultId is accepted. A null corpus reads as absent, while a corpus object keeps its
// size and a pruning object keeps its members.
TEST(BenchPayloads, RunCorpusAndNegativeIds) {
  auto p = run(run_payload("", R"([{"benchmarkId":1,"resultId":-5,"loadProfile":"a","corpus":null},)"
                               R"({"benchmarkId":1,"resultId":6,"loadProfile":"b","corpus":{"sha256":"ab","size":9},"pruning":{"x":1}}])"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->runs[0].resultId, -5);
  EXPECT_FALSE(p->runs[0].corpus.has_value());
  ASSERT_TRUE(p->runs[1].corpus.has_value());
  EXPECT_EQ(p->runs[1].corpus->size, std::optional<std::uint64_t>(9));
  EXPECT_EQ(p->runs[1].pruning->at("x"), 1);
}

// Each case is a payload that must be refused. Null is not treated as absent, 4294967296 does not
// fit a u32, and duplicate keys are refused at every level. A float is refused for an integer
// field even when it is 2.0, and an empty runs list is refused.
TEST(BenchPayloads, RefusedRunPayloads) {
  struct Case {
    std::string text;
    std::string needle;
  };
  const std::string base = run_payload("");
  const Case cases[] = {
      {run_payload(R"("maxParallelRequests":null)"), "invalid type: null"},
      {run_payload(R"("maxParallelRequests":4294967296)"), "u32"},
      {run_payload(R"("recipeParams":null)"), "invalid type: null"},
      {run_payload(R"("recipeParams":[1])"), "expected a map"},
      {run_payload(R"("recipeParams":{"a":1,"a":2})"), "duplicate field `a`"},
      {run_payload(R"("gpuIds":[1.5])"), "invalid type"},
      {run_payload("", R"([{"benchmarkId":1,"resultId":2.0,"loadProfile":"a"}])"), "invalid type"},
      {run_payload("", R"([{"benchmarkId":1,"resultId":2,"loadProfile":"a","corpus":{"size":3}}])"),
       "missing field `sha256`"},
      {run_payload("", R"([{"benchmarkId":1,"resultId":2,"resultId":3,"loadProfile":"a"}])"),
       "duplicate field `resultId`"},
      {run_payload(R"("recipeId":8)"), "duplicate field `recipeId`"},
      {run_payload("", "[]"), "bad payload: cmd:run_benchmark carries no run to measure"},
      {R"({"runs":[],"recipeId":1,"engine":{"processCommand":"x"},"model":{"hfRepo":"a"}})",
       "missing field `dockerImage`"},
      {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"x"},"model":["a"]})", "struct ModelPayload"},
      {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"x"},"model":"a"})", "struct ModelPayload"},
      {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"x"},"model":{"hfRepo":"a","r":1,"r":2}})",
       "duplicate field `r`"},
      {R"({"runs":[{"benchmarkId":1,"resultId":2,"loadProfile":"a"}],"recipeId":1,"engine":{"dockerImage":"x",)"
       R"("failurePatterns":[{"id":"Bad","failure_class":"oom","pattern":"x"}]},"model":{"hfRepo":"a"}})",
       "bad payload: failurePatterns[0] has an invalid id"},
      {"[]", "invalid type"},
  };
  // ASSERT stops at the first case that is wrongly accepted, because `error()` would be
  // meaningless for it.
  for (const Case& c : cases) {
    auto p = run(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_TRUE(p.error().starts_with("bad payload: ")) << p.error();
    EXPECT_NE(p.error().find(c.needle), std::string::npos) << c.text << " -> " << p.error();
  }
}

// Ids from 0 to 4294967295 map to the same index. A negative id or one above that range names no
// GPU.
TEST(BenchPayloads, GpuIdsOutsideTheIndexRangeMatchNoGpu) {
  EXPECT_EQ(gpu_index_of(0), std::optional<std::uint32_t>(0));
  EXPECT_EQ(gpu_index_of(4294967295LL), std::optional<std::uint32_t>(4294967295U));
  EXPECT_FALSE(gpu_index_of(4294967296LL).has_value());
  EXPECT_FALSE(gpu_index_of(-1).has_value());
}

}  // namespace
}  // namespace mrvn::bench
