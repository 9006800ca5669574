/*
 * Tests offload_indexed, which a coroutine awaits while a pool runs a batch of indexed jobs, and
 * run_indexed, which runs the same batch from a plain calling thread. Each test passes a job that
 * takes an index and an IndexedStop, then checks how many times each index ran, the combined
 * result, or how far jobs got after a stop. The failure tests depend on timing: index 7 fails
 * first, index 3 fails about 30 ms later, and index 1 runs on for about 60 ms. The expected result
 * is the lowest failing index, not the first failure seen.
 */
#include "runtime/offload_indexed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = std::expected<void, std::string>;

TEST(OffloadIndexed, RunsEveryIndexOnceOnSeveralThreads) {
  BlockingPool pool(4);
  // The job captures seen and threads by value as shared pointers, so they stay alive as long as
  // any copy of the job. seen has one counter for each of the 200 indices.
  auto seen = std::make_shared<std::vector<std::atomic<int>>>(200);
  auto threads = std::make_shared<std::atomic<int>>(0);
  IndexedJob<std::string> job = [seen, threads](std::size_t i, const IndexedStop&) -> Result {
    // The first four jobs meet, so four threads must be at work at once.
    if (i < 4) {
      // Indices 0 to 3 each bump the count and then spin until all four have. If four jobs never
      // run at the same time, the call hangs here.
      threads->fetch_add(1);
      while (threads->load() < 4) std::this_thread::yield();
    }
    (*seen)[i].fetch_add(1);
    return {};
  };
  // run_async drives the coroutine to its end before returning, so the loop after it sees every
  // job's final count.
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    // With a third argument of 4 and four pool threads, indices 0 to 3 can all be running
    // together, which the meeting above needs.
    auto result = co_await offload_indexed(pool, seen->size(), 4, job);
    EXPECT_TRUE(result.has_value());
    // A count of zero must complete with success without calling the job, so every counter in seen
    // stays at one.
    auto none = co_await offload_indexed(pool, 0, 4, job);
    EXPECT_TRUE(none.has_value());
  });
  // Each index must have run exactly once: none skipped and none run twice.
  for (const auto& count : *seen) EXPECT_EQ(count.load(), 1);
}

TEST(OffloadIndexed, TheLowestFailingIndexWinsAndHigherJobsStop) {
  BlockingPool pool(3);
  auto started = std::make_shared<std::vector<std::atomic<bool>>>(50);
  auto lower_ran_on = std::make_shared<std::atomic<bool>>(false);
  // Index 7 fails at once, index 3 fails later, index 1 runs on after
  // both. Sequentially, index 3 would have been the first failure.
  IndexedJob<std::string> job = [started, lower_ran_on](std::size_t i, const IndexedStop& stop) -> Result {
    (*started)[i] = true;
    // Indices 1 and 3 wait until 7 has started, so both are running when 7 fails. Their sleeps
    // then set the order: 7 fails, 3 fails after about 30 ms, and 1 reads its stop flag after
    // about 60 ms.
    if (i == 1 || i == 3) {
      while (!(*started)[7]) std::this_thread::yield();
      std::this_thread::sleep_for(i == 1 ? 60ms : 30ms);
      if (i == 3) return std::unexpected("three");
      *lower_ran_on = !stop.stop_requested(i);
    }
    if (i == 7) return std::unexpected("seven");
    return {};
  };
  std::expected<void, std::string> result;
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    result = co_await offload_indexed(pool, started->size(), 3, job);
  });
  ASSERT_FALSE(result);
  // The error is index 3's even though index 7 failed first.
  EXPECT_EQ(result.error(), "three");
  // Index 1 is below the winning failure, so its stop flag must still be clear when it checks it.
  EXPECT_TRUE(*lower_ran_on);
  // No index above the first failure seen was started.
  for (std::size_t i = 8; i < started->size(); ++i) EXPECT_FALSE((*started)[i]) << i;
}

TEST(OffloadIndexed, AnExceptionIsRethrownToTheCaller) {
  BlockingPool pool(2);
  IndexedJob<std::string> job = [](std::size_t i, const IndexedStop&) -> Result {
    if (i == 5) throw std::runtime_error("disk gone");
    return {};
  };
  std::string message;
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    // An exception thrown by a job escapes through co_await rather than becoming an error value,
    // so the catch is what records it.
    try {
      (void)co_await offload_indexed(pool, 10, 2, job);
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "disk gone");
}

TEST(OffloadIndexed, ACancelledCallerStopsTheJobs) {
  BlockingPool pool(2);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  // Each job spins until a stop is requested for its own index, so nothing but a stop request ends
  // it.
  IndexedJob<std::string> job = [running, ended](std::size_t i, const IndexedStop& stop) -> Result {
    running->fetch_add(1);
    while (!stop.stop_requested(i)) std::this_thread::sleep_for(1ms);
    ended->fetch_add(1);
    return {};
  };
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Wrapping the call in its own coroutine lets it run as a spawned task that abort can cancel.
    auto call = [](BlockingPool& p, IndexedJob<std::string> j) -> asio::awaitable<void> {
      (void)co_await offload_indexed(p, 100, 2, std::move(j));
    };
    auto task = spawn(ex, call(pool, job), "indexed");
    // Two pool threads hold two spinning jobs, so the remaining indices of the 100 have not
    // started yet.
    co_await test::eventually([&running] { return running->load() == 2; });
    task.abort();
    auto joined = co_await task.join();
    EXPECT_TRUE(!joined && joined.error().is_cancelled());
  });
  // The counts are read after pool.shutdown(). running staying at 2 shows no further index started
  // after the abort, and ended at 2 shows both running jobs saw their stop request.
  pool.shutdown();
  EXPECT_EQ(ended->load(), 2);
  EXPECT_EQ(running->load(), 2);
}

// From a job of a pool whose only thread it holds: the helpers it asks for
// never start, and the caller runs every index itself.
TEST(RunIndexed, FromThePoolsOnlyThreadTheCallerRunsEveryIndex) {
  BlockingPool pool(1);
  std::vector<int> seen(50, 0);
  std::expected<void, std::string> result = std::unexpected("not run");
  std::atomic<bool> done{false};
  // The whole call runs on the pool's single thread, so no other pool thread is free to help.
  pool.submit([&] {
    IndexedJob<std::string> job = [&seen](std::size_t i, const IndexedStop&) -> Result {
      ++seen[i];
      return {};
    };
    result = run_indexed(pool, seen.size(), 4, std::move(job));
    done = true;
    done.notify_all();
  });
  // The test thread sleeps on the atomic flag until the pool job has stored result and notified.
  done.wait(false);
  EXPECT_TRUE(result.has_value());
  for (const int count : seen) EXPECT_EQ(count, 1);
  // Zero indices succeed without calling the job, which here is an empty IndexedJob.
  EXPECT_TRUE(run_indexed(pool, 0, 4, IndexedJob<std::string>()).has_value());
}

// The pool's threads join the caller. Index 7 fails at once, index 3
// later, index 1 runs on after both: index 3's failure is the result, and
// the caller returns only once index 1 has ended.
TEST(RunIndexed, PoolThreadsJoinTheCallerAndTheLowestFailingIndexWins) {
  BlockingPool pool(2);
  // These are plain locals captured by reference. That works because run_indexed does not return
  // until the jobs have ended.
  std::vector<std::atomic<bool>> started(50);
  std::atomic<bool> lower_ended{false};
  IndexedJob<std::string> job = [&](std::size_t i, const IndexedStop& stop) -> Result {
    started[i] = true;
    if (i == 1 || i == 3) {
      while (!started[7]) std::this_thread::yield();
      std::this_thread::sleep_for(i == 1 ? 60ms : 30ms);
      if (i == 3) return std::unexpected("three");
      lower_ended = !stop.stop_requested(i);
    }
    if (i == 7) return std::unexpected("seven");
    return {};
  };
  // The call runs on the test thread, outside the pool, with two pool threads and a third argument
  // of 3.
  const auto result = run_indexed(pool, started.size(), 3, std::move(job));
  // This is checked before the result: run_indexed returned only after index 1 had finished its 60
  // ms wait and stored lower_ended.
  EXPECT_TRUE(lower_ended.load());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "three");
  for (std::size_t i = 8; i < started.size(); ++i) EXPECT_FALSE(started[i]) << i;
}

}  // namespace
}  // namespace mrvn::rt
