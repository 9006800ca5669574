// The tasks the self-update and handover commands leave running after their
// reply (the old generation's drive of a handover, the exit after a restart
// reply, an abort's finalisation). The process owns them, not the controller
// session that sent the command: a reconnect leaves them running, and the
// daemon's shutdown cancels them and awaits their end before the runtime
// stops.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"

namespace mrvn::handover {

class UpdateTasks {
 public:
  UpdateTasks() = default;
  UpdateTasks(const UpdateTasks&) = delete;
  UpdateTasks& operator=(const UpdateTasks&) = delete;

  /// Spawns `task` on `ex` and holds it; once stopped, drops it unstarted.
  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name);
  /// How many have not finished.
  std::size_t running() const;
  /// Cancels every task and completes once each has ended; no task starts
  /// after.
  [[nodiscard]] boost::asio::awaitable<void> stop();

 private:
  mutable std::mutex mutex_;
  // Each on the executor it was spawned on (tests run one context after
  // another over the same services), which a TaskGroup would not allow.
  // Dropping a handle aborts its task.
  std::vector<rt::TaskHandle<void>> tasks_;
  bool stopped_ = false;
};

using UpdateTasksPtr = std::shared_ptr<UpdateTasks>;

}  // namespace mrvn::handover
