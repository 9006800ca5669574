/*
 * Tests the bench pipeline helpers: all-or-nothing claiming of busy GPUs, per-run and per-job
 * cancellation, folding bandwidth probe results into job parameters, and converting GPU ids to
 * indices. It also builds the inference launch payload and drives the control used for engines run
 * as process groups, using a manual clock. The process-engine test fills the engines' workload
 * table by hand and then checks liveness, waiting for a stop, the log excerpt and removal through
 * the control.
 */
#include "modules/bench/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "modules/bench/pipeline/measure.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::bench {
namespace {

// A claim returns a guard, and a claim that touches any busy GPU fails without taking any. The
// failed {1,2} claim leaves 2 free, which is why {2} then succeeds. An empty set succeeds. Guards
// leaving the scope give their GPUs back, so {0,1,2} succeeds afterwards.
TEST(BenchGpus, ClaimIsAllOrNothingAndTheGuardGivesThemBack) {
  auto gpus = std::make_shared<BenchBusyGpus>();
  {
    auto first = claim_bench_gpus(gpus, {0, 1});
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_bench_gpus(gpus, {1, 2}));
    auto other = claim_bench_gpus(gpus, {2});
    EXPECT_TRUE(other);
    EXPECT_TRUE(claim_bench_gpus(gpus, {}));
  }
  EXPECT_TRUE(claim_bench_gpus(gpus, {0, 1, 2}));
}

// Cancelling run 5 affects only run 5. Cancelling the job marks every run as cancelled, including
// run 6, which was never named.
TEST(BenchCancel, OneRunOrTheWholeJob) {
  BenchCancelState state;
  EXPECT_FALSE(is_run_cancelled(state, 5));
  cancel_bench_run(state, 5);
  EXPECT_TRUE(is_run_cancelled(state, 5));
  EXPECT_FALSE(is_run_cancelled(state, 6));
  cancel_bench_job(state);
  EXPECT_TRUE(is_run_cancelled(state, 6));
}

// The minimum is taken over all GPUs. The link generation and width come from b's (3, 8) rather
// than a's (4, 16). Bandwidth is the lowest value reported in either direction, so 20 beats 25 and
// the NaN is skipped. A GPU with nothing measured contributes nothing.
TEST(BenchProbe, TheSlowestLinkAndDirectionWinAndNaNLoses) {
  BenchJobParams params;
  gpu::BandwidthResult a;
  a.index = 0;
  a.h2d_gbps = 20.0;
  a.d2h_gbps = std::numeric_limits<double>::quiet_NaN();
  a.link_under_load = std::pair<std::uint32_t, std::uint32_t>(4, 16);
  gpu::BandwidthResult b;
  b.index = 1;
  b.d2h_gbps = 25.0;
  b.link_under_load = std::pair<std::uint32_t, std::uint32_t>(3, 8);
  gpu::BandwidthResult none;
  none.index = 2;
  apply_bandwidth_results(params, {a, b, none});
  EXPECT_EQ(params.pcieMinGen, 3U);
  EXPECT_EQ(params.pcieMinWidth, 8U);
  EXPECT_EQ(params.pcieBandwidthGbps, 20.0);
}

// Out-of-range ids are dropped and the order of the rest is kept.
TEST(BenchProbe, IdsOutsideTheIndexRangeNameNoGpu) {
  EXPECT_EQ(gpu_indices_of({-1, 0, 4294967295LL, 4294967296LL}), (std::vector<std::uint32_t>{0, 4294967295U}));
}

// The name is built from the recipe id and the benchmark id (4 and 9 here). The given GPU ids are
// written out, absent engine members are written as null, and recipeParams defaults to {}. The
// model keeps its extra members, and the top-level keys follow a fixed order.
TEST(BenchLaunch, PayloadKeepsItsKeyOrderAndTheModelsMembers) {
  auto payload = json::parse(R"({"runs":[{"benchmarkId":9,"resultId":1,"loadProfile":"p"}],"recipeId":4,
    "engine":{"dockerImage":"img","failurePatterns":[{"id":"oom1","failure_class":"oom","pattern":"out of memory"}]},
    "model":{"hfRepo":"o/m","revision":"r","extra":{"a":1}},"fixedArgs":"--x",
    "engineActions":[{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],"runtimes":["process"]}],
    "vram":{"class":"24g"}})");
  ASSERT_TRUE(payload);
  auto decoded = read_run_benchmark(json::Node(*payload));
  ASSERT_TRUE(decoded) << decoded.error();
  const json::Value launch = bench_launch_payload(*decoded, {0, 1});
  EXPECT_EQ(json::write_compact(launch).value(),
            R"({"name":"bench-infer-4-9","gpuIds":[0,1],"engine":{"name":null,"dockerImage":"img","argsMap":null,)"
            R"("processCommand":null,"healthCheck":null,"failurePatterns":[{"id":"oom1","failure_class":"oom",)"
            R"("pattern":"out of memory"}],"source":null},"model":{"hfRepo":"o/m","revision":"r","extra":{"a":1}},)"
            R"("recipeParams":{},"fixedArgs":"--x","engineActions":[{"type":"cuda_device_order","value":"pci_bus_id",)"
            R"("engine_families":["vllm"],"runtimes":["process"]}],"vram":{"class":"24g"},"hfToken":null})");
}

// A workload that has not exited is alive, while an exited or unknown one is not. wait_stopped
// polls once per second of the given clock: after 999 ms it is still waiting, and at 1000 ms it
// returns the stop with exit code 3. The excerpt is the contents of the log ring. Removing an
// unknown workload completes.
TEST(BenchProcessEngine, AnEngineRunAsAProcessGroupIsWatchedThroughItsTable) {
  auto engines = staging::runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(rt::process_clock()), rt::process_clock());
  staging::runtime::ProcessWorkload running;
  running.log_ring = std::make_shared<staging::runtime::ProcessLogRing>();
  running.log_ring->append("loading\nCUDA out of memory\n");
  engines->table.workloads.insert_or_assign("p-run", std::move(running));
  staging::runtime::ProcessWorkload ended;
  ended.exited = true;
  ended.exit_status.exited_normally = true;
  ended.exit_status.code = 3;
  engines->table.workloads.insert_or_assign("p-end", std::move(ended));
  auto clock = std::make_shared<rt::ManualClock>();
  const BenchEngineControlPtr control = process_bench_engine(engines, clock);
  EngineStopEvent expected;
  expected.exit_code = 3;
  test::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await control->is_alive("p-run"));
    EXPECT_FALSE(co_await control->is_alive("p-end"));
    EXPECT_FALSE(co_await control->is_alive("p-unknown"));
    // Looked at once a second of the clock it was given.
    auto waiting = rt::spawn(ex, control->wait_stopped("p-end"), "wait stopped");
    // Waits until the waiter is sleeping on the manual clock; advancing the clock before that
    // would wake nothing.
    auto sleeping = [&clock] { return clock->sleeper_count() == 1; };
    co_await test::eventually(sleeping);
    clock->advance(std::chrono::milliseconds(999));
    // Lets any woken task run, so the unfinished check below is meaningful.
    co_await test::settle();
    EXPECT_FALSE(waiting.is_finished());
    clock->advance(std::chrono::milliseconds(1));
    auto stop = co_await std::move(waiting).join();
    CO_ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(*stop, expected);
    EXPECT_EQ(co_await control->log_excerpt("p-run"), std::optional<std::string>("loading\nCUDA out of memory\n"));
    co_await control->stop_and_remove("p-unknown");
  });
}

}  // namespace
}  // namespace mrvn::bench
