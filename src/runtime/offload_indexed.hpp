// Many blocking jobs at once on the blocking pool (hashing the files of a
// snapshot, flushing the files of a copy, walking the repositories of a
// hub), giving the result a sequential run over the same indices would
// give: from a coroutine (`offload_indexed`) or from a blocking context
// (`run_indexed`).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/wake_all.hpp"

namespace mrvn::rt {

/// Tells the jobs of one `offload_indexed` run when their work no longer
/// matters. Jobs that run long poll it (between reads, say).
class IndexedStop {
 public:
  /// True once a job with a lower index than `index` has failed, or once
  /// the caller stopped waiting.
  bool stop_requested(std::size_t index) const noexcept {
    return abandoned_.load(std::memory_order_relaxed) || index > first_failed_.load(std::memory_order_acquire);
  }

  /// Lowers the first failed index to `index`.
  void failed_at(std::size_t index) noexcept {
    std::size_t current = first_failed_.load(std::memory_order_acquire);
    while (index < current && !first_failed_.compare_exchange_weak(current, index, std::memory_order_acq_rel)) {
    }
  }
  void abandon() noexcept { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> first_failed_{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> abandoned_{false};
};

template <class E>
using IndexedJob = std::function<std::expected<void, E>(std::size_t index, const IndexedStop& stop)>;

namespace detail {

template <class E>
class IndexedRun {
 public:
  IndexedRun(std::size_t count, std::size_t workers, IndexedJob<E> job)
      : count_(count), running_(workers), job_(std::move(job)) {}

  // Takes the next index until none is left or a lower index failed.
  void take_indices() {
    for (;;) {
      // Ordered: a helper that took an index before the caller took one past
      // the end is seen by `wait_for_helpers`.
      const std::size_t i = next_.fetch_add(1, std::memory_order_acq_rel);
      if (i >= count_ || stop_.stop_requested(i)) break;
      try {
        auto result = job_(i, stop_);
        if (!result) record(i, std::move(result.error()));
      } catch (...) {
        record(i, std::current_exception());
      }
    }
  }

  // One pool thread of `offload_indexed`.
  void work() {
    take_indices();
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) done_.notify_all();
  }

  // One pool thread joining the caller of `run_indexed`. One that starts
  // after the caller took every index takes none and never calls the job.
  void help() {
    helpers_.fetch_add(1, std::memory_order_acq_rel);
    take_indices();
    if (helpers_.fetch_sub(1, std::memory_order_acq_rel) == 1) helpers_.notify_all();
  }

  // The caller of `run_indexed`, once it took no more indices: waits for the
  // helpers that are taking indices.
  void wait_for_helpers() {
    for (std::size_t n = helpers_.load(std::memory_order_acquire); n != 0;
         n = helpers_.load(std::memory_order_acquire)) {
      helpers_.wait(n, std::memory_order_acquire);
    }
  }

  bool finished() const { return running_.load(std::memory_order_acquire) == 0; }
  WakeAll& done() { return done_; }
  IndexedStop& stop() { return stop_; }

  /// After `finished()`: the failure of the lowest failing index.
  std::expected<void, E> take_result() {
    std::lock_guard lock(mutex_);
    if (!failure_) return {};
    if (auto* thrown = std::get_if<std::exception_ptr>(&failure_->second)) std::rethrow_exception(*thrown);
    return std::unexpected(std::move(std::get<E>(failure_->second)));
  }

 private:
  void record(std::size_t index, std::variant<E, std::exception_ptr> failure) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_ || index < failure_->first) failure_.emplace(index, std::move(failure));
    }
    stop_.failed_at(index);
  }

  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> running_;
  std::atomic<std::size_t> helpers_{0};
  IndexedJob<E> job_;
  IndexedStop stop_;
  WakeAll done_;
  std::mutex mutex_;
  std::optional<std::pair<std::size_t, std::variant<E, std::exception_ptr>>> failure_;
};

// Abandons the run when the awaiting coroutine leaves early.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(IndexedStop& stop) : stop_(&stop) {}
  ~AbandonOnExit() { stop_->abandon(); }
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;

 private:
  IndexedStop* stop_;
};

}  // namespace detail

/// Runs `job(i, stop)` for every i in [0, count) on `pool`, on at most
/// `parallelism` threads (at least one), each thread taking the next index
/// in order. When job(i) fails, no index above i starts any more and
/// `stop.stop_requested(j)` turns true for every j > i, while jobs below i
/// run on: the result is the failure of the lowest failing index, as in a
/// sequential run. An exception from a job counts as its failure and is
/// rethrown here.
///
/// The job runs on pool threads, several at once: what it uses must be
/// thread-safe and must not live in the caller's frame (the run keeps the
/// job alive). When the caller is cancelled it resumes with
/// operation_aborted at once and `stop_requested` turns true for every job,
/// which end on their threads.
template <class E>
[[nodiscard]] boost::asio::awaitable<std::expected<void, E>> offload_indexed(BlockingPool& pool, std::size_t count,
                                                                            std::size_t parallelism,
                                                                            IndexedJob<E> job) {
  if (count == 0) co_return std::expected<void, E>();
  const std::size_t workers = std::max<std::size_t>(1, std::min(count, parallelism));
  auto run = std::make_shared<detail::IndexedRun<E>>(count, workers, std::move(job));
  detail::AbandonOnExit abandon(run->stop());
  for (std::size_t w = 0; w < workers; ++w) {
    pool.submit([run] { run->work(); });
  }
  auto finished = [raw = run.get()] { return raw->finished(); };
  co_await run->done().wait_until(finished);
  co_return run->take_result();
}

/// The same from a blocking context (a pool job, or any thread that may
/// block), returning once every started job has ended: the calling thread
/// takes indices itself, and up to `parallelism - 1` of `pool`'s threads
/// join it as they come free. The caller never waits for a job still queued
/// on the pool (a pool job waiting for jobs queued behind it on a pool whose
/// threads all wait so would wait for ever): with no thread free it runs
/// every index itself. The job may use the caller's frame.
template <class E>
[[nodiscard]] std::expected<void, E> run_indexed(BlockingPool& pool, std::size_t count, std::size_t parallelism,
                                                 IndexedJob<E> job) {
  if (count == 0) return {};
  const std::size_t helpers = std::min(count, std::max<std::size_t>(1, parallelism)) - 1;
  auto run = std::make_shared<detail::IndexedRun<E>>(count, 0, std::move(job));
  for (std::size_t h = 0; h < helpers; ++h) {
    try {
      pool.submit([run] { run->help(); });
    } catch (const std::system_error&) {
      break;  // no thread for it: the caller does its share
    }
  }
  run->take_indices();
  run->wait_for_helpers();
  return run->take_result();
}

}  // namespace mrvn::rt
