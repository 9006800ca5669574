// Wait lists of the runtime's own primitives. A coroutine that must wait is
// linked into a list guarded by its primitive's mutex and later resumed on
// its own executor, exactly once: by the primitive (wake-up, hand-off,
// closing), by cancellation through the operation's cancellation slot, or
// by the primitive's destruction. A coroutine still waiting when its
// execution context shuts down is destroyed then, with the context's other
// pending operations (see ContextWaiter).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace mrvn::rt::detail {

/// State shared by a primitive and its waiters. `mutex` guards every wait
/// list of the primitive and the state its waits depend on.
struct WaitCore {
  std::mutex mutex;
};

struct WaitRegistryCore;
class WaitRegistry;

/// A waiter as its execution context sees it. A primitive may outlive the
/// context its waiters' coroutines run on, and a suspended coroutine often
/// owns the primitive it waits on (directly or through what it holds):
/// left alone, such a coroutine would never be destroyed, and resuming or
/// releasing it after the context's end would reach freed memory. So every
/// waiter is listed with its context, whose shutdown unlinks each one still
/// waiting and destroys its coroutine without resuming it.
class ContextWaiter {
 public:
  ContextWaiter() = default;
  virtual ~ContextWaiter();
  ContextWaiter(const ContextWaiter&) = delete;
  ContextWaiter& operator=(const ContextWaiter&) = delete;

  /// Lists `self` with `ctx` (once, right after it is made).
  static void enlist(boost::asio::execution_context& ctx, const std::shared_ptr<ContextWaiter>& self);

  /// At the context's shutdown: unlinks the waiter when it still waits
  /// and destroys its handler without calling it.
  virtual void discard() = 0;

 private:
  friend class WaitRegistry;

  std::shared_ptr<WaitRegistryCore> registry_;
  // Under the registry's mutex.
  bool listed_ = false;
  std::list<std::weak_ptr<ContextWaiter>>::iterator pos_{};
};

template <class Data, class... Args>
class WaitList;

/// A suspended coroutine. `Data` is what the wait carries (a value waiting
/// for room, a deadline); `Args` are the values it resumes with.
template <class Data, class... Args>
class Waiter {
 public:
  explicit Waiter(Data d) : data(std::move(d)) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  /// Resumes the coroutine on its executor. Called once, after the waiter
  /// was unlinked, never under the core's mutex.
  virtual void complete(boost::system::error_code ec, Args... args) = 0;

  Data data;

 private:
  friend class WaitList<Data, Args...>;
  bool linked_ = false;
  typename std::list<std::shared_ptr<Waiter>>::iterator pos_{};
};

/// FIFO list of waiters; every member is used under the core's mutex.
template <class Data, class... Args>
class WaitList {
 public:
  using WaiterPtr = std::shared_ptr<Waiter<Data, Args...>>;

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

  void push_back(WaiterPtr waiter) {
    Waiter<Data, Args...>& w = *waiter;
    items_.push_back(std::move(waiter));
    w.pos_ = std::prev(items_.end());
    w.linked_ = true;
  }

  /// Unlinks and returns the oldest waiter (the list must not be empty).
  WaiterPtr pop_front() {
    WaiterPtr w = std::move(items_.front());
    items_.pop_front();
    w->linked_ = false;
    return w;
  }

  /// Unlinks `w`; false when it was not linked (already completed).
  bool remove(Waiter<Data, Args...>& w) {
    if (!w.linked_) return false;
    items_.erase(w.pos_);
    w.linked_ = false;
    return true;
  }

  /// Unlinks every waiter for which `pred(data)` holds, oldest first.
  template <class Pred>
  std::list<WaiterPtr> take_if(Pred pred) {
    std::list<WaiterPtr> taken;
    for (auto it = items_.begin(); it != items_.end();) {
      auto next = std::next(it);
      if (pred((*it)->data)) {
        (*it)->linked_ = false;
        taken.splice(taken.end(), items_, it);
      }
      it = next;
    }
    return taken;
  }

  /// Unlinks every waiter.
  std::list<WaiterPtr> take_all() {
    for (auto& w : items_) w->linked_ = false;
    return std::exchange(items_, {});
  }

 private:
  std::list<WaiterPtr> items_;
};

/// Schedules `handler(args...)` on `ex`, the handler's executor, never
/// inline. The cancellation slot is cleared there first, on the same
/// executor as any emission. `ex` (which may track work) is released once
/// the handler ran. Deferred as a continuation: woken from a runtime
/// thread, the waiter runs next on that thread instead of waking another.
template <class Executor, class Handler, class... Args>
void post_completion(Executor ex, Handler handler, Args... args) {
  Executor target = ex;
  boost::asio::defer(target, [work = std::move(ex), h = std::move(handler), ... a = std::move(args)]() mutable {
    boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(a)...);
  });
}

template <class Handler>
using TrackedExecutor = std::decay_t<decltype(boost::asio::prefer(
    std::declval<boost::asio::associated_executor_t<Handler>>(),
    boost::asio::execution::outstanding_work.tracked))>;

template <class Handler, class Data, class... Args>
class HandlerWaiter : public Waiter<Data, Args...>, public ContextWaiter {
 public:
  HandlerWaiter(Handler handler, Data d, std::weak_ptr<WaitCore> core, WaitList<Data, Args...>* list)
      : Waiter<Data, Args...>(std::move(d)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(*handler_),
                                  boost::asio::execution::outstanding_work.tracked)),
        core_(std::move(core)),
        list_(list) {}

  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(*handler_);
  }

  boost::asio::execution_context& context() const {
    return boost::asio::query(boost::asio::get_associated_executor(*handler_), boost::asio::execution::context);
  }

  void complete(boost::system::error_code ec, Args... args) override {
    post_completion(std::move(*work_), std::move(*handler_), ec, std::move(args)...);
  }

  void discard() override {
    std::shared_ptr<WaitCore> core = core_.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      if (!list_->remove(*this)) return;  // completed meanwhile
    }
    // Outside the lock: the coroutine's destructors may use the primitive.
    handler_.reset();
    work_.reset();
  }

 protected:
  std::optional<Handler> handler_;
  // Keeps the executor's context running while the coroutine waits.
  std::optional<TrackedExecutor<Handler>> work_;
  std::weak_ptr<WaitCore> core_;
  WaitList<Data, Args...>* list_;
};

/// Cancellation handler of a waiter: unlinks it and resumes it with
/// operation_aborted, unless someone completed it first.
template <class Data, class... Args>
class CancelWait {
 public:
  CancelWait(std::weak_ptr<WaitCore> core, WaitList<Data, Args...>* list,
             std::weak_ptr<Waiter<Data, Args...>> waiter)
      : core_(std::move(core)), list_(list), waiter_(std::move(waiter)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    std::shared_ptr<WaitCore> core = core_.lock();
    std::shared_ptr<Waiter<Data, Args...>> waiter = waiter_.lock();
    if (!core || !waiter) return;
    {
      std::lock_guard lock(core->mutex);
      if (!list_->remove(*waiter)) return;
    }
    waiter->complete(boost::asio::error::operation_aborted, Args{}...);
  }

 private:
  std::weak_ptr<WaitCore> core_;
  WaitList<Data, Args...>* list_;
  std::weak_ptr<Waiter<Data, Args...>> waiter_;
};

/// Waits in `list` until completed. Under the core's mutex, `try_now()` is
/// asked first (an engaged result completes at once, which closes the
/// window between a caller's own check and the wait); otherwise a waiter
/// carrying `take_data()` is linked. The awaitable throws
/// operation_aborted when cancelled.
template <class Data, class... Args, class TryNow, class TakeData>
auto suspend_on(std::shared_ptr<WaitCore> core, WaitList<Data, Args...>* list, TryNow try_now,
                TakeData take_data) {
  auto init = [core = std::move(core), list, try_now = std::move(try_now),
               take_data = std::move(take_data)](auto handler) mutable {
    using H = decltype(handler);
    std::unique_lock lock(core->mutex);
    std::optional<std::tuple<Args...>> ready = try_now();
    if (ready) {
      lock.unlock();
      auto ex = boost::asio::get_associated_executor(handler);
      std::apply(
          [&](auto&... a) {
            post_completion(ex, std::move(handler), boost::system::error_code{}, std::move(a)...);
          },
          *ready);
      return;
    }
    auto waiter = std::make_shared<HandlerWaiter<H, Data, Args...>>(std::move(handler), take_data(),
                                                                    std::weak_ptr<WaitCore>(core), list);
    ContextWaiter::enlist(waiter->context(), waiter);
    boost::asio::cancellation_slot slot = waiter->cancellation_slot();
    if (slot.is_connected()) {
      slot.template emplace<CancelWait<Data, Args...>>(std::weak_ptr<WaitCore>(core), list,
                                                       std::weak_ptr<Waiter<Data, Args...>>(waiter));
    }
    list->push_back(std::move(waiter));
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, Args...)>(
      std::move(init), boost::asio::use_awaitable);
}

struct NoData {};

template <class... Args, class TryNow>
auto suspend_on(std::shared_ptr<WaitCore> core, WaitList<NoData, Args...>* list, TryNow try_now) {
  return suspend_on(std::move(core), list, std::move(try_now), [] { return NoData{}; });
}

/// Resumes every waiter of `list` with operation_aborted (the primitive is
/// going away).
template <class Data, class... Args>
void abort_all(WaitCore& core, WaitList<Data, Args...>& list) {
  std::list<typename WaitList<Data, Args...>::WaiterPtr> taken;
  {
    std::lock_guard lock(core.mutex);
    taken = list.take_all();
  }
  for (auto& w : taken) w->complete(boost::asio::error::operation_aborted, Args{}...);
}

}  // namespace mrvn::rt::detail
