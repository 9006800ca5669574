/*
 * Tests the watch channel. A receiver borrows the latest value, and changed() waits for a newer
 * one. Several sends before a wait collapse into one change, and each receiver copy keeps its own
 * record of what it has seen. Once the sender is destroyed, changed() returns true for an unseen
 * value and false after that. wait_changed stores the result in an optional, so an empty optional
 * means the wait is still pending.
 */
#include "runtime/watch.hpp"

#include <string>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_changed(WatchReceiver<std::string>& rx, std::optional<bool>& out) {
  out = co_await rx.changed();
}

TEST(Watch, ReceiversSeeTheLatestValueAndWaitForChanges) {
  auto [tx, rx] = make_watch<std::string>("idle");
  std::optional<bool> changed;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EXPECT_EQ(rx.borrow(), "idle");
    auto waiter = spawn(ex, wait_changed(rx, changed), "waiter");
    co_await test::settle();
    // Nothing has been sent yet, so the waiter is still suspended.
    EXPECT_FALSE(changed.has_value());
    tx.send("busy");
    (void)co_await waiter.join();
    EXPECT_EQ(changed, true);
    EXPECT_EQ(rx.borrow(), "busy");

    // Several sends before a wait count as one change, to the last value.
    tx.send("a");
    tx.send("b");
    // The two sends count as one change, and the value borrowed afterwards is "b".
    const bool first = co_await rx.changed();
    EXPECT_TRUE(first);
    EXPECT_EQ(rx.borrow(), "b");
    changed.reset();
    // Nothing new is sent, so this wait stays pending; it is aborted so the run can finish.
    auto idle = spawn(ex, wait_changed(rx, changed), "idle");
    co_await test::settle();
    EXPECT_FALSE(changed.has_value());
    idle.abort();
    (void)co_await idle.join();
  });
}

TEST(Watch, EachReceiverCopyTracksWhatItHasSeen) {
  auto [tx, rx] = make_watch<int>(0);
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    tx.send(1);
    // The copy is made after send(1) but before the original consumes the change, so both report
    // it.
    WatchReceiver<int> copy = rx;
    const bool original_saw = co_await rx.changed();
    EXPECT_TRUE(original_saw);
    // The copy has not consumed the change yet.
    const bool copy_saw = co_await copy.changed();
    EXPECT_TRUE(copy_saw);
    EXPECT_EQ(copy.borrow(), 1);
  });
}

TEST(Watch, ChangedIsFalseOnceTheSenderIsGoneAndEverythingWasSeen) {
  auto [tx, rx] = make_watch<int>(0);
  std::optional<WatchSender<int>> sender(std::move(tx));
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    sender->send(5);
    // The sender is destroyed before anything is received.
    sender.reset();
    // The last value is still delivered, then the end.
    const bool got_last = co_await rx.changed();
    EXPECT_TRUE(got_last);
    EXPECT_EQ(rx.borrow(), 5);
    const bool after_end = co_await rx.changed();
    EXPECT_FALSE(after_end);

    // A receiver waiting when the sender goes away wakes with false.
    auto [tx2, rx2] = make_watch<std::string>("x");
    std::optional<WatchSender<std::string>> sender2(std::move(tx2));
    std::optional<bool> changed;
    auto waiter = spawn(ex, wait_changed(rx2, changed), "waiter");
    co_await test::settle();
    // Dropping the sender while the waiter is suspended resumes it with false.
    sender2.reset();
    (void)co_await waiter.join();
    EXPECT_EQ(changed, false);
  });
}

}  // namespace
}  // namespace mrvn::rt
