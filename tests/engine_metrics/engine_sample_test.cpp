/*
 * Tests three things: turning engine samples and GPU health samples into JSON message fields,
 * choosing a metrics dialect from engine family and image tag, and reading a sample out of
 * Prometheus text for each dialect. JSON is compared in compact form, so member order and which
 * members are absent are part of what is checked.
 */
#include "engine_metrics/engine_sample.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace mrvn::engine_metrics {
namespace {

// value() turns a failed write into a thrown exception, which fails the test.
std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

TEST(EngineSampleJson, MembersInOrderAndOnlyWhenKnown) {
  // The members in order are timestamp, workload, GPU ids, kv cache percent, running and waiting.
  EngineSample full{1700000000123, "c1", {0, 3}, 42.5, 5, 0};
  EngineSample bare{1, "p-2", {}, std::nullopt, std::nullopt, 7};
  json::Value message = json::Value::object();
  message["nodeId"] = "n";
  const EngineSample samples[] = {full, bare};
  // The field goes after the existing nodeId member. Unknown optionals are left out, while gpuIds
  // is always written, even when empty.
  serialize_engine_samples_field(message, samples);
  EXPECT_EQ(compact(message),
            R"({"nodeId":"n","engineSamples":[)"
            R"({"ts":1700000000123,"workloadId":"c1","gpuIds":[0,3],"kvCachePct":42.5,"numRunning":5,"numWaiting":0},)"
            R"({"ts":1,"workloadId":"p-2","gpuIds":[],"numWaiting":7}]})");

  json::Value empty = json::Value::object();
  // An empty list still writes an empty array.
  serialize_engine_samples_field(empty, {});
  EXPECT_EQ(compact(empty), R"({"engineSamples":[]})");
}

TEST(GpuHealthJson, NullsForUnknownValues) {
  gpu::GpuHealthSample known{1, 1700000000000, 7, 1, 3, 0, false, 5};
  // Only index and time are set; every other value stays unknown.
  gpu::GpuHealthSample unknown;
  unknown.gpuIndex = 2;
  unknown.sampledAt = 9;
  json::Value message = json::Value::object();
  const gpu::GpuHealthSample health[] = {known, unknown};
  // Unlike engine samples, unknown health values are written as null instead of being left out.
  serialize_gpu_health_field(message, health);
  EXPECT_EQ(compact(message),
            R"({"health":[{"gpuIndex":1,"sampledAt":1700000000000,"eccCorrectedAggregate":7,)"
            R"("eccUncorrectedAggregate":1,"retiredPagesSingleBit":3,"retiredPagesDoubleBit":0,)"
            R"("retiredPagesPending":false,"pcieReplayCounter":5},)"
            R"({"gpuIndex":2,"sampledAt":9,"eccCorrectedAggregate":null,"eccUncorrectedAggregate":null,)"
            R"("retiredPagesSingleBit":null,"retiredPagesDoubleBit":null,"retiredPagesPending":null,)"
            R"("pcieReplayCounter":null}]})");
}

TEST(EngineMetricsProfile, FromFamilyAndImageTag) {
  using P = EngineMetricsProfile;
  struct Case {
    std::string_view family;
    std::string_view image;
    std::optional<P> expected;
  };
  // Family matches in any case, but the tag must match exactly, so "V0.8.5" fails. A digest after
  // '@' is ignored, and the colon of a registry port is not a tag. Unknown versions, a family that
  // does not fit the image, and an empty family give no dialect.
  const Case cases[] = {
      {"VLLM", "vllm/vllm-openai:v0.8.5", P::VllmV0_8_5},
      {"vllm", "vllm/vllm-openai:v0.8.5@sha256:0123abcd", P::VllmV0_8_5},
      {"vllm", "registry:5000/vllm/vllm-openai:v0.26.0", P::VllmV0_26_0},
      {"sglang", "lmsysorg/sglang:v0.5.17-cu129", P::SglangV0_5_17Cu129},
      {"SGLang", "lmsysorg/sglang:v0.4.5-cu124", P::SglangV0_4_5Cu124},
      {"vllm", "registry:5000/vllm", std::nullopt},
      {"vllm", "vllm/vllm-openai", std::nullopt},
      {"vllm", "vllm/vllm-openai:v0.9.0", std::nullopt},
      {"vllm", "vllm/vllm-openai:V0.8.5", std::nullopt},
      {"sglang", "vllm/vllm-openai:v0.8.5", std::nullopt},
      {"", "vllm/vllm-openai:v0.8.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + std::string(c.image));
    EXPECT_EQ(classify_engine_metrics_profile(c.family, c.image), c.expected);
  }
}

TEST(EngineSampleFromMetrics, DialectNamesAndRanges) {
  struct Case {
    std::string_view name;
    EngineMetricsProfile profile;
    std::string_view text;
    std::optional<double> kv;
    std::optional<std::uint64_t> running;
    std::optional<std::uint64_t> waiting;
  };
  // Fractions 0.42, 0.1 and 1 become 42, 10 and 100 percent. Two labelled running series of 3 and
  // 5 give 5, and "7.0" counts as 7. The older vllm dialect reads gpu_cache_usage_perc and ignores
  // kv_cache_usage_perc.
  const Case cases[] = {
      {"vllm current", EngineMetricsProfile::VllmV0_26_0,
       "vllm:kv_cache_usage_perc 0.42\nvllm:num_requests_running{m=\"a\"} 3\nvllm:num_requests_running{m=\"b\"} 5\n"
       "vllm:num_requests_waiting 7.0\n",
       42.0, 5, 7},
      {"vllm older reads gpu_cache", EngineMetricsProfile::VllmV0_8_5,
       "vllm:kv_cache_usage_perc 0.9\nvllm:gpu_cache_usage_perc 0.1\n", 10.0, std::nullopt, std::nullopt},
      {"sglang", EngineMetricsProfile::SglangV0_4_5Cu124,
       "sglang:token_usage 1\nsglang:num_running_reqs 2\nsglang:num_queue_reqs 0\n", 100.0, 2, 0},
      {"out of range values", EngineMetricsProfile::VllmV0_26_0,
       "vllm:kv_cache_usage_perc 1.5\nvllm:num_requests_running 2.5\nvllm:num_requests_waiting 1e300\n",
       std::nullopt, std::nullopt, std::nullopt},
      {"negative cache", EngineMetricsProfile::SglangV0_5_17Cu129, "sglang:token_usage -0.1\n", std::nullopt,
       std::nullopt, std::nullopt},
  };
  // A fraction above 1, a count that is not whole, a count too big for 64 bits and a negative
  // fraction each leave their value unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Timestamp, workload and GPU ids pass through unchanged whatever the text holds.
    const EngineSample s = engine_sample_from_metrics(c.text, c.profile, 99, "w", {1});
    EXPECT_EQ(s.ts, 99);
    EXPECT_EQ(s.workloadId, "w");
    EXPECT_EQ(s.gpuIds, std::vector<std::uint32_t>{1});
    ASSERT_EQ(s.kvCachePct.has_value(), c.kv.has_value());
    if (c.kv) {
      EXPECT_NEAR(*s.kvCachePct, *c.kv, 1e-9);
    }
    EXPECT_EQ(s.numRunning, c.running);
    EXPECT_EQ(s.numWaiting, c.waiting);
  }
}

}  // namespace
}  // namespace mrvn::engine_metrics
