// The completion token of the gateway's socket and TLS operations: their
// error as a value (`as_tuple(use_awaitable)`), and their completion marked
// as the continuation of the connection's task. An operation that completes
// at once (a send the socket takes, bytes already read) then resumes the
// task on the thread that started it instead of going through the
// scheduler's shared queue and waking another thread for it. For the
// gateway's own units only (not for headers others include).
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mrvn::gateway {

template <class Handler>
struct ContinuedHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuedHandler*) { return true; }
};

template <class Token>
struct ContinuedToken {
  Token token;
};

/// `as_tuple(use_awaitable)`, its completions marked as continuations.
inline constexpr ContinuedToken<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>> kContinued{
    boost::asio::as_tuple(boost::asio::use_awaitable)};

}  // namespace mrvn::gateway

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<mrvn::gateway::ContinuedToken<Token>, Signatures...> : async_result<Token, Signatures...> {
  using base_async_result = async_result<Token, Signatures...>;

  template <class Initiation>
  struct init_wrapper {
    Initiation initiation;

    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(mrvn::gateway::ContinuedHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                            std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return base_async_result::initiate(init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                       std::forward<RawToken>(token).token, std::forward<Args>(args)...);
  }
};

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, mrvn::gateway::ContinuedHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const mrvn::gateway::ContinuedHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static decltype(auto) get(const mrvn::gateway::ContinuedHandler<Handler>& h, const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
