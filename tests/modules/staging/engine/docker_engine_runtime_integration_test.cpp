// The Docker engine runtime against the test run's Docker daemon with the
// engine stand-in image (serves /health; --exit CODE ends at once).
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <map>

#include "docker/docker_service.hpp"
#include "modules/staging/engine/docker_engine_runtime.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::staging::engine {
namespace {

namespace asio = boost::asio;
using staging::runtime::EngineLaunchError;
using testing::kTestEngineImage;

std::uint16_t free_port() {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

class DockerEngineRuntimeDaemon : public testing::DockerServiceTest {
 protected:
  void SetUp() override {
    DockerServiceTest::SetUp();
    cache_ = std::filesystem::temp_directory_path() / ("mrvn-engine-cache-" + std::to_string(::getpid()));
    std::filesystem::remove_all(cache_);
    std::filesystem::create_directories(cache_ / "hub");
  }
  void TearDown() override {
    DockerServiceTest::TearDown();
    std::filesystem::remove_all(cache_);
  }

  staging::runtime::EngineLaunchRequest request(std::uint16_t port, std::vector<std::string> extra = {}) {
    staging::runtime::EngineLaunchRequest r(rt::process_clock());
    r.workload_name = "recipe-test-" + std::to_string(port);
    r.engine = "vllm";
    r.requested_image = "vllm/vllm-openai:v1";
    r.image = std::string(kTestEngineImage);
    r.env = {"HF_HUB_OFFLINE=1"};
    r.args = {"--port", std::to_string(port)};
    for (auto& e : extra) r.args.push_back(std::move(e));
    r.model_mount = {cache_.string(), "/models", (cache_ / "hub").string(), "/models/hub"};
    r.host_port = port;
    return r;
  }

  bool container_exists(const std::string& name) {
    return run([&](auto) -> asio::awaitable<bool> {
      auto inspected = co_await client().inspect_container(name);
      co_return inspected.has_value();
    });
  }

  gpu::GpuClaimRegistryPtr claims_ = std::make_shared<gpu::GpuClaimRegistry>(std::make_shared<rt::RealClock>());
  std::filesystem::path cache_;
};

TEST_F(DockerEngineRuntimeDaemon, HealthyEngineIsLabelledAndPublished) {
  test::ScopedEnv env;
  env.unset("BACKEND_DOCKER_NETWORK");
  env.unset("MRVN_ENGINE_BIND_IP");
  const auto port = free_port();
  DockerEngineRuntime runtime(client(), claims_);
  auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
    co_return co_await runtime.launch(request(port), nullptr);
  });
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  EXPECT_FALSE(launched->engine_host.empty());
  run([&](auto) -> asio::awaitable<void> {
    auto inspected = co_await client().inspect_container(launched->workload_id);
    CO_ASSERT_TRUE(inspected.has_value());
    EXPECT_EQ(inspected->name, "/recipe-test-" + std::to_string(port));
    const auto& labels = inspected->raw["Config"]["Labels"];
    EXPECT_EQ(labels["com.gpu-morvane.engine-metrics.engine"], "vllm");
    EXPECT_EQ(labels["com.gpu-morvane.engine-metrics.image"], "vllm/vllm-openai:v1");
    EXPECT_EQ(labels["com.gpu-morvane.engine-metrics.gpu-ids"], "");
    EXPECT_EQ(labels["com.gpu-morvane.engine-metrics.port"], std::to_string(port));
    const auto& host = inspected->raw["HostConfig"];
    EXPECT_EQ(host["LogConfig"]["Type"], "json-file");
    EXPECT_EQ(host["LogConfig"]["Config"]["max-size"], "10m");
    EXPECT_EQ(host["IpcMode"], "host");
    EXPECT_EQ(host["PortBindings"][std::to_string(port) + "/tcp"][0]["HostIp"], "127.0.0.1");
    // The engine's own memory file system writable, the hub read-only over it.
    std::map<std::string, std::string> mounts;
    for (const auto& mount : inspected->raw["Mounts"]) {
      const std::string destination = mount["Destination"];
      const std::string type = mount["Type"];
      mounts[destination] = type + (mount["RW"] == true ? " rw" : " ro");
    }
    EXPECT_EQ(mounts, (std::map<std::string, std::string>{{"/models", "tmpfs rw"}, {"/models/hub", "bind ro"}}));
  });
  // No GPUs, no claim.
  auto guard = claims_->lock();
  EXPECT_FALSE(guard.claims().contains(launched->workload_id));
}

TEST_F(DockerEngineRuntimeDaemon, FailedEnginesLeaveNoContainer) {
  struct Case {
    std::string_view name;
    std::vector<std::string> extra;
    std::string health_path;
    std::string message_start;
  };
  const Case cases[] = {
      {"exits at once", {"--exit", "3"}, "/health", "engine exited (code 3)"},
      {"never healthy", {}, "/no-such-path", "engine health check on http://"},
  };
  const rt::ClockPtr fast = std::make_shared<rt::ScaledClock>(0.001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = free_port();
    auto r = request(port, c.extra);
    r.health_path = c.health_path;
    r.clock = fast;
    DockerEngineRuntime runtime(client(), claims_);
    auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
      co_return co_await runtime.launch(r, nullptr);
    });
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Other);
    EXPECT_TRUE(launched.error().message.starts_with(c.message_start)) << launched.error().message;
    EXPECT_FALSE(container_exists(r.workload_name));
  }
}

// The test daemon's GPU hook grants GPU 0 only: a container asking for GPUs
// 3 and 1 is created and then fails to start. Its claim must not outlive the
// failed launch.
TEST_F(DockerEngineRuntimeDaemon, FailedStartReleasesTheGpuClaim) {
  const auto port = free_port();
  auto r = request(port);
  r.gpu_ids = {3, 1};
  DockerEngineRuntime runtime(client(), claims_);
  auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
    co_return co_await runtime.launch(r, nullptr);
  });
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(launched.error().message.starts_with("start_container: ")) << launched.error().message;
  EXPECT_NE(launched.error().message.find("error running hook"), std::string::npos) << launched.error().message;
  EXPECT_FALSE(container_exists(r.workload_name));
  auto guard = claims_->lock();
  ASSERT_EQ(guard.claims().size(), 1u);
  EXPECT_EQ(guard.claims().begin()->second.gpu_indices, (std::vector<std::uint32_t>{3, 1}));
  EXPECT_TRUE(guard.claims().begin()->second.released_at.has_value());
}

TEST_F(DockerEngineRuntimeDaemon, RequestsRefusedBeforeCreate) {
  struct Case {
    std::string_view name;
    std::function<void(staging::runtime::EngineLaunchRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"GPU id beyond 32 bits", [](auto& r) { r.gpu_ids = {4294967296ull}; }, "GPU id 4294967296 is out of range"},
      {"no read-only hub", [](auto& r) { r.model_mount.hub_source.clear(); },
       "the model cache's hub has no read-only bind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = free_port();
    auto r = request(port);
    c.change(r);
    DockerEngineRuntime runtime(client(), claims_);
    auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
      co_return co_await runtime.launch(r, nullptr);
    });
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Failed);
    EXPECT_EQ(launched.error().kind_code, module::FailureKind::EngineRuntime);
    EXPECT_EQ(launched.error().message, c.message);
    EXPECT_FALSE(container_exists(r.workload_name));
    EXPECT_TRUE(claims_->lock().claims().empty());
  }
}

TEST_F(DockerEngineRuntimeDaemon, CreateFailureIsCodedFive) {
  const auto port = free_port();
  auto r = request(port);
  r.image = "mrvn-test/no-such-image:latest";
  DockerEngineRuntime runtime(client(), claims_);
  auto launched = run([&](auto) -> asio::awaitable<staging::runtime::LaunchResult> {
    co_return co_await runtime.launch(r, nullptr);
  });
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().kind, EngineLaunchError::Kind::Failed);
  EXPECT_EQ(launched.error().kind_code, module::FailureKind::EngineImage);
  EXPECT_TRUE(launched.error().message.starts_with("create_container: ")) << launched.error().message;
}

}  // namespace
}  // namespace mrvn::staging::engine
