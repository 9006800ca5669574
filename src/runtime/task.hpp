// Tasks: coroutines spawned on the runtime with a handle to abort or join
// them, and groups of tasks owned together.
//
//   auto reader = rt::spawn(ex, read_loop(stream), "controller reader");
//   ...
//   reader.abort();
//   auto outcome = co_await reader.join();   // TaskError::cancelled()
//
// Every task runs on its own strand, so its cancellation and the awaitable
// operators inside it are serialized with the task itself.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "runtime/wake_all.hpp"

namespace mrvn::rt {

/// Why a task gave no result.
class TaskError {
 public:
  enum class Kind : std::uint8_t { Cancelled, Panicked };

  static TaskError cancelled() { return TaskError(Kind::Cancelled, {}); }
  static TaskError panicked(std::string message) { return TaskError(Kind::Panicked, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  bool is_panic() const noexcept { return kind_ == Kind::Panicked; }
  /// The panic message (empty when cancelled).
  const std::string& message() const noexcept { return message_; }
  /// "task was cancelled" or "task panicked: {message}".
  std::string to_string() const;

  friend bool operator==(const TaskError&, const TaskError&) = default;

 private:
  TaskError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

namespace detail {

struct TaskRegistryCore;
class TaskRegistry;

// What a handle, a group and the running coroutine share. A state may
// outlive its execution context (a handle kept past the io_context's end):
// the context's task registry drops the state's strand when the context
// shuts down, and aborting such a task does nothing.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  TaskStateBase(boost::asio::any_io_executor strand, std::string name);
  virtual ~TaskStateBase();
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;

  const std::string& name() const noexcept { return name_; }
  /// The task's strand; empty once its execution context has shut down.
  boost::asio::any_io_executor strand() const;
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool abort_requested() const noexcept { return abort_requested_.load(std::memory_order_acquire); }

  /// Requests terminal cancellation; thread-safe, never blocks.
  void abort();
  /// Completes once the task has finished.
  boost::asio::awaitable<void> wait_finished();

  /// Called once before the start, by a group that reaps finished tasks.
  void set_on_finish(std::function<void()> fn) { on_finish_ = std::move(fn); }

  // On the strand only.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  void on_completed(std::exception_ptr escaped);

 protected:
  virtual void fail(TaskError error) = 0;

 private:
  friend class TaskRegistry;

  std::shared_ptr<TaskRegistryCore> registry_;
  boost::asio::any_io_executor strand_;  // under registry_->mutex
  std::string name_;
  boost::asio::cancellation_signal signal_;  // strand only
  bool completed_ = false;                   // strand only
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  WakeAll done_;
  std::function<void()> on_finish_;
};

template <class T>
class TaskState final : public TaskStateBase {
 public:
  using Result = std::expected<T, TaskError>;
  using TaskStateBase::TaskStateBase;

  template <class... V>
  void succeed(V&&... value) {
    std::lock_guard lock(mutex_);
    result_.emplace(std::in_place, std::forward<V>(value)...);
  }
  Result copy_result() const {
    std::lock_guard lock(mutex_);
    return *result_;
  }
  Result take_result() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }

 protected:
  void fail(TaskError error) override {
    std::lock_guard lock(mutex_);
    result_.emplace(std::unexpect, std::move(error));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Result> result_;
};

/// Throws operation_aborted when the task was aborted before it started.
void throw_if_aborted(const TaskStateBase& state);

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> task) {
  throw_if_aborted(*state);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    state->succeed();
  } else {
    T value = co_await std::move(task);
    state->succeed(std::move(value));
  }
}

/// Makes a strand over `ex` for a new task.
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex);

/// Starts `body` on the state's strand with the state's cancellation slot.
void start_task(std::shared_ptr<TaskStateBase> state, boost::asio::awaitable<void> body);

[[noreturn]] void throw_empty_handle();

}  // namespace detail

template <class T>
class TaskHandle;

template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task, std::string name);

/// Owns a spawned task. Destroying (or assigning over) a handle that was
/// not detached aborts its task without waiting for it.
template <class T>
class [[nodiscard]] TaskHandle {
 public:
  using Result = std::expected<T, TaskError>;

  /// An empty handle (as after `detach()` or a move).
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~TaskHandle() { release(); }

  /// Whether the handle owns a task.
  bool valid() const noexcept { return state_ != nullptr; }
  /// The task's name (valid handles only).
  const std::string& name() const { return state_->name(); }

  /// Requests terminal cancellation: the task wakes with operation_aborted
  /// at its current or next wait (a task that has not started yet never
  /// starts). Thread-safe, never blocks; no effect once the task has
  /// finished.
  void abort() {
    if (state_ && !state_->finished()) state_->abort();
  }

  /// Whether the task has finished (true for an empty handle).
  bool is_finished() const noexcept { return !state_ || state_->finished(); }

  /// Lets the task run on its own; the handle becomes empty. A panic is
  /// still reported.
  void detach() noexcept { state_.reset(); }

  /// Waits for the task and gives its value; TaskError::cancelled() when it
  /// was aborted and ended by an exception (normally the operation_aborted
  /// of the wait it was in); TaskError::panicked(message) when any other
  /// exception escaped it. May be awaited again. Cancelling the join does
  /// not abort the task. Throws std::logic_error on an empty handle.
  [[nodiscard]] boost::asio::awaitable<Result> join() const&
    requires(std::is_void_v<T> || std::copy_constructible<T>)
  {
    if (!state_) detail::throw_empty_handle();
    return join_copy(state_);
  }

  /// Like `join() const&` but consumes the handle and moves the value out.
  /// The joining frame owns the task: cancelling the join aborts the task.
  [[nodiscard]] boost::asio::awaitable<Result> join() && {
    if (!state_) detail::throw_empty_handle();
    return join_take(std::move(*this));
  }

 private:
  friend TaskHandle spawn<T>(const boost::asio::any_io_executor&, boost::asio::awaitable<T>, std::string);

  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (state_ && !state_->finished()) state_->abort();
    state_.reset();
  }

  static boost::asio::awaitable<Result> join_copy(std::shared_ptr<detail::TaskState<T>> state) {
    co_await state->wait_finished();
    co_return state->copy_result();
  }

  static boost::asio::awaitable<Result> join_take(TaskHandle self) {
    co_await self.state_->wait_finished();
    co_return self.state_->take_result();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

/// Spawns `task` as a task named `name` on its own strand over `ex` (when
/// `ex` is itself a strand the task is also serialized with it). An
/// exception escaping the task is reported through `mrvn::report_panic`
/// with the name, unless the task was aborted.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task, std::string name) {
  auto state = std::make_shared<detail::TaskState<T>>(detail::task_strand(ex), std::move(name));
  detail::start_task(state, detail::run_task<T>(state, std::move(task)));
  return TaskHandle<T>(std::move(state));
}

namespace detail {
struct TaskGroupCore;
}  // namespace detail

/// Owns any number of long-lived tasks without results (commands,
/// connections). Finished tasks leave the group at once. Thread-safe.
/// Destroying the group aborts its tasks without waiting for them.
class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Spawns `task` into the group (as `rt::spawn` does).
  void spawn(boost::asio::awaitable<void> task, std::string name);

  /// Aborts every task now in the group.
  void abort_all();

  /// Completes once the group is empty, tasks spawned meanwhile included.
  /// Throws operation_aborted when cancelled.
  [[nodiscard]] boost::asio::awaitable<void> join_all();

  /// How many tasks have not finished.
  std::size_t size() const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<detail::TaskGroupCore> core_;
};

}  // namespace mrvn::rt
