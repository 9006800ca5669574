// Latest-value channel: one sender publishes a value, any number of
// receivers read the current one and wait for changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake_all.hpp"

namespace mrvn::rt {

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WakeAll changed;
};
}  // namespace detail

template <class T>
struct Watch;

template <class T>
Watch<T> make_watch(T initial);

/// Publishes values; move-only. Receivers see the channel closed once it
/// is gone.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  /// Replaces the value and wakes every receiver waiting in `changed()`.
  void send(T value) {
    {
      std::lock_guard lock(core_->mutex);
      std::swap(core_->value, value);
      ++core_->version;
    }
    core_->changed.notify_all();
  }

 private:
  friend Watch<T> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_alive = false;
    }
    core_->changed.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
};

/// Reads the latest value; copyable, each copy tracking which version it
/// has seen (a copy starts with its original's).
template <class T>
class WatchReceiver {
 public:
  /// A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  /// Completes with true once a value newer than the last one seen arrives
  /// (at once if one already has) and marks it seen; with false once the
  /// sender is gone and every value was seen. The receiver must outlive the
  /// wait. Throws operation_aborted when cancelled.
  [[nodiscard]] boost::asio::awaitable<bool> changed() {
    std::shared_ptr<detail::WatchCore<T>> core = core_;
    const std::uint64_t seen = seen_;
    std::function<bool()> ready = [core, seen] {
      std::lock_guard lock(core->mutex);
      return core->version != seen || !core->sender_alive;
    };
    co_await core->changed.wait_until(std::move(ready));
    std::uint64_t version = 0;
    {
      std::lock_guard lock(core->mutex);
      version = core->version;
    }
    if (version == seen) co_return false;
    seen_ = version;
    co_return true;
  }

 private:
  friend Watch<T> make_watch<T>(T initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

/// Both ends of a new watch.
template <class T>
struct Watch {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;
};

/// A watch holding `initial` (seen by the first receiver).
template <class T>
Watch<T> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return Watch<T>{WatchSender<T>(core), WatchReceiver<T>(core)};
}

}  // namespace mrvn::rt
