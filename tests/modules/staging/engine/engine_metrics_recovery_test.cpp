/*
 * Tests how engine metrics targets are rebuilt from Docker containers. engine_metrics_entry_of
 * turns one container's four labels into an entry or into nothing. recover_engine_metrics_targets
 * lists running containers from a fake daemon and builds entries for those whose labels parse. It
 * then inspects each one for its engine host and replaces the shared registry with the result,
 * except when the listing itself fails.
 */
#include "modules/staging/engine/engine_metrics_recovery.hpp"

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "support/async_test.hpp"

namespace mrvn::staging::engine {
namespace {

namespace asio = boost::asio;
using engine_metrics::EngineMetricsEntries;
using engine_metrics::EngineMetricsEntry;
using engine_metrics::EngineMetricsProfile;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using Labels = std::map<std::string, std::string>;

// Builds the four labels in one place; each case below breaks one of them to check that the entry
// is refused.
Labels engine_labels(std::string engine, std::string image, std::string gpu_ids, std::string port) {
  return {{std::string(kEngineMetricsEngineLabel), std::move(engine)},
          {std::string(kEngineMetricsImageLabel), std::move(image)},
          {std::string(kEngineMetricsGpuIdsLabel), std::move(gpu_ids)},
          {std::string(kEngineMetricsPortLabel), std::move(port)}};
}

TEST(EngineMetricsEntryOf, ReadsTheFourLabels) {
  // GPU ids are split on commas, with spaces trimmed and empty pieces skipped, so " 0, 2,,3 "
  // becomes {0, 2, 3}.
  const Labels good = engine_labels("vllm", "vllm/vllm-openai:v0.8.5", " 0, 2,,3 ", "8001");
  Labels missing_port = good;
  missing_port.erase(std::string(kEngineMetricsPortLabel));
  struct Case {
    std::string_view name;
    Labels labels;
    std::optional<EngineMetricsEntry> expected;
  };
  // Other rules these cases fix: the engine name matches in any letter case ("SGLang"), and a
  // leading "+" on the port is accepted. Ports above 65535 are refused, as are GPU ids of 2^32 or
  // below zero. One bad GPU id refuses the whole entry, and an image with no known profile gives
  // nothing.
  const Case cases[] = {
      {"all four", good, EngineMetricsEntry{"c1", "h", {0, 2, 3}, 8001, EngineMetricsProfile::VllmV0_8_5}},
      {"no GPUs", engine_labels("SGLang", "lmsysorg/sglang:v0.4.5-cu124", "", "+9000"),
       EngineMetricsEntry{"c1", "h", {}, 9000, EngineMetricsProfile::SglangV0_4_5Cu124}},
      {"a label missing", missing_port, std::nullopt},
      {"port too large", engine_labels("vllm", "vllm/vllm-openai:v0.8.5", "0", "65536"), std::nullopt},
      {"port not a number", engine_labels("vllm", "vllm/vllm-openai:v0.8.5", "0", "80a"), std::nullopt},
      {"one bad GPU id drops it", engine_labels("vllm", "vllm/vllm-openai:v0.8.5", "0,x", "8001"), std::nullopt},
      {"GPU id past 32 bits", engine_labels("vllm", "vllm/vllm-openai:v0.8.5", "4294967296", "8001"), std::nullopt},
      {"negative GPU id", engine_labels("vllm", "vllm/vllm-openai:v0.8.5", "-1", "8001"), std::nullopt},
      {"unknown dialect", engine_labels("vllm", "vllm/vllm-openai:v0.9.0", "0", "8001"), std::nullopt},
      {"no labels", Labels{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_metrics_entry_of("c1", c.labels, "h"), c.expected);
  }
}

// Turns the labels into a JSON object so they can be spliced into the listing text below.
std::string labels_json(const Labels& labels) {
  json::Value object = json::Value::object();
  for (const auto& [k, v] : labels) object[k] = v;
  return object.dump();
}

class EngineMetricsRecovery : public ::testing::Test {
 protected:
  engine_metrics::EngineMetricsRegistryPtr registry_ = std::make_shared<engine_metrics::EngineMetricsRegistry>();

  void recover(const FakeDockerServer& server) {
    docker::DockerClient client(server.endpoint(), docker::DockerClientOptions{.api_version = "1.41"});
    test::run_async([&](auto) -> asio::awaitable<void> {
      auto recovering = recover_engine_metrics_targets(registry_, client);
      co_await std::move(recovering);
    });
  }
  void seed() {
    auto registry = registry_->lock();
    (*registry)["gone"] = EngineMetricsEntry{"gone", "10.0.0.9", {7}, 7000, EngineMetricsProfile::VllmV0_26_0};
  }
  // Copies the entries out while holding the registry lock.
  EngineMetricsEntries current() { return *registry_->lock(); }
};

TEST_F(EngineMetricsRecovery, ReplacesTheRegistryWithLabelledRunningEngines) {
  seed();
  // aaa1 and bbb2 carry known images, ccc3 carries an image tag with no known profile, and ddd4
  // has no labels at all.
  const std::string listing =
      R"([{"Id":"aaa1","Names":["/recipe-a"],"Labels":)" +
      labels_json(engine_labels("vllm", "vllm/vllm-openai:v0.26.0", "0,1", "8001")) +
      R"(},{"Id":"bbb2","Names":["/recipe-b"],"Labels":)" +
      labels_json(engine_labels("sglang", "lmsysorg/sglang:v0.5.17-cu129", "2", "8002")) +
      R"(},{"Id":"ccc3","Names":["/recipe-c"],"Labels":)" +
      labels_json(engine_labels("vllm", "vllm/vllm-openai:latest", "3", "8003")) +
      R"(},{"Id":"ddd4","Names":["/db"],"Labels":{}}])";
  // Only aaa1 can be inspected; every other path, bbb2's included, gets a 404.
  FakeDockerServer server([&listing](const RecordedRequest& r) {
    if (r.path == "/v1.41/containers/json") return FakeResponse::json(200, listing);
    if (r.path == "/v1.41/containers/aaa1/json") {
      return FakeResponse::json(
          200, R"({"Id":"aaa1","NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.5"}}}})");
    }
    return FakeResponse::json(404, R"({"message":"No such container"})");
  });
  recover(server);
  // The seeded "gone" entry is absent, so recovery replaces the registry rather than merging into
  // it.
  const EngineMetricsEntries expected = {
      {"aaa1", EngineMetricsEntry{"aaa1", "172.17.0.5", {0, 1}, 8001, EngineMetricsProfile::VllmV0_26_0}},
      // Its inspection failed: the engine host falls back to loopback.
      {"bbb2", EngineMetricsEntry{"bbb2", "127.0.0.1", {2}, 8002, EngineMetricsProfile::SglangV0_5_17Cu129}},
  };
  EXPECT_EQ(current(), expected);
  // Only running containers are listed, and only labelled ones inspected.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The first request is the listing, and the absence of an "all" query keeps stopped containers
  // out of it.
  EXPECT_FALSE(requests[0].query.contains("all"));
  for (const RecordedRequest& r : requests) {
    // ccc3 and ddd4 are never inspected, because their labels do not make an entry.
    EXPECT_EQ(r.path.find("ccc3"), std::string::npos);
    EXPECT_EQ(r.path.find("ddd4"), std::string::npos);
  }
}

TEST_F(EngineMetricsRecovery, LeavesTheRegistryWhenTheDaemonCannotBeListed) {
  seed();
  const EngineMetricsEntries before = current();
  // Every request fails, so recovery has no new set to install and the seeded entry stays.
  FakeDockerServer server([](const RecordedRequest&) { return FakeResponse::json(500, R"({"message":"down"})"); });
  recover(server);
  EXPECT_EQ(current(), before);
}

}  // namespace
}  // namespace mrvn::staging::engine
