#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

namespace mrvn::rt {

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : size(threads), pool(threads) {}
  std::size_t size;
  boost::asio::thread_pool pool;
  std::once_flag stopped;
  std::atomic<bool> accepting{true};
};

BlockingPool::BlockingPool(std::size_t threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  if (!impl_->accepting.load(std::memory_order_acquire)) return;
  boost::asio::post(impl_->pool, std::move(job));
}

void BlockingPool::shutdown() {
  std::call_once(impl_->stopped, [this] {
    impl_->accepting.store(false, std::memory_order_release);
    impl_->pool.stop();
    impl_->pool.join();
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
