// The launch command under the Docker runtime against the test run's Docker
// daemon, with the engine stand-in image already present (busybox httpd
// serving /health, /v1/models and /metrics; --exit CODE ends at once). The
// model staging step is a fake that hands out a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "docker/docker_service.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "json/parse.hpp"
#include "failure_classifier/failure_classifier.hpp"
#include "modules/docker/docker_watchers.hpp"
#include "modules/staging/engine/docker_engine_runtime.hpp"
#include "modules/staging/launch/launch_recipe.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::staging::launch {
namespace {

namespace asio = boost::asio;
using mrvn::testing::kTestEngineImage;

// A fake model-staging step that hands back the given roots at once.
asio::awaitable<std::expected<StagedModelRoots, std::string>> staged_at(StagedModelRoots roots) { co_return roots; }

// Accepts any roots and maps `host_root/hub` onto `engine_root/hub`. The container inspection
// below expects exactly that read-only hub mount.
asio::awaitable<std::expected<staging::runtime::ModelMount, StepError>> bound_as_given(std::string host_root,
                                                                                       std::string engine_root) {
  co_return staging::runtime::ModelMount{host_root, engine_root, host_root + "/hub", engine_root + "/hub"};
}

// Records each image asked for and answers with the locally present test image. The container
// therefore runs `kTestEngineImage` whatever `dockerImage` the payload names.
asio::awaitable<std::expected<std::string, std::string>> image_present(std::string image,
                                                                       std::vector<std::string>* asked) {
  asked->push_back(image);
  co_return std::string(kTestEngineImage);
}

class DockerLaunchRecipe : public mrvn::testing::DockerServiceTest {
 protected:
  void SetUp() override {
    DockerServiceTest::SetUp();
    // The directory is unique per process and test name, so concurrent runs and tests do not share
    // files. `remove_all` clears anything left by an earlier run.
    dir_ = std::filesystem::temp_directory_path() /
           ("mrvn-docker-launch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // The hub directory must exist because `bound_as_given` points the bind mount at `dir_/hub`,
    // and Docker refuses a bind mount whose source is missing.
    std::filesystem::create_directories(dir_ / "hub");
    env_.set("MRVN_ENGINE_RUNTIME", "docker");
    // These two variables are unset so whatever the surrounding environment holds does not leak
    // into the launch.
    env_.unset("BACKEND_DOCKER_NETWORK");
    env_.unset("MRVN_ENGINE_BIND_IP");
    // Each test gets a new route table, so the route checks see only this test's launch.
    services_.routes = std::make_shared<gateway::EngineRouteTable>();
    // Ports the test run's other daemons are unlikely to hold.
    services_.first_port = 38001;
    // Every argument is ignored: the staged model is `dir_` on the host and /models inside the
    // engine.
    services_.steps.stage_model = [this](ModelRef, std::optional<std::string>, std::optional<staging::ModelSourcePlan>,
                                         module::ModuleContextPtr) {
      return staged_at(StagedModelRoots{dir_.string(), "/models"});
    };
    services_.steps.check_bind_mount = &bound_as_given;
    services_.steps.stage_engine_image = [this](std::string image, std::optional<LanRegistrySource>,
                                                module::ModuleContextPtr) {
      return image_present(std::move(image), &images_asked_);
    };
    // The Docker runtime shares the engines' GPU claim registry, so the claims it makes appear in
    // `services_.engines->gpu_claims`, where the tests inspect them.
    services_.steps.select_runtime = [this]() -> std::expected<staging::runtime::EngineRuntimePtr, std::string> {
      return std::make_unique<staging::engine::DockerEngineRuntime>(client(), services_.engines->gpu_claims);
    };
  }
  void TearDown() override {
    DockerServiceTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Defaults to the process clock. The health-waiting tests pass a scaled clock instead.
  module::ModuleContextPtr context(asio::any_io_executor ex, rt::ClockPtr clock = rt::process_clock()) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{.node_id = "node-1",
                                                                               .runtime_dir = dir_ / "run",
                                                                               .outbound = events_.sender,
                                                                               .executor = ex,
                                                                               .clock = std::move(clock)});
  }

  // The args map passes the chosen runtime port as --port, and the health check probes /health on
  // that port. The single failure rule, "exits", matches the exit line printed by the test image.
  // `fixed_args` is added as `fixedArgs` only when non-empty; "--exit 3" makes the container end
  // at once.
  static json::Value payload(std::string_view fixed_args) {
    auto p = json::parse(R"({
      "name": "recipe-docker",
      "gpuIds": [],
      "engine": {"name": "vllm", "dockerImage": "vllm/vllm-openai:v0.8.5",
                 "argsMap": "{\"port\": [\"--port\", \"runtime.port\"]}",
                 "healthCheck": "{\"path\": \"/health\", \"port_source\": \"runtime\"}",
                 "failurePatterns": [{"id": "exits", "failure_class": "unknown", "pattern": "exiting with code"}]},
      "model": {"hfRepo": "org/m", "source": "hf", "downloadable": true}
    })");
    EXPECT_TRUE(p.has_value());
    if (!fixed_args.empty()) (*p)["fixedArgs"] = std::string(fixed_args);
    return p ? *p : json::Value();
  }

  // Lists every container on the daemon, stopped ones included, and collects their names. An empty
  // result means no container at all is left.
  std::vector<std::string> engine_containers() {
    return run([&](auto) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> names;
      docker::ListContainersOptions options;
      options.all = true;
      auto listed = co_await client().list_containers(options);
      EXPECT_TRUE(listed.has_value());
      if (!listed) co_return names;
      for (const auto& c : *listed) {
        for (const auto& n : c.names) names.push_back(n);
      }
      co_return names;
    });
  }

  std::filesystem::path dir_;
  test::ScopedEnv env_;
  // The engine set and GPU claim registry run on the process clock. The tests later read the
  // metrics registry to see what a launch registered.
  LaunchServices services_{
      staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock()),
      std::make_shared<engine_metrics::EngineMetricsRegistry>()};
  // Outbound module messages are buffered here with room for 64, so the launch can send them
  // without a reader.
  rt::Channel<module::WsMessage> events_ = rt::make_channel<module::WsMessage>(64);
  std::vector<std::string> images_asked_;
};

TEST_F(DockerLaunchRecipe, HealthyEngineAnswersWhereItRuns) {
  // The health wait runs 10 times faster than real time: the 600 s boot
  // limit leaves a loaded machine a minute, the 5 s probe pause is 0.5 s.
  const rt::ClockPtr fast = std::make_shared<rt::ScaledClock>(0.1);
  const json::Value reply = run([&](asio::any_io_executor ex) -> asio::awaitable<json::Value> {
    auto answered = co_await run_launch_recipe(payload(""), context(ex, fast), services_);
    EXPECT_TRUE(answered.has_value()) << answered.error().to_string();
    co_return answered ? *answered : json::Value();
  });
  ASSERT_TRUE(reply.is_object());
  std::vector<std::string> keys;
  // The expected key order is not alphabetical, so this pins the order in which the reply's
  // members appear.
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"workloadId", "dockerContainerId", "apiPort", "servedModelName", "engineHost"}));
  const std::string id = reply["workloadId"].get<std::string>();
  // Under Docker the workload id is the container id, and the container can be inspected by it.
  EXPECT_EQ(reply["dockerContainerId"], id);
  // The served model name is the one the running engine reports, not the payload's `hfRepo`.
  EXPECT_EQ(reply["servedModelName"], "test-model");
  const auto port = reply["apiPort"].get<std::uint16_t>();
  // The port search starts at `first_port` (38001) and only moves upward.
  EXPECT_GE(port, services_.first_port);
  // Image staging is asked exactly once, with the payload's image.
  EXPECT_EQ(images_asked_, std::vector<std::string>{"vllm/vllm-openai:v0.8.5"});

  // The container runs the staged image, publishes the chosen port and
  // sees the model directory; the engine is reached at its bridge address.
  std::string bridge_address;
  run([&](auto) -> asio::awaitable<void> {
    auto inspected = co_await client().inspect_container(id);
    CO_ASSERT_TRUE(inspected.has_value());
    CO_ASSERT_TRUE(inspected->state.has_value());
    EXPECT_TRUE(inspected->state->running);
    // The container runs the image that image staging answered with, not the payload's image name.
    EXPECT_EQ(inspected->raw["Config"]["Image"], std::string(kTestEngineImage));
    // The host port is published under the same number as the container port.
    EXPECT_EQ(inspected->raw["HostConfig"]["PortBindings"][std::to_string(port) + "/tcp"][0]["HostPort"],
              std::to_string(port));
    // The model reaches the container through the Mounts list only; the Binds list stays empty.
    EXPECT_TRUE(inspected->raw["HostConfig"]["Binds"].is_null()) << inspected->raw["HostConfig"].dump();
    // The engine's own HF_HOME, the cache's hub read-only over it.
    EXPECT_EQ(inspected->raw["HostConfig"]["Mounts"][0]["Type"], "tmpfs");
    EXPECT_EQ(inspected->raw["HostConfig"]["Mounts"][0]["Target"], "/models");
    EXPECT_EQ(inspected->raw["HostConfig"]["Mounts"][1]["Type"], "bind");
    EXPECT_EQ(inspected->raw["HostConfig"]["Mounts"][1]["Source"], dir_.string() + "/hub");
    EXPECT_EQ(inspected->raw["HostConfig"]["Mounts"][1]["Target"], "/models/hub");
    EXPECT_EQ(inspected->raw["HostConfig"]["Mounts"][1]["ReadOnly"], true);
    const auto& env = inspected->raw["Config"]["Env"];
    EXPECT_NE(std::find(env.begin(), env.end(), json::Value("HF_HOME=/models")), env.end());
    CO_ASSERT_TRUE(inspected->network_settings.has_value());
    // The bridge address is kept so the checks below can compare it with what the route table and
    // metrics registry hold.
    bridge_address = inspected->network_settings->ip_address;
  });
  EXPECT_FALSE(bridge_address.empty());
  EXPECT_EQ(reply["engineHost"], bridge_address);

  {
    // The route and the metrics entry both record the container's bridge address as the engine
    // host.
    auto routes = services_.routes->read();
    ASSERT_TRUE(routes.routes().contains(port));
    EXPECT_EQ(routes.routes().at(port).workload_id, id);
    EXPECT_EQ(routes.routes().at(port).engine_host, bridge_address);
  }
  {
    auto metrics = services_.engine_metrics->lock();
    ASSERT_TRUE(metrics->contains(id));
    EXPECT_EQ(metrics->at(id).port, port);
    EXPECT_EQ(metrics->at(id).engine_host, bridge_address);
    // The metrics profile follows the payload's engine name and v0.8.5 image tag, although the
    // container runs the test image.
    EXPECT_EQ(metrics->at(id).profile, engine_metrics::EngineMetricsProfile::VllmV0_8_5);
  }
  // The payload asks for no GPUs, so no claim is held.
  EXPECT_TRUE(services_.engines->gpu_claims->collect_claimed_indices().empty());
}

TEST_F(DockerLaunchRecipe, EngineThatExitsAtOnceLeavesNothingBehind) {
  const rt::ClockPtr fast = std::make_shared<rt::ScaledClock>(0.1);
  const auto reply = run([&](asio::any_io_executor ex) -> asio::awaitable<module::ModuleResult> {
    // `--exit 3` reaches the container through `fixedArgs`, so the engine ends before any health
    // probe succeeds.
    co_return co_await run_launch_recipe(payload("--exit 3"), context(ex, fast), services_);
  });
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), module::ModuleError::Kind::Failed);
  const std::string text = reply.error().text();
  // The failure text leads with the container's exit code.
  EXPECT_TRUE(text.starts_with("engine exited (code 3)")) << text;
  // The engine's last words come along, and the recipe's rules classify them.
  EXPECT_NE(text.find("engine stand-in exiting with code 3"), std::string::npos) << text;
  // The same rule the payload carries is applied to the failure text here, showing the text is
  // enough to classify the failure.
  const auto match = failure_classifier::classify_engine_failure(
      {{.id = "exits", .failure_class = failure_classifier::FailureClass::Unknown, .pattern = "exiting with code"}}, text);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->pattern_id, "exits");
  // The excerpt is the engine's matched output line only.
  EXPECT_EQ(match->excerpt, "engine stand-in exiting with code 3");

  // A failed launch removes its container and leaves no route, no metrics entry and no GPU claim.
  EXPECT_EQ(engine_containers(), std::vector<std::string>{});
  EXPECT_TRUE(services_.routes->read().routes().empty());
  EXPECT_TRUE(services_.engine_metrics->lock()->empty());
  EXPECT_TRUE(services_.engines->gpu_claims->collect_claimed_indices().empty());
}

TEST_F(DockerLaunchRecipe, FailedStartWithGpusReleasesItsClaim) {
  // This daemon's GPU hook grants GPU 0 only, so a container that asks for
  // GPU 3 is created but cannot start. The failed launch releases the claim
  // it made (it lapses 60 s later); the watchdog finds nothing left to
  // release.
  json::Value p = payload("");
  // GPU 3 is outside what this daemon's hook grants, so the start step fails.
  p["gpuIds"] = json::Value::array({3});
  const auto reply = run([&](asio::any_io_executor ex) -> asio::awaitable<module::ModuleResult> {
    co_return co_await run_launch_recipe(p, context(ex), services_);
  });
  ASSERT_FALSE(reply.has_value());
  // A start failure is a Coded error with code 6, and its text carries the failing step's name as
  // a prefix.
  EXPECT_EQ(reply.error().kind(), module::ModuleError::Kind::Coded);
  EXPECT_TRUE(reply.error().text().starts_with("start_container: ")) << reply.error().text();
  EXPECT_NE(reply.error().text().find("error running hook"), std::string::npos) << reply.error().text();
  EXPECT_EQ(reply.error().code(), 6);
  EXPECT_EQ(engine_containers(), std::vector<std::string>{});
  EXPECT_TRUE(services_.routes->read().routes().empty());
  EXPECT_TRUE(services_.engine_metrics->lock()->empty());

  // Counts Docker claims that are released or still held, depending on `released`, and checks that
  // each one names GPU 3.
  auto docker_claims = [this](bool released) {
    std::size_t n = 0;
    auto claims = services_.engines->gpu_claims->lock();
    for (const auto& [key, claim] : claims.claims()) {
      if (claim.kind == gpu::GpuClaimKind::Docker && claim.released_at.has_value() == released) {
        EXPECT_EQ(claim.gpu_indices, std::vector<std::uint32_t>{3});
        ++n;
      }
    }
    return n;
  };
  // The launch's own cleanup has already marked its claim released: none is held and exactly one
  // is released.
  EXPECT_EQ(docker_claims(false), 0u);
  EXPECT_EQ(docker_claims(true), 1u);
  // Reconciling against the daemon afterward leaves nothing held, because no container remains to
  // hold a claim.
  run([&](auto) -> asio::awaitable<void> {
    co_await docker::reconcile_gpu_claims(client(), services_.engines->gpu_claims);
  });
  EXPECT_EQ(docker_claims(false), 0u);
}

}  // namespace
}  // namespace mrvn::staging::launch
