// One bind-mount policy for every caller that hands a host directory to
// Docker: the worker's app container (a cache disk of the manifest, through
// a stand-in `docker` tool that records its arguments), an engine launched
// by "cmd:launch_recipe" (its model cache, through a recording stand-in
// Docker daemon) and a benchmark's engine (the bench pipeline's launch
// payload handed to the staging module's own "cmd:launch_recipe" handler, as
// the composition root wires it). Each case gives every caller the same
// answer: the same refusal, or the same canonical directory bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "docker/fake_docker_server.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "json/parse.hpp"
#include "modules/appcontainer/apply.hpp"
#include "modules/bench/pipeline/pipeline.hpp"
#include "modules/bench/wire/payloads.hpp"
#include "modules/host/host_tree.hpp"
#include "modules/staging/engine/docker_engine_runtime.hpp"
#include "modules/staging/engine/engine_bind_mount.hpp"
#include "modules/staging/staging_module.hpp"
#include "runtime/channel.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::appcontainer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using mrvn::testing::FakeResponse;
using mrvn::testing::RecordedRequest;

struct Case {
  std::string name;
  std::string host;
  std::string container;
  std::string answer;  // the refusal, or "bound {source} at {target}"
};

std::string bound(const std::string& source, const std::string& target) { return "bound " + source + " at " + target; }

// A daemon on which an engine is created, starts and exits at once.
FakeResponse engine_daemon(const RecordedRequest& r) {
  if (r.path.ends_with("/containers/create")) return FakeResponse::json(201, R"({"Id":"c1","Warnings":[]})");
  if (r.path.ends_with("/containers/c1/json")) return FakeResponse::json(200, R"({"Id":"c1","State":{"Running":false,"ExitCode":3}})");
  if (r.method == "POST" || r.method == "DELETE") return FakeResponse::json(204, "");
  return FakeResponse::json(404, R"({"message":"no such thing"})");
}

asio::awaitable<std::expected<staging::launch::StagedModelRoots, std::string>> staged_at(
    staging::launch::StagedModelRoots roots) {
  co_return roots;
}

asio::awaitable<std::expected<std::string, std::string>> image_present(std::string image) { co_return image; }

// The policy of one operation, and how many operations asked for one.
asio::awaitable<bind_policy::BindPolicy> policy_of(const std::optional<bind_policy::BindPolicy>* policy, int* asked) {
  ++*asked;
  co_return **policy;
}

class BindCallers : public host::testing::HostTree {
 protected:
  void SetUp() override {
    HostTree::SetUp();
    fs::create_directories(root_ / "bin");
    log_ = root_ / "docker.log";
    const fs::path script = root_ / "bin" / "docker";
    // Records every call; "create" fails once its arguments are recorded.
    mrvn::testing::write_text(script.string(), R"(#!/bin/sh
printf '%s\n' "$*" >> "$FAKE_DOCKER_LOG"
case "$1" in
  image) exit 0 ;;
  create) echo 'stop here' >&2; exit 1 ;;
  *) exit 1 ;;
esac
)");
    fs::permissions(script, fs::perms::owner_all);
    env_.set("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_DOCKER_LOG", log_.string());
    env_.set("BACKEND_DOCKER_NETWORK", std::nullopt);
    // The daemon's data root, as GET /info would report it.
    bind_policy::DeniedTrees trees = bind_policy::host_bind_policy().trees();
    trees.push_back({root_ / "docker-root", "Docker's data root"});
    policy_ = bind_policy::BindPolicy::make(std::move(trees));
  }

  // The app container with the case as its one cache disk.
  std::string through_app_container(const Case& c) {
    std::error_code ignored;
    fs::remove(log_, ignored);
    manifest::Manifest m;
    m.image = "registry.example/app:1";
    m.containerName = "app";
    // Beside the cases, so that no case's directory holds it: the manifest
    // would be refused for its nested places first.
    m.dataRoot = data_root().string();
    m.cacheDisks = {manifest::CacheDisk{.hostPath = c.host, .containerPath = c.container}};
    const auto applied =
        apply_app_container(m, root_ / "run", ApplyOptions{.clock = rt::process_clock(), .policy = policy_});
    if (!applied) {
      if (applied.error() != "docker create failed: stop here") return applied.error();
    }
    const std::string log = fs::exists(log_) ? mrvn::testing::read_text(log_.string()) : "";
    const std::string data = data_root().string();
    // The disk's bind follows the data root's.
    const std::string after = " -v " + data + ":" + data + " -v ";
    const auto at = log.find(after);
    if (at == std::string::npos) return "no create: " + log;
    const std::string spec = log.substr(at + after.size(), log.find(' ', at + after.size()) - at - after.size());
    const auto colon = spec.find(':');
    return bound(spec.substr(0, colon), spec.substr(colon + 1));
  }

  // The launch services of a node whose primary cache is the case.
  std::shared_ptr<staging::launch::LaunchServices> launch_services(const Case& c,
                                                                   const mrvn::testing::FakeDockerServer& daemon) {
    auto services = std::make_shared<staging::launch::LaunchServices>(
        staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock()),
        std::make_shared<engine_metrics::EngineMetricsRegistry>());
    services->routes = std::make_shared<gateway::EngineRouteTable>();
    services->first_port = mrvn::testing::free_loopback_port();
    services->steps.check_bind_mount =
        staging::engine::engine_bind_mount_check([this] { return policy_of(&policy_, &asked_); });
    const staging::launch::StagedModelRoots roots{c.host, c.container};
    services->steps.stage_model = [roots](staging::launch::ModelRef, std::optional<std::string>,
                                          std::optional<staging::ModelSourcePlan>, module::ModuleContextPtr) {
      return staged_at(roots);
    };
    services->steps.stage_engine_image = [](std::string image, std::optional<staging::launch::LanRegistrySource>,
                                            module::ModuleContextPtr) { return image_present(std::move(image)); };
    services->steps.report_phase = [](const module::ModuleContext&, std::string_view,
                                      const staging::launch::LaunchRecipePayload&) {};
    services->steps.report_cleared = [](const module::ModuleContext&) {};
    docker::DockerClient client(daemon.endpoint(), docker::DockerClientOptions{.api_version = "1.41"});
    services->steps.select_runtime = [client, claims = services->engines->gpu_claims]()
        -> std::expected<staging::runtime::EngineRuntimePtr, std::string> {
      return std::make_unique<staging::engine::DockerEngineRuntime>(client, claims);
    };
    return services;
  }

  // What the daemon was asked to bind (the cache root's hub, read-only, over
  // the engine's own memory file system where the root would be), or the
  // command's error.
  static std::string answer_of(const module::ModuleResult& launched, const mrvn::testing::FakeDockerServer& daemon) {
    for (const auto& r : daemon.requests()) {
      if (!r.path.ends_with("/containers/create")) continue;
      auto body = json::parse(r.body);
      if (!body || !body->contains("HostConfig")) return "unreadable create body: " + r.body;
      json::Value host = (*body)["HostConfig"];
      if (host.contains("Binds")) return "bound by text: " + host["Binds"].dump();
      if (!host["Mounts"].is_array() || host["Mounts"].size() != 2) return "mounts: " + host["Mounts"].dump();
      json::Value home = host["Mounts"][0];
      if (home["Type"] != "tmpfs") return "not the engine's own home: " + home.dump();
      const std::string target = home["Target"].get<std::string>();
      json::Value hub = host["Mounts"][1];
      const std::string hub_source = hub["Source"].get<std::string>();
      if (!hub_source.ends_with("/hub")) return "hub: " + hub.dump();
      const std::string source = hub_source.substr(0, hub_source.size() - 4);
      const json::Value expected = {{"Type", "bind"}, {"Source", source + "/hub"}, {"Target", target + "/hub"},
                                    {"ReadOnly", true}, {"BindOptions", {{"NonRecursive", true}}}};
      if (hub != expected) return "hub: " + hub.dump();
      return bound(source, target);
    }
    return launched ? "launched without a create" : launched.error().text();
  }

  // An engine of "cmd:launch_recipe".
  std::string through_engine_launch(const Case& c) {
    mrvn::testing::FakeDockerServer daemon(engine_daemon);
    const auto services = launch_services(c, daemon);
    const json::Value payload = json::parse(R"({"name": "recipe-1", "gpuIds": [],
        "engine": {"name": "vllm", "dockerImage": "vllm/vllm-openai:v0.8.5", "argsMap": "{}"},
        "model": {"hfRepo": "org/m", "source": "hf", "downloadable": true}})").value();
    auto events = rt::make_channel<module::WsMessage>(64);
    const auto launched = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<module::ModuleResult> {
      auto ctx = std::make_shared<const module::ModuleContext>(
          module::ModuleContext{.node_id = "node-1", .runtime_dir = root_ / "run", .outbound = events.sender, .executor = ex,
                                .clock = rt::process_clock()});
      co_return co_await staging::launch::run_launch_recipe(payload, std::move(ctx), *services);
    });
    return answer_of(launched, daemon);
  }

  // A benchmark's engine: the bench pipeline's launch payload through the
  // staging module's handler.
  std::string through_benchmark(const Case& c) {
    mrvn::testing::FakeDockerServer daemon(engine_daemon);
    auto staging_services = staging::new_standalone_staging_services(std::make_shared<rt::RealClock>());
    staging_services->launch = launch_services(c, daemon);
    const auto staging_module = staging::new_staging_module(staging_services);
    const auto run = json::parse(R"({"runs": [{"benchmarkId": 9, "resultId": 1, "loadProfile": "p"}], "recipeId": 4,
        "engine": {"dockerImage": "vllm/vllm-openai:v0.8.5", "argsMap": "{}"},
        "model": {"hfRepo": "org/m", "revision": "r", "source": "hf", "downloadable": true}})");
    const auto job = bench::read_run_benchmark(json::Node(run.value()));
    if (!job) return "bench payload: " + job.error();
    bench::LaunchRecipeFn launch = [staging_module](json::Value payload, module::ModuleContextPtr ctx) {
      return staging_module->handle("cmd:launch_recipe", std::move(payload), std::move(ctx));
    };
    auto events = rt::make_channel<module::WsMessage>(64);
    const auto launched = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<module::ModuleResult> {
      auto ctx = std::make_shared<const module::ModuleContext>(
          module::ModuleContext{.node_id = "node-1", .runtime_dir = root_ / "run", .outbound = events.sender, .executor = ex,
                                .clock = rt::process_clock()});
      co_return co_await launch(bench::bench_launch_payload(*job, {}), std::move(ctx));
    });
    return answer_of(launched, daemon);
  }

  fs::path data_root() const { return fs::canonical(data_dir_.path()) / "data"; }

  fs::path log_;
  mrvn::testing::TempDir data_dir_;
  test::ScopedEnv env_;
  std::optional<bind_policy::BindPolicy> policy_;
  int asked_ = 0;
};

TEST_F(BindCallers, OnePolicyForTheAppContainerEnginesAndBenchmarks) {
  const std::string root = root_.string();
  fs::create_directories(root_ / "secret");
  fs::create_directories(root_ / "made:" / "x");
  fs::create_directories(root_ / "disks" / "hub" / "hub");
  fs::create_directories(root_ / "a,b");
  fs::create_symlink(root_ / "disks", root_ / "disk-link");
  fs::create_symlink("/etc", root_ / "etc-link");
  fs::create_directories(root_ / "docker-root");
  fs::create_directories(root_ / "alice" / "models");
  ASSERT_EQ(::chown((root_ / "alice").c_str(), 65534, 65534), 0);
  const std::string colon = "a bind-mount path cannot hold \":\"";
  const Case cases[] = {
      // The issue's attack: Docker would bind {root}/secret at /x, read-write.
      {"colon in the host path", root + "/secret:/x", "rw",
       "refusing to bind-mount " + root + "/secret:/x: " + colon},
      {"colon in an existing host path", root + "/made:/x", "/models",
       "refusing to bind-mount " + root + "/made:/x: " + colon},
      {"comma in the host path", root + "/a,b", "/models",
       "refusing to bind-mount " + root + "/a,b: a bind-mount path cannot hold \",\""},
      {"colon in the container path", root + "/disks/hub", "/models:/x",
       "refusing to bind-mount " + root + "/disks/hub at /models:/x: " + colon},
      {"relative container path", root + "/disks/hub", "models",
       "refusing to bind-mount " + root + "/disks/hub at models: the container path must be absolute"},
      {"container path with ..", root + "/disks/hub", "/models/../..",
       "refusing to bind-mount " + root + "/disks/hub at /models/../..: the container path must not hold \"..\""},
      {"link into a system tree", root + "/etc-link", "/models", "\"/etc\" is at or under the system directory /etc"},
      {"a tree holding a system tree", "/var/lib/.", "/models",
       "\"/var/lib\" contains the system directory /var/lib/containerd"},
      {"a tree holding Docker's data root", root + "/disks/..", "/models",
       "\"" + root + "\" contains Docker's data root " + root + "/docker-root"},
      {"a directory on the way that a user owns", root + "/alice/models", "/models",
       "\"" + root + "/alice/models\" lies under " + root + "/alice, which is owned by uid 65534, not root"},
      {"accepted through a link", root + "/disk-link/./hub/", "/models", bound(root + "/disks/hub", "/models")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(through_app_container(c), c.answer);
    // One policy per launch, judged for the cache root and its hub.
    const int asked = asked_;
    EXPECT_EQ(through_engine_launch(c), c.answer);
    EXPECT_EQ(through_benchmark(c), c.answer);
    if (c.answer.starts_with("bound ")) {
      EXPECT_EQ(asked_ - asked, 2);
    }
    EXPECT_LE(asked_ - asked, 2);
    EXPECT_FALSE(fs::exists(root_ / "secret:"));
  }
}

}  // namespace
}  // namespace mrvn::appcontainer
