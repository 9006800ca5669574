/*
 * Holds the process's post-reply tasks under one mutex. Spawn prunes finished handles before
 * adding one, and running counts the unfinished. Stop marks the set stopped and takes every handle
 * out before cancelling and awaiting them.
 */
#include "handover/update_tasks.hpp"

#include <algorithm>
#include <utility>

namespace mrvn::handover {

void UpdateTasks::spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name) {
  const std::lock_guard lock(mutex_);
  if (stopped_) return;
  // Finished handles are pruned here so that the list does not grow with every command.
  std::erase_if(tasks_, [](const rt::TaskHandle<void>& t) { return t.is_finished(); });
  tasks_.push_back(rt::spawn(ex, std::move(task), std::move(name)));
}

std::size_t UpdateTasks::running() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const rt::TaskHandle<void>& t) { return !t.is_finished(); }));
}

boost::asio::awaitable<void> UpdateTasks::stop() {
  std::vector<rt::TaskHandle<void>> taken;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    // The handles are taken out under the lock, so the joins below are awaited without holding the
    // mutex.
    taken = std::exchange(tasks_, {});
  }
  // Every task is aborted before any is joined, so all are cancelled at once rather than one after
  // another.
  for (auto& task : taken) task.abort();
  for (auto& task : taken) {
    auto joining = std::move(task).join();
    (void)co_await std::move(joining);
  }
}

}  // namespace mrvn::handover
