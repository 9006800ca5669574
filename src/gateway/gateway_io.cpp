#include "gateway/gateway_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

namespace mrvn::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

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
