#include "gateway/relay_engine.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/gateway_io.hpp"
#include "lib/text.hpp"

namespace mrvn::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayChunk = 64 * 1024;
// Small answers fit the first chunk, and with their head one TLS record.
constexpr std::size_t kFirstRelayChunk = 15 * 1024;

std::string lower_name(const http::fields::value_type& field) {
  return text::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size()));
}

bool dropped_request_header(std::string_view name) {
  return name == "host" || name == "authorization" || name == "content-length" || name == "accept-encoding" ||
         name == "expect";
}

// A new connection to the engine: to the address itself when the host is
// one, otherwise through the resolver.
asio::awaitable<std::optional<GatewayError>> connect_engine(beast::tcp_stream& upstream, const RelayPlan& plan) {
  boost::system::error_code address_ec;
  const auto address = asio::ip::make_address(plan.host, address_ec);
  if (!address_ec) {
    const tcp::endpoint endpoint(address, plan.port);
    auto [cec] = co_await upstream.async_connect(endpoint, kNothrow);
    if (cec) co_return GatewayError::engine_unreachable(cec.message());
  } else {
    tcp::resolver resolver(upstream.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(plan.host, std::to_string(plan.port), kNothrow);
    if (rec) co_return GatewayError::engine_unreachable(rec.message());
    auto [cec, endpoint] = co_await upstream.async_connect(endpoints, kNothrow);
    (void)endpoint;
    if (cec) co_return GatewayError::engine_unreachable(cec.message());
  }
  boost::system::error_code nodelay_ec;
  upstream.socket().set_option(tcp::no_delay(true), nodelay_ec);
  co_return std::nullopt;
}

// Requests that may be sent again when a reused connection turns out to be
// closed before any answer arrived.
bool replayable(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
         method == http::verb::trace;
}

// The connection serves a later request once the engine's whole answer is
// read and the engine keeps the connection open.
void keep_engine_connection(EngineConnectionPool* pool, const RelayPlan& plan, std::unique_ptr<beast::tcp_stream>& upstream,
                            const http::response_parser<http::buffer_body>& parser, const beast::flat_buffer& buffer) {
  if (pool != nullptr && parser.is_done() && parser.keep_alive() && buffer.size() == 0 &&
      parser.get().result_int() >= 200) {
    pool->put(plan.host, plan.port, std::move(upstream));
  }
}

// Puts the next piece of the engine's answer into the parser's body buffer.
// What the engine already sent is parsed in place: a read that needs no
// socket would still cost a round through the scheduler.
asio::awaitable<beast::error_code> read_answer_piece(beast::tcp_stream& upstream, beast::flat_buffer& buffer,
                                                     http::response_parser<http::buffer_body>& parser) {
  if (buffer.size() > 0) {
    const std::size_t room = parser.get().body().size;
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    if (ec) co_return ec;
    if (parser.is_done() || parser.get().body().size != room) co_return ec;
  }
  // One read's worth, not a full buffer: a stream's events pass as they come.
  auto [ec, n] = co_await http::async_read_some(upstream, buffer, parser, kNothrow);
  (void)n;
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

}  // namespace

// Sends the request to the engine and streams its answer to the client.
asio::awaitable<UpstreamResult> relay_to_engine(GatewayStream& client, http::request<http::string_body>& request,
                                                const RelayPlan& plan, EngineConnectionPool* pool) {
  UpstreamResult out;
  const auto ex = co_await asio::this_coro::executor;

  http::request<http::string_body> up;
  up.version(11);
  up.method_string(request.method_string());
  up.target(plan.rest);
  const auto tokens = collect_connection_tokens(request);
  for (const auto& field : request) {
    const std::string name = lower_name(field);
    if (is_hop_by_hop_header(name, tokens) || dropped_request_header(name)) continue;
    up.insert(field.name_string(), field.value());
  }
  const bool bracket = plan.host.find(':') != std::string::npos;
  up.set(http::field::host, (bracket ? "[" + plan.host + "]" : plan.host) + ":" + std::to_string(plan.port));
  up.body() = std::move(request.body());
  if (!up.body().empty() || request.has_content_length() || request.chunked()) {
    up.content_length(up.body().size());
  }

  // A kept-alive connection first; when the engine had closed it, a new
  // one, as long as nothing of the request can have reached the engine
  // (or the request may be repeated).
  std::unique_ptr<beast::tcp_stream> upstream;
  beast::flat_buffer up_buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (bool first = true;; first = false) {
    upstream.reset();
    // A request that may be sent again finds a connection the engine closed
    // by reading from it (and goes again on a new one): no check up front.
    if (first && pool != nullptr) upstream = pool->take(plan.host, plan.port, !replayable(request.method()));
    const bool reused = upstream != nullptr;
    if (!reused) {
      upstream = std::make_unique<beast::tcp_stream>(ex);
      if (auto failed = co_await connect_engine(*upstream, plan)) {
        out.error = std::move(*failed);
        co_return out;
      }
    }
    auto [wec, wn] = co_await http::async_write(*upstream, up, kNothrow);
    if (wec) {
      if (reused && (wn == 0 || replayable(request.method()))) continue;
      out.error = GatewayError::engine_unreachable(wec.message());
      co_return out;
    }
    up_buffer.clear();
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    if (request.method() == http::verb::head) parser->skip(true);
    auto [hec, hn] = co_await http::async_read_header(*upstream, up_buffer, *parser, kNothrow);
    (void)hn;
    if (hec) {
      const bool closed = hec == http::error::end_of_stream || hec == asio::error::connection_reset ||
                          hec == asio::error::eof || hec == asio::error::broken_pipe;
      if (reused && closed && up_buffer.size() == 0 && replayable(request.method())) continue;
      out.error = GatewayError::engine_unreachable(hec.message());
      co_return out;
    }
    break;
  }
  const auto& head = parser->get();
  http::response<http::buffer_body> response;
  response.version(request.version());
  response.result(head.result_int());
  response.reason(head.reason());
  const auto response_tokens = collect_connection_tokens(head);
  for (const auto& field : head) {
    const std::string name = lower_name(field);
    if (is_hop_by_hop_header(name, response_tokens) || name == "content-length") continue;
    response.insert(field.name_string(), field.value());
  }
  const unsigned status = head.result_int();
  const bool no_body =
      request.method() == http::verb::head || (status >= 100 && status < 200) || status == 204 || status == 304;
  const bool keep = request.keep_alive();
  response.keep_alive(keep);

  BufferResponseSerializer serializer(response);
  if (no_body) {
    keep_engine_connection(pool, plan, upstream, *parser, up_buffer);
    response.body().data = nullptr;
    response.body().size = 0;
    response.body().more = false;
    const auto ec = co_await write_serialized(client, serializer, false);
    out.keep_alive = !ec && keep;
    co_return out;
  }

  response.chunked(true);
  // The head goes out together with the first piece of the body when that
  // came with the engine's head (one TLS record, one send); otherwise at
  // once, so that the client of a slow stream sees the status first.
  if (up_buffer.size() == 0 && !parser->is_done()) {
    if (co_await write_serialized(client, serializer, true)) co_return out;
  }
  // Out of the coroutine frame, and small until the answer proves large.
  std::size_t chunk_size = kFirstRelayChunk;
  auto chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
  parser->eager(true);
  while (!parser->is_done()) {
    parser->get().body().data = chunk.get();
    parser->get().body().size = chunk_size;
    // The engine failed mid-answer: the client sees the connection end
    // without the last chunk, never a body that looks complete.
    if (const auto ec = co_await read_answer_piece(*upstream, up_buffer, *parser)) co_return out;
    const std::size_t got = chunk_size - parser->get().body().size;
    if (got == 0) continue;
    // The last piece carries the last chunk in the same write.
    const bool done = parser->is_done();
    if (done) keep_engine_connection(pool, plan, upstream, *parser, up_buffer);
    response.body().data = chunk.get();
    response.body().size = got;
    response.body().more = !done;
    auto wc = co_await write_serialized(client, serializer, false);
    if (wc == http::error::need_buffer) wc = {};
    if (done) {
      out.keep_alive = !wc && keep;
      co_return out;
    }
    if (wc) co_return out;
    if (got == chunk_size && chunk_size < kRelayChunk) {
      chunk_size = kRelayChunk;
      chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    }
  }
  keep_engine_connection(pool, plan, upstream, *parser, up_buffer);
  response.body().data = nullptr;
  response.body().size = 0;
  response.body().more = false;
  const auto fc = co_await write_serialized(client, serializer, false);
  out.keep_alive = !fc && keep;
  co_return out;
}

}  // namespace mrvn::gateway
