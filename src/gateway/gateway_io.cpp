/*
 * Awaitable I/O for the gateway's TLS streams. Thin wrappers turn the handshake, shutdown, HTTP
 * head and body reads, and partial reads and writes into returned error codes.
 * write_gateway_records switches the socket to non-blocking, swaps the session's write BIO for a
 * socket BIO while it writes, and waits for writability whenever OpenSSL asks to write.
 */
#include "gateway/gateway_io.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

namespace mrvn::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Makes each await return the error code (and byte count) instead of throwing.
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

GatewayWriteTestHook write_hook = nullptr;

void note_write_step(std::string_view step) {
  if (write_hook != nullptr) write_hook(step);
}

// Points the session's record output at the socket while it lives. The
// stream's engine keeps the session's output in a BIO pair that it drains
// to the socket after each record, one operation per record; between its
// operations that pair is empty and the session may write to the socket
// itself. The session's buffers stay while it writes.
class DirectRecordOutput {
 public:
  DirectRecordOutput(SSL* ssl, int fd) : ssl_(ssl), engine_bio_(SSL_get_wbio(ssl)) {
    BIO* direct = BIO_new_socket(fd, BIO_NOCLOSE);
    // On any failure the session's BIO stays in place and ready() reports false. The up-ref keeps
    // the engine's BIO alive after set0 drops the session's reference to it.
    if (direct == nullptr || engine_bio_ == nullptr || BIO_up_ref(engine_bio_) != 1) {
      BIO_free(direct);
      engine_bio_ = nullptr;
      return;
    }
    released_buffers_ = (SSL_get_mode(ssl_) & SSL_MODE_RELEASE_BUFFERS) != 0;
    // Release-buffers mode is off while writing directly and is restored in the destructor only if
    // it had been set.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set0_wbio(ssl_, direct);
  }
  DirectRecordOutput(const DirectRecordOutput&) = delete;
  DirectRecordOutput& operator=(const DirectRecordOutput&) = delete;
  ~DirectRecordOutput() {
    if (engine_bio_ == nullptr) return;
    // Hands the engine's BIO back to the session along with the reference taken by BIO_up_ref;
    // set0 frees the socket BIO.
    SSL_set0_wbio(ssl_, engine_bio_);
    if (released_buffers_) SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }
  bool ready() const { return engine_bio_ != nullptr; }

 private:
  SSL* ssl_;
  BIO* engine_bio_;
  bool released_buffers_ = false;
};

}  // namespace

void set_gateway_write_hook_for_test(GatewayWriteTestHook hook) { write_hook = hook; }

asio::awaitable<beast::error_code> write_gateway_records(GatewayStream& stream, asio::const_buffer data) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  beast::error_code ec;
  // Non-blocking mode makes SSL_write return WANT_WRITE instead of blocking the thread; it is not
  // switched back here.
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  SSL* ssl = stream.native_handle();
  DirectRecordOutput output(ssl, socket.native_handle());
  if (!output.ready()) co_return beast::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  const char* next = static_cast<const char*>(data.data());
  std::size_t left = data.size();
  while (left > 0) {
    ERR_clear_error();
    // One record per call (the engine's partial-write mode); a record the
    // socket took only in part is finished by the next call with the same
    // bytes.
    const int n = SSL_write(ssl, next, static_cast<int>(std::min<std::size_t>(left, INT_MAX)));
    if (n > 0) {
      note_write_step("record");
      next += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    const int error = SSL_get_error(ssl, n);
    if (error == SSL_ERROR_WANT_WRITE) {
      note_write_step("socket wait");
      // After the wait, the loop retries SSL_write with the same next and left, as a partial
      // record requires.
      auto [wec] = co_await socket.async_wait(asio::socket_base::wait_write, kNothrow);
      if (wec) co_return wec;
      continue;
    }
    // errno counts only when it is nonzero. Otherwise the error queue, cleared before each call,
    // decides, and an empty queue is reported as stream_truncated.
    if (error == SSL_ERROR_SYSCALL && errno != 0) co_return beast::error_code(errno, boost::system::system_category());
    const unsigned long code = ERR_get_error();
    if (code == 0) co_return asio::ssl::error::stream_truncated;
    co_return beast::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }
  co_return beast::error_code();
}

asio::awaitable<beast::error_code> gateway_handshake(GatewayStream& stream) {
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNothrow);
  co_return ec;
}

asio::awaitable<beast::error_code> gateway_shutdown(GatewayStream& stream) {
  auto [ec] = co_await stream.async_shutdown(kNothrow);
  co_return ec;
}

asio::awaitable<beast::error_code> read_request_head(GatewayStream& stream, beast::flat_buffer& buffer,
                                                     RequestHeadParser& parser) {
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNothrow);
  (void)n;
  co_return ec;
}

asio::awaitable<beast::error_code> read_request_body_some(GatewayStream& stream, beast::flat_buffer& buffer,
                                                          RequestBodyParser& parser) {
  auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kNothrow);
  (void)n;
  co_return ec;
}

asio::awaitable<std::pair<beast::error_code, std::size_t>> read_gateway_bytes(GatewayStream& stream,
                                                                              asio::mutable_buffer into) {
  auto [ec, n] = co_await stream.async_read_some(into, kNothrow);
  co_return std::pair(ec, n);
}

asio::awaitable<std::pair<beast::error_code, std::size_t>> write_gateway_some(
    GatewayStream& stream, const std::vector<asio::const_buffer>& buffers) {
  auto [ec, n] = co_await stream.async_write_some(buffers, kNothrow);
  co_return std::pair(ec, n);
}

}  // namespace mrvn::gateway
