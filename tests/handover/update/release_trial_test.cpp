#include "handover/update/release_trial.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/files.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/clock.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

using namespace std::chrono_literals;

// A release still open for writing (a child another thread is starting has
// not exec'd yet) cannot run: its start is tried again after a pause on the
// handed clock, however long that takes in real time.
TEST(ReleaseTrial, ABusyReleaseIsStartedAgainAfterAPauseOnItsClock) {
  const testing::TempDir dir;
  const std::string build = "20261214101500-0123456789abcdef0123456789abcdef01234567";
  const std::string staged = dir.file("gpu-morvane-worker.new");
  UniqueFd writer(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(files::write_all(writer.get(), "#!/bin/sh\necho gpu-morvane-worker " + build + "\n"));

  auto clock = std::make_shared<rt::ManualClock>();
  auto trial = std::async(std::launch::async, [&] {
    return run_release_trial(clock, staged, dir.file("gpu-morvane-worker"), build, 20s);
  });
  while (clock->sleeper_count() == 0 && trial.wait_for(0s) != std::future_status::ready) std::this_thread::yield();
  ASSERT_EQ(trial.wait_for(0s), std::future_status::timeout) << "gave up without pausing on its clock";
  clock->advance(19ms);
  EXPECT_EQ(clock->sleeper_count(), 1u) << "tried again before 20 ms";
  writer.reset();
  clock->advance(1ms);
  const auto ran = trial.get();
  EXPECT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace mrvn::handover
