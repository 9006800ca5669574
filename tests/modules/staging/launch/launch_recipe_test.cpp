// The launch command with the process runtime and a real engine stand-in
// (tests/modules/staging/runtime/engine_standin.py), with fakes for the
// steps other parts of the worker carry out.
#include "support/build_paths.hpp"
#include "modules/staging/launch/launch_recipe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "failure_classifier/failure_classifier.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "lib/files.hpp"
#include "module/ws_message.hpp"
#include "modules/staging/engine/engine_end.hpp"
#include "gpu/gpu_claims.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "runtime/channel.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging::launch {
namespace {

namespace asio = boost::asio;
using staging::runtime::EngineLaunchError;
using staging::runtime::EngineLaunchRequest;
using staging::runtime::LaunchResult;

// Path of the engine script, which the tests run as the process-runtime engine command.
const std::string kStandin = std::string(mrvn::build_paths::standin_dir) + "/engine_standin.py";

// Failure is reported as a test failure but a default Value is still returned, so the test
// continues.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Counts calls, so a test can tell whether a failure happened before or after model staging.
asio::awaitable<std::expected<StagedModelRoots, std::string>> fake_stage(StagedModelRoots roots, int* calls) {
  ++*calls;
  co_return roots;
}

// Turns a ready answer into an awaitable, the form the bind-mount step must return.
asio::awaitable<std::expected<staging::runtime::ModelMount, StepError>> bind_answer(
    std::expected<staging::runtime::ModelMount, StepError> answer) {
  co_return answer;
}

// Reports a port conflict on every attempt and records the ports.
class ConflictingRuntime final : public staging::runtime::EngineRuntime {
 public:
  explicit ConflictingRuntime(std::vector<std::uint16_t>* ports) : ports_(ports) {}
  // Named "process", so the launch treats this runtime as the process runtime.
  std::string_view name() const override { return "process"; }
  asio::awaitable<LaunchResult> launch(EngineLaunchRequest request, module::ModuleContextPtr) override {
    ports_->push_back(request.host_port);
    // Each attempt fails with a port conflict, which makes the launch try again on a higher port
    // until it gives up.
    co_return std::unexpected(EngineLaunchError::port_conflict());
  }

 private:
  std::vector<std::uint16_t>* ports_;
};

// Records the model mount it is handed and fails.
class MountRecordingRuntime final : public staging::runtime::EngineRuntime {
 public:
  explicit MountRecordingRuntime(std::vector<staging::runtime::ModelMount>* mounts) : mounts_(mounts) {}
  // Named "docker" although nothing here runs a container.
  std::string_view name() const override { return "docker"; }
  asio::awaitable<LaunchResult> launch(EngineLaunchRequest request, module::ModuleContextPtr) override {
    mounts_->push_back(request.model_mount);
    // A failure other than a port conflict, so exactly one launch attempt is made and the text
    // "recorded" comes back as the error.
    co_return std::unexpected(EngineLaunchError::other("recorded"));
  }

 private:
  std::vector<staging::runtime::ModelMount>* mounts_;
};

class LaunchRecipeTest : public ::testing::Test {
 protected:
  LaunchRecipeTest() {
    // The directory is unique per process and test name and is cleared first, so no earlier
    // `env.json` can satisfy a check.
    dir_ = std::filesystem::temp_directory_path() /
           ("mrvn-launch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The process runtime runs the engine script in its "healthy" mode.
    env_.set("MRVN_ENGINE_RUNTIME", "process");
    env_.set("MRVN_PROCESS_ENGINE_COMMAND", kStandin + " healthy");
    // The baked digest equals the payload's `dockerImage`, so the engine build check passes; one
    // failure case changes it to force a mismatch.
    env_.set("MRVN_ENGINE_IMAGE_DIGEST", "engine@sha256:abc");
    services_.routes = std::make_shared<gateway::EngineRouteTable>();
    // The port search starts at a loopback port free at setup time.
    services_.first_port = mrvn::testing::free_loopback_port();
    services_.steps.stage_model = [this](ModelRef, std::optional<std::string>, std::optional<staging::ModelSourcePlan>,
                                         module::ModuleContextPtr) {
      return fake_stage(StagedModelRoots{dir_.string(), "/models"}, &stage_calls_);
    };
    // Passes both roots through unchanged as the mount.
    services_.steps.check_bind_mount = [](std::string host_root, std::string engine_root) {
      return bind_answer(staging::runtime::ModelMount{std::move(host_root), std::move(engine_root)});
    };
    // Phase reports are recorded, and clears are counted, for the checks on what the launch
    // reported.
    services_.steps.report_phase = [this](const module::ModuleContext&, std::string_view phase,
                                          const LaunchRecipePayload&) { phases_.emplace_back(phase); };
    services_.steps.report_cleared = [this](const module::ModuleContext&) { ++cleared_; };
    // The end hook removes the engine's route and metrics entry. Its last argument records the ids
    // whose samples were forgotten.
    services_.engines->engine_end = staging::engine::make_engine_end_hook(
        services_.routes, services_.engine_metrics, [this](const std::string& id) { forgotten_samples_.push_back(id); });
  }
  ~LaunchRecipeTest() override {
    // The hook captures `this`, so it is cleared before the fixture's other members are destroyed.
    services_.engines->engine_end = {};
    std::filesystem::remove_all(dir_);
  }

  module::ModuleContextPtr context(asio::any_io_executor ex) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .runtime_dir = dir_ / "run", .outbound = events_.sender, .executor = ex,
        .clock = rt::process_clock()});
  }

  // The args map gives the runtime port as --port, passes recipe parameter "out" as --env-out, and
  // sets LOG_LEVEL=debug in the environment. GPU 1 is requested, and the single action applies to
  // vllm under the process runtime.
  json::Value payload() {
    json::Value p = parse_json(R"({
      "name": "recipe-7",
      "gpuIds": [1],
      "engine": {"name": "vllm", "dockerImage": "engine@sha256:abc",
                 "argsMap": "{\"port\": [\"--port\", \"runtime.port\"], \"out\": [\"--env-out\", \"recipe.params\"], \"lvl\": [\"env:LOG_LEVEL\", \"fixed\", \"debug\"]}",
                 "healthCheck": "{\"path\": \"/health\", \"port_source\": \"runtime\"}"},
      "model": {"hfRepo": "org/m", "source": "hf", "downloadable": true},
      "engineActions": [{"type": "cuda_device_order", "value": "pci_bus_id", "engine_families": ["vllm"],
                         "runtimes": ["process"]}]
    })");
    // The engine script writes its environment to this file. Its absence is how the failure cases
    // show that no engine ever ran.
    p["recipeParams"]["out"] = (dir_ / "env.json").string();
    return p;
  }

  std::filesystem::path dir_;
  test::ScopedEnv env_;
  LaunchServices services_{
      staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock()),
      std::make_shared<engine_metrics::EngineMetricsRegistry>()};
  rt::Channel<module::WsMessage> events_ = rt::make_channel<module::WsMessage>(64);
  int stage_calls_ = 0;
  int cleared_ = 0;
  std::vector<std::string> phases_;
  std::vector<std::string> forgotten_samples_;
};

TEST_F(LaunchRecipeTest, LaunchesRegistersAndForgetsTheEngineWhenItEnds) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto reply = co_await run_launch_recipe(payload(), context(ex), services_);
    CO_ASSERT_TRUE(reply.has_value());
    const std::string id = (*reply)["workloadId"].get<std::string>();
    // Process workloads get ids beginning with "process-".
    EXPECT_TRUE(id.starts_with("process-"));
    // The reply keeps the `dockerContainerId` member under the process runtime and fills it with
    // the workload id.
    EXPECT_EQ((*reply)["dockerContainerId"], id);
    // "served-model" is what the engine script reports, and it becomes the served model name.
    EXPECT_EQ((*reply)["servedModelName"], "served-model");
    // A process engine is reached on loopback.
    EXPECT_EQ((*reply)["engineHost"], "127.0.0.1");
    const auto port = (*reply)["apiPort"].get<std::uint16_t>();
    EXPECT_GE(port, services_.first_port);
    std::vector<std::string> keys;
    for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"workloadId", "dockerContainerId", "apiPort", "servedModelName",
                                              "engineHost"}));
    // A successful launch stages the model once, reports only the "launching" phase, and clears
    // the activity once.
    EXPECT_EQ(stage_calls_, 1);
    EXPECT_EQ(phases_, std::vector<std::string>{"launching"});
    EXPECT_EQ(cleared_, 1);
    {
      auto routes = services_.routes->read();
      CO_ASSERT_TRUE(routes.routes().contains(port));
      EXPECT_EQ(routes.routes().at(port).workload_id, id);
    }
    auto seen = json::parse(*files::read_file(dir_ / "env.json"));
    CO_ASSERT_TRUE(seen.has_value());
    const auto& env = (*seen)["env"];
    // HF_HOME is the engine-side model root, and the two offline flags are set to 1.
    EXPECT_EQ(env.value("HF_HOME", "?"), "/models");
    EXPECT_EQ(env.value("HF_HUB_OFFLINE", "?"), "1");
    EXPECT_EQ(env.value("TRANSFORMERS_OFFLINE", "?"), "1");
    EXPECT_EQ(env.value("LOG_LEVEL", "?"), "debug");
    // The action's value pci_bus_id reaches the engine as PCI_BUS_ID.
    EXPECT_EQ(env.value("CUDA_DEVICE_ORDER", "?"), "PCI_BUS_ID");
    // The payload's `gpuIds` [1] becomes CUDA_VISIBLE_DEVICES.
    EXPECT_EQ(env.value("CUDA_VISIBLE_DEVICES", "?"), "1");

    // The engine ends: its route and latest sample are forgotten.
    co_await staging::runtime::stop_process_workload(services_.engines, id, false);
    EXPECT_FALSE(services_.routes->read().routes().contains(port));
    EXPECT_EQ(forgotten_samples_, std::vector<std::string>{id});
  });
}

TEST_F(LaunchRecipeTest, FailuresBeforeTheEngineStarts) {
  struct Case {
    std::string_view name;
    std::function<void(json::Value&, test::ScopedEnv&, LaunchSteps&)> change;
    module::ModuleError::Kind kind;
    std::string text;
    // The code is 0 for the kinds that are not Coded.
    std::uint8_t code;
    // Zero means the failure came before model staging, one means after. Payload, failure-rule,
    // cache, args-map and missing-policy checks come first; the engine command, build match and
    // bind-mount answer are checked after staging.
    int stage_calls;
  };
  const Case cases[] = {
      {"bad payload", [](json::Value& p, test::ScopedEnv&, LaunchSteps&) { p.erase("gpuIds"); },
       module::ModuleError::Kind::BadPayload, "missing field `gpuIds`", 0, 0},
      {"invalid failure rule",
       [](json::Value& p, test::ScopedEnv&, LaunchSteps&) {
         p["engine"]["failurePatterns"] = parse_json(R"([{"id": "-x", "failure_class": "oom", "pattern": "a"}])");
       },
       module::ModuleError::Kind::BadPayload, "failurePatterns[0] has an invalid id", 0, 0},
      {"models cache unusable",
       [](json::Value&, test::ScopedEnv&, LaunchSteps& s) {
         s.check_models_cache = [](const module::ModuleContext&) { return std::optional<std::string>("no cache"); };
       },
       module::ModuleError::Kind::Coded, "no cache", 10, 0},
      {"missing args map", [](json::Value& p, test::ScopedEnv&, LaunchSteps&) { p["engine"].erase("argsMap"); },
       module::ModuleError::Kind::Failed, "Engine \"vllm\" is missing args_map configuration.", 0, 0},
      {"args map not an object", [](json::Value& p, test::ScopedEnv&, LaunchSteps&) { p["engine"]["argsMap"] = "[]"; },
       module::ModuleError::Kind::Failed, "Engine \"vllm\" is missing args_map configuration.", 0, 0},
      {"no engine command",
       [](json::Value&, test::ScopedEnv& env, LaunchSteps&) { env.unset("MRVN_PROCESS_ENGINE_COMMAND"); },
       module::ModuleError::Kind::Coded, "MRVN_PROCESS_ENGINE_COMMAND is required for process runtime", 6, 1},
      {"engine build mismatch",
       [](json::Value&, test::ScopedEnv& env, LaunchSteps&) { env.set("MRVN_ENGINE_IMAGE_DIGEST", "other"); },
       module::ModuleError::Kind::Coded,
       "capability unavailable: engine mismatch: baked=other, requested=engine@sha256:abc", 6, 1},
      {"bind mount refused",
       [](json::Value&, test::ScopedEnv&, LaunchSteps& s) {
         s.check_bind_mount = [](std::string, std::string) {
           return bind_answer(std::unexpected(StepError{"refused", module::FailureKind::Storage}));
         };
       },
       module::ModuleError::Kind::Coded, "refused", 10, 1},
      {"no bind-mount policy", [](json::Value&, test::ScopedEnv&, LaunchSteps& s) { s.check_bind_mount = {}; },
       module::ModuleError::Kind::Failed, "the bind-mount policy is not available", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters are reset per case. The local ScopedEnv undoes this case's environment changes when
    // the iteration ends.
    stage_calls_ = 0;
    phases_.clear();
    test::ScopedEnv env;
    // The copy lets a case change its steps without touching the fixture's. It still shares the
    // route table, which is why the check on `services_.routes` below sees this case's launch.
    LaunchServices services = services_;
    json::Value p = payload();
    c.change(p, env, services.steps);
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto reply = co_await run_launch_recipe(p, context(ex), services);
      CO_ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind(), c.kind);
      EXPECT_NE(reply.error().text().find(c.text), std::string::npos) << reply.error().text();
      EXPECT_EQ(reply.error().code(), c.code);
    });
    EXPECT_EQ(stage_calls_, c.stage_calls);
    EXPECT_TRUE(services_.routes->read().routes().empty());
    // No environment file means the engine never started.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "env.json"));
  }
}

// With the worker's own activity reporting (no fakes): every end after the
// cache check has sent {nodeId, activity: null} by the time it answers.
TEST_F(LaunchRecipeTest, EveryEndClearsTheActivityBeforeItAnswers) {
  struct Case {
    std::string_view name;
    std::function<void(json::Value&, LaunchSteps&)> change;
    bool launches;
  };
  const Case cases[] = {
      {"models cache unusable",
       [](json::Value&, LaunchSteps& s) {
         s.check_models_cache = [](const module::ModuleContext&) { return std::optional<std::string>("no cache"); };
       },
       false},
      {"no args map", [](json::Value& p, LaunchSteps&) { p["engine"].erase("argsMap"); }, false},
      {"args map an array", [](json::Value& p, LaunchSteps&) { p["engine"]["argsMap"] = "[]"; }, false},
      {"args map not JSON", [](json::Value& p, LaunchSteps&) { p["engine"]["argsMap"] = "{\"port\": "; }, false},
      {"entry without flag",
       [](json::Value& p, LaunchSteps&) { p["engine"]["argsMap"] = R"({"tp": {"source": "recipe.params"}})"; }, false},
      {"launched", [](json::Value&, LaunchSteps&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchServices services = services_;
    // With both steps emptied, the launch reports through its own outbound messages instead of the
    // fixture's recorders.
    services.steps.report_phase = {};
    services.steps.report_cleared = {};
    json::Value p = payload();
    c.change(p, services.steps);
    // Events left by earlier cases are drained, so only this case's messages are examined.
    while (events_.receiver.try_recv()) {
    }
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto reply = co_await run_launch_recipe(p, context(ex), services);
      EXPECT_EQ(reply.has_value(), c.launches);
      std::optional<json::Value> last;
      while (auto event = events_.receiver.try_recv()) {
        // Only the last activity message counts; it must clear the activity.
        if (event->type == "worker:activity") last = module::payload_of(*event);
      }
      CO_ASSERT_TRUE(last.has_value());
      EXPECT_EQ(*last, parse_json(R"({"nodeId": "node-1", "activity": null})"));
      // A launched engine is stopped so it does not outlive its case.
      if (reply) co_await staging::runtime::stop_process_workload(services.engines, (*reply)["workloadId"], false);
    });
  }
}

TEST_F(LaunchRecipeTest, EngineThatExitsFailsPlainAndLeavesNothingBehind) {
  // exit1 prints a CUDA out-of-memory line before it exits.
  env_.set("MRVN_PROCESS_ENGINE_COMMAND", kStandin + " exit1");
  json::Value p = payload();
  // The first rule never matches this output, so the classification below must fall through to the
  // second.
  p["engine"]["failurePatterns"] = parse_json(R"([
    {"id": "never", "failure_class": "driver_mismatch", "pattern": "driver/library version mismatch"},
    {"id": "cuda.oom", "failure_class": "oom", "pattern": "cuda out of memory"}])");
  std::string text;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto reply = co_await run_launch_recipe(p, context(ex), services_);
    CO_ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), module::ModuleError::Kind::Failed);
    text = reply.error().text();
    // The failure text leads with the process exit status.
    EXPECT_TRUE(text.starts_with("engine process exited (exit status: 1)")) << text;
    // The activity is cleared once even though the launch failed.
    EXPECT_EQ(cleared_, 1);
    EXPECT_TRUE(services_.routes->read().routes().empty());
    // No process workload is left running.
    EXPECT_TRUE((co_await staging::runtime::describe_live_process_workloads(services_.engines)).empty());
  });
  // The failure carries the engine's output, which the recipe's rules and
  // then the built-in out-of-memory rule classify.
  std::vector<failure_classifier::FailurePattern> rules;
  // The rules are decoded from the payload the same way the launch reads them.
  for (const auto& rule : p["engine"]["failurePatterns"]) {
    auto decoded = json::read<failure_classifier::FailurePattern>(json::Node(rule));
    ASSERT_TRUE(decoded.has_value());
    rules.push_back(*decoded);
  }
  // "cuda out of memory" matches the line "CUDA out of memory", so matching ignores case. The
  // excerpt is the whole matched line.
  const auto by_recipe = failure_classifier::classify_engine_failure(rules, text);
  ASSERT_TRUE(by_recipe.has_value()) << text;
  EXPECT_EQ(by_recipe->pattern_id, "cuda.oom");
  EXPECT_EQ(by_recipe->excerpt, "torch.cuda: CUDA out of memory. Tried to allocate 2 GiB");
  // With no recipe rules, a built-in rule still classifies the text as out of memory, and no
  // pattern id is given.
  const auto built_in = failure_classifier::classify_engine_failure({}, text);
  ASSERT_TRUE(built_in.has_value()) << text;
  EXPECT_EQ(built_in->failure_class, failure_classifier::FailureClass::Oom);
  EXPECT_FALSE(built_in->pattern_id.has_value());

  // The engine's GPU claim is released and nothing is left in the metrics
  // registry.
  {
    // The engine's claim stays in the registry but is marked released.
    auto claims = services_.engines->gpu_claims->lock();
    int process_claims = 0;
    for (const auto& [key, claim] : claims.claims()) {
      if (claim.kind == gpu::GpuClaimKind::Process) {
        ++process_claims;
        EXPECT_TRUE(claim.released_at.has_value()) << key;
      }
    }
    EXPECT_GE(process_claims, 1);
  }
  EXPECT_TRUE(services_.engine_metrics->lock()->empty());
}

TEST_F(LaunchRecipeTest, PortConflictsRetryOnTheNextPortThenGiveUp) {
  std::vector<std::uint16_t> ports;
  services_.steps.select_runtime = [&ports]() -> std::expected<staging::runtime::EngineRuntimePtr, std::string> {
    return std::make_unique<ConflictingRuntime>(&ports);
  };
  // A fixed start of 40000 makes the attempted ports easy to follow.
  services_.first_port = 40000;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto reply = co_await run_launch_recipe(payload(), context(ex), services_);
    CO_ASSERT_FALSE(reply.has_value());
    // After the last conflict the error is Coded with code 6 and the plain text "host port
    // conflict".
    EXPECT_EQ(reply.error().text(), "host port conflict");
    EXPECT_EQ(reply.error().code(), 6);
  });
  // 21 attempts in all, the first plus 20 retries, each on a higher port than the one before; the
  // ports need not be consecutive.
  ASSERT_EQ(ports.size(), 21u);
  for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_GT(ports[i], ports[i - 1]);
}

// The engine is given the mount the policy gave back, never the staged
// roots as text.
TEST_F(LaunchRecipeTest, TheEngineBindsWhatThePolicyGaveBack) {
  std::vector<staging::runtime::ModelMount> mounts;
  std::vector<std::pair<std::string, std::string>> judged;
  services_.steps.select_runtime = [&mounts]() -> std::expected<staging::runtime::EngineRuntimePtr, std::string> {
    return std::make_unique<MountRecordingRuntime>(&mounts);
  };
  // Answers with the image as asked, so image staging succeeds and the launch reaches the runtime.
  services_.steps.stage_engine_image = [](std::string image, std::optional<LanRegistrySource>,
                                          module::ModuleContextPtr) -> asio::awaitable<std::expected<std::string, std::string>> {
    co_return image;
  };
  // Records the roots it is asked to judge and answers with a different host path, so the test can
  // see which mount reaches the runtime.
  services_.steps.check_bind_mount = [&judged](std::string host_root, std::string engine_root) {
    judged.emplace_back(host_root, engine_root);
    return bind_answer(staging::runtime::ModelMount{"/judged/hub", std::move(engine_root)});
  };
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto reply = co_await run_launch_recipe(payload(), context(ex), services_);
    CO_ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(), "recorded");
  });
  // The policy is asked once, with the staged roots.
  EXPECT_EQ(judged, (std::vector<std::pair<std::string, std::string>>{{dir_.string(), "/models"}}));
  // The runtime receives the policy's answer, not the staged host root.
  EXPECT_EQ(mounts, (std::vector<staging::runtime::ModelMount>{{"/judged/hub", "/models"}}));
}

TEST(LaunchRecipeHelpers, ChooseHostPortSkipsPortsInUse) {
  const auto start = mrvn::testing::free_loopback_port();
  // A listening socket on the start port, on all addresses, makes that port unavailable, so the
  // chosen port must be higher.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(start);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const auto chosen = choose_host_port(start);
  ::close(fd);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_GT(*chosen, start);
}

TEST(LaunchRecipeHelpers, ImageRepositoryAndPolicyActions) {
  // The tag after the last colon of the final path segment is dropped, while the registry's port
  // colon stays.
  EXPECT_EQ(image_repository("registry:5000/team/vllm:v1"), "registry:5000/team/vllm");
  // A digest is dropped along with the tag.
  EXPECT_EQ(image_repository("vllm:v1@sha256:ab"), "vllm");
  EXPECT_EQ(image_repository("registry:5000/team/vllm"), "registry:5000/team/vllm");

  EnginePolicyAction vllm_docker;
  vllm_docker.cuda_device_order.engine_families = {"vllm"};
  vllm_docker.cuda_device_order.runtimes = {EngineRuntimeName::Docker};
  EnginePolicyAction any_process;
  any_process.cuda_device_order.engine_families = {"*"};
  any_process.cuda_device_order.runtimes = {EngineRuntimeName::Process};
  struct Case {
    std::string_view name;
    const EnginePolicyAction* action;
    std::string_view runtime;
    std::string_view engine;
    std::string_view image;
    bool applies;
  };
  // Engine families are compared without regard to case and are also matched against the image
  // repository's last part. The runtime must be listed, and "*" matches any engine, even an empty
  // name.
  const Case cases[] = {
      {"name in capitals", &vllm_docker, "docker", "VLLM", "x/y:1", true},
      {"repository part", &vllm_docker, "docker", "other", "registry:5000/team/vllm:v1", true},
      {"never under process", &vllm_docker, "process", "vllm", "vllm:1", false},
      {"no match", &vllm_docker, "docker", "sglang", "lmsys/sglang:1", false},
      {"wildcard", &any_process, "process", "", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_action_applies(*c.action, c.runtime, c.engine, c.image), c.applies);
  }
}

TEST(LaunchRecipeHelpers, EnvironmentAndOllamaOverhead) {
  LaunchRecipePayload p;
  p.engine.name = "ollama";
  p.engine.dockerImage = "ollama/ollama:0.5";
  p.vram = VramClass{80, 4};
  EnginePolicyAction a;
  a.cuda_device_order.engine_families = {"ollama"};
  a.cuda_device_order.runtimes = {EngineRuntimeName::Docker};
  p.engineActions = {a, a};
  // Two identical actions yield a single CUDA_DEVICE_ORDER entry, and the action's PCI_BUS_ID
  // replaces the FASTEST_FIRST passed in. The order is HF variables, other extras, action
  // variables, then the ollama overhead, which is 4 GB reserved × 2^30 = 4294967296 bytes.
  const auto env = build_launch_env(p, "docker", "/models", {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}, {"X", "1"}});
  EXPECT_EQ(env, (std::vector<std::string>{"HF_HOME=/models", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1", "X=1",
                                           "CUDA_DEVICE_ORDER=PCI_BUS_ID", "OLLAMA_GPU_OVERHEAD=4294967296"}));
  p.engine.name = "vllm";
  p.engine.dockerImage = "vllm/vllm:1";
  // A non-ollama engine gets no overhead even though `vram` is still set.
  EXPECT_EQ(ollama_gpu_overhead(p), std::nullopt);
}

TEST(LaunchRecipeHelpers, ServedModelName) {
  struct Case {
    std::string_view body;
    std::optional<std::string> name;
  };
  // The name is the id of the first `data` entry. An empty array, a non-string id, text that is
  // not JSON, or a top level that is not an object gives no name.
  const Case cases[] = {
      {R"({"data":[{"id":"m1"},{"id":"m2"}]})", "m1"},
      {R"({"data":[]})", std::nullopt},
      {R"({"data":[{"id":5}]})", std::nullopt},
      {"not json", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(served_model_name_from(c.body), c.name);
  }
}

}  // namespace
}  // namespace mrvn::staging::launch
