// Sockets opened and accepted close-on-exec.
//
// Asio creates its sockets with socket() and accept() without SOCK_CLOEXEC,
// so a program the worker starts while one is open would inherit it. Every
// socket and acceptor of the worker is opened through open_cloexec (or
// reopen_cloexec before each connect attempt: Asio's own connect opens a
// closed socket its way) and every connection accepted through
// async_accept_cloexec.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "lib/unique_fd.hpp"

namespace mrvn::net {

using ErrorCode = boost::system::error_code;

/// A new socket descriptor with SOCK_CLOEXEC; invalid, with `ec` set, on failure.
UniqueFd open_cloexec_descriptor(int family, int type, int protocol, ErrorCode& ec);

/// Opens `socket` (any Asio socket or acceptor) on a close-on-exec descriptor.
template <class Socket>
void open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol, ErrorCode& ec) {
  UniqueFd fd = open_cloexec_descriptor(protocol.family(), protocol.type(), protocol.protocol(), ec);
  if (!fd) return;
  socket.assign(protocol, fd.get(), ec);
  if (!ec) (void)fd.release();
}

/// Closes `socket` if open and opens it again close-on-exec, as each
/// connect attempt to another endpoint needs.
template <class Socket>
void reopen_cloexec(Socket& socket, const typename Socket::protocol_type& protocol, ErrorCode& ec) {
  ErrorCode ignored;
  socket.close(ignored);
  open_cloexec(socket, protocol, ec);
}

/// One accepted connection: its descriptor, or the error.
struct AcceptedConnection {
  ErrorCode error;
  UniqueFd fd;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
};

/// Waits until `acceptor` has a connection and takes it with accept4 and
/// SOCK_CLOEXEC. Errors as Asio's accept reports them (operation_aborted once
/// the acceptor is closed or the wait cancelled); an aborted handshake is
/// skipped.
boost::asio::awaitable<AcceptedConnection> async_accept_cloexec(boost::asio::ip::tcp::acceptor& acceptor);

/// Hands an accepted descriptor to `socket` (closed), whatever its executor.
template <class Socket>
void adopt(Socket& socket, AcceptedConnection& accepted, ErrorCode& ec) {
  if (accepted.error) {
    ec = accepted.error;
    return;
  }
  socket.assign(accepted.protocol, accepted.fd.get(), ec);
  if (!ec) (void)accepted.fd.release();
}

}  // namespace mrvn::net
