/*
 * Tests for watching an engine container through a fake Docker server. watch_engine_container
 * inspects the container once per period on a manual clock and sends a single stop event when the
 * container stops. read_engine_log_excerpt fetches the end of the container's logs. The first test
 * steps the clock a millisecond at a time to pin down exactly when each inspection happens.
 */
#include "modules/bench/pipeline/engine_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "docker/fake_docker_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::bench {
namespace {

namespace asio = boost::asio;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// The client is pinned to API 1.41, so every request path starts with /v1.41/.
docker::DockerClient client_of(const FakeDockerServer& server) {
  docker::DockerClientOptions options;
  options.api_version = "1.41";
  return docker::DockerClient(server.endpoint(), options);
}

TEST(EngineWatch, ReportsOnceWhenTheContainerStops) {
  std::atomic<int> inspections{0};
  FakeDockerServer server([&](const RecordedRequest& r) {
    if (r.path != "/v1.41/containers/engine/json") return FakeResponse::json(404, R"({"message":"no"})");
    // Inspections 1 and 2 (a 500 reply, then a reply with no State) are ignored and polling
    // continues; 3 reports running; 4 reports the stop with exit code 137 and the OOM flag.
    const int n = ++inspections;
    if (n == 1) return FakeResponse::json(500, R"({"message":"busy"})");  // passed over
    if (n == 2) return FakeResponse::json(200, R"({"Id":"engine"})");      // no state: passed over
    if (n == 3) return FakeResponse::json(200, R"({"Id":"engine","State":{"Running":true}})");
    return FakeResponse::json(200, R"({"Id":"engine","State":{"Running":false,"OOMKilled":true,"ExitCode":137}})");
  });
  auto clock = std::make_shared<rt::ManualClock>();
  const auto event = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::optional<EngineStopEvent>> {
    auto channel = rt::make_channel<EngineStopEvent>(1);
    docker::DockerClient client = client_of(server);
    std::string id = "engine";
    rt::Sender<EngineStopEvent> stops = channel.sender;
    auto watcher = rt::spawn(
        ex, watch_engine_container(std::move(client), clock, std::move(id), std::move(stops), kEngineWatchPeriod),
        "watcher");
    // One inspection per period, none before it has passed.
    int n = 1;
    // True when the watcher is parked in its single sleep for the next period.
    auto sleeping = [&clock] { return clock->sleeper_count() == 1; };
    auto inspected = [&inspections, &n] { return inspections.load() == n; };
    // In each round, 1 ms short of the period no new inspection may happen, and the last
    // millisecond triggers inspection n. After the fourth inspection the watcher exits, so the
    // loop joins instead of waiting.
    for (; n <= 4; ++n) {
      co_await test::eventually(sleeping);
      clock->advance(kEngineWatchPeriod - std::chrono::milliseconds(1));
      co_await test::settle();
      EXPECT_EQ(inspections.load(), n - 1);
      clock->advance(std::chrono::milliseconds(1));
      if (n < 4) co_await test::eventually(inspected);
    }
    (void)co_await watcher.join();
    // Joining and then seeing exactly four inspections shows the watcher stops polling once it has
    // reported.
    EXPECT_EQ(inspections.load(), 4);
    // The channel holds one event, and try_recv returns the single stop the watcher sent.
    co_return channel.receiver.try_recv();
  });
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (EngineStopEvent{137, true}));
}

TEST(EngineWatch, LogExcerptKeepsTheEnd) {
  // A 6000-byte line followed by an invalid 0xFF byte; the excerpt must keep the end and turn that
  // byte into U+FFFD.
  std::string long_line(6000, 'a');
  long_line.append("\xFF tail\n");
  FakeDockerServer server([&](const RecordedRequest& r) {
    if (r.path == "/v1.41/containers/engine/logs") {
      // Only the last 200 log lines are requested.
      EXPECT_EQ(r.query.at("tail"), "200");
      return FakeResponse::stream({testing::log_frame(1, "start\n"), testing::log_frame(2, long_line)});
    }
    // An empty log stream gives no excerpt, and so does a 404 for an unknown container.
    if (r.path == "/v1.41/containers/quiet/logs") return FakeResponse::stream({});
    return FakeResponse::json(404, R"({"message":"no such container"})");
  });
  auto excerpt = [&](std::string id) {
    return test::run_async([&](auto) -> asio::awaitable<std::optional<std::string>> {
      std::string i = id;
      docker::DockerClient client = client_of(server);
      co_return co_await read_engine_log_excerpt(std::move(client), std::move(i));
    });
  };
  const auto text = excerpt("engine");
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), kLogExcerptBytes);
  EXPECT_TRUE(text->ends_with("a\xEF\xBF\xBD tail\n"));
  EXPECT_FALSE(excerpt("quiet").has_value());
  EXPECT_FALSE(excerpt("missing").has_value());
}

}  // namespace
}  // namespace mrvn::bench
