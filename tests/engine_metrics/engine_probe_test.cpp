/*
 * Tests probing an inference engine's metrics endpoint over HTTP. The fake Docker server, on a
 * loopback TCP port, acts as a plain web server that answers any path with the handler's body. A
 * probe result is either an error string or an optional sample, empty when there is nothing to
 * report. Cases cover a good sample, failures from status, size, encoding and timeout, a refused
 * connection, URL building and the registry of probe targets.
 */
#include "engine_metrics/engine_probe.hpp"

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "support/async_test.hpp"

namespace mrvn::engine_metrics {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using ProbeResult = std::expected<std::optional<EngineSample>, std::string>;

// With the vllm dialect, kv_cache_usage_perc 0.25 becomes 25.0 percent, and the request counts
// become 2 running and 1 waiting.
constexpr std::string_view kVllmMetrics =
    "# TYPE vllm:num_requests_running gauge\n"
    "vllm:num_requests_running{model_name=\"m\"} 2\n"
    "vllm:num_requests_waiting{model_name=\"m\"} 1\n"
    "vllm:kv_cache_usage_perc{model_name=\"m\"} 0.25\n";

EngineMetricsEntry target_of(const FakeDockerServer& server) {
  // Workload "c1" with GPUs 0 and 2, at the fake server's port; the host is loopback because the
  // server binds only there.
  return EngineMetricsEntry{"c1", "127.0.0.1", {0, 2}, server.endpoint().port, EngineMetricsProfile::VllmV0_26_0};
}

http::HttpClient client_with(milliseconds timeout) {
  http::HttpClientOptions options;
  options.timeout = timeout;
  return http::HttpClient::create(options).value();
}

// 1234 is the timestamp the sample must carry.
ProbeResult probe(http::HttpClient client, EngineMetricsEntry target) {
  return test::run_async([&](auto) -> asio::awaitable<ProbeResult> {
    auto probing = probe_engine_metrics(client, target, 1234);
    co_return co_await std::move(probing);
  });
}

TEST(EngineProbe, SamplesTheMetricsEndpoint) {
  FakeDockerServer server([](const RecordedRequest&) { return FakeResponse::json(200, std::string(kVllmMetrics)); },
                          FakeDockerServer::Transport::Tcp);
  const ProbeResult result = test::run_async([&](auto) -> asio::awaitable<ProbeResult> {
    // Uses the overload that takes no client.
    auto probing = probe_engine_metrics(target_of(server), 1234);
    co_return co_await std::move(probing);
  });
  ASSERT_TRUE(result) << result.error();
  // The members in order are timestamp, workload, GPUs, kv cache percent, running and waiting.
  const EngineSample expected{1234, "c1", {0, 2}, 25.0, 2, 1};
  EXPECT_EQ(*result, expected);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/metrics");
}

TEST(EngineProbe, FailedAnswers) {
  // hang reads the request and never answers, so the 200 ms client timeout fires.
  FakeResponse slow;
  slow.hang = true;
  // Body one byte over the limit with a failing status, to show the status is checked before the
  // size.
  FakeResponse unavailable_and_huge = FakeResponse::json(503, std::string(kEngineMetricsBodyLimit + 1, 'x'));
  struct Case {
    std::string_view name;
    FakeResponse answer;
    std::string error;
  };
  // In the chunked case, the first chunk alone fills the limit exactly and the second goes over,
  // so the limit applies to chunked bodies too.
  const Case cases[] = {
      {"status outside 2xx", FakeResponse::json(503, "busy"), "HTTP 503"},
      {"redirect", FakeResponse::json(302, ""), "HTTP 302"},
      {"status decides before size", unavailable_and_huge, "HTTP 503"},
      {"over 1 MiB", FakeResponse::json(200, std::string(kEngineMetricsBodyLimit + 1, '#')), "response exceeded 1 MiB"},
      {"over 1 MiB, chunked",
       FakeResponse::stream({std::string(kEngineMetricsBodyLimit, '#'), "vllm:num_requests_running 1\n"}),
       "response exceeded 1 MiB"},
      {"not UTF-8", FakeResponse::json(200, "vllm:num_requests_running 1 \xff\xfe\n"), "response is not UTF-8"},
      {"silent engine", slow, "request timed out after 200 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, destroyed at the end of the iteration. The handler copies
    // c.answer on each request, and c outlives the server.
    FakeDockerServer server([&c](const RecordedRequest&) { return c.answer; }, FakeDockerServer::Transport::Tcp);
    const ProbeResult result = probe(client_with(milliseconds(200)), target_of(server));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(EngineProbe, ExactlyOneMebibyteIsRead) {
  std::string body(kVllmMetrics);
  // Padding with newlines to exactly the limit must still be accepted, so the limit is inclusive.
  body.resize(kEngineMetricsBodyLimit, '\n');
  FakeDockerServer server([&body](const RecordedRequest&) { return FakeResponse::json(200, body); },
                          FakeDockerServer::Transport::Tcp);
  const ProbeResult result = probe(client_with(milliseconds(5000)), target_of(server));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->has_value());
}

TEST(EngineProbe, NothingToReport) {
  FakeDockerServer server([](const RecordedRequest&) { return FakeResponse::json(200, "other_metric 1\n"); },
                          FakeDockerServer::Transport::Tcp);
  // None of the dialect's metrics: no sample.
  const ProbeResult none = probe(client_with(milliseconds(5000)), target_of(server));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  // An engine without a dialect is not asked at all.
  EngineMetricsEntry unknown = target_of(server);
  unknown.profile.reset();
  const ProbeResult skipped = probe(client_with(milliseconds(5000)), unknown);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, std::nullopt);
  // Still 1, because the first probe made the only request.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(EngineProbe, RefusedConnectionIsAnError) {
  std::uint16_t port = 0;
  {
    // The empty handler is never called because no client connects; after the block the port has
    // no listener.
    FakeDockerServer gone({}, FakeDockerServer::Transport::Tcp);
    port = gone.endpoint().port;
  }
  // The error text is not fixed here; it only has to be non-empty.
  EngineMetricsEntry target{"c1", "127.0.0.1", {}, port, EngineMetricsProfile::SglangV0_4_5Cu124};
  const ProbeResult result = probe(client_with(milliseconds(5000)), target);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST(EngineProbe, TheMetricsClientHasAOneSecondLimit) {
  const auto client = new_engine_metrics_http_client();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->options().timeout, std::chrono::seconds(1));
}

TEST(EngineProbe, Urls) {
  EXPECT_EQ(engine_metrics_url("172.17.0.2", 8001), "http://172.17.0.2:8001/metrics");
  // IPv6 literals are put in brackets in the URL.
  EXPECT_EQ(engine_metrics_url("fd00::5", 80), "http://[fd00::5]:80/metrics");
  EXPECT_EQ(engine_metrics_url("engine.local", 9), "http://engine.local:9/metrics");
}

TEST(EngineMetricsRegistry, EntriesByWorkloadId) {
  EngineMetricsRegistry registry;
  {
    // lock() returns a holder that gives access to the map while it lives.
    auto entries = registry.lock();
    (*entries)["b"] = EngineMetricsEntry{"b", "h", {1}, 8002, std::nullopt};
    (*entries)["a"] = EngineMetricsEntry{"a", "h", {0}, 8001, EngineMetricsProfile::VllmV0_8_5};
  }
  // targets() comes out sorted by workload id, though "b" was inserted first; removing an id that
  // was never entered is allowed.
  const std::vector<EngineMetricsEntry> targets = registry.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].workload_id, "a");
  EXPECT_EQ(targets[1].workload_id, "b");
  registry.remove("a");
  registry.remove("never-entered");
  ASSERT_EQ(registry.targets().size(), 1u);
  EXPECT_EQ(registry.targets()[0].workload_id, "b");
  EXPECT_TRUE(EngineMetricsRegistry().targets().empty()) << "each registry is its own";
}

TEST(EngineMetricsRegistry, UsableAfterAHolderFailed) {
  EngineMetricsRegistry registry;
  try {
    auto entries = registry.lock();
    (*entries)["a"] = EngineMetricsEntry{"a", "h", {0}, 8001, std::nullopt};
    // The throw unwinds the holder. The entry written before it stays, and the registry can be
    // locked again.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(registry.targets().size(), 1u);
  registry.remove("a");
  EXPECT_TRUE(registry.targets().empty());
}

}  // namespace
}  // namespace mrvn::engine_metrics
