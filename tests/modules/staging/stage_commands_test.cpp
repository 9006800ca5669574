// The stage command and its control commands through the staging module,
// with a stand-in for the model staging pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "docker/fake_docker_server.hpp"
#include "modules/cache/layout.hpp"
#include "modules/staging/staging_module.hpp"
#include "runtime/task.hpp"
#include "runtime/wake_all.hpp"
#include "staging_fixture.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleError;
using module::ModuleResult;

/// Stands in for the pipeline: takes a transfer ticket, then waits until
/// the test releases it. With `outside` the ticket is handed to the test,
/// as a transfer on the blocking pool would outlive the dropped body.
struct FakePipeline {
  // Counts bodies that got a transfer ticket; a stage still waiting on its target never adds to
  // it.
  std::atomic<int> started{0};
  // Bodies alive right now; RunningMark lowers it when a body's frame is destroyed.
  std::atomic<int> running{0};
  // The peak of running, used to show how many stages ran side by side.
  std::atomic<int> most_running{0};
  std::atomic<bool> release{false};
  rt::WakeAll wake;
  // When set, each body moves its ticket into `outside`, so the transfer stays open after the body
  // is dropped until the test resets it.
  bool hand_out_ticket = false;
  std::shared_ptr<StageOperation::TransferGuard> outside;

  // release is set before the wake so the predicate reads true; tests that call this before
  // staging rely on a body that checks it on arrival going straight through.
  void let_go() {
    release = true;
    wake.notify_all();
  }
};

// Raises running for the body's lifetime and lifts most_running with a compare-exchange loop: with
// running going from 1 to 2 while most is 1, the exchange stores 2; if another body already stored
// 2, the failed exchange reloads most as 2 and the loop stops.
struct RunningMark {
  FakePipeline* p;
  explicit RunningMark(FakePipeline* pipeline) : p(pipeline) {
    const int now = ++p->running;
    int most = p->most_running.load();
    while (now > most && !p->most_running.compare_exchange_weak(most, now)) {
    }
  }
  ~RunningMark() { --p->running; }
};

// Asks the operation for a transfer ticket first; a refused ticket becomes a failed ModuleError
// before started or running change.
asio::awaitable<std::expected<void, ModuleError>> fake_stage(std::shared_ptr<FakePipeline> p, StageOperationPtr op) {
  auto ticket = begin_operation_transfer(op);
  if (!ticket) co_return std::unexpected(ModuleError::failed(ticket.error()));
  RunningMark mark(p.get());
  ++p->started;
  if (p->hand_out_ticket) p->outside = std::make_shared<StageOperation::TransferGuard>(std::move(*ticket));
  FakePipeline* raw = p.get();
  // The predicate captures a raw pointer; the shared_ptr p held by the frame keeps the pipeline
  // alive while it waits.
  co_await p->wake.wait_until([raw] { return raw->release.load(); });
  co_return std::expected<void, ModuleError>{};
}

// Every stage command of the module runs fake_stage with the request's operation in place of the
// real pipeline.
class StageCommands : public ::testing::Test {
 protected:
  StageCommands() {
    fs::create_directories(primary_);
    // A two-disk manifest whose first disk is primary_, the target named "primary" in the payloads
    // below.
    testing::write_text(dir_.file("manifest.json"), test::two_disk_manifest(primary_, dir_.path() / "ro"));
    std::shared_ptr<FakePipeline> p = pipeline_;
    services_->stage_model = [p](const StageModelRequest& r) { return fake_stage(p, r.operation); };
  }

  module::ModuleContextPtr context(asio::any_io_executor ex) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = dir_.file("manifest.json"), .outbound = channel_.sender, .executor = ex,
        .clock = rt::process_clock()});
  }

  // Spawns the command as a task so the test can run others beside it, check is_finished, abort it
  // or join it later.
  rt::TaskHandle<ModuleResult> command(asio::any_io_executor ex, std::string type, std::string payload) {
    auto ctx = context(ex);
    json::Value body = json::Value::parse(payload);
    return rt::spawn(ex, module_.handle(std::move(type), std::move(body), std::move(ctx)), "command");
  }

  // Starts a command and waits for its answer.
  asio::awaitable<ModuleResult> run(asio::any_io_executor ex, std::string type, std::string payload) {
    auto task = command(ex, std::move(type), std::move(payload));
    auto joined = co_await std::move(task).join();
    co_return std::move(*joined);
  }

  static std::string stage(std::string_view op, std::string_view repo) {
    return R"({"model":{"hfRepo":")" + std::string(repo) + R"(","source":"hf","downloadable":true},)" +
           R"("targetStorage":"primary","operationId":")" + std::string(op) + R"("})";
  }
  // extra goes in before the closing brace, so it must begin with a comma, as in
  // R"(,"purge":true)".
  static std::string cancel(std::string_view op, std::string_view extra = "") {
    return R"({"operationId":")" + std::string(op) + R"(","targetStorage":"primary")" + std::string(extra) + "}";
  }

  testing::TempDir dir_;
  fs::path primary_ = dir_.path() / "primary";
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(64);
  // Shared with the stage_model hook, which keeps its own copy of the pointer.
  std::shared_ptr<FakePipeline> pipeline_ = std::make_shared<FakePipeline>();
  StagingServicesPtr services_ = new_standalone_staging_services(std::make_shared<rt::RealClock>());
  // Declared after services_, which must be built first because the module is constructed from it.
  StagingModule module_{services_};
};

// Empty on success, so one EXPECT_EQ can check both success and an error text.
std::string error_of(const ModuleResult& r) { return r ? std::string() : r.error().text(); }

TEST_F(StageCommands, StagedModelAnswersAfterTheActivityIsCleared) {
  // Released first, so the body returns at once and the command answers.
  pipeline_->let_go();
  auto result = mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<ModuleResult> {
    co_return co_await run(ex, "cmd:stage_resources", stage("op-1", "acme/m"));
  });
  ASSERT_TRUE(result) << error_of(result);
  EXPECT_EQ(*result, json::Value::parse(R"({"staged":true})"));
  // Exactly one event is expected: the activity cleared (null) for op-1, sent before the answer.
  auto event = channel_.receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "worker:activity");
  EXPECT_EQ(module::payload_of(*event), json::Value::parse(R"({"nodeId":"node-1","operationId":"op-1","activity":null})"));
  // A finished stage leaves no registered operation behind.
  EXPECT_TRUE(services_->operations->list_registered_operations().empty());

  auto bad = mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<ModuleResult> {
    co_return co_await run(ex, "cmd:stage_resources", R"({"targetStorage":"primary","operationId":"op-2"})");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ModuleError::Kind::BadPayload);
  // A payload without `model` is refused at decoding and registers nothing.
  EXPECT_EQ(bad.error().text(), "missing field `model`");
  EXPECT_TRUE(services_->operations->list_registered_operations().empty());
}

// Stages of one model take turns on the target lock, stages of another
// model run beside them; a cancel ends a stage that still waits.
TEST_F(StageCommands, OneTargetSerialisesAndAWaitingStageCanBeCancelled) {
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto first = command(ex, "cmd:stage_resources", stage("op-a", "acme/m"));
    // op-a holds the target of acme/m; op-b for the same model waits on it while op-c for another
    // model gets a body.
    co_await mrvn::test::eventually([this] { return pipeline_->started == 1; });
    auto second = command(ex, "cmd:stage_resources", stage("op-b", "acme/m"));
    auto other = command(ex, "cmd:stage_resources", stage("op-c", "acme/other"));
    co_await mrvn::test::eventually([this] { return pipeline_->started == 2; });
    co_await mrvn::test::settle();
    EXPECT_EQ(pipeline_->running, 2);
    // Three registered but only two running shows the waiting op-b is registered before it holds
    // the lock.
    EXPECT_EQ(services_->operations->list_registered_operations().size(), 3u);

    auto duplicate = co_await run(ex, "cmd:stage_resources", stage("op-a", "acme/x"));
    // Operation ids must be unique among running stages even when the repository differs.
    EXPECT_EQ(error_of(duplicate), "stage operation op-a is already running");

    auto cancelled = co_await run(ex, "cmd:cancel_stage_resources", cancel("op-b"));
    EXPECT_EQ(cancelled.value_or(json::Value()),
              json::Value::parse(R"({"acknowledged":true,"stopped":true,"found":true,"cleanup":"not_requested"})"));
    auto second_result = co_await std::move(second).join();
    EXPECT_EQ(error_of(*second_result), "Model transfer cancelled by the operator");
    // Cancelling the waiting op-b leaves op-a running.
    EXPECT_FALSE(first.is_finished());

    pipeline_->let_go();
    auto first_result = co_await std::move(first).join();
    auto other_result = co_await std::move(other).join();
    EXPECT_TRUE(*first_result);
    EXPECT_TRUE(*other_result);
    // A peak of two and two starts prove op-b never reached the body.
    EXPECT_EQ(pipeline_->most_running, 2);
    EXPECT_EQ(pipeline_->started, 2);

    auto unknown = co_await run(ex, "cmd:cancel_stage_resources", cancel("op-a"));
    // op-a finished and was unregistered, so its cancel is not found.
    EXPECT_EQ(unknown.value_or(json::Value())["found"], false);
  });
}

// The answer to a cancel (and to the cancelled stage) comes only after the
// operation's running transfers ended.
TEST_F(StageCommands, CancelAnswersAfterTheTransfersDrained) {
  // The ticket outlives the body here, as a transfer on the blocking pool would.
  pipeline_->hand_out_ticket = true;
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto staging = command(ex, "cmd:stage_resources", stage("op-1", "acme/m"));
    co_await mrvn::test::eventually([this] { return pipeline_->started == 1; });
    auto cancelling = command(ex, "cmd:cancel_stage_resources", cancel("op-1"));
    co_await mrvn::test::settle();
    EXPECT_FALSE(cancelling.is_finished());
    EXPECT_FALSE(staging.is_finished());
    // The cancel dropped the body, yet neither the cancel nor the stage answers while the ticket
    // is held.
    EXPECT_EQ(pipeline_->running, 0);  // the body was dropped
    // Dropping the last ticket ends the transfer and lets both commands answer.
    pipeline_->outside.reset();
    auto staged = co_await std::move(staging).join();
    auto reply = co_await std::move(cancelling).join();
    EXPECT_EQ(error_of(*staged), "Model transfer cancelled by the operator");
    EXPECT_EQ(reply->value_or(json::Value())["found"], true);
    EXPECT_TRUE(services_->operations->list_registered_operations().empty());
  });
}

// A stage command whose task is aborted (the connection went away) is
// cancelled and removed, and releases its target for the next stage.
TEST_F(StageCommands, AbortedStageIsCleanedUpAndTheModelCanBeStagedAgain) {
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto staging = command(ex, "cmd:stage_resources", stage("op-1", "acme/m"));
    co_await mrvn::test::eventually([this] { return pipeline_->started == 1; });
    // Aborting the task unregisters its operation and frees the target of acme/m.
    staging.abort();
    co_await mrvn::test::eventually([this] { return services_->operations->list_registered_operations().empty(); });
    pipeline_->let_go();
    // The same operation id and model stage again once the aborted one is gone.
    auto again = co_await run(ex, "cmd:stage_resources", stage("op-1", "acme/m"));
    EXPECT_TRUE(again) << error_of(again);
  });
}

TEST_F(StageCommands, LimitsSourcesAndPressure) {
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto staging = command(ex, "cmd:stage_resources", stage("op-1", "acme/m"));
    co_await mrvn::test::eventually([this] { return pipeline_->started == 1; });

    // A null byte rate is accepted and echoed back as null.
    auto limits = co_await run(ex, "cmd:update_stage_limits",
                               R"({"operationId":"op-1","maxBytesPerSecond":null,"maxConnections":4})");
    EXPECT_EQ(limits.value_or(json::Value()),
              json::Value::parse(R"({"operationId":"op-1","maxBytesPerSecond":null,"maxConnections":4,"updated":true})"));
    auto listed = co_await run(ex, "cmd:list_stage_operations", "null");
    EXPECT_EQ(listed.value_or(json::Value()),
              json::Value::parse(R"({"operations":[{"operationId":"op-1","maxBytesPerSecond":null,
                                                    "maxConnections":4,"state":"running"}]})"));
    // A connection count of zero is refused with one text covering both fields.
    auto refused = co_await run(ex, "cmd:update_stage_limits", R"({"operationId":"op-1","maxConnections":0})");
    EXPECT_EQ(error_of(refused),
              "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive");
    auto unknown = co_await run(ex, "cmd:update_stage_limits", R"({"operationId":"nope","maxConnections":2})");
    // An unknown operation is answered with updated false, not an error.
    EXPECT_EQ(unknown.value_or(json::Value())["updated"], false);

    // Both peers share one base URL and differ only in grant; only one is added, and repeating the
    // request adds none.
    const std::string peers = R"({"operationId":"op-1","sources":[
        {"kind":"peer","baseUrl":"http://127.0.0.2:1","grant":"a"},
        {"kind":"peer","baseUrl":"http://127.0.0.2:1","grant":"b"}]})";
    auto added = co_await run(ex, "cmd:extend_stage_sources", peers);
    EXPECT_EQ(added.value_or(json::Value()), json::Value::parse(R"({"operationId":"op-1","added":1})"));
    auto repeated = co_await run(ex, "cmd:extend_stage_sources", peers);
    EXPECT_EQ(repeated.value_or(json::Value())["added"], 0);

    struct Pressure {
      std::string payload;
      std::string reply;
    };
    // While active, "throttled" with a floor of 0, and "THROTTLED" with a floor of 5, are both
    // answered as strict with a null floor; an inactive report is echoed as sent.
    for (const Pressure& p : {
             Pressure{R"({"active":true,"mode":"throttled","floorBytesPerSecond":0})",
                      R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
             Pressure{R"({"active":true,"mode":"THROTTLED","floorBytesPerSecond":5})",
                      R"({"active":true,"mode":"strict","floorBytesPerSecond":null})"},
             Pressure{R"({"active":false,"mode":"throttled","floorBytesPerSecond":1000})",
                      R"({"active":false,"mode":"throttled","floorBytesPerSecond":1000})"},
         }) {
      auto reply = co_await run(ex, "cmd:update_inference_pressure", p.payload);
      EXPECT_EQ(reply.value_or(json::Value()), json::Value::parse(p.reply)) << p.payload;
    }
    // After these reports the traffic gate's state is marked as coming from the controller.
    EXPECT_TRUE(services_->traffic_gate->read().from_controller);

    pipeline_->let_go();
    auto done = co_await std::move(staging).join();
    EXPECT_TRUE(*done);
    auto after = co_await run(ex, "cmd:extend_stage_sources", peers);
    // After the stage ends, its operation no longer accepts sources.
    EXPECT_EQ(after.value_or(json::Value())["added"], 0);
  });
}

// A purge removes a stage's leftovers only when nobody writes the target.
TEST_F(StageCommands, CancelWithPurge) {
  // A staging leftover for acme/m on the primary disk, which only a purge removes.
  const fs::path leftover = cache::join_hub_dir(primary_) / cache::kHubStagingDirName / cache::format_repo_dir_name("acme/m");
  fs::create_directories(leftover);
  testing::write_text((leftover / "part").string(), "x");
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto no_repo = co_await run(ex, "cmd:cancel_stage_resources", cancel("op-1", R"(,"purge":true)"));
    // A purge needs the repository to clean, even for a known operation id.
    EXPECT_EQ(error_of(no_repo), "repoId is required when purge is true");

    // Blocked while a stage of the model runs.
    auto staging = command(ex, "cmd:stage_resources", stage("op-1", "acme/m"));
    co_await mrvn::test::eventually([this] { return pipeline_->started == 1; });
    // A purge from another operation id is still blocked while op-1 writes acme/m, and the
    // leftover stays.
    auto blocked = co_await run(ex, "cmd:cancel_stage_resources", cancel("op-x", R"(,"purge":true,"repoId":"acme/m")"));
    EXPECT_EQ(blocked.value_or(json::Value())["cleanup"], "blocked");
    EXPECT_TRUE(fs::exists(leftover));
    pipeline_->let_go();
    (void)co_await std::move(staging).join();

    // op-1 is done, so found is false, yet the purge proceeds and removes the leftover.
    auto purged = co_await run(ex, "cmd:cancel_stage_resources", cancel("op-1", R"(,"purge":true,"repoId":"acme/m")"));
    EXPECT_EQ(purged.value_or(json::Value()),
              json::Value::parse(R"({"acknowledged":true,"stopped":true,"found":false,"cleanup":"purged"})"));
    EXPECT_FALSE(fs::exists(leftover));
    // A second purge finds nothing to remove.
    auto absent = co_await run(ex, "cmd:cancel_stage_resources", cancel("op-1", R"(,"purge":true,"repoId":"acme/m")"));
    EXPECT_EQ(absent.value_or(json::Value())["cleanup"], "absent");

    auto shared = co_await run(ex, "cmd:cancel_stage_resources",
                               R"({"operationId":"op-1","targetStorage":"shared","purge":true,"repoId":"acme/m"})");
    // A shared purge is refused on this node.
    EXPECT_EQ(error_of(shared), "shared purge requires a writable mounted-path origin on this node");
  });
}

// An engine image reference that would walk out of its Engine API path is
// refused by the command before the model is staged, anything reaches the
// daemon or is marked.
TEST_F(StageCommands, AnEngineImageOutsideDockersGrammarIsRefused) {
  // Released first, so a stage wrongly let through would finish rather than hang the test.
  pipeline_->let_go();
  testing::FakeDockerServer daemon;
  services_->engine_images.docker = std::make_shared<const docker::DockerConnection>(
      docker::DockerClient(daemon.endpoint(), docker::DockerClientOptions{.api_version = "1.41"}));
  const fs::path run_dir = dir_.path() / "run";
  auto result = mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<ModuleResult> {
    // runtime_dir is set so the test can check that no image-use mark appears under it.
    auto ctx = std::make_shared<const module::ModuleContext>(
        module::ModuleContext{.node_id = "node-1", .manifest_path = dir_.file("manifest.json"), .runtime_dir = run_dir,
                              .outbound = channel_.sender, .executor = ex, .clock = rt::process_clock()});
    json::Value payload = json::Value::parse(stage("op-1", "acme/m"));
    // The image reference contains "..", which would leave the Engine API path.
    payload["engine"] = json::Value::parse(R"({"dockerImage":"x/../../containers/victim"})");
    co_return co_await module_.handle("cmd:stage_resources", std::move(payload), std::move(ctx));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "refusing image reference \"x/../../containers/victim\": its name is not [registry[:port]/]path where "
            "each path component is lowercase letters and digits joined by \".\", \"_\", \"__\" or \"-\"");
  // The refusal comes before any daemon request, any pipeline start, any image-use mark or any
  // registered operation.
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_EQ(pipeline_->started, 0);
  EXPECT_FALSE(fs::exists(run_dir / "image-use"));
  EXPECT_TRUE(services_->operations->list_registered_operations().empty());
}

}  // namespace
}  // namespace mrvn::staging
