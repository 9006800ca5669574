/*
 * Drives run_torture_test against a FakeHost whose callbacks set the GPU's processes, ECC
 * snapshots, thermal samples and Xid codes by elapsed run time. It then checks what the run queued
 * and what it did to the host. The torture helper runs one test to its end, drains the channel and
 * checks the event contract: no request id, progress only before the result, exactly one result,
 * and the reservation released by the time the run returns. Tests compare the compact result JSON,
 * the host's pattern, mode and burn logs, its claim log, and each progress event's elapsed
 * seconds.
 */
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "json/write.hpp"
#include "module/ws_message.hpp"
#include "runtime/channel.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using testing::FakeHost;
using namespace std::chrono_literals;

constexpr const char* kUuid = "GPU-6c4a2f10-3e1b-4d2a-9f00-0000000000a0";

std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

struct TortureEvents {
  std::vector<json::Value> progress;
  std::vector<json::Value> results;
};

// Runs one torture test of `duration` seconds to its end and collects the
// events it queued.
TortureEvents torture(const std::shared_ptr<FakeHost>& host, std::uint32_t duration = 60,
            std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false)) {
  // Nothing reads the receiver until run_torture_test returns, so the buffer must hold every event
  // of one run; the 60 s passing run queues 13 progress events and one result.
  auto channel = rt::make_channel<module::WsMessage>(1024);
  bool released = false;
  // A shared_ptr built from nullptr with a deleter still owns it and calls the deleter when the
  // last copy dies, so released flips only once every copy of the reservation is gone.
  std::shared_ptr<void> reservation(nullptr, [&](void*) { released = true; });
  run_torture_test({kUuid, duration, "mrvn-reintegration-torture-x-0", host, cancel, channel.sender,
                    std::move(reservation)});
  // The deleter captures a local by reference, so the run must have dropped the reservation before
  // this helper returns.
  EXPECT_TRUE(released);
  TortureEvents run;
  while (auto message = channel.receiver.try_recv()) {
    EXPECT_FALSE(message->requestId);
    if (message->type == "worker:gpu_torture_progress") {
      EXPECT_TRUE(run.results.empty()) << "progress after the result";
      run.progress.push_back(module::payload_of(*message));
    } else {
      EXPECT_EQ(message->type, "worker:gpu_torture_result");
      run.results.push_back(module::payload_of(*message));
    }
  }
  // Exactly one result whatever the outcome, which lets callers index results[0].
  EXPECT_EQ(run.results.size(), 1u);
  return run;
}

TEST(TortureRun, PassingRunOfSixtySeconds) {
  auto host = std::make_shared<FakeHost>();
  // A list holding only 4242 does not count as foreign; the failure cases never name 4242 in a
  // gpu_busy detail.
  host->processes = [](auto) { return std::vector<std::uint32_t>{4242}; };  // our own context
  // With one snapshot queued, the expected result reports it as both eccBefore and eccAfter.
  host->ecc = {EccSnapshot{7, 1, false}};
  host->thermal = [](std::chrono::nanoseconds t) {
    return gpu::ThermalSample{t < 30s ? std::optional<double>(70.5) : std::nullopt, t < 30s ? 60.0 : 83.25, 350.5, 0x4};
  };
  const TortureEvents run = torture(host);
  EXPECT_EQ(compact(run.results[0]),
            std::string(R"j({"gpuUuid":")j") + kUuid +
                R"j(","passed":true,"failure":null,"detail":"4.0 GiB tested over 8 memory pass(es), then sustained )j"
                R"j(compute","startedAt":1700000000000,"endedAt":1700000060000,"bootId":"boot-1",)j"
                R"j("driverVersion":"550.54.15","eccBefore":{"corrected":7,"uncorrected":1,"retiredPending":false},)j"
                R"j("eccAfter":{"corrected":7,"uncorrected":1,"retiredPending":false},"thermal":{"maxCoreC":83.25,)j"
                R"j("maxMemoryC":70.5,"maxPowerW":350.5,"hwThermalSlowdown":false},"xidCodes":[],"patternErrors":0})j");
  // 24 s of memory passes (3 s each), cycling through the pattern table.
  EXPECT_EQ(host->patterns, (std::vector<std::uint32_t>{0, 0xFFFFFFFF, 0xAAAAAAAA, 0x55555555, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF}));
  EXPECT_EQ(host->memory_modes, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 0, 0}));
  // Then 36 one-second burns.
  EXPECT_EQ(host->burns, std::vector<std::chrono::nanoseconds>(36, 1s));
  // One claim before and one release after, under the name passed as the third field of the run.
  EXPECT_EQ(host->claims, (std::vector<std::string>{"claim mrvn-reintegration-torture-x-0",
                                                    "release mrvn-reintegration-torture-x-0"}));
  EXPECT_EQ(host->open_sessions, 0);
  // Progress: at once, every 5 s or more at tick boundaries, and when the
  // compute phase starts.
  ASSERT_GE(run.progress.size(), 3u);
  EXPECT_EQ(compact(run.progress[0]), std::string(R"j({"gpuUuid":")j") + kUuid +
                                          R"j(","phase":"memory","progress":0.0,"elapsedSec":0,"at":1700000000000})j");
  std::vector<std::uint64_t> seconds;
  for (const auto& p : run.progress) seconds.push_back(p["elapsedSec"].get<std::uint64_t>());
  // Memory ticks come every 3 s, so the first gap of 5 s or more falls at 6, then 12, 18 and 24.
  // The compute start adds a second 24, and one-second burns then give exact 5 s steps from 29 to
  // 59. Nothing is queued at 60, where the result goes instead.
  EXPECT_EQ(seconds, (std::vector<std::uint64_t>{0, 6, 12, 18, 24, 24, 29, 34, 39, 44, 49, 54, 59}));
  EXPECT_EQ(run.progress[5]["phase"], "compute");
  EXPECT_EQ(run.progress[5]["progress"], 0.4);
  EXPECT_EQ(run.progress[4]["phase"], "memory");
}

// One failure cause: setup prepares the host and, if needed, the cancel flag before the run. The
// default limit of 61 admits a run of the full 60 s, which the two ECC cases keep.
struct FailureCase {
  std::string name;
  std::function<void(FakeHost&, std::atomic<bool>& cancel)> setup;
  std::string failure;
  std::string detail;
  /// The run ends before this many seconds.
  std::int64_t ends_before_sec = 61;
};

TEST(TortureRun, EachCauseHasItsVerdict) {
  // Each limit sits just past the point where its cause can first be seen. Mismatches in the first
  // 3 s pass stop the run before 4 s, a CUDA error in the second pass before 7 s, Xids appearing
  // at 10 s before 14 s, and a foreign process appearing at 30 s before 33 s.
  const std::vector<FailureCase> cases{
      {"thermal slowdown before any pass",
       [](FakeHost& h, auto&) { h.thermal = [](auto) { return gpu::ThermalSample{std::nullopt, 91.4, 300, 0x40 | 0x4}; }; },
       "thermal_slowdown", "HW thermal slowdown asserted at 91 °C", 1},
      {"foreign process at the start",
       [](FakeHost& h, auto&) { h.processes = [](auto) { return std::vector<std::uint32_t>{4242, 777}; }; },
       "gpu_busy", "another process started computing on the GPU (PID 777)", 1},
      {"foreign process in the compute phase",
       [](FakeHost& h, auto&) {
         // An empty list before 30 s is not busy; from 30 s, inside the compute phase, two foreign
         // PIDs appear around the run's own 4242.
         h.processes = [](std::chrono::nanoseconds t) {
           return t >= 30s ? std::vector<std::uint32_t>{888, 4242, 889} : std::vector<std::uint32_t>{};
         };
       },
       "gpu_busy", "another process started computing on the GPU (PID 888, 889)", 33},
      {"CUDA error in a memory pass",
       [](FakeHost& h, auto&) { h.session.failing_pass = 2; }, "cuda_error",
       "cuLaunchKernel failed (CUresult 719: unspecified launch failure)", 7},
      {"CUDA error in a burn",
       [](FakeHost& h, auto&) { h.session.failing_burn = 3; }, "cuda_error",
       "cuLaunchKernel failed (CUresult 719: unspecified launch failure)", 28},
      {"GPU that cannot be opened",
       [](FakeHost& h, auto&) { h.open_error = "only 300 MiB of VRAM free — too little to test"; }, "cuda_error",
       "only 300 MiB of VRAM free — too little to test", 1},
      {"Xid during the run",
       [](FakeHost& h, auto&) {
         // 79 is reported twice, yet the expected detail lists each code once in first-seen order.
         h.xids = [](std::chrono::nanoseconds t) {
           return t >= 10s ? std::vector<std::uint32_t>{79, 79, 48} : std::vector<std::uint32_t>{};
         };
       },
       "xid", "Xid 79, 48 reported during the test", 14},
      {"mismatches in the first pass",
       [](FakeHost& h, auto&) { h.session.mismatches = {3}; }, "pattern_mismatch",
       "3 memory word(s) read back wrong over 4.0 GiB", 4},
      {"uncorrectable ECC rising",
       [](FakeHost& h, auto&) { h.ecc = {EccSnapshot{0, 1, false}, EccSnapshot{0, 2, false}}; }, "ecc_uncorrected",
       "uncorrectable ECC errors rose from 1 to 2"},
      {"pages pending retirement",
       [](FakeHost& h, auto&) { h.ecc = {EccSnapshot{0, 1, false}, EccSnapshot{0, 1, true}}; }, "retirement_pending",
       "memory pages are pending retirement: reboot the node before retrying"},
      {"cancel in the memory phase wins over mismatches",
       [](FakeHost& h, std::atomic<bool>& cancel) {
         h.session.mismatches = {0, 5};
         // Sets cancel once the host clock reaches 6 s, the end of the second 3 s pass, so the
         // cancel and the 5 mismatches are both pending and cancelled must win. The captured
         // reference stays valid because the shared_ptr holding the atomic outlives the run.
         h.on_time = [&cancel](FakeHost& host) {
           if (host.now() >= 6s) cancel = true;
         };
       },
       "cancelled", "cancelled", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeHost>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    c.setup(*host, *cancel);
    const TortureEvents run = torture(host, 60, cancel);
    const auto& result = run.results.at(0);
    EXPECT_EQ(result["passed"], false);
    EXPECT_EQ(result["failure"], c.failure);
    EXPECT_EQ(result["detail"], c.detail);
    EXPECT_LT(result["endedAt"].get<std::int64_t>() - result["startedAt"].get<std::int64_t>(), c.ends_before_sec * 1000);
    EXPECT_EQ(host->open_sessions, 0);
  }
}

// A foreign PID alone, without 4242, refuses the run before anything is claimed, opened or
// reported as progress, and patternErrors is still given as 0.
TEST(TortureRun, ForeignProcessAtTheStartOpensNothing) {
  auto host = std::make_shared<FakeHost>();
  host->processes = [](auto) { return std::vector<std::uint32_t>{777}; };
  const TortureEvents run = torture(host);
  EXPECT_EQ(host->sessions_opened, 0);
  EXPECT_TRUE(host->claims.empty());
  EXPECT_TRUE(run.progress.empty());
  EXPECT_EQ(run.results[0]["patternErrors"], 0);
}

// A default EccSnapshot on either side must not fail the run even when the other side reports 9
// uncorrected errors; a single snapshot, compared with itself, passes too.
TEST(TortureRun, EccThatStaysOrIsUnknownPasses) {
  const std::vector<std::deque<EccSnapshot>> cases{
      {EccSnapshot{0, 3, false}},
      {EccSnapshot{}, EccSnapshot{0, 9, false}},
      {EccSnapshot{0, 9, false}, EccSnapshot{}},
  };
  for (const auto& ecc : cases) {
    auto host = std::make_shared<FakeHost>();
    host->ecc = ecc;
    const TortureEvents run = torture(host);
    EXPECT_EQ(run.results[0]["passed"], true) << compact(run.results[0]);
  }
}

// Every poll reports codes 1 to 40 plus a repeat (1 before 5 s, 3 after). The result lists each
// code once in first-seen order and stops at 32.
TEST(TortureRun, XidCodesOnceEachAtMostThirtyTwo) {
  auto host = std::make_shared<FakeHost>();
  host->xids = [](std::chrono::nanoseconds t) {
    std::vector<std::uint32_t> codes;
    for (std::uint32_t c = 1; c <= 40; ++c) codes.push_back(c);
    codes.push_back(t >= 5s ? 3 : 1);
    return codes;
  };
  const TortureEvents run = torture(host);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t c = 1; c <= 32; ++c) expected.push_back(c);
  EXPECT_EQ(run.results[0]["xidCodes"].get<std::vector<std::uint32_t>>(), expected);
}

TEST(TortureRun, LongDetailsAreCut) {
  auto host = std::make_shared<FakeHost>();
  host->open_error = std::string(300, 'x') + std::string(300, 'y');
  const TortureEvents run = torture(host);
  // 600 characters become 300 x, 199 y and the ellipsis, 500 characters in all.
  EXPECT_EQ(run.results[0]["detail"], std::string(300, 'x') + std::string(199, 'y') + "…");
  EXPECT_EQ(cut_detail(std::string(500, 'z')), std::string(500, 'z'));
  // 499 z followed by °C is cut to 499 z plus the ellipsis without splitting the multi-byte °,
  // while 499 z followed by ° alone stays whole.
  EXPECT_EQ(cut_detail(std::string(499, 'z') + "°C"), std::string(499, 'z') + "…");
  EXPECT_EQ(cut_detail(std::string(499, 'z') + "°"), std::string(499, 'z') + "°");
}

}  // namespace
}  // namespace mrvn::gpu_reintegration
