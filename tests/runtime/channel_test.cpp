/*
 * Tests the bounded channel made by make_channel, which returns a copyable Sender and a single
 * Receiver. The channel ends once every Sender copy is destroyed, and receives then yield nullopt
 * after the queue drains. Receiver close() refuses new messages but keeps queued ones. try_send
 * answers Queued, Full or Closed without waiting, and a capacity of 0 still holds one message.
 * send_within waits for room up to a limit, and waiting senders are admitted in arrival order
 * before later try_send calls. The receive side is tested through recv, try_recv, the batch
 * try_recv_many and the deadline-bounded recv_until. Stress tests check that nothing is lost,
 * duplicated or reordered per producer when coroutines, plain threads, timeouts and aborts race
 * each other.
 */
#include "runtime/channel.hpp"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The next `n` outcomes of recv() (nullopt once the channel has ended).
template <class T>
asio::awaitable<std::vector<std::optional<T>>> receive_n(Receiver<T>& rx, int n) {
  // Receives one after another; after the end, recv keeps returning nullopt, so n may exceed the
  // number of messages.
  std::vector<std::optional<T>> out;
  for (int i = 0; i < n; ++i) out.push_back(co_await rx.recv());
  co_return out;
}

template <class T>
using Received = std::vector<std::optional<T>>;

TEST(Channel, TrySendQueuesUntilFullAndRefusesOnceTheReceiverIsGone) {
  struct Case {
    std::string_view name;
    std::size_t capacity;
    bool close_receiver;
    bool destroy_receiver;
    std::vector<TrySendResult> expected;
  };
  using enum TrySendResult;
  const Case cases[] = {
      {"fills to capacity", 3, false, false, {Queued, Queued, Queued, Full, Full}},
      {"zero capacity holds one", 0, false, false, {Queued, Full}},
      {"receiver closed", 3, true, false, {Closed, Closed}},
      {"receiver destroyed", 3, false, true, {Closed, Closed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>(c.capacity);
    // After the receiver closes, sends are refused even though the queue has room.
    if (c.close_receiver) rx.close();
    if (c.destroy_receiver) {
      // Moving rx into this block's local destroys the receiver at the closing brace.
      Receiver<int> gone = std::move(rx);
    }
    std::vector<TrySendResult> got;
    // Sends 0, 1, 2, … and records each answer; the table's expected list sets how many.
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(tx.try_send(static_cast<int>(i)));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(tx.is_closed(), c.close_receiver || c.destroy_receiver);
    // Full only while the receiver is there to make room.
    EXPECT_EQ(tx.is_full(), got.back() == Full);
  }
}

TEST(Channel, AFullChannelOf2048TakesOneMoreAfterOneReceive) {
  auto [tx, rx] = make_channel<int>(2048);
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(tx.try_send(i), TrySendResult::Queued) << i;
  EXPECT_EQ(tx.try_send(2048), TrySendResult::Full);
  EXPECT_TRUE(tx.is_full());
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    // One receive frees one slot.
    auto first = co_await rx.recv();
    EXPECT_EQ(first, 0);
    EXPECT_FALSE(tx.is_full());
    // The freed slot takes exactly one message before the channel is full again.
    EXPECT_EQ(tx.try_send(2048), TrySendResult::Queued);
    EXPECT_EQ(tx.try_send(2049), TrySendResult::Full);
  });
}

TEST(Channel, TheReceiverDrainsInOrderThenSeesTheEndWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<std::string>(8);
  // A second Sender copy, kept in an optional so that it can be dropped later.
  std::optional<Sender<std::string>> copy(tx);
  EXPECT_EQ(tx.try_send("a"), TrySendResult::Queued);
  EXPECT_EQ(copy->try_send("b"), TrySendResult::Queued);
  {
    // Destroying the original leaves the copy, so the channel has not ended.
    Sender<std::string> gone = std::move(tx);
  }
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto first = co_await receive_n(rx, 2);
    EXPECT_EQ(first, (Received<std::string>{"a", "b"}));
    // One sender remains: the channel has not ended.
    EXPECT_EQ(copy->try_send("c"), TrySendResult::Queued);
    copy.reset();
    auto rest = co_await receive_n(rx, 3);
    // Message c is still delivered after the last sender is gone, followed by the end, which
    // repeats on every later recv.
    EXPECT_EQ(rest, (Received<std::string>{"c", std::nullopt, std::nullopt}));
  });
}

TEST(Channel, CloseRefusesNewMessagesButKeepsTheQueuedOnes) {
  auto [tx, rx] = make_channel<int>(4);
  EXPECT_EQ(tx.try_send(1), TrySendResult::Queued);
  EXPECT_EQ(tx.try_send(2), TrySendResult::Queued);
  // Two messages remain queued across the close.
  rx.close();
  EXPECT_EQ(tx.try_send(3), TrySendResult::Closed);
  EXPECT_TRUE(tx.is_closed());
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto received = co_await receive_n(rx, 3);
    EXPECT_EQ(received, (Received<int>{1, 2, std::nullopt}));
  });
}

// Loops until recv reports the end with nullopt.
asio::awaitable<void> receive_all(Receiver<int>& rx, std::vector<int>& got) {
  while (auto v = co_await rx.recv()) got.push_back(*v);
}

TEST(Channel, AWaitingReceiverWakesForAMessageAndForTheEnd) {
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> got;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The receiver is now suspended on an empty channel.
    auto receiver = spawn(ex, receive_all(rx, got), "receiver");
    co_await test::settle();
    // A message sent to the waiting receiver wakes it.
    EXPECT_EQ(tx.try_send(7), TrySendResult::Queued);
    co_await test::settle();
    EXPECT_EQ(got, std::vector<int>{7});
    { Sender<int> last = std::move(tx); }
    // Dropping the last sender ended the channel, so the loop exits and the task finishes without
    // error.
    auto done = co_await receiver.join();
    EXPECT_TRUE(done.has_value());
  });
  EXPECT_EQ(got, std::vector<int>{7});
}

TEST(Channel, AnAbortedReceiveLosesNoMessage) {
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> got;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto receiver = spawn(ex, receive_all(rx, got), "receiver");
    co_await test::settle();
    receiver.abort();
    (void)co_await receiver.join();
    // The aborted receive took nothing: a message sent afterwards is still there for the next
    // recv.
    EXPECT_EQ(tx.try_send(1), TrySendResult::Queued);
    auto kept = co_await rx.recv();
    EXPECT_EQ(kept, 1);
  });
}

// Takes the Sender by value, so each task holds its own copy and keeps the channel open until it
// finishes.
asio::awaitable<void> send_value(ClockPtr clock, Sender<int> tx, int value, Duration limit,
                                 std::vector<SendResult>& out) {
  SendResult r = co_await tx.send_within(clock, value, limit);
  out.push_back(r);
}

TEST(Channel, SendWithinWaitsForRoomAndWaitingSendersAreAdmittedInOrder) {
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = make_channel<int>(1);
  std::vector<SendResult> results;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // With room in the channel, send_within queues at once.
    const SendResult immediate = co_await tx.send_within(clock, 0, 1s);
    EXPECT_EQ(immediate, SendResult::Queued);  // room: no wait
    TaskGroup group(ex);
    for (int v = 1; v <= 3; ++v) {
      // Each sender gets an hour's limit, so it can finish only by being admitted; settle keeps
      // the arrival order 1, 2, 3.
      group.spawn(send_value(clock, tx, v, 1h, results), "sender");
      co_await test::settle();
    }
    // Room is taken by a waiting sender before a try_send gets it.
    auto oldest = co_await rx.recv();
    EXPECT_EQ(oldest, 0);
    EXPECT_EQ(tx.try_send(99), TrySendResult::Full);
    // Each receive freed one slot, which went to the next waiter in arrival order.
    auto admitted = co_await receive_n(rx, 3);
    EXPECT_EQ(admitted, (Received<int>{1, 2, 3}));
    co_await group.join_all();
  });
  // All three waiters report Queued.
  EXPECT_EQ(results, std::vector<SendResult>(3, SendResult::Queued));
}

// Queues 0, 1, 2 into `tx` (a channel of capacity 3) and leaves `waiting`
// senders of 3, 4, ... waiting for room in `group`, in that order.
asio::awaitable<void> fill_and_wait(ClockPtr clock, const Sender<int>& tx, TaskGroup& group, int waiting,
                                    std::vector<SendResult>& results) {
  // These sends queue only when the channel starts empty with capacity 3; afterwards it is full.
  for (int v = 0; v < 3; ++v) EXPECT_EQ(tx.try_send(v), TrySendResult::Queued);
  for (int v = 3; v < 3 + waiting; ++v) {
    // The hour's limit means these senders can finish only by being admitted.
    group.spawn(send_value(clock, tx, v, 1h, results), "sender");
    co_await test::settle();
  }
}

TEST(Channel, TryRecvManyTakesTheQueueInOrderAndAdmitsWaitingSenders) {
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = make_channel<int>(3);
  std::vector<SendResult> results;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TaskGroup group(ex);
    co_await fill_and_wait(clock, tx, group, 2, results);
    // The -1 already in the deque shows that try_recv_many appends to the batch rather than
    // replacing it.
    std::deque<int> taken{-1};
    // With max 2, only 0 and 1 are taken. The two slots this frees admit the waiting 3 and 4,
    // refilling the channel to 2, 3, 4.
    EXPECT_EQ(rx.try_recv_many(taken, 2), 2u);  // at most `max`
    EXPECT_EQ(taken, (std::deque<int>{-1, 0, 1}));
    // The room made went to the waiting senders, in order.
    co_await group.join_all();
    EXPECT_EQ(tx.try_send(99), TrySendResult::Full);
    // Takes the three queued values, which is fewer than the max of 100.
    EXPECT_EQ(rx.try_recv_many(taken, 100), 3u);
    EXPECT_EQ(taken, (std::deque<int>{-1, 0, 1, 2, 3, 4}));
    // An empty channel yields 0 and leaves the batch untouched.
    EXPECT_EQ(rx.try_recv_many(taken, 100), 0u);
  });
  EXPECT_EQ(results, std::vector<SendResult>(2, SendResult::Queued));
}

// Taking into an empty batch hands the whole queue over at once; senders
// that waited for room are admitted and taken too, and the channel goes on
// from empty.
TEST(Channel, TryRecvManyIntoAnEmptyBatchTakesAllAndTheChannelGoesOn) {
  for (const int waiting : {0, 2}) {  // senders waiting for room (values 3, 4)
    SCOPED_TRACE(waiting);
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx] = make_channel<int>(3);
    std::vector<SendResult> results;
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TaskGroup group(ex);
      co_await fill_and_wait(clock, tx, group, waiting, results);
      std::deque<int> taken;
      // With two waiting senders, the take is 3 queued + 2 admitted = 5 values, more than the
      // capacity of 3.
      const auto count = static_cast<std::size_t>(3 + waiting);
      EXPECT_EQ(rx.try_recv_many(taken, 100), count);
      std::deque<int> expected;
      for (int v = 0; v < 3 + waiting; ++v) expected.push_back(v);
      EXPECT_EQ(taken, expected);
      co_await group.join_all();
      // The channel holds its capacity again, and refuses one more.
      EXPECT_FALSE(tx.is_full());
      // Three new sends fit, so the channel's capacity is fully available again.
      for (int v = 10; v < 13; ++v) EXPECT_EQ(tx.try_send(v), TrySendResult::Queued);
      EXPECT_TRUE(tx.is_full());
      EXPECT_EQ(tx.try_send(99), TrySendResult::Full);
      std::deque<int> again;
      EXPECT_EQ(rx.try_recv_many(again, 100), 3u);
      EXPECT_EQ(again, (std::deque<int>{10, 11, 12}));
      EXPECT_EQ(rx.try_recv_many(again, 100), 0u);
    });
    // Each waiting sender reported Queued; with none waiting, results stays empty.
    EXPECT_EQ(results, std::vector<SendResult>(static_cast<std::size_t>(waiting), SendResult::Queued));
  }
}

TEST(Channel, SendWithinTimesOutOrEndsEarlyWhenClosed) {
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = make_channel<int>(1);
  std::vector<SendResult> results;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EXPECT_EQ(tx.try_send(0), TrySendResult::Queued);
    // With the channel full and a zero limit, send_within times out without waiting.
    const SendResult no_wait = co_await tx.send_within(clock, 1, 0s);
    EXPECT_EQ(no_wait, SendResult::TimedOut);

    // The advancer moves the manual clock, so the 30 s limit passes without real waiting.
    auto timing_out = spawn(ex, send_value(clock, tx, 2, 30s, results), "times out");
    auto advancer = spawn(ex, test::advance_when_sleeping(clock, 1, 30s), "advance");
    (void)co_await timing_out.join();
    (void)co_await advancer.join();
    CO_ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], SendResult::TimedOut);

    auto refused = spawn(ex, send_value(clock, tx, 3, 1h, results), "refused");
    co_await test::settle();
    // Closing the receiver ends the waiting send early with Closed.
    rx.close();
    (void)co_await refused.join();
    CO_ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], SendResult::Closed);

    // Neither value got in: only the first message is there.
    auto received = co_await receive_n(rx, 2);
    // Neither the timed-out nor the refused value was queued.
    EXPECT_EQ(received, (Received<int>{0, std::nullopt}));
  });
}

TEST(Channel, AnAbortedSendLeavesNoGhostMessage) {
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = make_channel<int>(1);
  std::vector<SendResult> results;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EXPECT_EQ(tx.try_send(0), TrySendResult::Queued);
    auto sender = spawn(ex, send_value(clock, tx, 1, 1h, results), "sender");
    co_await test::settle();
    // The sender is aborted while it waits for room.
    sender.abort();
    (void)co_await sender.join();
    auto first = co_await rx.recv();
    EXPECT_EQ(first, 0);
    // The slot freed by the receive goes to this try_send; the aborted waiter neither holds it nor
    // delivers value 1.
    EXPECT_EQ(tx.try_send(2), TrySendResult::Queued);
    auto next = co_await rx.recv();
    EXPECT_EQ(next, 2);
  });
  // The aborted task never reached push_back.
  EXPECT_TRUE(results.empty());
}

// Each value packs the producer index into the upper 32 bits and the sequence number into the
// lower 32; for example, producer 3, sequence 5 gives (3 << 32) | 5. This send_within overload
// takes no clock.
asio::awaitable<void> produce(Sender<std::uint64_t> tx, std::uint64_t producer, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const SendResult r = co_await tx.send_within((producer << 32) | i, 1h);
    EXPECT_EQ(r, SendResult::Queued);
  }
}

TEST(Channel, ManyProducersOnManyThreadsLoseNothingAndKeepTheirOrder) {
  struct Case {
    std::string_view name;
    std::uint64_t producers;
    std::size_t capacity;
  };
  const Case cases[] = {{"32 producers, small queue", 32, 8}, {"8 producers, 2048 queue", 8, 2048}};
  constexpr std::uint64_t kPerProducer = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> next(c.producers, 0);
    std::uint64_t received = 0;
    test::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          // Each case builds its own channel inside the run.
          auto [tx, rx] = make_channel<std::uint64_t>(c.capacity);
          TaskGroup producers(ex);
          // Every producer task holds its own Sender copy. Once the original is dropped below, the
          // channel ends only when the last producer finishes.
          for (std::uint64_t p = 0; p < c.producers; ++p) producers.spawn(produce(tx, p, kPerProducer), "producer");
          { Sender<std::uint64_t> done = std::move(tx); }
          while (auto v = co_await rx.recv()) {
            const std::uint64_t producer = *v >> 32;
            const std::uint64_t seq = *v & 0xffffffffu;
            // Messages from one producer must arrive in sequence, even though producers interleave
            // with each other.
            EXPECT_EQ(seq, next[producer]) << "producer " << producer;
            next[producer] = seq + 1;
            ++received;
          }
          co_await producers.join_all();
        },
        {.threads = 4});
    // For example, 32 producers × 2000 gives 64000 messages.
    EXPECT_EQ(received, c.producers * kPerProducer);
  }
}

TEST(Channel, TrySendFromPlainThreadsIsSafe) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  auto [tx, rx] = make_channel<int>(64);
  std::atomic<int> full{0};
  int received = 0;
  test::run_async(
      [&](asio::any_io_executor) -> asio::awaitable<void> {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          // Each thread owns a Sender copy. On Full it counts the refusal, yields and retries the
          // same i. The receive loop ends only after every thread's copy is gone.
          threads.emplace_back([&full, sender = tx]() mutable {
            for (int i = 0; i < kPerThread;) {
              if (sender.try_send(i) == TrySendResult::Queued) {
                ++i;
              } else {
                ++full;
                std::this_thread::yield();
              }
            }
          });
        }
        { Sender<int> done = std::move(tx); }
        while (co_await rx.recv()) ++received;
        for (auto& t : threads) t.join();
      },
      {.threads = 2});
  // 8 threads × 3000 gives 24000 messages.
  EXPECT_EQ(received, kThreads * kPerThread);
}

// Senders on plain threads keep offering to a small channel while the
// receiver takes batches, then stops taking (the channel stays full, so the
// senders are refused without the lock) and closes it. Nothing queued is
// lost or reordered, no take finds more than the capacity, and a sender
// that has seen the close gets Closed from then on, never Full.
TEST(Channel, SendersRacingAFullChannelAndItsCloseLoseNothingAndSeeTheClose) {
  constexpr std::size_t kCapacity = 16;
  constexpr std::uint64_t kSenders = 8;
  constexpr std::uint64_t kTakenBeforeStop = 20000;
  auto [tx, rx] = make_channel<std::uint64_t>(kCapacity);
  std::atomic<bool> stopped_taking{false};
  std::atomic<bool> closed{false};
  // Set once and counted per sender: eight threads incrementing one shared
  // counter on every refusal starve the receiver's reads of it under
  // ThreadSanitizer.
  std::atomic<bool> full_after_stop{false};
  // Per-sender count of Full answers seen after the close flag was read; the test expects every
  // count to stay 0.
  std::vector<std::uint64_t> full_after_close(kSenders, 0);
  // queued[s] is the number of values sender s got in, which is also the next sequence number the
  // receiver expects from it.
  std::vector<std::uint64_t> queued(kSenders, 0);
  std::vector<std::thread> senders;
  for (std::uint64_t s = 0; s < kSenders; ++s) {
    // Each thread holds its own Sender copy, so dropping the original below does not end the
    // channel.
    senders.emplace_back([&, s, sender = tx] {
      for (std::uint64_t seq = 0;;) {
        // Both flags are read before the attempt, so a result is only counted against a stop or
        // close that had already happened.
        const bool close_seen = closed.load(std::memory_order_acquire);
        const bool stop_seen = stopped_taking.load(std::memory_order_acquire);
        switch (sender.try_send((s << 32) | seq)) {
          case TrySendResult::Queued:
            queued[s] = ++seq;
            break;
          case TrySendResult::Full:
            if (close_seen) ++full_after_close[s];
            if (stop_seen && !full_after_stop.load(std::memory_order_relaxed)) {
              full_after_stop.store(true, std::memory_order_release);
            }
            break;
          case TrySendResult::Closed:
            // A Closed seen before the flag was read just loops. The next attempt then reads the
            // flag and returns.
            if (close_seen) return;
            break;
        }
      }
    });
  }
  { Sender<std::uint64_t> done = std::move(tx); }

  std::vector<std::uint64_t> next(kSenders, 0);
  std::uint64_t taken = 0;
  std::size_t largest_take = 0;
  // Checks that the sender index is in range and that each sender's values arrive consecutively,
  // and records the largest batch.
  auto check = [&](const std::deque<std::uint64_t>& batch) {
    largest_take = std::max(largest_take, batch.size());
    for (const std::uint64_t v : batch) {
      const std::uint64_t s = v >> 32;
      ASSERT_LT(s, kSenders);
      EXPECT_EQ(v & 0xffffffffu, next[s]) << "sender " << s;
      next[s] = (v & 0xffffffffu) + 1;
      ++taken;
    }
  };
  std::deque<std::uint64_t> batch;
  // try_recv_many returns without waiting, so the receiver runs on this plain thread in batches of
  // at most 5.
  while (taken < kTakenBeforeStop) {
    batch.clear();
    rx.try_recv_many(batch, 5);
    check(batch);
  }
  // After this, the test waits until some sender is refused with Full, which shows the channel is
  // full before it is closed.
  stopped_taking.store(true, std::memory_order_release);
  while (!full_after_stop.load(std::memory_order_acquire)) std::this_thread::yield();
  rx.close();
  closed.store(true, std::memory_order_release);
  for (auto& t : senders) t.join();
  batch.clear();
  // One final take with a huge max collects whatever was left queued at the close.
  rx.try_recv_many(batch, 1u << 20);
  check(batch);

  EXPECT_LE(largest_take, kCapacity);
  EXPECT_EQ(full_after_close, std::vector<std::uint64_t>(kSenders, 0));
  // Every accepted value was received in order.
  EXPECT_EQ(next, queued);
}

// --- recv_until: the receive bounded by a deadline ---------------------------

using Timed = std::expected<std::optional<int>, Timeout>;

TEST(ChannelRecvUntil, AQueuedMessageOrTheEndComesFirstElseTheDeadlineEndsTheWait) {
  struct Case {
    std::string_view name;
    bool queued;
    bool ended;
    Duration deadline_in;
    Timed expected;
  };
  // A deadline of -1 s has already passed, yet a queued message or the end still wins over it.
  const Case cases[] = {
      {"queued, deadline passed", true, false, -1s, std::optional<int>(5)},
      {"queued then ended", true, true, 60s, std::optional<int>(5)},
      {"ended and drained, deadline passed", false, true, -1s, std::optional<int>()},
      {"empty, deadline passed", false, false, -1s, std::unexpected(Timeout{})},
      {"empty, deadline 30 ms ahead", false, false, 30ms, std::unexpected(Timeout{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>(4);
    // Held in an optional so that the ended cases can drop the only sender.
    std::optional<Sender<int>> sender(std::move(tx));
    test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
      if (c.queued) {
        EXPECT_EQ(sender->try_send(5), TrySendResult::Queued);
      }
      if (c.ended) sender.reset();
      const TimePoint start = now();
      const Timed got = co_await rx.recv_until(process_clock(), start + c.deadline_in);
      EXPECT_EQ(got, c.expected);
      if (!got) {
        // A timeout may only come once the deadline's time has actually elapsed.
        EXPECT_GE(now() - start, c.deadline_in);
      }
    });
  }
}

// Stores the result in out, so the test can tell whether the wait has finished yet.
asio::awaitable<void> recv_until_into(Receiver<int>& rx, TimePoint deadline, std::optional<Timed>& out) {
  out = co_await rx.recv_until(process_clock(), deadline);
}

asio::awaitable<void> recv_on_clock_into(Receiver<int>& rx, ClockPtr clock, TimePoint deadline,
                                         std::optional<Timed>& out) {
  out = co_await rx.recv_until(clock, deadline);
}

asio::awaitable<void> send_on_clock(const Sender<int>& tx, ClockPtr clock, int value, Duration limit,
                                    std::optional<SendResult>& out) {
  out = co_await tx.send_within(clock, value, limit);
}

TEST(ChannelHandedClock, RecvUntilAndSendWithinWaitOnTheClockTheyAreGiven) {
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = make_channel<int>(1);
  std::optional<Timed> timed;
  std::optional<Timed> received;
  std::optional<SendResult> full;
  std::optional<SendResult> queued;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The deadline is 10 s ahead on the manual clock, not on the process clock.
    auto waiter = spawn(ex, recv_on_clock_into(rx, clock, clock->now() + 10s, timed), "waiter");
    co_await test::advance_when_sleeping(clock, 1, 9s);
    co_await test::settle();
    EXPECT_FALSE(timed.has_value()) << "one second left on the handed clock";
    // The last second passes, so the wait ends in a timeout.
    clock->advance(1s);
    (void)co_await waiter.join();
    EXPECT_EQ(timed, Timed(std::unexpected(Timeout{})));

    auto second = spawn(ex, recv_on_clock_into(rx, clock, clock->now() + 10s, received), "second");
    co_await test::settle();
    // A message arriving before the deadline ends the second wait.
    EXPECT_EQ(tx.try_send(4), TrySendResult::Queued);
    (void)co_await second.join();
    EXPECT_EQ(received, Timed(std::optional<int>(4)));

    EXPECT_EQ(tx.try_send(5), TrySendResult::Queued);
    // The channel of capacity 1 is full, so this send waits on the manual clock until its 2 s
    // pass.
    auto blocked = spawn(ex, send_on_clock(tx, clock, 6, 2s, full), "blocked");
    co_await test::advance_when_sleeping(clock, 1, 2s);
    (void)co_await blocked.join();
    EXPECT_EQ(full, SendResult::TimedOut);
    // The refused 6 is absent: 5 is still the head of the queue.
    EXPECT_EQ(rx.try_recv(), 5);
    // With room again, this send queues without waiting.
    auto room = spawn(ex, send_on_clock(tx, clock, 7, 2s, queued), "room");
    (void)co_await room.join();
    EXPECT_EQ(queued, SendResult::Queued);
  });
  // Value 7 is still queued after the run.
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(ChannelRecvUntil, AMessageOrTheEndDuringTheWaitEndsItAndAMessageAfterItsDeadlineIsKept) {
  auto [tx, rx] = make_channel<int>(4);
  std::optional<Sender<int>> sender(std::move(tx));
  std::optional<Timed> first;
  std::optional<Timed> late;
  std::optional<Timed> last;
  // The run ends only when no timer is left: each woken wait's 60 s timer
  // must have been cancelled for it to end in time.
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The deadline is 60 s ahead on the process clock.
    auto waiter = spawn(ex, recv_until_into(rx, now() + 60s, first), "waiter");
    co_await test::settle();
    EXPECT_FALSE(first.has_value());
    EXPECT_EQ(sender->try_send(7), TrySendResult::Queued);
    (void)co_await waiter.join();
    EXPECT_EQ(first, Timed(std::optional<int>(7)));

    // A real 20 ms deadline passes with nothing queued.
    auto timing_out = spawn(ex, recv_until_into(rx, now() + 20ms, late), "timing out");
    (void)co_await timing_out.join();
    EXPECT_EQ(late, Timed(std::unexpected(Timeout{})));
    // A message sent after the timed-out wait goes to the next receive.
    EXPECT_EQ(sender->try_send(8), TrySendResult::Queued);
    const auto kept = co_await rx.recv();
    EXPECT_EQ(kept, 8) << "nothing lost to the timed-out wait";

    auto ending = spawn(ex, recv_until_into(rx, now() + 60s, last), "ending");
    co_await test::settle();
    // Dropping the only sender ends the waiting receive with an empty optional.
    sender.reset();
    (void)co_await ending.join();
    EXPECT_EQ(last, Timed(std::optional<int>()));
  });
}

// Stops on the first timeout or at the channel's end.
asio::awaitable<void> recv_until_forever(Receiver<int>& rx, std::vector<int>& got) {
  for (;;) {
    auto next = co_await rx.recv_until(process_clock(), now() + 60s);
    if (!next || !*next) co_return;
    got.push_back(**next);
  }
}

TEST(ChannelRecvUntil, AnAbortedWaitLosesNoMessage) {
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> got;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto receiver = spawn(ex, recv_until_forever(rx, got), "receiver");
    co_await test::settle();
    receiver.abort();
    auto ended = co_await receiver.join();
    EXPECT_FALSE(ended.has_value());
    // The aborted wait ended in cancellation.
    EXPECT_TRUE(!ended.has_value() && ended.error().is_cancelled());
    // The aborted wait left no message behind and took none.
    EXPECT_EQ(tx.try_send(1), TrySendResult::Queued);
    const auto kept = co_await rx.recv();
    EXPECT_EQ(kept, 1);
  });
  EXPECT_TRUE(got.empty());
}

TEST(ChannelRecvUntil, MessagesFromPlainThreadsRacingTheDeadlineArriveAllAndInOrder) {
  constexpr int kThreads = 4;
  constexpr std::uint64_t kPerThread = 3000;
  auto [tx, rx] = make_channel<std::uint64_t>(16);
  std::vector<std::uint64_t> next(kThreads, 0);
  std::uint64_t received = 0;
  std::uint64_t timeouts = 0;
  std::vector<std::thread> threads;
  // Now and then every producer pauses at once, so that the receiver
  // empties the channel and its deadlines pass, however slow it runs.
  std::barrier pause(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, sender = tx, &pause] {
      for (std::uint64_t i = 0; i < kPerThread;) {
        // Packs the thread index into the upper 32 bits and the sequence into the lower 32.
        const std::uint64_t v = (static_cast<std::uint64_t>(t) << 32) | i;
        if (sender.try_send(v) == TrySendResult::Queued) {
          ++i;
          // After every 512 queued messages, all four threads meet at the barrier and then sleep.
          // Each thread arrives 5 times (at 512, 1024, …, 2560 of its 3000), so the barrier never
          // waits for a thread that has finished.
          if (i % 512 == 0) {
            pause.arrive_and_wait();
            std::this_thread::sleep_for(2ms);
          }
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  { Sender<std::uint64_t> done = std::move(tx); }
  test::run_async(
      [&](asio::any_io_executor) -> asio::awaitable<void> {
        // The waits cycle through 0, 1, 20 and 200 µs, with a zero wait on every fourth receive.
        constexpr Duration kWaits[] = {0us, 1us, 20us, 200us};
        for (int i = 0;; ++i) {
          auto got = co_await rx.recv_until(process_clock(), now() + kWaits[i % 4]);
          // A timeout just starts another receive.
          if (!got) {
            ++timeouts;
            continue;
          }
          if (!*got) break;
          const std::uint64_t producer = **got >> 32;
          EXPECT_EQ(**got & 0xffffffffu, next[producer]) << "producer " << producer;
          next[producer] = (**got & 0xffffffffu) + 1;
          ++received;
        }
      },
      {.threads = 4});
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, kThreads * kPerThread);
  // At least one deadline passed during the run.
  EXPECT_GT(timeouts, 0u) << "the deadlines were raced";
}

TEST(ChannelWithTimeout, AReceiveThatTookAMessageAsItsDeadlinePassedKeepsIt) {
  // A producer thread against receives bounded by short deadlines: some
  // deadlines pass while the receive already holds the next message.
  constexpr std::uint64_t kMessages = 1500;
  // Capacity 64 lets a slowed receiver fall behind without refusals.
  auto [tx, rx] = make_channel<std::uint64_t>(64);
  // The thread owns the only sender, so the channel ends when the thread's lambda is destroyed.
  std::thread producer([sender = std::move(tx)] {
    for (std::uint64_t i = 0; i < kMessages; ++i) {
      // A receiver slowed down (a loaded machine, a sanitizer) fills the
      // channel: the producer waits for room rather than count a loss.
      TrySendResult sent = TrySendResult::Full;
      while ((sent = sender.try_send(i)) == TrySendResult::Full) std::this_thread::sleep_for(100us);
      EXPECT_EQ(sent, TrySendResult::Queued);
      // The 500–1200 µs gaps straddle the receiver's 900 µs timeout; for example, i % 8 = 5 gives
      // 1000 µs. Some receives therefore time out.
      std::this_thread::sleep_for(500us + (i % 8) * 100us);
    }
  });
  std::vector<std::uint64_t> got;
  std::uint64_t timeouts = 0;
  test::run_async(
      [&](asio::any_io_executor) -> asio::awaitable<void> {
        for (;;) {
          // This with_timeout overload takes no clock.
          auto next = co_await with_timeout(900us, rx.recv());
          if (!next) {
            ++timeouts;
            continue;
          }
          if (!*next) break;
          got.push_back(**next);
        }
      },
      {.threads = 2});
  producer.join();
  // Every message was kept, including one taken just as its deadline passed.
  EXPECT_EQ(got.size(), kMessages) << "messages lost";
  for (std::uint64_t i = 0; i < got.size(); ++i) {
    // Only the first out-of-place message is reported.
    if (got[i] != i) {
      ADD_FAILURE() << "message " << i << " missing";
      break;
    }
  }
  EXPECT_GT(timeouts, 0u) << "the deadlines were raced";
}

}  // namespace
}  // namespace mrvn::rt
