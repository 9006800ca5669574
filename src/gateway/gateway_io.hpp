// The HTTP reads and writes on the data gateway's TLS stream. Beast's
// composed operations over Asio's TLS stream are large instantiations, one
// per operation and message type; here the reads are compiled once, and
// every write runs Beast's serializer over one plain write of buffers, so
// callers instantiate no TLS operation.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/data_gateway_context.hpp"

namespace mrvn::gateway {

using EmptyResponse = boost::beast::http::response<boost::beast::http::empty_body>;
using StringResponse = boost::beast::http::response<boost::beast::http::string_body>;
using EmptyResponseSerializer = boost::beast::http::response_serializer<boost::beast::http::empty_body>;
using BufferResponseSerializer = boost::beast::http::response_serializer<boost::beast::http::buffer_body>;
using RequestBodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

/// The TLS server handshake.
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code> gateway_handshake(GatewayStream& stream);

/// The TLS close_notify, and the wait for the client's (under the stream's
/// time limit).
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code> gateway_shutdown(GatewayStream& stream);

/// `http::async_read_header`: the head of the next request.
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code> read_request_head(GatewayStream& stream,
                                                                                 boost::beast::flat_buffer& buffer,
                                                                                 RequestHeadParser& parser);

/// `http::async_read_some`: the next part of a request's body, at most what
/// `buffer` holds and one read of 64 KiB.
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code> read_request_body_some(
    GatewayStream& stream, boost::beast::flat_buffer& buffer, RequestBodyParser& parser);

/// One read of raw bytes: the error and the count.
[[nodiscard]] boost::asio::awaitable<std::pair<boost::beast::error_code, std::size_t>> read_gateway_bytes(
    GatewayStream& stream, boost::asio::mutable_buffer into);

/// One `async_write_some` of `buffers`: the error and the bytes written.
[[nodiscard]] boost::asio::awaitable<std::pair<boost::beast::error_code, std::size_t>> write_gateway_some(
    GatewayStream& stream, const std::vector<boost::asio::const_buffer>& buffers);

/// Writes all of `data` as TLS records straight from the stream's TLS
/// session to its socket: the records leave one after another, each
/// encrypted from `data` into the session's record buffer and sent from
/// there, and the writer waits for the socket only when its buffer is full.
/// No other operation may run on the stream meanwhile. After an error the
/// stream may hold a record in part and is only fit to be closed.
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code> write_gateway_records(GatewayStream& stream,
                                                                                   boost::asio::const_buffer data);

/// Called with "record" for each record `write_gateway_records` writes and
/// "socket wait" for each wait for room in the socket's buffer.
using GatewayWriteTestHook = void (*)(std::string_view step);
void set_gateway_write_hook_for_test(GatewayWriteTestHook hook);

/// What `http::async_write` (`head_only`: `http::async_write_header`) of a
/// serializer does: writes until the serializer is done (or its head is),
/// ending early with need_buffer when a buffer body's piece is written and
/// more is to come.
template <bool isRequest, class Body, class Fields>
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code> write_serialized(
    GatewayStream& stream, boost::beast::http::serializer<isRequest, Body, Fields>& serializer, bool head_only) {
  serializer.split(head_only);
  std::vector<boost::asio::const_buffer> pieces;
  for (;;) {
    if (head_only ? serializer.is_header_done() : serializer.is_done()) co_return boost::beast::error_code();
    boost::beast::error_code ec;
    pieces.clear();
    auto collect = [&pieces](boost::beast::error_code&, const auto& buffers) {
      for (const auto piece : boost::beast::buffers_range_ref(buffers)) pieces.emplace_back(piece);
    };
    serializer.next(ec, collect);
    if (ec) co_return ec;
    if (pieces.empty()) continue;
    auto [wec, written] = co_await write_gateway_some(stream, pieces);
    if (wec) co_return wec;
    serializer.consume(written);
  }
}

/// `http::async_write` of a whole answer.
template <bool isRequest, class Body, class Fields>
[[nodiscard]] boost::asio::awaitable<boost::beast::error_code> write_message(
    GatewayStream& stream, boost::beast::http::message<isRequest, Body, Fields>& message) {
  boost::beast::http::serializer<isRequest, Body, Fields> serializer(message);
  co_return co_await write_serialized(stream, serializer, false);
}

}  // namespace mrvn::gateway
