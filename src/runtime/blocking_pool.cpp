#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mrvn::rt {

// Threads are started as jobs need them, up to `size`: a process that
// offloads little never makes the whole set.
struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : size(threads) {}

  // Runs queued jobs until the pool stops.
  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [this] { return stopping || !jobs.empty(); });
      --idle;
      if (stopping) return;
      std::move_only_function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken
      lock.lock();
    }
  }

  const std::size_t size;
  std::mutex mutex;
  std::condition_variable wake;
  // Under `mutex`.
  std::deque<std::move_only_function<void()>> jobs;
  std::vector<std::thread> threads;
  std::size_t idle = 0;  // threads waiting for a job
  bool stopping = false;
  std::once_flag stopped;
};

BlockingPool::BlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return;
  impl_->jobs.push_back(std::move(job));
  // Every waiting thread takes one queued job; a job beyond them gets a
  // thread of its own while the pool has room for one.
  if (impl_->jobs.size() > impl_->idle && impl_->threads.size() < impl_->size) {
    try {
      impl_->threads.emplace_back([impl = impl_.get()] { impl->serve(); });
      return;
    } catch (const std::system_error&) {
      // No thread now: the job waits for a running one, if there is any.
      if (impl_->threads.empty()) {
        impl_->jobs.pop_back();
        throw;
      }
    }
  }
  impl_->wake.notify_one();
}

void BlockingPool::shutdown() {
  std::call_once(impl_->stopped, [this] {
    std::deque<std::move_only_function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->stopping = true;
      dropped.swap(impl_->jobs);
      threads.swap(impl_->threads);
    }
    impl_->wake.notify_all();
    for (std::thread& thread : threads) thread.join();
  });
}

std::size_t BlockingPool::thread_count() const noexcept { return impl_->size; }

namespace {

std::atomic<BlockingPool*> g_installed{nullptr};

}  // namespace

BlockingPool& blocking_pool() {
  if (BlockingPool* pool = g_installed.load(std::memory_order_acquire)) return *pool;
  // Never destroyed: a job may still block when the process exits.
  static BlockingPool* fallback = new BlockingPool(4);
  return *fallback;
}

namespace detail {

BlockingPool* install_blocking_pool(BlockingPool* pool) noexcept {
  return g_installed.exchange(pool, std::memory_order_acq_rel);
}

}  // namespace detail

}  // namespace mrvn::rt
