/*
 * Tests the monitor worker module through its handle and capability entry points: the commands it
 * owns, capability from the GPU count, a live stats stream that commands start and stop, the crash
 * diagnostic assembled from samples, throttle, health, inventory, driver and the Xid journal, and
 * the Xid journal query. Commands run to completion through test::run_async on a module built over
 * the harness's fake GPU backend and the fixture's journal, engine samples and claim registry. The
 * live-stream test builds its own module with a manual clock, so stream periods pass only when the
 * test advances it.
 */
#include "modules/monitor/monitor_module.hpp"

#include <gtest/gtest.h>

#include "module/worker_events.hpp"
#include "modules/monitor/gpu_stats.hpp"
#include "modules/monitor/monitor_fixture.hpp"
#include "support/async_test.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mrvn::testing::FakeGpuBackend;
using testing::MonitorHarness;

// Services that leave out the GPU claims (or the clock) do not compile.
template <class T>
concept BuildsWithoutClaims = requires {
  T{.cache_status = std::make_shared<staging::CacheStatusStore>(), .clock = rt::process_clock()};
};
// The check runs at compile time, so a change that lets MonitorServices be built from these two
// fields alone breaks the build of this test.
static_assert(!BuildsWithoutClaims<MonitorServices>);

class MonitorModuleTest : public testing::MonitorTest {
 protected:
  // Runs one command through the module.
  module::ModuleResult run(std::string type, std::string payload) {
    // The lambda captures these locals by reference; run returns the awaited result, so they
    // outlive the awaitable.
    auto m = module_;
    auto ctx = h_.ctx;
    return test::run_async([&](asio::any_io_executor) {
      return m->handle(type, json::Value::parse(payload), ctx);
    });
  }

  // Three GPUs: 0 physical, 1 and 2 MIG devices of the same parent.
  void three_gpus() {
    // GPU 0 stays physical while 1 and 2 become MIG devices under GPU-P, so the journal is looked
    // up by parent uuid; only GPU 1 gets a throttle sample, and all three get health.
    h_.gpu->edit([](auto& s) {
      s.samples = std::vector<gpu::GpuSample>{FakeGpuBackend::sample(0), FakeGpuBackend::sample(1),
                                              FakeGpuBackend::sample(2)};
      std::vector<gpu::GpuInventoryEntry> inventory;
      for (std::uint32_t i = 0; i < 3; ++i) inventory.push_back(FakeGpuBackend::physical(i));
      for (std::uint32_t i = 1; i < 3; ++i) {
        inventory[i].gpu_uuid = "MIG-" + std::to_string(i);
        inventory[i].gpu_uuid_kind = "mig";
        inventory[i].parent_gpu_uuid = "GPU-P";
      }
      s.inventory = inventory;
      s.throttle[1] = gpu::ThrottleSample{.index = 1, .reasons = {"hw_slowdown"}, .sm_clock_mhz = 900,
                                          .sampled_at_ms = 0};
      for (std::uint32_t i = 0; i < 3; ++i) s.health[i] = gpu::GpuHealthSample{.gpuIndex = i, .sampledAt = 1};
    });
  }

  MonitorHarness h_;
  // One module per test, over the fixture's claim registry and the process clock.
  module::WorkerModulePtr module_ =
      new_monitor_module({h_.gpu, std::make_shared<docker::ContainerSnapshotStore>(), journal_, engines_,
                          std::make_shared<staging::CacheStatusStore>(), claims_, rt::process_clock()});
};

TEST_F(MonitorModuleTest, NameCommandsAndCapability) {
  EXPECT_EQ(module_->name(), "monitor");
  const std::vector<std::string_view> commands(module_->commands().begin(), module_->commands().end());
  EXPECT_EQ(commands, (std::vector<std::string_view>{"cmd:gpu_live_start", "cmd:gpu_live_stop",
                                                     "cmd:gpu_crash_diagnostic", "cmd:gpu_xid_journal"}));
  three_gpus();
  auto cap = module_->capability(*h_.ctx);
  EXPECT_TRUE(cap.available);
  // The detail counts the samples: three samples give "3 GPU(s)". Once count_error is set, the
  // module reports itself unavailable with that error as its detail.
  EXPECT_EQ(cap.detail, "3 GPU(s)");
  h_.gpu->edit([](auto& s) { s.count_error = "NVML init failed: NVIDIA driver is not loaded"; });
  cap = module_->capability(*h_.ctx);
  EXPECT_FALSE(cap.available);
  EXPECT_EQ(cap.detail, "NVML init failed: NVIDIA driver is not loaded");

  // A command outside the module's list is refused with an error naming the module and the
  // command.
  auto other = run("cmd:gpu_details", "{}");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(), "capability unavailable: monitor owns no command cmd:gpu_details");
}

TEST_F(MonitorModuleTest, LiveStartReplacesTheStreamAndStopEndsIt) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto gpu = std::make_shared<FakeGpuBackend>();
  MonitorServices services{gpu, std::make_shared<docker::ContainerSnapshotStore>(), journal_, engines_,
                           std::make_shared<staging::CacheStatusStore>(), claims_, clock};
  auto m = new_monitor_module(std::move(services));
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    MonitorHarness h(ex);
    gpu->edit([](auto& s) { s.samples = std::vector<gpu::GpuSample>{FakeGpuBackend::sample(0)}; });
    // Claimed in the registry the module was handed.
    claims_->claim("recipe-1", gpu::GpuClaimKind::Docker, std::vector<std::uint32_t>(1, 0));
    auto count = [&h] { return h.of_type(kGpuStatsEvent).size(); };
    json::Value empty = json::Value::object();

    // Each start answers started true and sends a sample at once, so after two starts two samples
    // must have arrived.
    for (std::size_t started = 1; started <= 2; ++started) {
      auto starting = m->handle(std::string(kLiveStart), empty, h.ctx);
      auto reply = co_await std::move(starting);
      CO_ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->dump(), R"({"started":true})");
      auto sent = [&count, started] { return count() >= started; };
      co_await test::eventually(sent);
    }
    // GPU 0 is marked ours because it was claimed in the registry the module holds.
    EXPECT_EQ(h.of_type(kGpuStatsEvent)[0]["gpus"][0]["ours"], true);
    // One sleeper means the second start replaced the first stream; one 2 s advance then yields
    // exactly one more sample, not one per stream.
    auto one_sleeper = [&clock] { return clock->sleeper_count() == 1; };
    co_await test::eventually(one_sleeper);
    clock->advance(2s);
    auto third = [&count] { return count() >= 3; };
    co_await test::eventually(third);
    co_await test::eventually(one_sleeper);
    EXPECT_EQ(count(), 3u) << "exactly one stream runs";

    auto stopping = m->handle(std::string(kLiveStop), empty, h.ctx);
    auto stopped = co_await std::move(stopping);
    CO_ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->dump(), R"({"stopped":true})");
    // After stop, 4 s of clock time brings no sample, and a second stop answers stopped false
    // since no stream is running.
    clock->advance(4s);
    co_await test::settle();
    EXPECT_EQ(count(), 3u);
    auto stopping_again = m->handle(std::string(kLiveStop), empty, h.ctx);
    auto again = co_await std::move(stopping_again);
    CO_ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->dump(), R"({"stopped":false})");
  });
}

TEST_F(MonitorModuleTest, CrashDiagnosticOfSelectedGpusReadsTheJournalOfTheirPhysicalGpu) {
  three_gpus();
  // Journal times are wall-clock milliseconds: the event 400000 ms old lies outside the
  // five-minute window and the one 1000 ms old inside it.
  const std::int64_t now = module::unix_time_millis();
  {
    auto journal = journal_->lock();
    journal.state().bootId = "boot-1";
    auto& parent = journal.state().gpus["GPU-P"];
    parent.events.push_back({.code = 13, .at = now - 400'000});
    parent.events.push_back({.code = 79, .at = now - 1'000});
    journal.state().live.insert("GPU-P");
  }
  // Only GPUs 1 and 2 are selected; -1, the string "2", 1.5 and 4294967296, one past the 32-bit
  // unsigned range, select nothing.
  auto reply = run("cmd:gpu_crash_diagnostic", R"({"gpuIds":[1,-1,"2",1.5,4294967296,2]})");
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  const json::Value& r = *reply;
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 5u);
  // The first five keys must come in this order, so the reply object keeps insertion order.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"sampledAt", "gpus", "health", "xidJournal", "driverVersion"}));
  ASSERT_EQ(r["gpus"].size(), 2u);
  EXPECT_EQ(r["gpus"][0]["index"], 1);
  EXPECT_EQ(r["gpus"][0]["ours"], false);
  // GPU 1 carries its throttle sample's clock, reasons and time; GPU 2 has no sample, so those
  // keys are left out.
  EXPECT_EQ(r["gpus"][0]["clock_sm_mhz"], 900);
  EXPECT_EQ(r["gpus"][0]["throttle_reasons"], json::Value::parse(R"(["hw_slowdown"])"));
  EXPECT_EQ(r["gpus"][0]["throttle_at"], 0);
  EXPECT_EQ(r["gpus"][1]["index"], 2);
  EXPECT_FALSE(r["gpus"][1].contains("throttle_reasons"));
  ASSERT_EQ(r["health"].size(), 2u);
  EXPECT_EQ(r["health"][1]["gpuIndex"], 2);
  EXPECT_EQ(r["driverVersion"], "550.54.15");

  const json::Value& journal = r["xidJournal"];
  EXPECT_EQ(journal["bootId"], "boot-1");
  // eventsSince is sampledAt minus 300000 ms, five minutes, which keeps code 79 and drops code 13.
  EXPECT_EQ(journal["eventsSince"], r["sampledAt"].get<std::int64_t>() - 300'000);
  ASSERT_EQ(journal["gpus"].size(), 1u) << "two MIG devices of one GPU list it once";
  EXPECT_EQ(journal["gpus"][0]["uuid"], "GPU-P");
  EXPECT_EQ(journal["gpus"][0]["live"], true);
  ASSERT_EQ(journal["gpus"][0]["events"].size(), 1u) << "only the last five minutes";
  EXPECT_EQ(journal["gpus"][0]["events"][0]["code"], 79);
}

TEST_F(MonitorModuleTest, CrashDiagnosticDegradesAndFailsOnlyWithoutSamples) {
  three_gpus();
  struct Case {
    std::string_view name;
    std::string payload;
    std::function<void(FakeGpuBackend::State&)> spoil;
    std::size_t gpus;
    std::size_t health;
  };
  // An unmatched id yields empty lists, an empty id list selects all three GPUs, and failed
  // throttle, health and inventory queries still leave three GPU entries but no health or journal
  // GPUs.
  const Case cases[] = {
      {"no GPU matches", R"({"gpuIds":[7]})", [](auto&) {}, 0, 0},
      {"empty list selects all", R"({"gpuIds":[]})", [](auto&) {}, 3, 3},
      {"failed side queries", R"({})",
       [](auto& s) {
         s.throttle_error = "lost";
         s.health_error = "lost";
         s.inventory = std::unexpected<std::string>("lost");
         s.driver.reset();
       },
       3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits are not undone between cases; the last case's damage, including the cleared driver, is
    // still in place for the check after the loop.
    h_.gpu->edit(c.spoil);
    auto reply = run("cmd:gpu_crash_diagnostic", c.payload);
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ((*reply)["gpus"].size(), c.gpus);
    EXPECT_EQ((*reply)["health"].size(), c.health);
    EXPECT_TRUE((*reply)["xidJournal"]["gpus"].is_array());
    if (c.gpus == 0 || c.name == "failed side queries") {
      EXPECT_TRUE((*reply)["xidJournal"]["gpus"].empty());
    }
  }
  EXPECT_FALSE(run("cmd:gpu_crash_diagnostic", "{}")->contains("driverVersion")) << "the driver is unknown now";

  // Only failing samples make the command fail, and the error is the sample error's text.
  h_.gpu->edit([](auto& s) { s.samples = std::unexpected<std::string>("NVML unavailable"); });
  auto failed = run("cmd:gpu_crash_diagnostic", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "NVML unavailable");
}

TEST_F(MonitorModuleTest, XidJournalQueryAnswersPerDistinctGpuOrRefusesTheBadPayload) {
  {
    auto journal = journal_->lock();
    journal.state().bootId = "boot-1";
    journal.state().gpus["GPU-1"].events.push_back({.code = 48, .at = 100});
    journal.state().gpus["GPU-1"].events.push_back({.code = 31, .at = 200});
  }
  // Uuids are trimmed, so " GPU-1 " merges with "GPU-1" and two entries remain; since is
  // inclusive, keeping the event at 200 and dropping the one at 100, and an unknown uuid gets an
  // empty record with live false.
  auto reply = run("cmd:gpu_xid_journal", R"({"gpuUuids":["GPU-1"," GPU-1 ","GPU-X"],"since":200})");
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  const json::Value& r = *reply;
  EXPECT_EQ(r["bootId"], "boot-1");
  EXPECT_EQ(r["eventsSince"], 200);
  ASSERT_EQ(r["gpus"].size(), 2u);
  EXPECT_EQ(r["gpus"][0]["events"], json::Value::parse(R"([{"code":31,"at":200}])"));
  EXPECT_EQ(r["gpus"][1].dump(), R"({"uuid":"GPU-X","live":false,"events":[],"coverage":[],"losses":[]})");

  // An empty uuid list is refused as a bad payload stating the allowed range of 1 to 64 entries.
  auto bad = run("cmd:gpu_xid_journal", R"({"gpuUuids":[],"since":0})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "bad payload: gpuUuids must hold 1..=64 entries");
}

}  // namespace
}  // namespace mrvn::monitor
