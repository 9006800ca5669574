/*
 * Tests the Xid listener against an NVML library whose devices, events and errors come from a JSON
 * scenario. Each test shares one XidJournal, loaded from a file in the test directory, with a
 * listener whose clock is the test's `now_` counter. Tests call attach, poll_once and detach
 * directly, or run the background runner. They then check the journal in memory, the journal
 * parsed back from disk, and the NVML calls recorded in order.
 */
#include "support/build_paths.hpp"
#include "xid_journal/xid_listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "gpu/nvml_scenario.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::xid_journal {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Starting clock value in milliseconds; every expected timestamp below is this plus an offset.
constexpr std::int64_t kStart = 1'700'000'000'000;

// The default mask 0xB includes the 0x8 bit that registration asks for, so such a GPU qualifies;
// 0x3 lacks it and 0 has no bits.
Json gpu(const std::string& uuid, unsigned long long supported_events = 0xB) {
  return Json{{"uuid", uuid}, {"supported_events", supported_events}};
}

class XidListenerTest : public gpu::testing::NvmlScenarioTest {
 protected:
  void SetUp() override {
    NvmlScenarioTest::SetUp();
    journal_ = dir_ / "xid-journal.json";
    // Loaded before any listener exists, so every listener writes into a journal already bound to
    // `journal_`.
    xid_->load(journal_, std::string("boot-1"));
  }

  /// Points the stand-in at `scenario` and makes a listener over it.
  std::unique_ptr<XidListener> listener(Json scenario, std::string library = mrvn::build_paths::fake_nvml_library) {
    use_scenario(std::move(scenario));
    XidListenerOptions options;
    options.library = std::move(library);
    options.journal = xid_;
    options.journal_path = journal_;
    // A zero wait timeout makes poll_once return Timeout at once when no event is queued, instead
    // of blocking.
    options.now_ms = [this] { return now_.load(); };
    options.wait_timeout_ms = 0;
    return std::make_unique<XidListener>(std::move(options));
  }

  // Returns a copy taken under the journal lock, so later changes to it, including `operator[]`
  // inserts, never reach the journal.
  XidJournalState state() const { return xid_->lock().state(); }

  /// The journal as persisted.
  XidJournalState stored() const {
    std::ifstream in(journal_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A missing or unparsable file gives an empty state, so the comparisons fail instead of
    // throwing.
    return parse_xid_journal(text).value_or(XidJournalState{});
  }

  fs::path journal_;
  XidJournalPtr xid_ = std::make_shared<XidJournal>();
  // Atomic because the runner thread in the last test reads it while the test thread reads the
  // journal.
  std::atomic<std::int64_t> now_{kStart};
};

TEST_F(XidListenerTest, RegistersOnlyGpusThatReportXidEvents) {
  Json no_uuid = gpu("GPU-2");
  no_uuid["errors"] = {{"nvmlDeviceGetUUID", 999}};
  Json no_types = gpu("GPU-3");
  no_types["errors"] = {{"nvmlDeviceGetSupportedEventTypes", 3}};
  // GPU-1 lacks the 0x8 bit, and GPU-2 and GPU-3 fail a query, so only GPU-0 and GPU-4 should end
  // up registered.
  auto l = listener(Json{{"gpus", {gpu("GPU-0"), gpu("GPU-1", 0x3), no_uuid, no_types, gpu("GPU-4", 0x8)}}});
  ASSERT_TRUE(l->attach());
  const XidJournalState s = state();
  EXPECT_EQ(s.live, (std::set<std::string>{"GPU-0", "GPU-4"}));
  // Attaching opens one coverage segment that starts and ends at the current time.
  EXPECT_EQ(s.gpus.at("GPU-0").coverage, (std::vector<XidCoverageSegment>{{kStart, kStart}}));
  EXPECT_FALSE(s.gpus.contains("GPU-1"));
  // Registered for Xid events alone, and persisted at once.
  EXPECT_EQ(recorded(), (std::vector<std::string>{"nvmlDeviceRegisterEvents 0 8", "nvmlDeviceRegisterEvents 4 8"}));
  EXPECT_EQ(stored().gpus, s.gpus);

  // Detaching 5000 ms later closes every live segment at kStart + 5000, empties `live`, writes the
  // file, then frees the event set before shutting NVML down.
  now_ += 5000;
  l->detach();
  EXPECT_TRUE(state().live.empty());
  EXPECT_EQ(state().gpus.at("GPU-4").coverage, (std::vector<XidCoverageSegment>{{kStart, kStart + 5000}}));
  EXPECT_EQ(stored().gpus, state().gpus);
  EXPECT_EQ(recorded().size(), 4u);
  EXPECT_EQ(recorded()[2], "nvmlEventSetFree");
  EXPECT_EQ(recorded()[3], "nvmlShutdown");
}

TEST_F(XidListenerTest, RecordsEventsAndUnattributedLossesOfLiveGpus) {
  {
    // A GPU known from before that is not live now.
    auto journal = xid_->lock();
    // Gives the journal a GPU that is not live, to show that losses go only to live GPUs.
    journal.state().gpus["GPU-old"].coverage = {{1, 2}};
  }
  // The events are queued in this order, so each poll_once below takes the next one.
  const Json events = Json::array({
      Json{{"gpu", 0}, {"type", 8}, {"data", 79}},
      Json{{"gpu", 1}, {"type", 4}},                              // another type
      Json{{"gpu", 1}, {"type", 8}, {"data", 13}, {"uuid_error", 15}},  // unreadable UUID
      Json{{"gpu", 2}, {"type", 8}, {"data", 48}},                // a GPU not registered
  });
  auto l = listener(Json{{"gpus", {gpu("GPU-0"), gpu("GPU-1"), gpu("GPU-2", 0)}}, {"events", events}});
  ASSERT_TRUE(l->attach());

  now_ = kStart + 1000;
  // The first event stores Xid 79 stamped with the poll time. Only GPU-0's coverage moves, and the
  // file is written at once.
  EXPECT_EQ(l->poll_once(), XidListener::Poll::Event);
  XidJournalState s = state();
  EXPECT_EQ(s.gpus.at("GPU-0").events, (std::deque<XidJournalEvent>{{79, kStart + 1000}}));
  EXPECT_EQ(s.gpus.at("GPU-0").coverage.back().to, kStart + 1000);
  EXPECT_EQ(s.gpus.at("GPU-1").coverage.back().to, kStart);
  EXPECT_EQ(stored().gpus.at("GPU-0").events.size(), 1u);  // written at once

  now_ = kStart + 2000;
  // A type-4 event still extends GPU-1's coverage to the poll time but records no Xid.
  EXPECT_EQ(l->poll_once(), XidListener::Poll::Event);
  s = state();
  EXPECT_EQ(s.gpus.at("GPU-1").coverage.back().to, kStart + 2000);
  EXPECT_TRUE(s.gpus.at("GPU-1").events.empty());

  now_ = kStart + 3000;
  // When the UUID cannot be read, one Unattributed loss at the poll time goes to every live GPU
  // (GPU-0 and GPU-1) and to none of the others.
  EXPECT_EQ(l->poll_once(), XidListener::Poll::Event);
  s = state();
  const std::vector<XidLoss> unattributed = {{kStart + 3000, kStart + 3000, 1, XidLossReason::Unattributed}};
  EXPECT_EQ(s.gpus.at("GPU-0").losses, unattributed);
  EXPECT_EQ(s.gpus.at("GPU-1").losses, unattributed);
  EXPECT_TRUE(s.gpus.at("GPU-old").losses.empty());
  EXPECT_EQ(s.gpus.at("GPU-1").coverage.back().to, kStart + 3000);

  // The unregistered GPU's event never arrives; then the waits time out.
  EXPECT_EQ(l->poll_once(), XidListener::Poll::Timeout);
  // GPU-2 has mask 0, so it was never registered and never enters the journal.
  EXPECT_FALSE(state().gpus.contains("GPU-2"));
}

TEST_F(XidListenerTest, CoverageAdvancesEachWaitAndReachesTheFileEveryThirtySeconds) {
  auto l = listener(Json{{"gpus", {gpu("GPU-0")}}});
  ASSERT_TRUE(l->attach());
  // Each timed-out wait moves the in-memory coverage to the current time, from 1 s to 29 s.
  for (std::int64_t second = 1; second < 30; ++second) {
    now_ = kStart + second * 1000;
    ASSERT_EQ(l->poll_once(), XidListener::Poll::Timeout);
    EXPECT_EQ(state().gpus.at("GPU-0").coverage.back().to, now_.load());
  }
  // Under 30000 ms since the last write, the file still ends at kStart.
  EXPECT_EQ(stored().gpus.at("GPU-0").coverage.back().to, kStart);
  now_ = kStart + 30000;
  ASSERT_EQ(l->poll_once(), XidListener::Poll::Timeout);
  EXPECT_EQ(stored().gpus.at("GPU-0").coverage.back().to, kStart + 30000);
  // 29999 ms after the write at kStart + 30000, the file keeps the old end.
  now_ = kStart + 59999;
  ASSERT_EQ(l->poll_once(), XidListener::Poll::Timeout);
  EXPECT_EQ(stored().gpus.at("GPU-0").coverage.back().to, kStart + 30000);
}

TEST_F(XidListenerTest, FailuresEndTheAttachmentAndReleaseNvml) {
  Json refusing = gpu("GPU-1");
  refusing["errors"] = {{"nvmlDeviceRegisterEvents", 999}};
  struct Case {
    std::string_view name;
    Json scenario;
    std::string library;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"library missing", Json::object(), "/nonexistent/libnvidia-ml.so.1", {}},
      {"init fails", Json{{"init_error", 9}}, mrvn::build_paths::fake_nvml_library, {}},
      {"event set refused", Json{{"gpus", {gpu("GPU-0")}}, {"errors", {{"nvmlEventSetCreate", 999}}}},
       mrvn::build_paths::fake_nvml_library, {"nvmlShutdown"}},
      {"count fails", Json{{"gpus", {gpu("GPU-0")}}, {"errors", {{"nvmlDeviceGetCount_v2", 999}}}},
       mrvn::build_paths::fake_nvml_library, {"nvmlEventSetFree", "nvmlShutdown"}},
      {"registration refused", Json{{"gpus", {gpu("GPU-0"), refusing}}}, mrvn::build_paths::fake_nvml_library,
       {"nvmlDeviceRegisterEvents 0 8", "nvmlEventSetFree", "nvmlShutdown"}},
  };
  for (const Case& c : cases) {
    // Each case must fail attach, leave the journal empty, and release only what it acquired, in
    // reverse order.
    SCOPED_TRACE(c.name);
    // Clears the call record, so each case sees only its own calls.
    fs::remove(dir_ / "calls");
    auto l = listener(c.scenario, c.library);
    EXPECT_FALSE(l->attach());
    // Detaching after a failed attach adds no NVML calls, as each case's expected list shows.
    l->detach();
    EXPECT_TRUE(state().live.empty());
    EXPECT_TRUE(state().gpus.empty());
    EXPECT_EQ(recorded(), c.calls);
  }
}

TEST_F(XidListenerTest, AFailedWaitEndsListening) {
  auto l = listener(Json{{"gpus", {gpu("GPU-0")}}, {"errors", {{"nvmlEventSetWait_v2", 15}}}});
  ASSERT_TRUE(l->attach());
  // A failing wait reports Failed but stays attached until detach.
  EXPECT_EQ(l->poll_once(), XidListener::Poll::Failed);
  now_ = kStart + 700;
  l->detach();
  const XidJournalState s = state();
  EXPECT_TRUE(s.live.empty());
  // Coverage still closes at detach time, kStart + 700, not at the failed wait.
  EXPECT_EQ(s.gpus.at("GPU-0").coverage, (std::vector<XidCoverageSegment>{{kStart, kStart + 700}}));
  EXPECT_EQ(stored().gpus, s.gpus);
}

TEST_F(XidListenerTest, PoisonedJournalIsLeftAlone) {
  auto l = listener(Json{{"gpus", {gpu("GPU-0")}}, {"events", {Json{{"gpu", 0}, {"type", 8}, {"data", 79}}}}});
  // The listener runs normally, but a poisoned journal takes no updates and the file is never
  // created.
  xid_->poison_for_test();
  ASSERT_TRUE(l->attach());
  EXPECT_EQ(l->poll_once(), XidListener::Poll::Event);
  l->detach();
  EXPECT_TRUE(xid_->lock().state().gpus.empty());
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(XidListenerTest, ThreadRetriesAfterLosingNvmlAndStopsOnRequest) {
  // Every wait fails, so the thread attaches again after each retry delay;
  // events reach the journal in between.
  auto scenario = Json{{"gpus", {gpu("GPU-0")}}, {"events", {Json{{"gpu", 0}, {"type", 8}, {"data", 79}}}}};
  use_scenario(scenario);
  XidListenerOptions options;
  options.library = mrvn::build_paths::fake_nvml_library;
  options.journal = xid_;
  options.journal_path = journal_;
  options.now_ms = [this] { return now_.load(); };
  options.wait_timeout_ms = 1;
  options.retry_delay = std::chrono::milliseconds(5);
  // Options are captured by copy, so changing `library` below does not affect this thread.
  std::jthread thread([options](std::stop_token stop) { run_xid_journal_listener(options, std::move(stop)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the shared journal until the runner records an event, failing after 10 s.
  while (state().gpus["GPU-0"].events.empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping makes the runner detach, so no GPU stays live and the event is on disk.
  thread.request_stop();
  thread.join();
  EXPECT_TRUE(state().live.empty());
  EXPECT_EQ(stored().gpus.at("GPU-0").events.size(), 1u);

  // Without NVML the thread keeps trying, quietly, until stopped.
  options.library = "/nonexistent/libnvidia-ml.so.1";
  // With no library, attach fails on every try. The runner must still return promptly once stop is
  // requested.
  std::jthread absent([options](std::stop_token stop) { run_xid_journal_listener(options, std::move(stop)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  absent.request_stop();
  absent.join();
}

}  // namespace
}  // namespace mrvn::xid_journal
