#include "runtime/task.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "lib/panic.hpp"

namespace mrvn::rt {

std::string TaskError::to_string() const {
  if (kind_ == Kind::Cancelled) return "task was cancelled";
  return "task panicked: " + message_;
}

namespace detail {

// The states of an execution context's tasks that still hold its strands.
struct TaskRegistryCore {
  std::mutex mutex;
  bool open = true;
  std::unordered_set<TaskStateBase*> states;
};

// One per execution context. Its shutdown (the first step of the context's
// destruction, while the strand service still exists) takes every task's
// strand away, with the cancellation handler that holds it: a strand
// released after the context is gone would reach the freed strand service,
// and an abort would post into it.
class TaskRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), core_(std::make_shared<TaskRegistryCore>()) {}

  const std::shared_ptr<TaskRegistryCore>& core() const noexcept { return core_; }

 private:
  void shutdown() override {
    std::vector<boost::asio::any_io_executor> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->open = false;
      dropped.reserve(core_->states.size());
      for (TaskStateBase* state : core_->states) {
        dropped.push_back(std::exchange(state->strand_, {}));
        // The handler co_spawn left in the slot of a task that never ended
        // holds the strand too. No thread runs the context any more.
        state->signal_.slot().clear();
      }
      core_->states.clear();
    }
    // Released outside the lock: a strand's end locks its service.
  }

  std::shared_ptr<TaskRegistryCore> core_;
};

boost::asio::execution_context::id TaskRegistry::id;

TaskStateBase::TaskStateBase(boost::asio::any_io_executor strand, std::string name) : name_(std::move(name)) {
  boost::asio::execution_context& ctx = boost::asio::query(strand, boost::asio::execution::context);
  registry_ = boost::asio::use_service<TaskRegistry>(ctx).core();
  std::lock_guard lock(registry_->mutex);
  if (!registry_->open) return;  // spawned while the context shuts down: never runs
  strand_ = std::move(strand);
  registry_->states.insert(this);
}

TaskStateBase::~TaskStateBase() {
  boost::asio::any_io_executor strand;
  std::lock_guard lock(registry_->mutex);
  registry_->states.erase(this);
  strand = std::exchange(strand_, {});
  // `strand` ends after the lock is released (declared before it).
}

boost::asio::any_io_executor TaskStateBase::strand() const {
  std::lock_guard lock(registry_->mutex);
  return strand_;
}

void TaskStateBase::abort() {
  abort_requested_.store(true, std::memory_order_release);
  // Posted under the registry lock, so the context cannot shut down in
  // between; emitted on the strand, serialized with the task's own steps.
  std::lock_guard lock(registry_->mutex);
  if (!strand_) return;
  boost::asio::post(strand_, [self = shared_from_this()] {
    if (!self->completed_) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

boost::asio::awaitable<void> TaskStateBase::wait_finished() {
  std::function<bool()> finished = [self = shared_from_this()] { return self->finished(); };
  return done_.wait_until(std::move(finished));
}

void TaskStateBase::on_completed(std::exception_ptr escaped) {
  completed_ = true;
  // The coroutine is gone: nothing may reach its cancellation state now.
  signal_.slot().clear();
  if (escaped) {
    if (abort_requested()) {
      fail(TaskError::cancelled());
    } else {
      report_panic(escaped, name_);
      fail(TaskError::panicked(describe_panic(escaped).message));
    }
  }
  finished_.store(true, std::memory_order_release);
  done_.notify_all();
  if (on_finish_) {
    // Release the callback with the call: it may hold the last reference
    // to its group.
    auto on_finish = std::exchange(on_finish_, nullptr);
    on_finish();
  }
}

boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex) {
  return boost::asio::make_strand(ex);
}

void start_task(std::shared_ptr<TaskStateBase> state, boost::asio::awaitable<void> body) {
  // Posted, so that no step of the task runs inside spawn() (a dispatch from
  // a runtime thread would run it inline, under whatever the caller holds).
  auto strand = state->strand();
  if (!strand) return;  // the context has shut down
  boost::asio::post(strand, [state = std::move(state), body = std::move(body)]() mutable {
    boost::asio::cancellation_slot slot = state->slot();
    auto strand = state->strand();
    auto on_done = [state = std::move(state)](std::exception_ptr escaped) { state->on_completed(escaped); };
    boost::asio::co_spawn(strand, std::move(body), boost::asio::bind_cancellation_slot(slot, std::move(on_done)));
  });
}

void throw_if_aborted(const TaskStateBase& state) {
  if (state.abort_requested()) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void throw_empty_handle() { throw std::logic_error("join of an empty task handle"); }

struct TaskGroupCore {
  mutable std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskStateBase>> tasks;
  std::uint64_t next_id = 0;
  WakeAll changed;
};

}  // namespace detail

TaskGroup::TaskGroup(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), core_(std::make_shared<detail::TaskGroupCore>()) {}

TaskGroup::~TaskGroup() { abort_all(); }

void TaskGroup::spawn(boost::asio::awaitable<void> task, std::string name) {
  auto state = std::make_shared<detail::TaskState<void>>(detail::task_strand(ex_), std::move(name));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->next_id++;
    core_->tasks.emplace(id, state);
  }
  state->set_on_finish([weak = std::weak_ptr<detail::TaskGroupCore>(core_), id] {
    std::shared_ptr<detail::TaskGroupCore> core = weak.lock();
    if (!core) return;
    std::shared_ptr<detail::TaskStateBase> finished;
    {
      std::lock_guard lock(core->mutex);
      auto it = core->tasks.find(id);
      if (it == core->tasks.end()) return;
      finished = std::move(it->second);
      core->tasks.erase(it);
    }
    core->changed.notify_all();
  });
  detail::start_task(state, detail::run_task<void>(state, std::move(task)));
}

void TaskGroup::abort_all() {
  std::vector<std::shared_ptr<detail::TaskStateBase>> tasks;
  {
    std::lock_guard lock(core_->mutex);
    tasks.reserve(core_->tasks.size());
    for (const auto& [id, state] : core_->tasks) tasks.push_back(state);
  }
  for (const auto& state : tasks) state->abort();
}

namespace {

boost::asio::awaitable<void> wait_empty(std::shared_ptr<detail::TaskGroupCore> core) {
  std::function<bool()> empty = [raw = core.get()] {
    std::lock_guard lock(raw->mutex);
    return raw->tasks.empty();
  };
  co_await core->changed.wait_until(std::move(empty));
}

}  // namespace

boost::asio::awaitable<void> TaskGroup::join_all() { return wait_empty(core_); }

std::size_t TaskGroup::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.size();
}

}  // namespace mrvn::rt
