/*
 * Runs run_burn_in on its own thread against a FakeHost on virtual time. The test thread reads the
 * host's records under its mutex to check that the burn-in claims the GPU, burns in half-second
 * slices, and gives the GPU up to a torture test, a workload or a foreign process before coming
 * back. It also checks that failed attempts are spaced thirty seconds apart. cancel_ ends the
 * loop: TearDown sets it, joins the thread, and expects no hold and no open session to remain.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_host.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using testing::FakeHost;
using namespace std::chrono_literals;

// Waits (real time, at most 5 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // 500 checks 10 ms apart give about 5 s. The final check catches a condition that became true
  // during the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class BurnInTest : public ::testing::Test {
 protected:
  void start() {
    thread_ = std::thread([this] {
      // The last argument reports a torture test on GPU-a only while torture_ is set.
      run_burn_in({"GPU-a", "mrvn-reintegration-burn-in-GPU-a-3", host_, cancel_, holding_,
                   [this](const std::string& uuid) { return uuid == "GPU-a" && torture_.load(); }});
    });
  }
  void TearDown() override {
    cancel_->store(true);
    if (thread_.joinable()) thread_.join();
    EXPECT_FALSE(holding_->load());
    EXPECT_EQ(host_->open_sessions, 0);
  }
  int burns() {
    std::lock_guard lock(host_->mutex);
    return static_cast<int>(host_->burns.size());
  }
  int opened() {
    std::lock_guard lock(host_->mutex);
    return host_->sessions_opened;
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> holding_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> torture_{false};
  std::thread thread_;
};

TEST_F(BurnInTest, BurnsInHalfSecondSlicesUnderItsClaim) {
  start();
  // At least three burns under a held claim, with the first burn 500 ms and exactly one session
  // opened.
  ASSERT_TRUE(eventually([&] { return holding_->load() && burns() >= 3; }));
  {
    std::lock_guard lock(host_->mutex);
    EXPECT_EQ(host_->burns[0], 500ms);
    EXPECT_EQ(host_->claims.at(0), "claim mrvn-reintegration-burn-in-GPU-a-3");
    EXPECT_EQ(host_->sessions_opened, 1);
  }
  cancel_->store(true);
  thread_.join();
  // The release under the same name is recorded after cancel.
  EXPECT_EQ(host_->claims.back(), "release mrvn-reintegration-burn-in-GPU-a-3");
}

TEST_F(BurnInTest, YieldsToATortureTestAndAWorkloadAndResumes) {
  start();
  ASSERT_TRUE(eventually([&] { return holding_->load(); }));
  // Holding must drop and the session close while the torture test runs. After it clears, a second
  // session opens.
  torture_ = true;
  ASSERT_TRUE(eventually([&] { return !holding_->load(); }));
  EXPECT_EQ(host_->open_sessions, 0);
  torture_ = false;
  ASSERT_TRUE(eventually([&] { return holding_->load() && opened() == 2; }));
  {
    std::lock_guard lock(host_->mutex);
    // held makes held_by_workload report a workload on the GPU.
    host_->held = true;
  }
  ASSERT_TRUE(eventually([&] { return !holding_->load(); }));
  {
    std::lock_guard lock(host_->mutex);
    host_->held = false;
  }
  ASSERT_TRUE(eventually([&] { return holding_->load() && opened() == 3; }));
}

TEST_F(BurnInTest, StepsAsideForAForeignProcessUntilItLeaves) {
  std::atomic<bool> foreign{false};
  // 4242 is the host's own pid (own_pid), so only 999 counts as foreign.
  host_->processes = [&](auto) {
    return foreign ? std::vector<std::uint32_t>{4242, 999} : std::vector<std::uint32_t>{4242};
  };
  start();
  ASSERT_TRUE(eventually([&] { return holding_->load(); }));
  foreign = true;
  ASSERT_TRUE(eventually([&] { return !holding_->load(); }));
  // 50 ms of real time with no new session shows the burn-in waits while the foreign process
  // stays.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opened(), 1);  // not while the process stays
  foreign = false;
  ASSERT_TRUE(eventually([&] { return holding_->load() && opened() == 2; }));
}

TEST_F(BurnInTest, FailuresBackOffThirtySeconds) {
  struct Case {
    std::optional<std::string> open_error;
    std::optional<std::size_t> failing_burn;
  };
  // Two failure kinds: opening the session fails, or the first burn fails. Each case gets a fresh
  // host and runs until virtual time passes 95 s.
  for (const Case& c : {Case{"no CUDA device matches GPU-a", std::nullopt}, Case{std::nullopt, 1}}) {
    host_ = std::make_shared<FakeHost>();
    host_->open_error = c.open_error;
    host_->session.failing_burn = c.failing_burn;
    cancel_->store(false);
    start();
    ASSERT_TRUE(eventually([&] { return host_->now() > 95s; }));
    cancel_->store(true);
    thread_.join();
    std::lock_guard lock(host_->mutex);
    ASSERT_GE(host_->open_attempts.size(), 3u);
    for (std::size_t i = 1; i < host_->open_attempts.size(); ++i) {
      // Successive open attempts are 30 s to under 32 s apart, so past 95 s there are at least
      // three.
      EXPECT_GE(host_->open_attempts[i] - host_->open_attempts[i - 1], 30s);
      EXPECT_LT(host_->open_attempts[i] - host_->open_attempts[i - 1], 32s);
    }
    if (c.open_error) {
      // A failed open never claims the GPU.
      EXPECT_TRUE(host_->claims.empty());
    }
  }
}

}  // namespace
}  // namespace mrvn::gpu_reintegration
