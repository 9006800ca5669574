#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/unstranded.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;

asio::awaitable<int> add(int a, int b) { co_return a + b; }

asio::awaitable<void> fail() {
  throw std::runtime_error("root failed");
  co_return;
}

TEST(Runtime, BlockOnGivesTheRootsValueOrRethrows) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  EXPECT_EQ(runtime.block_on(add(2, 3)), 5);
  EXPECT_THROW(runtime.block_on(fail()), std::runtime_error);
  // Still usable after a failed root.
  EXPECT_EQ(runtime.block_on(add(1, 1)), 2);
}

TEST(Runtime, HasAtLeastTwoWorkerThreads) {
  Runtime defaults;
  EXPECT_GE(defaults.worker_threads(), 2u);
  Runtime one({.worker_threads = 1});
  EXPECT_EQ(one.worker_threads(), 2u);
}

asio::awaitable<void> record_thread(std::mutex& m, std::set<std::thread::id>& ids) {
  for (int i = 0; i < 4; ++i) {
    co_await test::yield_now();
    std::lock_guard lock(m);
    ids.insert(std::this_thread::get_id());
  }
}

asio::awaitable<std::size_t> spread(asio::any_io_executor ex) {
  std::mutex m;
  std::set<std::thread::id> ids;
  TaskGroup group(ex);
  // Tasks run on several threads; keep spawning until two were used.
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 16; ++i) group.spawn(record_thread(m, ids), "recorder");
    co_await group.join_all();
    std::lock_guard lock(m);
    if (ids.size() >= 2) break;
  }
  co_return ids.size();
}

TEST(Runtime, TasksRunOnItsWorkerThreads) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 2});
  EXPECT_GE(runtime.block_on(spread(runtime.executor())), 2u);
}

asio::awaitable<void> nested_block_on(Runtime& runtime) {
  runtime.block_on(add(1, 2));
  co_return;
}

// Two tasks spawned from inside a task, each waiting (without yielding to
// the runtime) until both have started: they meet only when they run at the
// same time. On the spawning task's own executor their strands are nested
// in its strand and they take turns; below the strands they run beside it.
TEST(Runtime, TasksSpawnedUnstrandedRunAtTheSameTime) {
  Runtime runtime({.worker_threads = 3, .blocking_threads = 2});
  auto both_met = [&](bool below_strands, std::chrono::milliseconds patience) {
    return runtime.block_on([](bool below, std::chrono::milliseconds limit) -> boost::asio::awaitable<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      if (below) ex = unstranded(ex);
      auto started = std::make_shared<std::atomic<int>>(0);
      auto meet = [](std::shared_ptr<std::atomic<int>> count, std::chrono::milliseconds wait)
          -> boost::asio::awaitable<bool> {
        count->fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (count->load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        co_return count->load() >= 2;
      };
      auto a = spawn(ex, meet(started, limit), "a");
      auto b = spawn(ex, meet(started, limit), "b");
      auto met_a = co_await a.join();
      auto met_b = co_await b.join();
      co_return (met_a && *met_a ? 1 : 0) + (met_b && *met_b ? 1 : 0);
    }(below_strands, patience));
  };
  EXPECT_EQ(both_met(true, std::chrono::seconds(20)), 2);
  // Nested strands: the first waits out its patience alone.
  EXPECT_EQ(both_met(false, std::chrono::milliseconds(50)), 1);
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  EXPECT_THROW(runtime.block_on(nested_block_on(runtime)), std::logic_error);
}

TEST(Runtime, ItsPoolIsTheProcessPoolWhileItLives) {
  BlockingPool* before = &blocking_pool();
  {
    Runtime runtime({.worker_threads = 2, .blocking_threads = 3});
    EXPECT_EQ(&blocking_pool(), &runtime.blocking());
    EXPECT_EQ(runtime.blocking().thread_count(), 3u);
    const int v = runtime.block_on(offload([] { return 4; }));
    EXPECT_EQ(v, 4);
  }
  EXPECT_EQ(&blocking_pool(), before);
}

asio::awaitable<void> wait_forever(Notify& never, std::shared_ptr<int> held) {
  co_await never.notified();
  (void)held;
}

TEST(Runtime, ShutdownWithSuspendedTasksReturns) {
  // Shut down on a thread of its own so that a hang fails here instead of
  // running into the suite's timeout; the stuck thread is then abandoned.
  struct Outcome {
    std::promise<void> returned;
    std::weak_ptr<int> frames;
  };
  auto outcome = std::make_shared<Outcome>();
  auto returned = outcome->returned.get_future();
  std::thread([outcome] {
    {
      auto held = std::make_shared<int>(0);
      outcome->frames = held;
      Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
      // What tasks wait on must not outlive the runtime.
      Notify never;
      auto ex = runtime.executor();
      for (int i = 0; i < 10; ++i) spawn(ex, wait_forever(never, held), "stuck").detach();
      held.reset();
      runtime.shutdown();
      runtime.shutdown();
    }
    outcome->returned.set_value();
  }).detach();
  ASSERT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "shutting down a runtime with suspended tasks did not return";
  // The suspended tasks' frames were destroyed with the runtime.
  EXPECT_TRUE(outcome->frames.expired());
}

}  // namespace
}  // namespace mrvn::rt
