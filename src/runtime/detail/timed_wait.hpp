// Waits in a primitive's wait list bounded by a deadline on the real clock:
// one timer per wait, armed beside the waiter's link. Whoever unlinks the
// waiter first (a wake-up, the timer, a cancellation, the primitive's end)
// completes it; a wake-up cancels the timer. No coroutine is spawned.
#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/clock.hpp"
#include "runtime/detail/wait_list.hpp"

namespace mrvn::rt::detail {

/// The executor for a waiter's timer: the io_context's own under a strand
/// of it, so that the timer's completion (mostly a cancellation nobody
/// waits for) takes no turn on the waiter's strand.
inline boost::asio::any_io_executor timer_executor(const boost::asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

template <class Handler>
class TimedWaiter final : public HandlerWaiter<Handler, NoData> {
  using Base = HandlerWaiter<Handler, NoData>;

 public:
  TimedWaiter(Handler handler, TimePoint deadline, std::weak_ptr<WaitCore> core, WaitList<NoData>* list)
      : Base(std::move(handler), NoData{}, std::move(core), list),
        timer_(timer_executor(boost::asio::get_associated_executor(*this->handler_)), deadline) {}

  /// Starts the deadline; under the core's mutex, before the waiter is
  /// linked (so every later cancel of the timer follows this).
  static void arm(const std::shared_ptr<TimedWaiter>& self) { self->timer_.async_wait(Expire{self}); }

  // Called once by whoever unlinked the waiter. The timer's handler then
  // finds it unlinked and does nothing.
  void complete(boost::system::error_code ec) override {
    timer_.cancel();
    Base::complete(ec);
  }

 private:
  struct Expire {
    std::shared_ptr<TimedWaiter> self;
    void operator()(boost::system::error_code ec) const { self->expire(ec); }
  };

  // The timer's handler; touches the timer not at all, so it may run
  // beside a `complete` on another thread.
  void expire(boost::system::error_code ec) {
    if (ec) return;  // cancelled: completed otherwise
    std::shared_ptr<WaitCore> core = this->core_.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      if (!this->list_->remove(*this)) return;
    }
    Base::complete(boost::system::error_code(boost::asio::error::timed_out));
  }

  boost::asio::steady_timer timer_;
};

/// Waits in `list` until completed or `deadline` (steady clock) passes.
/// Under the core's mutex `try_now()` is asked first (true completes at
/// once). Completes with no error when woken, timed_out at the deadline,
/// operation_aborted when cancelled or when the primitive goes away; the
/// error is a value, never thrown (see `timed_wait_woken`).
template <class TryNow>
auto suspend_until(std::shared_ptr<WaitCore> core, WaitList<NoData>* list, TryNow try_now, TimePoint deadline) {
  auto init = [core = std::move(core), list, try_now = std::move(try_now), deadline](auto handler) mutable {
    using H = decltype(handler);
    std::unique_lock lock(core->mutex);
    if (try_now()) {
      lock.unlock();
      auto ex = boost::asio::get_associated_executor(handler);
      post_completion(ex, std::move(handler), boost::system::error_code{});
      return;
    }
    auto waiter = std::make_shared<TimedWaiter<H>>(std::move(handler), deadline, std::weak_ptr<WaitCore>(core), list);
    ContextWaiter::enlist(waiter->context(), waiter);
    boost::asio::cancellation_slot slot = waiter->cancellation_slot();
    if (slot.is_connected()) {
      slot.template emplace<CancelWait<NoData>>(std::weak_ptr<WaitCore>(core), list,
                                                std::weak_ptr<Waiter<NoData>>(waiter));
    }
    TimedWaiter<H>::arm(waiter);
    list->push_back(std::move(waiter));
  };
  return boost::asio::async_initiate<const boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>&,
                                     void(boost::system::error_code)>(
      std::move(init), boost::asio::as_tuple(boost::asio::use_awaitable));
}

/// The outcome of a `suspend_until`: true when woken, false at the
/// deadline; throws operation_aborted when it was cancelled.
inline bool timed_wait_woken(boost::system::error_code ec) {
  if (ec == boost::asio::error::timed_out) return false;
  if (ec) throw boost::system::system_error(ec);
  return true;
}

}  // namespace mrvn::rt::detail
