/*
 * Runs every task on one io_context served by worker threads started in the constructor, and
 * installs this runtime's blocking pool process-wide for its lifetime. A work guard keeps
 * `io.run()` from returning while no handler is queued. Shutdown happens once: it drops the guard,
 * stops the context, joins the workers, shuts the pool down and reinstalls the pool that was in
 * place before. Root coroutines start detached on a fresh strand, and the running-thread checks
 * refuse to block or shut down from a worker.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "lib/panic.hpp"

namespace mrvn::rt {

namespace {

// The tasks mostly wait: every further thread only makes a hand-over
// between tasks likelier to wake another CPU.
std::size_t default_worker_threads() {
  // With 16 CPUs this gives 4 threads; with 4 CPUs it gives 1, raised to 2. A
  // `hardware_concurrency()` of 0 also gives 2.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency() / 4);
}

}  // namespace

struct Runtime::Impl {
  // The floor of 2 also applies to an explicit count, so `worker_threads = 1` still starts 2
  // threads. The count is passed to `io` as its concurrency hint.
  explicit Impl(Options options)
      : threads(std::max<std::size_t>(
            2, options.worker_threads == 0 ? default_worker_threads() : options.worker_threads)),
        io(static_cast<int>(threads)),
        work(io.get_executor()),
        pool(options.blocking_threads) {}

  std::size_t threads;
  boost::asio::io_context io;
  // Optional so that shutdown can reset it, letting `run()` return.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  BlockingPool pool;
  BlockingPool* previous_pool = nullptr;
  std::vector<std::thread> workers;
  std::once_flag stopped;
};

namespace {

void run_worker(boost::asio::io_context& io) {
  for (;;) {
    try {
      // Returns only after `stop()`. An escaped exception re-enters `run()`.
      io.run();
      return;
    } catch (...) {
      // A handler outside any task threw; the thread keeps serving.
      report_panic(std::current_exception(), "runtime worker");
    }
  }
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {
  // Installed before any worker starts, so every task sees this pool.
  impl_->previous_pool = detail::install_blocking_pool(&impl_->pool);
  impl_->workers.reserve(impl_->threads);
  for (std::size_t i = 0; i < impl_->threads; ++i) {
    impl_->workers.emplace_back([io = &impl_->io] { run_worker(*io); });
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

BlockingPool& Runtime::blocking() noexcept { return impl_->pool; }

std::size_t Runtime::worker_threads() const noexcept { return impl_->threads; }

void Runtime::shutdown() {
  // A worker would otherwise try to join itself.
  if (impl_->io.get_executor().running_in_this_thread()) {
    throw std::logic_error("runtime shut down from one of its own threads");
  }
  // Repeat calls are no-ops, including the destructor's after an explicit shutdown.
  std::call_once(impl_->stopped, [this] {
    impl_->work.reset();
    // Queued handlers stay unrun, so tasks remain suspended until their frames are destroyed.
    impl_->io.stop();
    for (std::thread& worker : impl_->workers) worker.join();
    impl_->pool.shutdown();
    detail::install_blocking_pool(impl_->previous_pool);
  });
}

void Runtime::check_blocking_allowed() const {
  if (impl_->io.get_executor().running_in_this_thread()) {
    throw std::logic_error("block_on called on a runtime thread");
  }
}

void Runtime::start_root(boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(boost::asio::make_strand(impl_->io), std::move(body), boost::asio::detached);
}

}  // namespace mrvn::rt
