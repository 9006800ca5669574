// Awaiting a coroutine that runs on another strand (a component's own),
// with the caller's cancellation passed on to it there.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "runtime/detail/wait_list.hpp"

namespace mrvn::rt {
namespace detail {

// One call's link to its strand: cancellations are emitted there, and none
// once the call has finished.
class StrandCall {
 public:
  explicit StrandCall(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}

  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // On the strand, when the call has finished.
  void finish() {
    finished_ = true;
    signal_.slot().clear();
  }

  // From any thread.
  static void cancel(const std::shared_ptr<StrandCall>& self, boost::asio::cancellation_type_t type) {
    boost::asio::post(self->strand_, [self, type] {
      if (!self->finished_) self->signal_.emit(type);
    });
  }

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;  // strand only
  bool finished_ = false;                    // strand only
};

class CancelStrandCall {
 public:
  explicit CancelStrandCall(std::shared_ptr<StrandCall> call) : call_(std::move(call)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    if (type != boost::asio::cancellation_type::none) StrandCall::cancel(call_, type);
  }

 private:
  std::shared_ptr<StrandCall> call_;
};

template <class T>
struct StrandCallSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct StrandCallSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

/// Runs `op` on `strand` and resumes the caller on its own executor with
/// its result; an exception from `op` is rethrown to the caller. A
/// cancellation of the caller reaches `op` on `strand`, and the caller
/// resumes once `op` has ended.
///
/// Use it instead of `co_await co_spawn(strand, op, use_awaitable)`: in
/// Boost 1.81 that forwards the caller's cancellation to the other strand
/// through a pointer that the end of the call leaves dangling.
template <class T>
[[nodiscard]] boost::asio::awaitable<T> run_on(boost::asio::any_io_executor strand, boost::asio::awaitable<T> op) {
  auto init = [strand = std::move(strand), op = std::move(op)](auto handler) mutable {
    using Handler = decltype(handler);
    auto call = std::make_shared<detail::StrandCall>(strand);
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<detail::CancelStrandCall>(call);
    detail::TrackedExecutor<Handler> work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                                boost::asio::execution::outstanding_work.tracked);
    // Runs on `strand` (it has no executor of its own).
    auto done = [call, work = std::move(work), handler = std::move(handler)](std::exception_ptr error,
                                                                             auto... value) mutable {
      call->finish();
      detail::post_completion(std::move(work), std::move(handler), error, std::move(value)...);
    };
    boost::asio::co_spawn(strand, std::move(op), boost::asio::bind_cancellation_slot(call->slot(), std::move(done)));
  };
  using Signature = typename detail::StrandCallSignature<T>::type;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(std::move(init),
                                                                                      boost::asio::use_awaitable);
}

}  // namespace mrvn::rt
