/*
 * Tests fan_out, which runs plan.count jobs made by plan.job(i) at most plan.limit at a time, asks
 * plan.done after each finished job whether to go on, and may run plan.tick every tick_period on
 * plan.clock meanwhile. The jobs built by plan_for share a Board with the test through a
 * shared_ptr: counted_job records start order, the peak number running at once, its result slot
 * and, through AbortWitness, whether its frame was destroyed unfinished. Jobs from index held_from
 * on wait on board->release, which lets a test keep them running until it aborts them or a tick
 * releases them.
 */
#include "runtime/fan_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the jobs of one test share with it.
struct Board {
  std::atomic<int> active{0};
  // Highest number of jobs seen running at the same time.
  std::atomic<int> most_active{0};
  // Count of job frames destroyed before finishing.
  std::atomic<int> aborted{0};
  std::vector<int> results;
  std::vector<std::size_t> started;
  // Held jobs wait here; one notify_one releases one held job.
  Notify release;
};

// Counts the job as aborted when its frame goes without finishing.
struct AbortWitness {
  Board* board;
  bool finished = false;
  // Runs when the coroutine frame is destroyed; finished is set only on the job's last line, so an
  // abort at any earlier suspension is counted.
  ~AbortWitness() {
    if (!finished) board->aborted.fetch_add(1);
  }
};

asio::awaitable<void> counted_job(std::shared_ptr<Board> board, std::size_t index, bool hold) {
  AbortWitness witness{board.get()};
  board->started.push_back(index);
  // fetch_add returns the old count, so + 1 is this job's view of how many are running.
  const int now_active = board->active.fetch_add(1) + 1;
  int most = board->most_active.load();
  // Raises most_active to now_active unless another job already set it at least as high; on a
  // failed exchange most is reloaded and the loop re-checks.
  while (now_active > most && !board->most_active.compare_exchange_weak(most, now_active)) {
  }
  if (hold) {
    co_await board->release.notified();
  } else {
    co_await sleep_for(2ms);
  }
  // index² in each slot lets the test tell that every job wrote its own result.
  board->results[index] = static_cast<int>(index * index);
  board->active.fetch_sub(1);
  witness.finished = true;
}

// With held_from equal to count, no job is held.
FanOut plan_for(std::shared_ptr<Board> board, std::size_t count, std::size_t limit, std::size_t held_from) {
  board->results.assign(count, -1);
  FanOut plan;
  plan.count = count;
  plan.limit = limit;
  plan.name = "test-job";
  // The lambda holds board by shared_ptr, so the board outlives every job it creates.
  plan.job = [board, held_from](std::size_t i) { return counted_job(board, i, i >= held_from); };
  return plan;
}

TEST(FanOut, RunsEveryJobInIndexOrderWithinTheLimit) {
  struct Case {
    std::size_t count;
    std::size_t limit;
    int most;
  };
  // 10 jobs at limit 3 peak at 3; 2 jobs under limit 8 peak at 2; limit 0 runs the 5 jobs one at a
  // time; no jobs peaks at 0 and still counts as all done.
  const Case cases[] = {{10, 3, 3}, {2, 8, 2}, {5, 0, 1}, {0, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " jobs, limit " << c.limit);
    auto board = std::make_shared<Board>();
    FanOut plan = plan_for(board, c.count, c.limit, c.count);
    const bool all = test::run_async([&](asio::any_io_executor) -> asio::awaitable<bool> {
      co_return co_await fan_out(std::move(plan));
    });
    EXPECT_TRUE(all);
    EXPECT_EQ(board->most_active.load(), c.most);
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(board->results[i], static_cast<int>(i * i));
      // Jobs must be started in index order.
      EXPECT_EQ(board->started[i], i);
    }
    EXPECT_EQ(board->aborted.load(), 0);
  }
}

TEST(FanOut, DoneSayingStopAbortsTheRunningJobsAndStartsNoOther) {
  auto board = std::make_shared<Board>();
  // Jobs 1 and 2 wait for a release that never comes; job 0 ends and stops.
  FanOut plan = plan_for(board, 6, 3, 1);
  std::vector<std::size_t> seen;
  plan.done = [&seen](std::size_t i) {
    seen.push_back(i);
    return false;
  };
  const bool all = test::run_async([&](asio::any_io_executor) -> asio::awaitable<bool> {
    const bool result = co_await fan_out(std::move(plan));
    co_await test::settle();
    co_return result;
  });
  EXPECT_FALSE(all);
  // done is asked only about job 0; the held jobs never finish.
  EXPECT_EQ(seen, std::vector<std::size_t>{0});
  EXPECT_EQ(board->started.size(), 3u);
  // Jobs 1 and 2 are aborted and jobs 3 to 5 are never started.
  EXPECT_EQ(board->aborted.load(), 2);
}

TEST(FanOut, CancellingTheCallerAbortsTheJobs) {
  auto board = std::make_shared<Board>();
  // held_from 0 holds every job, so only the caller's abort can end them; the limit lets 2 start.
  FanOut plan = plan_for(board, 5, 2, 0);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto caller = spawn(ex, fan_out(std::move(plan)), "fan-out caller");
    auto running = [&board] { return board->started.size() == 2; };
    co_await test::eventually(running);
    caller.abort();
    auto joined = co_await caller.join();
    // The aborted caller's join yields no value.
    EXPECT_FALSE(joined);
    co_await test::settle();
  });
  EXPECT_EQ(board->started.size(), 2u);
  EXPECT_EQ(board->aborted.load(), 2);
}

// Job 1 throws after 1 ms while the rest sleep 1 h, so the call can end only through that
// exception.
asio::awaitable<void> failing_job(std::size_t index) {
  co_await sleep_for(1ms);
  if (index == 1) throw std::runtime_error("job one broke");
  co_await sleep_for(1h);
}

TEST(FanOut, AnExceptionFromAJobReachesTheCaller) {
  FanOut plan;
  plan.count = 4;
  plan.limit = 4;
  plan.name = "test-job";
  plan.job = [](std::size_t i) { return failing_job(i); };
  std::string caught;
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    try {
      (void)co_await fan_out(std::move(plan));
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  EXPECT_EQ(caught, "job one broke");
}

TEST(FanOut, TicksRunWhileJobsRun) {
  auto board = std::make_shared<Board>();
  // The one job is held, and only the third tick releases it, so fan_out returns only if ticks run
  // while the job runs.
  FanOut plan = plan_for(board, 1, 1, 0);
  auto ticks = std::make_shared<int>(0);
  plan.tick_period = 1ms;
  plan.clock = process_clock();
  plan.tick = [ticks, board]() -> asio::awaitable<void> {
    if (++*ticks == 3) board->release.notify_one();
    co_return;
  };
  const bool all = test::run_async([&](asio::any_io_executor) -> asio::awaitable<bool> {
    co_return co_await fan_out(std::move(plan));
  });
  EXPECT_TRUE(all);
  // Exactly 3 ticks: ticking stops once the job has ended.
  EXPECT_EQ(*ticks, 3);
  EXPECT_EQ(board->results[0], 0);
}

}  // namespace
}  // namespace mrvn::rt
