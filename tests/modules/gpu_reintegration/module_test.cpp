/*
 * Drives the gpu_reintegration worker module through its command interface, using a fake host and
 * a two-GPU NVML scenario. The fixture puts the fake host into the shared state's make_host
 * factory before the module is built, so every host call lands on host_; tests then inspect its
 * claims, session count and hooks. Commands go through run, reply and error. Emitted events are
 * read off the connection, and state_ is read directly for burn_ins and under_torture. TearDown
 * shuts the module down and requires that no thread named "gpu-torture" or "gpu-burn-in" is left,
 * so any test that leaks a worker thread fails there.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "gpu/nvml_scenario.hpp"
#include "json/write.hpp"
#include "module_fixture.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using Json = gpu::testing::Json;

// Serializes a value as compact JSON; value() takes for granted that the write succeeds.
std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

// Polls done up to 500 times, 10 ms apart (about five seconds). It then checks once more, so a
// condition that turns true during the last sleep still counts.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Fixture for the module tests. The module uses a real clock, so durations and timeouts here are
// wall-clock time.
class ReintegrationModuleTest : public gpu::testing::NvmlScenarioTest {
 protected:
  void SetUp() override {
    NvmlScenarioTest::SetUp();
    // The factory ignores the backend it is given and always returns the shared fake host. It must
    // be installed before the module is built so the module never reaches a real host.
    state_->make_host = [host = host_](gpu::GpuBackendPtr) -> ReintegrationHostPtr { return host; };
    // The module sees two GPUs from the scenario and shares state_ with the test, which lets tests
    // read the burn-in set and torture reservations directly.
    module_ = new_gpu_reintegration_module(open(gpus(2)), state_);
    connection_.emplace(testing::connect());
  }
  void TearDown() override {
    // Shutdown runs as an async task and is waited for. The thread counts that follow check that
    // it joined every torture and burn-in thread.
    test::run_async([&](boost::asio::any_io_executor) { return testing::shut_down(*module_); });
    EXPECT_EQ(testing::threads_named("gpu-torture"), 0);
    EXPECT_EQ(testing::threads_named("gpu-burn-in"), 0);
    NvmlScenarioTest::TearDown();
  }
  module::ModuleResult run(const std::string& type, const json::Value& payload) {
    return testing::command(*module_, *connection_, type, payload);
  }
  // Returns the error text of a command that is expected to fail.
  std::string error(const std::string& type, const json::Value& payload) { return test::error_text(run(type, payload)); }
  // The reply as compact JSON, or "error: " and the error text.
  std::string reply(const std::string& type, const json::Value& payload) {
    const auto r = run(type, payload);
    return r ? compact(*r) : "error: " + r.error().to_string();
  }

  // Initialized as a member so it exists before SetUp, where the factory lambda captures it by
  // value.
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  ReintegrationStatePtr state_ = [] {
    auto state = std::make_shared<ReintegrationState>();
    state->clock = std::make_shared<rt::RealClock>();
    return state;
  }();
  module::WorkerModulePtr module_;
  // Optional because the connection can only be made in SetUp, after the base scenario is set up.
  std::optional<testing::Connection> connection_;
};

TEST_F(ReintegrationModuleTest, NameCommandsAndCapability) {
  EXPECT_EQ(module_->name(), "gpu_reintegration");
  // The command list is compared in order, not as a set.
  EXPECT_EQ(std::vector<std::string_view>(module_->commands().begin(), module_->commands().end()),
            (std::vector<std::string_view>{"cmd:gpu_torture_start", "cmd:gpu_torture_cancel", "cmd:gpu_burn_in"}));
  const auto cap = module_->capability(*connection_->ctx);
  EXPECT_TRUE(cap.available);
  EXPECT_EQ(cap.detail, "CUDA torture test and burn-in");
  // This second module sits over an unavailable backend and reports that backend's init error as
  // its capability detail. It shares state_ but is never sent a command.
  const auto down =
      new_gpu_reintegration_module(gpu::new_unavailable_gpu_backend("NVML init failed: driver gone"), state_);
  const auto unavailable = down->capability(*connection_->ctx);
  EXPECT_FALSE(unavailable.available);
  EXPECT_EQ(unavailable.detail, "NVML init failed: driver gone");
  // A command outside the module's three is refused as capability unavailable, before any payload
  // check.
  EXPECT_EQ(error("cmd:gpu_other", Json::object()), "capability unavailable: gpu_reintegration owns no command cmd:gpu_other");
}

TEST_F(ReintegrationModuleTest, PayloadValidation) {
  // 129 characters is one over the 128-character UUID limit.
  const std::string long_uuid(129, 'u');
  // Each case is a command, a payload and the message expected after "bad payload: ". Unknown
  // fields are refused, and so are UUIDs that are missing, empty, too long or not strings.
  // Durations must be integers inside 60..=3600, so 60.5, "60" and a missing value all fail.
  // Cancel accepts only gpuUuid.
  const std::vector<std::tuple<std::string, Json, std::string>> cases{
      {"cmd:gpu_torture_start", Json::array(), "payload must be an object"},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", 60}, {"x", 1}}, "unexpected field x"},
      {"cmd:gpu_torture_start", {{"durationSec", 60}}, "gpuUuid must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_torture_start", {{"gpuUuid", ""}, {"durationSec", 60}}, "gpuUuid must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_torture_start", {{"gpuUuid", long_uuid}, {"durationSec", 60}}, "gpuUuid must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_torture_start", {{"gpuUuid", 7}, {"durationSec", 60}}, "gpuUuid must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", 59}}, "durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", 3601}}, "durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", -60}}, "durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", 60.5}}, "durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", "60"}}, "durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}}, "durationSec must be an integer in 60..=3600"},
      {"cmd:gpu_torture_cancel", {{"gpuUuid", "GPU-a"}, {"durationSec", 60}}, "unexpected field durationSec"},
      {"cmd:gpu_torture_cancel", Json::object(), "gpuUuid must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_burn_in", Json::object(), "gpuUuids must be an array"},
      {"cmd:gpu_burn_in", {{"gpuUuids", "GPU-a"}}, "gpuUuids must be an array"},
      {"cmd:gpu_burn_in", {{"gpuUuids", {"GPU-a", ""}}}, "gpuUuids[] must be a GPU UUID of 1..=128 characters"},
      {"cmd:gpu_burn_in", {{"gpuUuids", {"GPU-a"}}, {"all", true}}, "unexpected field all"},
  };
  for (const auto& [type, payload, expected] : cases) {
    // The command type and payload are streamed so a failing case can be identified.
    EXPECT_EQ(error(type, payload), "bad payload: " + expected) << type << " " << payload.dump();
  }
  Json many = Json::array();
  // 65 entries is one over the 64-entry limit.
  for (int i = 0; i < 65; ++i) many.push_back("GPU-" + std::to_string(i));
  EXPECT_EQ(error("cmd:gpu_burn_in", {{"gpuUuids", many}}), "bad payload: gpuUuids holds at most 64 entries");
  // A refused burn-in adds nothing to the burn-in set.
  EXPECT_TRUE(state_->burn_ins.empty());
  // The bounds themselves are accepted.
  for (const int duration : {60, 3600}) {
    // Each bound gets its own UUID.
    const std::string uuid = "GPU-" + std::to_string(duration);
    ASSERT_EQ(reply("cmd:gpu_torture_start", {{"gpuUuid", uuid}, {"durationSec", duration}}),
              R"({"started":true})");
    // Waiting for the result shows the accepted run really completed and reported before the next
    // start.
    ASSERT_TRUE(testing::next_event(*connection_, "worker:gpu_torture_result"));
  }
}

TEST_F(ReintegrationModuleTest, OneTortureAtATimeAndCancel) {
  std::atomic<bool> gate{true};
  // The hook spins while gate is set. This keeps the torture thread inside its run, so the run is
  // still active when the second start and the cancel arrive.
  host_->set_on_time([&](FakeHost&) {
    while (gate) std::this_thread::sleep_for(1ms);
  });
  const Json start{{"gpuUuid", "GPU-a"}, {"durationSec", 60}};
  // Cancelling when nothing runs is not an error; it answers cancelled:false.
  EXPECT_EQ(reply("cmd:gpu_torture_cancel", {{"gpuUuid", "GPU-a"}}), R"({"cancelled":false})");
  ASSERT_EQ(reply("cmd:gpu_torture_start", start), R"({"started":true})");
  // A second start on the same GPU is refused while the first run holds it.
  EXPECT_EQ(error("cmd:gpu_torture_start", start), "gpu_busy: a torture test already runs on this GPU");
  EXPECT_TRUE(eventually([] { return testing::threads_named("gpu-torture") == 1; }));
  EXPECT_EQ(reply("cmd:gpu_torture_cancel", {{"gpuUuid", "GPU-a"}}), R"({"cancelled":true})");
  // Opening the gate lets the held thread notice the cancellation and report.
  gate = false;
  const auto result = testing::next_event(*connection_, "worker:gpu_torture_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(module::payload_of(*result)["failure"], "cancelled");
  EXPECT_EQ(module::payload_of(*result)["gpuUuid"], "GPU-a");
  // The reservation may clear only after the result event, so this polls instead of checking once.
  ASSERT_TRUE(eventually([&] { return !state_->under_torture("GPU-a"); }));
  // The finished run can no longer be cancelled.
  ASSERT_TRUE(eventually(
      [&] { return reply("cmd:gpu_torture_cancel", {{"gpuUuid", "GPU-a"}}) == R"({"cancelled":false})"; }));
  // After the result the GPU can be tested again; the earlier thread is joined.
  ASSERT_EQ(reply("cmd:gpu_torture_start", start), R"({"started":true})");
  const auto second = testing::next_event(*connection_, "worker:gpu_torture_result");
  ASSERT_TRUE(second);
  EXPECT_EQ(module::payload_of(*second)["passed"], true);
  // Each run claims and then releases a name built from the GPU UUID and a per-run counter (0,
  // then 1). The first release comes before the second claim.
  EXPECT_EQ(host_->claims, (std::vector<std::string>{
                             "claim mrvn-reintegration-torture-GPU-a-0", "release mrvn-reintegration-torture-GPU-a-0",
                             "claim mrvn-reintegration-torture-GPU-a-1", "release mrvn-reintegration-torture-GPU-a-1"}));
}

TEST_F(ReintegrationModuleTest, BusyRefusals) {
  const Json start{{"gpuUuid", "GPU-a"}, {"durationSec", 60}};
  // The fake host reports that an existing workload holds the GPU.
  host_->held = true;
  EXPECT_EQ(error("cmd:gpu_torture_start", start), "gpu_busy: a GPU Morvane workload holds this GPU");
  host_->held = false;
  // When listing compute processes fails, the start is refused with that error and the GPU's UUID.
  host_->processes_error = "NVML call failed";
  EXPECT_EQ(error("cmd:gpu_torture_start", start), "cannot list the compute processes of GPU-a: NVML call failed");
  host_->processes_error.reset();
  // Only PIDs 5 and 6 are named in the refusal, so 4242 from this list is not counted as a busy
  // process.
  host_->processes = [](auto) { return std::vector<std::uint32_t>{5, 4242, 6}; };
  EXPECT_EQ(error("cmd:gpu_torture_start", start), "gpu_busy: compute process(es) PID 5, 6 on this GPU");
  // Every refusal gave the reservation back.
  EXPECT_FALSE(state_->under_torture("GPU-a"));
  // No CUDA session was opened, so every busy check runs before any session.
  EXPECT_EQ(host_->sessions_opened, 0);
}

TEST_F(ReintegrationModuleTest, BurnInSetFollowsEachCommand) {
  // Duplicate UUIDs collapse, and the reply lists the set in sorted order.
  EXPECT_EQ(reply("cmd:gpu_burn_in", {{"gpuUuids", {"GPU-b", "GPU-a", "GPU-b"}}}),
            R"({"gpuUuids":["GPU-a","GPU-b"]})");
  // One burn-in thread runs per GPU in the set.
  ASSERT_TRUE(eventually([&] { return testing::threads_named("gpu-burn-in") == 2; }));
  {
    // burn_mutex guards burn_ins, so the set is read under the lock.
    std::lock_guard lock(state_->burn_mutex);
    EXPECT_TRUE(state_->burn_ins.contains("GPU-a") && state_->burn_ins.contains("GPU-b"));
  }
  // Each command replaces the whole set, so GPU-a's thread stops because GPU-a is not in the new
  // list.
  EXPECT_EQ(reply("cmd:gpu_burn_in", {{"gpuUuids", {"GPU-b"}}}), R"({"gpuUuids":["GPU-b"]})");
  ASSERT_TRUE(eventually([&] { return testing::threads_named("gpu-burn-in") == 1; }));
  // An empty array stops every burn-in.
  EXPECT_EQ(reply("cmd:gpu_burn_in", {{"gpuUuids", Json::array()}}), R"({"gpuUuids":[]})");
  ASSERT_TRUE(eventually([&] { return testing::threads_named("gpu-burn-in") == 0; }));
}

TEST_F(ReintegrationModuleTest, BurnInYieldsToATortureAndResumes) {
  ASSERT_TRUE(run("cmd:gpu_burn_in", {{"gpuUuids", {"GPU-a"}}}));
  std::shared_ptr<std::atomic<bool>> holding;
  {
    std::lock_guard lock(state_->burn_mutex);
    // The shared flag is copied out under the lock so it stays valid after the map entry could
    // change. The burn-in thread sets it while it holds the GPU.
    holding = state_->burn_ins.at("GPU-a").holding;
  }
  ASSERT_TRUE(eventually([&] { return holding->load(); }));
  // The session count is a baseline for the check at the end, read under the fake host's mutex.
  const int sessions = [&] {
    std::lock_guard lock(host_->mutex);
    return host_->sessions_opened;
  }();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(reply("cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", 60}}),
            R"({"started":true})");
  // The start has to get the GPU back from the running burn-in within 1.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  const auto result = testing::next_event(*connection_, "worker:gpu_torture_result");
  ASSERT_TRUE(result);
  EXPECT_EQ(module::payload_of(*result)["passed"], true) << compact(module::payload_of(*result));
  // The torture's session, then the burn-in's again.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host_->mutex);
    // At least two new sessions are needed, the torture's and the burn-in's reopened one. holding
    // being true again shows the burn-in resumed.
    return holding->load() && host_->sessions_opened >= sessions + 2;
  }));
}

TEST_F(ReintegrationModuleTest, ShutdownStopsAndJoinsEveryThread) {
  ASSERT_TRUE(run("cmd:gpu_burn_in", {{"gpuUuids", {"GPU-a", "GPU-b", "GPU-c"}}}));
  std::atomic<bool> slow{true};
  // A 2 ms delay on each time hook slows the hour-long torture, so it is still running when
  // shutdown begins.
  host_->set_on_time([&](FakeHost&) {
    if (slow) std::this_thread::sleep_for(2ms);
  });
  ASSERT_TRUE(run("cmd:gpu_torture_start", {{"gpuUuid", "GPU-d"}, {"durationSec", 3600}}));
  ASSERT_TRUE(eventually([&] { return testing::threads_named("gpu-burn-in") == 3; }));
  const auto began = std::chrono::steady_clock::now();
  test::run_async([&](boost::asio::any_io_executor) { return testing::shut_down(*module_); });
  // Shutdown has to stop four threads, one of them mid-torture, within 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(testing::threads_named("gpu-torture"), 0);
  EXPECT_EQ(testing::threads_named("gpu-burn-in"), 0);
  // The cancelled result must already be queued, or arrive within 100 ms of shutdown returning.
  const auto result = testing::next_event(*connection_, "worker:gpu_torture_result", 100ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(module::payload_of(*result)["failure"], "cancelled");
}

}  // namespace
}  // namespace mrvn::gpu_reintegration
