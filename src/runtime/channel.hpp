// Bounded multi-producer, single-consumer queue between tasks.
//
//   auto [tx, rx] = rt::make_channel<Message>(2048);
//   if (tx.try_send(msg) == rt::TrySendResult::Full) ...     // never waits
//   while (auto msg = co_await rx.recv()) write(*msg);       // ends when closed
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/detail/timed_wait.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::rt {

/// Outcome of `Sender::try_send`.
enum class TrySendResult : std::uint8_t { Queued, Full, Closed };

/// Outcome of `Sender::send_within`.
enum class SendResult : std::uint8_t { Queued, TimedOut, Closed };

namespace detail {

template <class T>
struct ChannelCore : WaitCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_closed = false;
  // Copies of `queue.size()` and `receiver_closed`, written under the mutex
  // whenever those change, so that a sender can see a full channel without
  // locking (`refuses_unlocked`). The length sits on a cache line of its
  // own: every sender reads it while the mutex beside it is contended.
  alignas(64) std::atomic<std::size_t> queued_length{0};
  std::atomic<bool> closed_seen{false};
  // Senders waiting for room, each with its value. Only non-empty while the
  // queue is full: a receive moves the oldest one's value in.
  WaitList<T, SendResult> send_waiters;
  WaitList<NoData> recv_waiters;

  bool ended_locked() const { return receiver_closed || senders == 0; }

  void publish_length_locked() { queued_length.store(queue.size(), std::memory_order_release); }

  // Whether a send would find the channel full and open, judged without the
  // lock. True only when at one instant the queue held `capacity` values
  // while the receiver was still there: the length is read before the
  // closed flag, which never goes back to false, so the open channel seen
  // second was open when the full length was seen. A stale length below
  // capacity only sends the caller to the locked check.
  bool refuses_unlocked() const {
    if (queued_length.load(std::memory_order_acquire) < capacity) return false;
    return !closed_seen.load(std::memory_order_acquire);
  }

  // Queues `value` (moving it) when there is room; nullopt when full.
  // Returns the receiver to wake through `wake`.
  std::optional<SendResult> try_push_locked(T& value, typename WaitList<NoData>::WaiterPtr& wake) {
    if (receiver_closed) return SendResult::Closed;
    if (queue.size() >= capacity || !send_waiters.empty()) return std::nullopt;
    queue.push_back(std::move(value));
    publish_length_locked();
    if (!recv_waiters.empty()) wake = recv_waiters.pop_front();
    return SendResult::Queued;
  }

  std::optional<SendResult> try_push(T& value) {
    // A full channel refuses without the lock, so that senders dropping
    // values do not queue up on the mutex the receiver needs.
    if (refuses_unlocked()) return std::nullopt;
    typename WaitList<NoData>::WaiterPtr wake;
    std::optional<SendResult> outcome;
    {
      std::lock_guard lock(mutex);
      outcome = try_push_locked(value, wake);
    }
    if (wake) wake->complete({});
    return outcome;
  }

  struct Popped {
    std::optional<T> value;
    bool ended = false;
  };

  Popped try_pop() {
    Popped popped;
    typename WaitList<T, SendResult>::WaiterPtr admitted;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        popped.ended = ended_locked();
        return popped;
      }
      popped.value.emplace(std::move(queue.front()));
      queue.pop_front();
      if (!send_waiters.empty()) {
        admitted = send_waiters.pop_front();
        queue.push_back(std::move(admitted->data));
      }
      publish_length_locked();
    }
    if (admitted) admitted->complete({}, SendResult::Queued);
    return popped;
  }

  // Moves up to `max` queued values to the end of `out`, admitting waiting
  // senders into the room made; how many were moved.
  std::size_t take(std::deque<T>& out, std::size_t max) {
    std::list<typename WaitList<T, SendResult>::WaiterPtr> admitted;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex);
      // The whole queue into an empty `out`: the two swap their storage, so
      // the lock is held for a constant time however much was queued, and
      // the senders get `out`'s emptied blocks back.
      if (out.empty() && queue.size() <= max && send_waiters.empty()) {
        n = queue.size();
        out.swap(queue);
        publish_length_locked();
        return n;
      }
      for (; n < max && !queue.empty(); ++n) {
        out.push_back(std::move(queue.front()));
        queue.pop_front();
        if (!send_waiters.empty()) {
          admitted.push_back(send_waiters.pop_front());
          queue.push_back(std::move(admitted.back()->data));
        }
      }
      publish_length_locked();
    }
    for (auto& w : admitted) w->complete({}, SendResult::Queued);
    return n;
  }

  void wake_receiver() {
    std::list<typename WaitList<NoData>::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      woken = recv_waiters.take_all();
    }
    for (auto& w : woken) w->complete({});
  }

  void close_receiver() {
    std::list<typename WaitList<T, SendResult>::WaiterPtr> refused;
    {
      std::lock_guard lock(mutex);
      receiver_closed = true;
      closed_seen.store(true, std::memory_order_release);
      refused = send_waiters.take_all();
    }
    for (auto& w : refused) w->complete({}, SendResult::Closed);
    wake_receiver();
  }
};

template <class T>
boost::asio::awaitable<SendResult> wait_for_room(std::shared_ptr<ChannelCore<T>> core, T value) {
  auto try_now = [raw = core.get(), &value]() -> std::optional<std::tuple<SendResult>> {
    typename WaitList<NoData>::WaiterPtr wake;
    std::optional<SendResult> outcome = raw->try_push_locked(value, wake);
    // Rare: room appeared after the caller's check. Waking under the lock
    // only posts.
    if (wake) wake->complete({});
    if (outcome) return std::tuple<SendResult>(*outcome);
    return std::nullopt;
  };
  auto take_value = [&value] { return std::move(value); };
  co_return co_await suspend_on(core, &core->send_waiters, try_now, take_value);
}

template <class T>
boost::asio::awaitable<SendResult> send_within(std::shared_ptr<ChannelCore<T>> core, T value, Duration limit,
                                              ClockPtr clock) {
  if (std::optional<SendResult> done = core->try_push(value)) co_return *done;
  if (limit <= Duration::zero()) co_return SendResult::TimedOut;
  auto outcome = co_await with_timeout(clock, limit, wait_for_room(core, std::move(value)));
  if (!outcome) co_return SendResult::TimedOut;
  co_return *outcome;
}

template <class T>
boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<ChannelCore<T>> core) {
  for (;;) {
    typename ChannelCore<T>::Popped popped = core->try_pop();
    if (popped.value) co_return std::move(popped.value);
    if (popped.ended) co_return std::nullopt;
    auto try_now = [raw = core.get()]() -> std::optional<std::tuple<>> {
      if (!raw->queue.empty() || raw->ended_locked()) return std::tuple<>{};
      return std::nullopt;
    };
    co_await suspend_on(core, &core->recv_waiters, try_now);
    // Cancelled while the wake-up was on its way: take nothing, so that the
    // message stays for the next receive instead of going with a timeout.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) throw_aborted();
  }
}

template <class T>
boost::asio::awaitable<std::expected<std::optional<T>, Timeout>> receive_until(std::shared_ptr<ChannelCore<T>> core,
                                                                               TimePoint deadline,
                                                                               ClockPtr clock) {
  for (;;) {
    typename ChannelCore<T>::Popped popped = core->try_pop();
    if (popped.value) co_return std::move(popped.value);
    if (popped.ended) co_return std::optional<T>();
    const TimePoint now = rt::now(clock);
    if (now >= deadline) co_return std::unexpected(Timeout{});
    if (!is_real_clock(clock)) {
      // A test clock: only its own sleeps follow it.
      co_return co_await with_timeout(clock, deadline - now, receive(core));
    }
    auto try_now = [raw = core.get()] { return !raw->queue.empty() || raw->ended_locked(); };
    auto waiting = suspend_until(core, &core->recv_waiters, try_now, deadline);
    auto [ec] = co_await std::move(waiting);
    if (!timed_wait_woken(ec)) co_return std::unexpected(Timeout{});
  }
}

}  // namespace detail

template <class T>
struct Channel;

template <class T>
Channel<T> make_channel(std::size_t capacity);

/// The sending side; copyable (each copy is a producer) and thread-safe.
/// The channel ends for the receiver once every sender is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      std::swap(core_, copy.core_);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop_sender();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { drop_sender(); }

  /// Queues `value` if there is room, without waiting; the value is dropped
  /// when the result is Full or Closed.
  [[nodiscard]] TrySendResult try_send(T value) const {
    std::optional<SendResult> outcome = core_->try_push(value);
    if (!outcome) return TrySendResult::Full;
    return *outcome == SendResult::Queued ? TrySendResult::Queued : TrySendResult::Closed;
  }

  /// Queues `value`, waiting at most `limit` (process clock) for room;
  /// waiting senders are admitted in order. Ends early with Closed when the
  /// receiver goes away. The value is dropped unless Queued. Throws
  /// operation_aborted when cancelled (the value is then dropped).
  [[nodiscard]] boost::asio::awaitable<SendResult> send_within(T value, Duration limit) const {
    return detail::send_within(core_, std::move(value), limit, process_clock());
  }
  /// The same, waiting on `clock` (a null one is refused with a Panic
  /// naming `where`).
  [[nodiscard]] boost::asio::awaitable<SendResult> send_within(
      const ClockPtr& clock, T value, Duration limit,
      std::source_location where = std::source_location::current()) const {
    given_clock(clock, where);
    return detail::send_within(core_, std::move(value), limit, clock);
  }

  /// Whether a `try_send` now would answer Full: the channel was full and
  /// open at one instant just now. Judged without the lock, so a producer
  /// can skip building a value that would be dropped.
  bool is_full() const { return core_->refuses_unlocked(); }

  /// Whether the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->receiver_closed;
  }

 private:
  friend Channel<T> make_channel<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void add_sender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void drop_sender() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->wake_receiver();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

/// The receiving side; one consumer, movable.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      shut();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  /// Closes the channel and drops what is still queued.
  ~Receiver() { shut(); }

  /// The next message, in order per producer; nullopt once the channel is
  /// closed (every sender gone, or `close()`) and drained. Throws
  /// operation_aborted when cancelled; no message is lost then.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() { return detail::receive(core_); }

  /// Like `recv()`, but gives up at `deadline` on `clock` with Timeout;
  /// nothing is lost then. On the real clock the wait costs one timer,
  /// cancelled by the message that ends it. A null clock is refused with a
  /// Panic naming `where`.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<T>, Timeout>> recv_until(
      const ClockPtr& clock, TimePoint deadline, std::source_location where = std::source_location::current()) {
    given_clock(clock, where);
    return detail::receive_until(core_, deadline, clock);
  }

  /// The next queued message without waiting; nullopt when none is queued.
  [[nodiscard]] std::optional<T> try_recv() { return std::move(core_->try_pop().value); }

  /// Moves the queued messages, oldest first and at most `max`, to the end
  /// of `out` in one step, without waiting; how many were moved.
  std::size_t try_recv_many(std::deque<T>& out, std::size_t max) { return core_->take(out, max); }

  /// Refuses further messages (waiting senders end with Closed); queued
  /// ones can still be received.
  void close() { core_->close_receiver(); }

 private:
  friend Channel<T> make_channel<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void shut() {
    if (!core_) return;
    core_->close_receiver();
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      dropped.swap(core_->queue);
      core_->publish_length_locked();
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

/// Both ends of a new channel.
template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

/// Makes a channel holding at most `capacity` messages (at least one).
template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return Channel<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace mrvn::rt
