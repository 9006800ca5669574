#include "runtime/sleep_blocking.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/clock.hpp"

namespace mrvn::rt {
namespace {

using namespace std::chrono_literals;

// The sleeping thread returns once the handed clock reaches the deadline,
// not before, however long it waits in real time.
TEST(SleepBlocking, ReturnsOnlyWhenTheHandedClockReachesTheDeadline) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<bool> returned = false;
  std::jthread sleeper([&] {
    sleep_blocking(clock, 5s);
    returned = true;
  });
  while (clock->sleeper_count() == 0 && !returned) std::this_thread::yield();
  EXPECT_FALSE(returned) << "returned before its clock moved";
  clock->advance(4s);
  EXPECT_EQ(clock->sleeper_count(), 1u) << "not yet at 4 s";
  EXPECT_FALSE(returned);
  clock->advance(1s);
  sleeper.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(clock->sleeper_count(), 0u);
}

TEST(SleepBlocking, NothingToWaitForReturnsAtOnce) {
  auto clock = std::make_shared<ManualClock>();
  sleep_blocking(clock, 0s);
  sleep_blocking(clock, -1s);
  EXPECT_EQ(clock->sleeper_count(), 0u);
}

}  // namespace
}  // namespace mrvn::rt
