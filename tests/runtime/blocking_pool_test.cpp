/*
 * Tests BlockingPool and the offload awaitable, which runs a callable on a pool thread and resumes
 * the awaiting coroutine on its own executor. The offload tests cover result and argument passing,
 * exception propagation, and cancellation. On cancellation the caller resumes while the pool
 * thread is still blocked, and a job still queued is skipped. The pool tests check several
 * lifecycle rules: shutdown waits for the running job and drops later submissions, and threads
 * start only as jobs need them, up to the pool size. They also check that a single thread runs
 * jobs in submission order, and that a default pool reachable through blocking_pool() serves the
 * pool-less offload overload.
 */
#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;

TEST(Offload, RunsOnAPoolThreadAndResumesOnTheCallersExecutor) {
  BlockingPool pool(2);
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    // The lambda reports the thread it ran on, which must differ from the coroutine's thread.
    auto worker = co_await offload(pool, [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    // One-threaded context: resuming anywhere else would be another thread.
    EXPECT_EQ(std::this_thread::get_id(), caller);

    // Extra arguments after the callable are forwarded to it; here a string moved in comes back
    // extended.
    auto text = co_await offload(pool, [](std::string s) { return s + " and out"; }, std::string("moved in"));
    EXPECT_EQ(text, "moved in and out");
    // A callable returning void can be awaited as well.
    co_await offload(pool, [] {});
  });
}

TEST(Offload, AnExceptionFromTheCallReachesTheCaller) {
  BlockingPool pool(1);
  std::string message;
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    try {
      // The exception thrown on the pool thread is rethrown at the co_await in the caller.
      co_await offload(pool, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "disk gone");
}

asio::awaitable<void> offload_blocked(BlockingPool& pool, std::shared_future<void> gate,
                                      std::shared_ptr<std::atomic<int>> calls) {
  // The job counts that it started, then blocks on the gate until the test fulfils the promise.
  auto block = [](std::shared_future<void> gate, std::shared_ptr<std::atomic<int>> calls) {
    ++*calls;
    gate.wait();
  };
  co_await offload(pool, block, gate, calls);
}

TEST(Offload, CancellingResumesAtOnceAndSkipsACallNotYetStarted) {
  BlockingPool pool(1);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto running = spawn(ex, offload_blocked(pool, gate, calls), "running");
    auto started = [&] { return calls->load() == 1; };
    // Waits until the first job is running, so the pool's only thread is occupied.
    co_await test::eventually(started);
    // This second job can only sit in the pool's queue behind the blocked one.
    auto queued = spawn(ex, offload_blocked(pool, gate, calls), "queued");
    co_await test::settle();

    // Both callers resume while the pool's only thread is still blocked.
    running.abort();
    queued.abort();
    auto running_result = co_await running.join();
    auto queued_result = co_await queued.join();
    // Both joins report cancellation even though the running call has not returned yet.
    EXPECT_TRUE(!running_result.has_value() && running_result.error().is_cancelled());
    EXPECT_TRUE(!queued_result.has_value() && queued_result.error().is_cancelled());
    // Releasing the gate only after both aborts lets the running job finish; a skipped queued job
    // never increments calls.
    release->set_value();
  });
  // One thread, FIFO: once this runs, the queued call has had its turn.
  std::promise<void> drained;
  // The sentinel job runs after whatever was queued before it on the single thread.
  pool.submit([&drained] { drained.set_value(); });
  drained.get_future().wait();
  // One start means the cancelled queued call never ran.
  EXPECT_EQ(calls->load(), 1);
}

TEST(BlockingPool, ShutdownWaitsForTheRunningJobAndLaterJobsNeverRun) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    BlockingPool pool(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    pool.submit([&started, gate, ran] {
      started.set_value();
      gate.wait();
      ++*ran;
    });
    // Waiting here guarantees the job is running and blocked when shutdown is called.
    started.get_future().wait();
    // The gate is opened from another thread, because this one is about to block in shutdown.
    std::thread releaser([&release] { release.set_value(); });
    pool.shutdown();
    // Shutdown returned only after the running job finished its increment.
    EXPECT_EQ(ran->load(), 1);
    releaser.join();
    // A job submitted after shutdown is dropped, including by the pool's destruction at the end of
    // the scope.
    pool.submit([ran] { ++*ran; });
  }
  EXPECT_EQ(ran->load(), 1);
}

TEST(BlockingPool, TheDefaultPoolExistsWithoutARuntime) {
  EXPECT_GE(blocking_pool().thread_count(), 1u);
  const int value = test::run_async([](asio::any_io_executor) -> asio::awaitable<int> {
    // This offload overload takes no pool and uses the default one.
    co_return co_await offload([] { return 5; });
  });
  EXPECT_EQ(value, 5);
}

// Counts this process's threads through the entries of the Linux /proc/self/task directory.
std::size_t threads_of_this_process() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(BlockingPool, StartsThreadsOnlyAsJobsNeedThemAndNeverMoreThanItsSize) {
  constexpr std::size_t kSize = 4;
  const std::size_t before = threads_of_this_process();
  BlockingPool pool(kSize);
  // Constructing the pool starts no thread.
  EXPECT_EQ(threads_of_this_process(), before);

  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  auto record = [&] {
    std::lock_guard lock(mutex);
    ran_on.insert(std::this_thread::get_id());
  };
  // Jobs that only finish together each need a thread of their own.
  std::latch together(kSize);
  // done lets the test wait until every job has passed the latch.
  std::latch done(kSize);
  for (std::size_t i = 0; i < kSize; ++i) {
    pool.submit([&] {
      record();
      together.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  // Four jobs that can only finish together ran on four distinct threads.
  EXPECT_EQ(ran_on.size(), kSize);

  // More jobs than threads: the threads there are take them.
  std::latch more(64);
  for (int i = 0; i < 64; ++i) {
    pool.submit([&] {
      record();
      more.count_down();
    });
  }
  more.wait();
  // The 64 further jobs reused those four threads and started no new one.
  EXPECT_EQ(ran_on.size(), kSize);
  // The process gained at most kSize threads from this pool.
  EXPECT_LE(threads_of_this_process(), before + kSize);
}

TEST(BlockingPool, OneThreadRunsJobsInSubmissionOrder) {
  BlockingPool pool(1);
  std::vector<int> order;
  std::latch done(50);
  for (int i = 0; i < 50; ++i) {
    // With a single thread, the jobs touch order one at a time, so the vector needs no lock.
    pool.submit([&order, &done, i] {
      order.push_back(i);
      done.count_down();
    });
  }
  done.wait();
  // Each slot holds its own index, so the 50 jobs ran in submission order.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace mrvn::rt
