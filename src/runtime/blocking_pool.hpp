// Threads for blocking work (files, devices, processes, hashing), apart from
// the threads that run tasks, and `offload` to use them from a coroutine.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/wait_list.hpp"

namespace mrvn::rt {

/// At most a fixed number of threads, started as jobs need them, running
/// blocking jobs in submission order.
/// Thread-safe.
class BlockingPool {
 public:
  static constexpr std::size_t kDefaultThreads = 32;

  /// A pool of at most `threads` threads (at least one); none runs before
  /// the first job.
  explicit BlockingPool(std::size_t threads = kDefaultThreads);
  /// `shutdown()`.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `job` on a pool thread. After `shutdown()` the job is dropped
  /// without running.
  void submit(std::move_only_function<void()> job);

  /// Stops taking jobs, drops queued ones and waits for the running ones.
  /// Idempotent; must not be called from a pool thread.
  void shutdown();

  std::size_t thread_count() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The process-wide pool: the one of the live `Runtime`, otherwise a small
/// pool created on first use.
BlockingPool& blocking_pool();

namespace detail {

/// Makes `pool` (may be null) the process-wide pool; returns the previous
/// one. Used by `Runtime`.
BlockingPool* install_blocking_pool(BlockingPool* pool) noexcept;

template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// One offloaded call; whoever claims it first (the job or a cancellation)
// resumes the caller.
template <class R, class Handler>
class OffloadOp {
 public:
  explicit OffloadOp(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  /// Only by the claimer.
  void complete(boost::system::error_code ec, std::optional<Stored<R>> value, std::exception_ptr error) {
    post_completion(std::move(work_), std::move(handler_), ec, std::move(value), error);
  }

 private:
  std::atomic<bool> claimed_{false};
  Handler handler_;
  TrackedExecutor<Handler> work_;
};

template <class R, class Handler>
class CancelOffload {
 public:
  explicit CancelOffload(std::weak_ptr<OffloadOp<R, Handler>> op) : op_(std::move(op)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto op = op_.lock(); op && op->claim()) {
      op->complete(boost::asio::error::operation_aborted, std::nullopt, nullptr);
    }
  }

 private:
  std::weak_ptr<OffloadOp<R, Handler>> op_;
};

}  // namespace detail

/// Runs `fn(args...)` on `pool` and resumes the caller on its own executor
/// with the result; an exception from `fn` is rethrown to the caller.
///
///   auto size = co_await rt::offload(pool, [](std::string path) { return file_size(path); }, path);
///
/// `fn` carries no state of its own (a plain function, or a lambda without
/// captures or capturing only references to long-lived objects): state goes
/// into `args`, which are moved to the pool thread. GCC 12 destroys a
/// capturing lambda written inside a co_await expression twice, so such a
/// lambda does not compile here.
///
/// On cancellation the caller resumes at once with operation_aborted; a call
/// that has not started is skipped, one that runs finishes on its thread and
/// its result is dropped, so nothing it uses may live in the caller's
/// frame. `pool` must outlive the call.
template <class F, class... Args>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&, Args...>> offload(BlockingPool& pool, F fn,
                                                                                Args... args) {
  static_assert(std::is_trivially_destructible_v<F>,
                "offload: pass the lambda's state as arguments instead of capturing it by value");
  using R = std::invoke_result_t<F&, Args...>;
  using Stored = detail::Stored<R>;
  auto init = [&pool, fn, ... args = std::move(args)](auto handler) mutable {
    using Op = detail::OffloadOp<R, decltype(handler)>;
    auto op = std::make_shared<Op>(std::move(handler));
    boost::asio::cancellation_slot slot = op->cancellation_slot();
    if (slot.is_connected()) {
      slot.template emplace<detail::CancelOffload<R, decltype(handler)>>(std::weak_ptr<Op>(op));
    }
    pool.submit([op, fn, ... args = std::move(args)]() mutable {
      if (op->claimed()) return;
      std::optional<Stored> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          std::invoke(fn, std::move(args)...);
          value.emplace();
        } else {
          value.emplace(std::invoke(fn, std::move(args)...));
        }
      } catch (...) {
        error = std::current_exception();
      }
      if (op->claim()) op->complete({}, std::move(value), error);
    });
  };
  auto outcome = co_await boost::asio::async_initiate<
      const boost::asio::use_awaitable_t<>&,
      void(boost::system::error_code, std::optional<Stored>, std::exception_ptr)>(
      std::move(init), boost::asio::use_awaitable);
  if (std::get<1>(outcome)) std::rethrow_exception(std::get<1>(outcome));
  if constexpr (!std::is_void_v<R>) co_return std::move(*std::get<0>(outcome));
}

/// `offload(blocking_pool(), fn, args...)`.
template <class F, class... Args>
  requires(!std::same_as<std::remove_cvref_t<F>, BlockingPool>)
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&, Args...>> offload(F fn, Args... args) {
  return offload(blocking_pool(), std::move(fn), std::move(args)...);
}

}  // namespace mrvn::rt
