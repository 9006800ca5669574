#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
    auto worker = co_await offload(pool, [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    // One-threaded context: resuming anywhere else would be another thread.
    EXPECT_EQ(std::this_thread::get_id(), caller);

    auto text = co_await offload(pool, [](std::string s) { return s + " and out"; }, std::string("moved in"));
    EXPECT_EQ(text, "moved in and out");
    co_await offload(pool, [] {});
  });
}

TEST(Offload, AnExceptionFromTheCallReachesTheCaller) {
  BlockingPool pool(1);
  std::string message;
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    try {
      co_await offload(pool, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "disk gone");
}

asio::awaitable<void> offload_blocked(BlockingPool& pool, std::shared_future<void> gate,
                                      std::shared_ptr<std::atomic<int>> calls) {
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
    co_await test::eventually(started);
    auto queued = spawn(ex, offload_blocked(pool, gate, calls), "queued");
    co_await test::settle();

    // Both callers resume while the pool's only thread is still blocked.
    running.abort();
    queued.abort();
    auto running_result = co_await running.join();
    auto queued_result = co_await queued.join();
    EXPECT_TRUE(!running_result.has_value() && running_result.error().is_cancelled());
    EXPECT_TRUE(!queued_result.has_value() && queued_result.error().is_cancelled());
    release->set_value();
  });
  // One thread, FIFO: once this runs, the queued call has had its turn.
  std::promise<void> drained;
  pool.submit([&drained] { drained.set_value(); });
  drained.get_future().wait();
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
    started.get_future().wait();
    std::thread releaser([&release] { release.set_value(); });
    pool.shutdown();
    EXPECT_EQ(ran->load(), 1);
    releaser.join();
    pool.submit([ran] { ++*ran; });
  }
  EXPECT_EQ(ran->load(), 1);
}

TEST(BlockingPool, TheDefaultPoolExistsWithoutARuntime) {
  EXPECT_GE(blocking_pool().thread_count(), 1u);
  const int value = test::run_async([](asio::any_io_executor) -> asio::awaitable<int> {
    co_return co_await offload([] { return 5; });
  });
  EXPECT_EQ(value, 5);
}

}  // namespace
}  // namespace mrvn::rt
