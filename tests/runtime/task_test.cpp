/*
 * Tests spawn, TaskHandle and TaskGroup, covering join results, aborts, panics, handle lifetimes
 * and group reaping. Live counts frames that are still alive, so a test can see that an aborted or
 * finished task's frame was destroyed rather than left suspended. Blockers gathers one of each
 * waitable primitive, letting a single abort test check that every kind of wait is woken and
 * leaves its primitive clean. Several tests run tasks on a bare io_context and then destroy it,
 * checking that handles, groups and suspended frames outlast it without touching it.
 */
#include "runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "lib/error_reports.hpp"
#include "lib/panic.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/wake_all.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts live frames: the count drops when a frame holding it is destroyed.
class Live {
 public:
  // Live holds a reference, so the counter must outlive every Live. Copying is deleted so that
  // each Live adds and removes exactly one.
  explicit Live(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Live() { --count_; }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

 private:
  std::atomic<int>& count_;
};

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<void> wait_on(Notify& notify, std::atomic<int>& live) {
  Live guard(live);
  co_await notify.notified();
}

TEST(Task, JoinGivesTheValue) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = spawn(ex, answer(), "answer");
    auto result = co_await handle.join();
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 42);
    EXPECT_TRUE(handle.is_finished());
    // A finished task can be joined again, and aborting it changes nothing.
    handle.abort();
    auto again = co_await handle.join();
    // A second join on a finished task gives the same result, so joining an lvalue handle does not
    // consume it.
    EXPECT_EQ(again, result);
  });
}

asio::awaitable<std::unique_ptr<std::string>> boxed() { co_return std::make_unique<std::string>("boxed"); }

TEST(Task, ConsumingJoinMovesAMoveOnlyValueOut) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = spawn(ex, boxed(), "boxed");
    // Joining through std::move(handle) is the consuming form, which can hand back a move-only
    // value.
    auto result = co_await std::move(handle).join();
    CO_ASSERT_TRUE(result.has_value());
    EXPECT_EQ(**result, "boxed");
  });
}

// What a task can be waiting on when it is aborted.
struct Blockers {
  Notify notify;
  WakeAll wake_all;
  AsyncMutex mutex;
  // The test fills this with a lock taken before the task starts, so lock_it has to wait.
  std::optional<AsyncMutex::Guard> held;
  Channel<int> channel = make_channel<int>(4);
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  // The offload job waits on released, so its blocking thread stays busy until the test sets the
  // promise after the abort.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
};

struct WaitCase {
  std::string_view name;
  std::function<asio::awaitable<void>(Blockers&)> wait;
};

asio::awaitable<void> recv_one(Receiver<int>& rx) { (void)co_await rx.recv(); }
asio::awaitable<void> lock_it(AsyncMutex& m) { (void)co_await m.lock(); }
asio::awaitable<void> asio_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}
asio::awaitable<void> blocked_offload(std::shared_future<void> released) {
  // The job blocks a pool thread until the shared future is ready. The abort must still end the
  // awaiting task while it is blocked.
  co_await offload([](std::shared_future<void> gate) { gate.wait(); }, released);
}

asio::awaitable<void> guarded(std::function<asio::awaitable<void>(Blockers&)> wait, Blockers& b,
                              std::atomic<int>& live) {
  Live guard(live);
  co_await wait(b);
}

TEST(Task, AbortWakesEveryKindOfWaitAndDestroysTheFrame) {
  // Each case returns an awaitable that never ends on its own: an hour-long timer or sleep, a
  // notify that never fires, an always-false predicate, a held mutex, an empty channel, or a gated
  // offload.
  const WaitCase cases[] = {
      {"asio timer", [](Blockers&) { return asio_timer(); }},
      {"process clock sleep", [](Blockers&) { return sleep_for(1h); }},
      {"manual clock sleep", [](Blockers& b) { return b.manual->sleep_until(b.manual->now() + 1h); }},
      {"notify", [](Blockers& b) { return b.notify.notified(); }},
      {"wake all", [](Blockers& b) { return b.wake_all.wait_until([] { return false; }); }},
      {"mutex lock", [](Blockers& b) { return lock_it(b.mutex); }},
      {"channel recv", [](Blockers& b) { return recv_one(b.channel.receiver); }},
      {"offload", [](Blockers& b) { return blocked_offload(b.released); }},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Blockers b;
    std::atomic<int> live{0};
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // Taking the mutex first makes the mutex case block. The guard is kept in b.held until it is
      // reset after the run.
      b.held = b.mutex.try_lock();
      auto handle = spawn(ex, guarded(c.wait, b, live), std::string(c.name));
      co_await test::settle();
      EXPECT_EQ(live.load(), 1);
      EXPECT_FALSE(handle.is_finished());
      handle.abort();
      auto result = co_await handle.join();
      // The release comes only after join, so the abort had to end the offload wait while the pool
      // job was still blocked. Releasing also lets that job finish before b goes out of scope.
      b.release->set_value();
      CO_ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is_cancelled());
      EXPECT_EQ(result.error().to_string(), "task was cancelled");
      EXPECT_EQ(live.load(), 0);
    });
    // The waits left nothing behind in their primitives.
    EXPECT_EQ(b.manual->sleeper_count(), 0u);
    // Once the test's own guard is dropped, try_lock succeeds, showing the aborted lock_it neither
    // took nor kept the mutex.
    b.held.reset();
    EXPECT_TRUE(b.mutex.try_lock().has_value());
  }
}

TEST(Task, AbortRightAfterSpawnCancelsBeforeTheFirstStep) {
  std::atomic<bool> ran{false};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto body = [](std::atomic<bool>& flag) -> asio::awaitable<void> {
      flag = true;
      co_return;
    };
    auto handle = spawn(ex, body(ran), "never");
    // The task is aborted before it ever runs, so its body must not run at all, which ran staying
    // false confirms.
    handle.abort();
    auto result = co_await handle.join();
    CO_ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
  });
  EXPECT_FALSE(ran.load());
}

asio::awaitable<void> boom() {
  // Yielding first makes the throw happen after the task has started running, not during spawn.
  co_await test::yield_now();
  throw std::runtime_error("boom");
}

TEST(Task, AnEscapingExceptionIsReportedAndJoinSaysPanicked) {
  // Clears reports left by earlier tests, so the drain below sees only this task's panic.
  error_reports::reset_for_test();
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = spawn(ex, boom(), "exploder");
    auto result = co_await handle.join();
    CO_ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_panic());
    EXPECT_EQ(result.error().message(), "boom");
    EXPECT_EQ(result.error().to_string(), "task panicked: boom");
  });
  auto drained = error_reports::try_drain();
  ASSERT_TRUE(drained.has_value());
  ASSERT_EQ(drained->reports.size(), 1u);
  EXPECT_EQ(drained->reports[0].tag, error_reports::Tag::Unhandled);
  EXPECT_EQ(drained->reports[0].name, "panic");
  EXPECT_EQ(drained->reports[0].message, "boom");
}

asio::awaitable<void> fails_when_aborted(Notify& notify) {
  try {
    co_await notify.notified();
  } catch (const boost::system::system_error&) {
    // The abort reaches the coroutine as a boost system_error. Turning it into a different
    // exception still counts as a cancellation, so nothing is reported.
    throw std::runtime_error("connection lost");
  }
}

TEST(Task, AnExceptionCausedByAnAbortIsACancellationNotAPanic) {
  error_reports::reset_for_test();
  Notify notify;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = spawn(ex, fails_when_aborted(notify), "aborted");
    co_await test::settle();
    handle.abort();
    auto result = co_await handle.join();
    CO_ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
  });
  auto drained = error_reports::try_drain();
  ASSERT_TRUE(drained.has_value());
  EXPECT_TRUE(drained->reports.empty());
}

TEST(Task, DroppingTheHandleAbortsButDetachDoesNot) {
  Notify notify;
  std::atomic<int> live{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      // Leaving this block destroys the handle, which aborts the task. eventually then waits until
      // the frame has been destroyed.
      auto dropped = spawn(ex, wait_on(notify, live), "dropped");
      co_await test::settle();
      EXPECT_EQ(live.load(), 1);
    }
    auto frame_gone = [&] { return live.load() == 0; };
    co_await test::eventually(frame_gone);

    // A detached task keeps running without a handle. Only the notify lets it finish and drop its
    // frame.
    spawn(ex, wait_on(notify, live), "detached").detach();
    co_await test::settle();
    EXPECT_EQ(live.load(), 1);
    notify.notify_one();
    co_await test::eventually(frame_gone);
  });
}

TEST(Task, MoveAssignmentAbortsTheTaskItReplaces) {
  Notify first;
  Notify second;
  std::atomic<int> first_live{0};
  std::atomic<int> second_live{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto handle = spawn(ex, wait_on(first, first_live), "first");
    co_await test::settle();
    // Assigning over the handle aborts the task it held, and the settle gives that abort time to
    // destroy first's frame.
    handle = spawn(ex, wait_on(second, second_live), "second");
    co_await test::settle();
    EXPECT_EQ(first_live.load(), 0);
    EXPECT_EQ(second_live.load(), 1);
    second.notify_one();
    auto result = co_await handle.join();
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(second_live.load(), 0);
  });
}

TEST(Task, CancellingAConsumingJoinAbortsTheTask) {
  Notify notify;
  std::atomic<int> live{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto joiner = [](TaskHandle<void> handle) -> asio::awaitable<void> {
      (void)co_await std::move(handle).join();
    };
    // outer owns inner's handle and waits in a consuming join. Aborting outer cancels that join,
    // which must also end inner.
    auto outer = spawn(ex, joiner(spawn(ex, wait_on(notify, live), "inner")), "outer");
    co_await test::settle();
    EXPECT_EQ(live.load(), 1);
    outer.abort();
    (void)co_await outer.join();
    auto inner_gone = [&] { return live.load() == 0; };
    co_await test::eventually(inner_gone);
  });
}

TEST(Task, JoinOfAnEmptyHandleIsAnError) {
  TaskHandle<void> empty;
  // A default-constructed handle counts as finished but is not valid, and joining it throws
  // logic_error.
  EXPECT_TRUE(empty.is_finished());
  EXPECT_FALSE(empty.valid());
  EXPECT_THROW((void)empty.join(), std::logic_error);
}

asio::awaitable<void> count_to(std::atomic<int>& done, Notify* gate) {
  // A null gate means the task finishes at once. Otherwise it waits for one notify first.
  if (gate != nullptr) co_await gate->notified();
  ++done;
}

asio::awaitable<void> sleep_long(asio::any_io_executor ex) {
  asio::steady_timer timer(ex, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// Handles and groups kept past their io_context (as a session's command list
// may be) end, and abort, without touching the context: under ASan any
// step that reaches its strand service is a use after free.
TEST(Task, HandlesAndGroupsMayOutliveTheirContext) {
  std::atomic<int> done{0};
  std::vector<TaskHandle<void>> handles;
  std::optional<TaskGroup> group;
  {
    asio::io_context io;
    const asio::any_io_executor ex = io.get_executor();
    handles.push_back(spawn(ex, sleep_long(ex), "suspended in the context"));
    handles.push_back(spawn(ex, count_to(done, nullptr), "finished"));
    group.emplace(ex);
    group->spawn(sleep_long(ex), "group member");
    // The started tasks suspend on hour-long timers while the context runs for 50 ms.
    io.run_for(50ms);
    // Spawned but never started.
    handles.push_back(spawn(ex, sleep_long(ex), "never started"));
    group->spawn(sleep_long(ex), "group member never started");
    EXPECT_TRUE(handles[1].is_finished());
    EXPECT_FALSE(handles[0].is_finished());
  }
  // Every step from here runs after io has been destroyed: aborts on started, finished and
  // never-started handles, the group's abort_all, and then dropping all of them.
  for (auto& handle : handles) handle.abort();
  group->abort_all();
  // The first handle is dropped before the group and the rest after it, so handles are released on
  // both sides of the group's destruction.
  handles.erase(handles.begin());
  group.reset();
  handles.clear();
}

asio::awaitable<void> wait_on_own(std::shared_ptr<Notify> notify, std::shared_ptr<WakeAll> wake,
                                   std::atomic<int>& live) {
  Live guard(live);
  co_await notify->notified();
  std::function<bool()> never = [] { return false; };
  co_await wake->wait_until(std::move(never));
}

// A coroutine suspended on a primitive that only it keeps alive (as a
// connection's reader waits on the connection's own notification) is
// destroyed with its context instead of being kept forever by that cycle.
TEST(Task, CoroutinesWaitingOnTheirOwnPrimitivesEndWithTheContext) {
  std::atomic<int> live{0};
  std::vector<TaskHandle<void>> handles;
  {
    asio::io_context io;
    const asio::any_io_executor ex = io.get_executor();
    auto shared_notify = std::make_shared<Notify>();
    for (int i = 0; i < 3; ++i) {
      // Index 0 shares one notification. The others each get their own, held only by their
      // coroutine.
      auto notify = i == 0 ? shared_notify : std::make_shared<Notify>();
      handles.push_back(spawn(ex, wait_on_own(notify, std::make_shared<WakeAll>(), live), "waiter"));
    }
    // One of the two on the shared notification goes on to wait in the
    // WakeAll it owns.
    handles.push_back(spawn(ex, wait_on_own(shared_notify, std::make_shared<WakeAll>(), live), "waiter"));
    // One notify wakes one of the two coroutines on shared_notify, which then waits on its own
    // WakeAll. The reset leaves the coroutines as the only owners of what they wait on.
    shared_notify->notify_one();
    shared_notify.reset();
    io.run_for(50ms);
    // All four frames are still alive, since nothing will wake them.
    EXPECT_EQ(live.load(), 4);
  }
  // Destroying the io_context destroyed all four suspended frames, even though each holds the
  // primitive it waits on.
  EXPECT_EQ(live.load(), 0);
  handles.clear();
}

TEST(TaskGroup, FinishedTasksAreReaped) {
  std::atomic<int> done{0};
  Notify gate;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup group(ex);
    // The 200 quick tasks finish and leave the group without any join, leaving only the gated one.
    for (int i = 0; i < 200; ++i) group.spawn(count_to(done, nullptr), "quick");
    group.spawn(count_to(done, &gate), "gated");
    auto only_gated_left = [&] { return group.size() == 1; };
    co_await test::eventually(only_gated_left);
    EXPECT_EQ(done.load(), 200);
    gate.notify_one();
    co_await group.join_all();
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(done.load(), 201);
  });
}

TEST(TaskGroup, AbortAllCancelsEveryTaskAndJoinAllWaitsForThem) {
  Notify notify;
  std::atomic<int> live{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup group(ex);
    for (int i = 0; i < 10; ++i) group.spawn(wait_on(notify, live), "waiter");
    co_await test::settle();
    EXPECT_EQ(live.load(), 10);
    group.abort_all();
    // join_all after abort_all waits until the aborted frames are destroyed, so live is 0 right
    // after it.
    co_await group.join_all();
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(group.size(), 0u);
  });
}

TEST(TaskGroup, DestroyingTheGroupAbortsItsTasks) {
  Notify notify;
  std::atomic<int> live{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      TaskGroup group(ex);
      for (int i = 0; i < 5; ++i) group.spawn(wait_on(notify, live), "waiter");
      co_await test::settle();
      EXPECT_EQ(live.load(), 5);
    }
    // Leaving the block destroyed the group, and its five frames must then be destroyed as well.
    auto all_gone = [&] { return live.load() == 0; };
    co_await test::eventually(all_gone);
  });
}

asio::awaitable<void> spawn_later(TaskGroup& group, std::atomic<int>& done) {
  // The parent settles before spawning, so the child joins the group after join_all has begun
  // waiting.
  co_await test::settle(4);
  group.spawn(count_to(done, nullptr), "child");
}

TEST(TaskGroup, JoinAllWaitsForTasksSpawnedMeanwhile) {
  std::atomic<int> done{0};
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup group(ex);
    group.spawn(spawn_later(group, done), "parent");
    co_await group.join_all();
    EXPECT_EQ(done.load(), 1);
  });
}

TEST(TaskGroup, APanickingTaskIsReportedAndLeavesTheGroup) {
  error_reports::reset_for_test();
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup group(ex);
    // A panicking member does not make join_all fail. It is reported once and leaves the group.
    group.spawn(boom(), "exploder");
    co_await group.join_all();
  });
  auto drained = error_reports::try_drain();
  ASSERT_TRUE(drained.has_value());
  ASSERT_EQ(drained->reports.size(), 1u);
  EXPECT_EQ(drained->reports[0].message, "boom");
}

}  // namespace
}  // namespace mrvn::rt
