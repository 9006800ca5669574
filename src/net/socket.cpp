#include "net/socket.hpp"

#include <cerrno>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mrvn::net {

namespace asio = boost::asio;

namespace {

ErrorCode os_error(int error) { return ErrorCode(error, asio::error::get_system_category()); }

}  // namespace

UniqueFd open_cloexec_descriptor(int family, int type, int protocol, ErrorCode& ec) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, protocol));
  ec = fd ? ErrorCode() : os_error(errno);
  return fd;
}

asio::awaitable<AcceptedConnection> async_accept_cloexec(asio::ip::tcp::acceptor& acceptor) {
  AcceptedConnection out;
  // A listener that would block accept4 until a client comes; the wait
  // below is what suspends.
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, out.error);
  if (out.error) co_return out;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    out.fd.reset(::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (out.fd) {
      out.protocol = peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
      co_return out;
    }
    const int error = errno;
    // A client that gave up before it was taken, as Asio skips it.
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      out.error = os_error(error);
      co_return out;
    }
    auto [wait_error] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
    if (wait_error) {
      out.error = wait_error;
      co_return out;
    }
  }
}

}  // namespace mrvn::net
