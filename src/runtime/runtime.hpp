// The asynchronous runtime: one io_context run by several threads for all
// tasks, and a separate blocking pool.
//
//   rt::Runtime runtime;
//   return runtime.block_on(run_daemon(runtime.executor()));
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"

namespace mrvn::rt {

namespace detail {

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> root, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(root);
      promise.set_value();
    } else {
      T value = co_await std::move(root);
      promise.set_value(std::move(value));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

/// Owns the task threads and the blocking pool. While it lives its pool is
/// the process-wide `blocking_pool()`. What tasks wait on (a Notify, a
/// channel, a mutex) must not outlive it: a waiter left in such an object
/// refers to the runtime's executor.
class Runtime {
 public:
  struct Options {
    /// Threads running tasks; 0 means a quarter of the CPUs. There are
    /// never fewer than 2.
    std::size_t worker_threads = 0;
    /// Threads of the blocking pool.
    std::size_t blocking_threads = BlockingPool::kDefaultThreads;
  };

  Runtime();
  explicit Runtime(Options options);
  /// `shutdown()`; then unfinished coroutines are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The executor of the task threads (not a strand: `spawn` gives every
  /// task its own).
  boost::asio::any_io_executor executor() const;
  BlockingPool& blocking() noexcept;
  std::size_t worker_threads() const noexcept;

  /// Runs `root` as the root coroutine (on its own strand) and blocks the
  /// calling thread until it finishes; gives its value or rethrows its
  /// exception. Throws std::logic_error on a runtime thread, and
  /// std::future_error when the runtime shuts down before the root ends.
  template <class T>
  T block_on(boost::asio::awaitable<T> root) {
    check_blocking_allowed();
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    start_root(detail::fulfil<T>(std::move(root), std::move(promise)));
    return result.get();
  }

  /// Stops the task threads (tasks are left suspended) and joins them, then
  /// shuts the blocking pool down. Idempotent. Throws std::logic_error on
  /// a runtime thread (the runtime must be shut down and destroyed from
  /// outside, as main does after `block_on`).
  void shutdown();

 private:
  void check_blocking_allowed() const;
  void start_root(boost::asio::awaitable<void> body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mrvn::rt
