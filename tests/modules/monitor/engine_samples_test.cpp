#include "modules/monitor/engine_samples.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "docker/fake_docker_server.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "lib/log.hpp"
#include "modules/monitor/monitor_fixture.hpp"
#include "support/async_test.hpp"

namespace mrvn::monitor {
namespace {

namespace asio = boost::asio;
using engine_metrics::EngineMetricsEntry;
using engine_metrics::EngineMetricsProfile;
using engine_metrics::EngineSample;
using mrvn::testing::FakeDockerServer;
using mrvn::testing::FakeResponse;
using mrvn::testing::RecordedRequest;

class EngineSamplesTest : public testing::MonitorTest {
 protected:
  void SetUp() override {
    log::init_logging();
    MonitorTest::SetUp();
  }

  // An engine answering every request with `response`.
  std::uint16_t engine(FakeResponse response) {
    // The response is copied into the handler, so every request to this server gets the same
    // reply.
    auto handler = [response](const RecordedRequest&) { return response; };
    servers_.push_back(std::make_unique<FakeDockerServer>(handler, FakeDockerServer::Transport::Tcp));
    return servers_.back()->endpoint().port;
  }

  void add_target(std::string workload_id, std::uint16_t port, EngineMetricsProfile profile) {
    auto registry = targets_->lock();
    // The key is copied before workload_id is moved into the entry.
    const std::string key = workload_id;
    (*registry)[key] = EngineMetricsEntry{.workload_id = std::move(workload_id), .engine_host = "127.0.0.1",
                                          .gpu_ids = {0, 1}, .port = port, .profile = profile};
  }

  std::vector<EngineSample> probe(std::int64_t tick_ms) {
    return test::run_async([this, tick_ms](asio::any_io_executor) { return engines_->probe(tick_ms); });
  }

  std::vector<std::unique_ptr<FakeDockerServer>> servers_;
};

FakeResponse metrics(unsigned status, std::string body) {
  FakeResponse r;
  r.status = status;
  // This is the text exposition content type served by Prometheus-style metrics endpoints.
  r.headers = {{"Content-Type", "text/plain; version=0.0.4"}};
  r.body = std::move(body);
  return r;
}

TEST_F(EngineSamplesTest, ProbesGiveSamplesAndFailuresAreOmittedWithAWarning) {
  // Of the two model_name series for the KV cache (0.25 and 0.5), the sample reports 50.0, which
  // is 0.5 as a percentage. This server is reused by the eight g-more targets below.
  const std::uint16_t vllm = engine(metrics(200,
                                            "# TYPE vllm:kv_cache_usage_perc gauge\n"
                                            "vllm:kv_cache_usage_perc{model_name=\"a\"} 0.25\n"
                                            "vllm:kv_cache_usage_perc{model_name=\"b\"} 0.5\n"
                                            "vllm:num_requests_running{model_name=\"a\"} 3\n"
                                            "vllm:num_requests_waiting{model_name=\"a\"} 1\n"));
  add_target("a-vllm", vllm, EngineMetricsProfile::VllmV0_26_0);
  // Under this profile the 1.2 cache usage value is not accepted, so kvCachePct is left empty
  // while the request counts are kept.
  add_target("b-overfull-cache", engine(metrics(200,
                                                "vllm:gpu_cache_usage_perc 1.2\n"
                                                "vllm:num_requests_running 2\n"
                                                "vllm:num_requests_waiting 0\n")),
             EngineMetricsProfile::VllmV0_8_5);
  add_target("c-unavailable", engine(metrics(503, "busy")), EngineMetricsProfile::VllmV0_26_0);
  // The body is one byte over 1 MiB.
  add_target("d-oversized", engine(metrics(200, std::string(1024 * 1024 + 1, '#'))), EngineMetricsProfile::VllmV0_26_0);
  // The 0xff byte makes the body invalid UTF-8.
  add_target("e-latin1", engine(metrics(200, "sglang:token_usage 0.5 \xff\n")), EngineMetricsProfile::SglangV0_4_5Cu124);
  add_target("f-no-metrics", engine(metrics(200, "other_metric 1\n")), EngineMetricsProfile::VllmV0_26_0);
  // More engines than probes in flight.
  for (int i = 0; i < 8; ++i) add_target("g-more-" + std::to_string(i), vllm, EngineMetricsProfile::VllmV0_26_0);

  ::testing::internal::CaptureStderr();
  const auto samples = probe(1234);
  const std::string log = ::testing::internal::GetCapturedStderr();

  // Fourteen targets give ten samples, because c, d and e fail and f has no matching metrics. The
  // samples come in workload id order, and every one is stamped with the tick time 1234.
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_EQ(samples[0], (EngineSample{.ts = 1234, .workloadId = "a-vllm", .gpuIds = {0, 1}, .kvCachePct = 50.0,
                                      .numRunning = 3, .numWaiting = 1}));
  EXPECT_EQ(samples[1], (EngineSample{.ts = 1234, .workloadId = "b-overfull-cache", .gpuIds = {0, 1},
                                      .kvCachePct = std::nullopt, .numRunning = 2, .numWaiting = 0}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(samples[2 + i].workloadId, "g-more-" + std::to_string(i));
  // The returned round is also what copy_latest now holds.
  EXPECT_EQ(engines_->copy_latest(), samples);

  struct Warning {
    std::string_view workload;
    std::string_view error;
  };
  // Each failure must be logged on the same line as its workload id, together with its reason.
  for (const Warning& w : {Warning{"c-unavailable", "HTTP 503"}, Warning{"d-oversized", "response exceeded 1 MiB"},
                           Warning{"e-latin1", "response is not UTF-8"}}) {
    SCOPED_TRACE(w.workload);
    const auto line = log.find(w.workload);
    ASSERT_NE(line, std::string::npos) << log;
    const std::string rest = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(rest.find(w.error), std::string::npos) << rest;
  }
  EXPECT_NE(log.find("engine metrics probe omitted"), std::string::npos);
  EXPECT_EQ(log.find("f-no-metrics"), std::string::npos) << "an engine without the metrics is not a failure";
}

TEST_F(EngineSamplesTest, EachRoundReplacesTheLatestSamples) {
  const std::uint16_t port = engine(metrics(200, "vllm:num_requests_running 4\n"));
  add_target("w1", port, EngineMetricsProfile::VllmV0_26_0);
  EXPECT_EQ(probe(1).size(), 1u);
  EXPECT_EQ(engines_->copy_latest().size(), 1u);
  // Once the target leaves the registry, the next round has no samples, and the stored latest
  // round is replaced by that empty one.
  targets_->remove("w1");
  EXPECT_TRUE(probe(2).empty());
  EXPECT_TRUE(engines_->copy_latest().empty()) << "a stopped engine leaves the live stream";
}

TEST_F(EngineSamplesTest, AnEndedEngineIsForgottenAtOnce) {
  engines_->replace_latest({EngineSample{.ts = 1, .workloadId = "gone"}, EngineSample{.ts = 1, .workloadId = "kept"}});
  // forget drops only the named sample, and the unknown id on the next line changes nothing.
  engines_->forget("gone");
  engines_->forget("never-known");
  const auto left = engines_->copy_latest();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].workloadId, "kept");
  engines_->replace_latest({});
}

TEST_F(EngineSamplesTest, EveryProbeGoesThroughOneClientWithAOneSecondLimit) {
  // All probes share the one client held by engines_, whose options carry a one-second request
  // timeout.
  const auto& client = engines_->client();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->options().timeout, std::chrono::seconds(1));
}

}  // namespace
}  // namespace mrvn::monitor
