// Engine metrics targets recovered from real engine containers of the test
// run's Docker daemon, and probed.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "docker/docker_service.hpp"
#include "engine_metrics/engine_probe.hpp"
#include "modules/staging/engine/engine_metrics_recovery.hpp"

namespace mrvn::staging::engine {
namespace {

namespace asio = boost::asio;
using engine_metrics::EngineMetricsEntry;
using engine_metrics::EngineMetricsProfile;
using engine_metrics::EngineSample;
using testing::kTestEngineImage;
using ProbeResult = std::expected<std::optional<EngineSample>, std::string>;

// A TCP port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
  // Binding to port 0 lets the system pick a free port. The acceptor closes when this returns, so
  // another process could take the port before the container binds it.
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

class EngineMetricsRecoveryDaemon : public testing::DockerServiceTest {
 protected:
  // An engine stand-in serving on `port`, published on 127.0.0.1:`port`,
  // with the engine-metrics labels of a launch.
  static json::Value labelled_engine(std::uint16_t port, const std::string& engine, const std::string& image,
                                     const std::string& gpu_ids) {
    const std::string p = std::to_string(port);
    // The engine listens inside the container on the same number it is published on, and the port
    // label carries that number too. That is why the recovered target's port equals the host port.
    json::Value config = config_of(kTestEngineImage, {"--port", p});
    config["ExposedPorts"][p + "/tcp"] = json::Value::object();
    config["HostConfig"]["PortBindings"][p + "/tcp"] =
        json::Value::array({json::Value{{"HostIp", "127.0.0.1"}, {"HostPort", p}}});
    config["Labels"] = json::Value{{std::string(kEngineMetricsEngineLabel), engine},
                                   {std::string(kEngineMetricsImageLabel), image},
                                   {std::string(kEngineMetricsGpuIdsLabel), gpu_ids},
                                   {std::string(kEngineMetricsPortLabel), p}};
    return config;
  }

  // The shared registry that recovery fills and that targets() reads back afterwards.
  engine_metrics::EngineMetricsRegistryPtr registry_ = std::make_shared<engine_metrics::EngineMetricsRegistry>();
};

TEST_F(EngineMetricsRecoveryDaemon, RecoversLabelledEnginesAndProbesThem) {
  const std::uint16_t port = free_port();
  const std::string engine =
      start_container("recipe-metrics", labelled_engine(port, "vllm", "vllm/vllm-openai:v0.26.0", "0,1"));
  ASSERT_FALSE(engine.empty());
  // Same labels, but on an image with no known metrics profile, so recovery should skip it, as it
  // skips the unlabelled container below.
  const std::string unknown = start_container(
      "recipe-metrics-unknown", labelled_engine(free_port(), "vllm", "vllm/vllm-openai:nightly", "2"));
  ASSERT_FALSE(unknown.empty());
  ASSERT_FALSE(start_container("recipe-unlabelled", config_of(kTestEngineImage, {"--port", "8000"})).empty());
  {
    // A stale entry that matches no running container. Recovery replaces the whole registry, so
    // this entry must be gone afterwards.
    auto registry = registry_->lock();
    (*registry)["stale"] = EngineMetricsEntry{"stale", "10.0.0.1", {}, 1, EngineMetricsProfile::VllmV0_8_5};
  }

  run([&](auto) -> asio::awaitable<void> {
    auto recovering = recover_engine_metrics_targets(registry_, client());
    co_await std::move(recovering);
  });

  const std::vector<EngineMetricsEntry> targets = registry_->targets();
  ASSERT_EQ(targets.size(), 1u);
  const EngineMetricsEntry& target = targets[0];
  EXPECT_EQ(target.workload_id, engine);
  EXPECT_EQ(target.gpu_ids, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(target.port, port);
  EXPECT_EQ(target.profile, EngineMetricsProfile::VllmV0_26_0);
  // The container's address on the daemon's bridge, not loopback.
  EXPECT_TRUE(target.engine_host.starts_with("10.213.")) << target.engine_host;

  // The engine answers its metrics there once its server is up.
  ProbeResult sample;
  // The server inside the container may not be listening yet, so probing is retried up to 50
  // times, 200 ms apart, about ten seconds in all.
  for (int attempt = 0; attempt < 50; ++attempt) {
    sample = run([&](auto) -> asio::awaitable<ProbeResult> {
      // The value 77 passed to the probe comes back as the first field of the sample.
      auto probing = engine_metrics::probe_engine_metrics(target, 77);
      co_return co_await std::move(probing);
    });
    if (sample) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(sample) << sample.error();
  // The workload id and GPU ids come from the recovered target; the remaining values are what the
  // probe reads from the engine.
  const EngineSample expected{77, engine, {0, 1}, 25.0, 1, 0};
  EXPECT_EQ(*sample, expected);
}

}  // namespace
}  // namespace mrvn::staging::engine
