#include "gateway/relay.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/transfer_grant.hpp"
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

std::string_view path_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string lower_name(const http::fields::value_type& field) {
  return text::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size()));
}

bool dropped_request_header(std::string_view name) {
  return name == "host" || name == "authorization" || name == "content-length" || name == "accept-encoding" ||
         name == "expect";
}

// Releases what an admitted relay holds on every exit path.
struct StreamHold {
  GatewayStreamCounter* counter;
  ~StreamHold() {
    if (counter != nullptr) counter->release();
  }
};

}  // namespace

std::optional<std::pair<std::uint16_t, std::string>> parse_engine_target(std::string_view target) {
  constexpr std::string_view kPrefix = "/engine/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  const std::string_view remainder = target.substr(kPrefix.size());
  const std::size_t slash = remainder.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = remainder.substr(0, slash);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return std::pair{port, std::string(remainder.substr(slash))};
}

std::expected<RelayPlan, GatewayError> plan_engine_relay(const http::request_header<>& request,
                                                         const DataGatewayContext& context) {
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = path_of(target);
  const bool metrics_scrape = request.method() == http::verb::get && path.ends_with("/metrics");

  const auto token = extract_bearer_token(request);
  if (!token) return std::unexpected(GatewayError::unauthorized());
  bool accepted = constant_time_eq(*token, *context.data_token.get());
  if (!accepted && metrics_scrape) {
    const auto scrape = context.metrics_scrape_token.get();
    accepted = scrape->has_value() && constant_time_eq(*token, **scrape);
  }
  if (!accepted) return std::unexpected(GatewayError::unauthorized());

  const auto parsed = parse_engine_target(target.empty() ? std::string_view("/") : target);
  if (!parsed) return std::unexpected(GatewayError::route_not_found());
  RelayPlan plan;
  plan.port = parsed->first;
  plan.rest = parsed->second;
  {
    const auto routes = context.routes->read();
    if (routes.poisoned()) return std::unexpected(GatewayError::route_not_found());
    const auto it = routes.routes().find(plan.port);
    if (it == routes.routes().end()) return std::unexpected(GatewayError::route_not_found());
    plan.host = it->second.engine_host;
  }
  return plan;
}

namespace {

// After a refusal that left the request body unread, reads and drops what
// the client still sends for a short while, so that closing does not reset
// the connection before the client has read the answer.
asio::awaitable<void> discard_unread_body(GatewayStream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  std::uint64_t dropped = 0;
  while (dropped < 2 * kRelayBodyCap) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNothrow);
    if (ec) break;
    dropped += n;
  }
  lowest.expires_never();
}

}  // namespace

asio::awaitable<bool> write_gateway_error(GatewayStream& stream, const GatewayError& error,
                                          const RequestHeadParser& parser) {
  auto response = gateway_error_response(error, parser.get().version());
  const bool body_unread = !parser.is_done();
  const bool keep = !body_unread && parser.get().keep_alive();
  response.keep_alive(keep);
  auto [ec, n] = co_await http::async_write(stream, response, kNothrow);
  (void)n;
  if (!ec && body_unread) co_await discard_unread_body(stream);
  co_return !ec && keep;
}

namespace {

struct UpstreamResult {
  bool keep_alive = false;
  std::optional<GatewayError> error;
};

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

// Fills the parser's body buffer with the next piece of the engine's answer.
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
  auto [ec, n] = co_await http::async_read(upstream, buffer, parser, kNothrow);
  (void)n;
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

// Sends the request to the engine and streams its answer to the client.
asio::awaitable<UpstreamResult> relay_to_engine(GatewayStream& client, const http::request<http::string_body>& request,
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
  up.body() = request.body();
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
    if (first && pool != nullptr) upstream = pool->take(plan.host, plan.port);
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

  http::response_serializer<http::buffer_body> serializer(response);
  if (no_body) {
    keep_engine_connection(pool, plan, upstream, *parser, up_buffer);
    response.body().data = nullptr;
    response.body().size = 0;
    response.body().more = false;
    auto [ec, n] = co_await http::async_write(client, serializer, kNothrow);
    (void)n;
    out.keep_alive = !ec && keep;
    co_return out;
  }

  response.chunked(true);
  // The head goes out together with the first piece of the body when that
  // came with the engine's head (one TLS record, one send); otherwise at
  // once, so that the client of a slow stream sees the status first.
  if (up_buffer.size() == 0 && !parser->is_done()) {
    auto [xec, xn] = co_await http::async_write_header(client, serializer, kNothrow);
    (void)xn;
    if (xec) co_return out;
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
    auto [wc, wm] = co_await http::async_write(client, serializer, kNothrow);
    (void)wm;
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
  auto [fc, fn] = co_await http::async_write(client, serializer, kNothrow);
  (void)fn;
  out.keep_alive = !fc && keep;
  co_return out;
}

}  // namespace

asio::awaitable<bool> route_data_gateway_request(GatewayStream& stream, beast::flat_buffer& buffer,
                                                 RequestHeadParser& parser, DataGatewayContext& context,
                                                 const std::optional<std::string>& peer_node_id) {
  const auto& head = parser.get();
  const std::string_view target(head.target().data(), head.target().size());
  const std::string_view path = path_of(target);
  if (path.starts_with("/v2/")) {
    if (context.registry) co_return co_await context.registry(stream, buffer, parser, context, peer_node_id);
    {
      const GatewayError refusal = GatewayError::route_not_found();
      co_return co_await write_gateway_error(stream, refusal, parser);
    }
  }
  if (path.starts_with("/files/")) {
    {
      const GatewayError refusal = GatewayError::route_not_found();
      co_return co_await write_gateway_error(stream, refusal, parser);
    }
  }
  auto plan = plan_engine_relay(head, context);
  if (!plan) co_return co_await write_gateway_error(stream, plan.error(), parser);

  if (!context.streams->try_admit()) {
    {
      const GatewayError refusal = GatewayError::draining();
      co_return co_await write_gateway_error(stream, refusal, parser);
    }
  }
  StreamHold hold{context.streams.get()};
  auto in_flight = context.relay->begin();

  if (const auto length = parser.content_length(); length && *length > kRelayBodyCap) {
    {
      const GatewayError refusal = GatewayError::payload_too_large();
      co_return co_await write_gateway_error(stream, refusal, parser);
    }
  }
  if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    auto [cec, cn] = co_await http::async_write(stream, go_on, kNothrow);
    (void)cn;
    if (cec) co_return false;
  }

  http::request_parser<http::string_body> body_parser(std::move(parser));
  body_parser.body_limit(kRelayBodyCap);
  beast::error_code ec;
  // A request without a body is complete with its head.
  if (!body_parser.is_done()) {
    auto [rec, rn] = co_await http::async_read(stream, buffer, body_parser, kNothrow);
    (void)rn;
    ec = rec;
  }
  if (ec == http::error::body_limit) {
    auto response = gateway_error_response(GatewayError::payload_too_large(), body_parser.get().version());
    response.keep_alive(false);
    auto [wec, wn] = co_await http::async_write(stream, response, kNothrow);
    (void)wn;
    if (!wec) co_await discard_unread_body(stream);
    co_return false;
  }
  if (ec) {
    auto response = gateway_error_response(GatewayError::engine_unreachable("read request body: " + ec.message()),
                                            body_parser.get().version());
    response.keep_alive(false);
    co_await http::async_write(stream, response, kNothrow);
    co_return false;
  }

  auto result = co_await relay_to_engine(stream, body_parser.get(), *plan, context.engine_connections.get());
  if (result.error) {
    auto response = gateway_error_response(*result.error, body_parser.get().version());
    const bool keep = body_parser.get().keep_alive();
    response.keep_alive(keep);
    auto [wec, wn] = co_await http::async_write(stream, response, kNothrow);
    (void)wn;
    co_return !wec && keep;
  }
  co_return result.keep_alive;
}

}  // namespace mrvn::gateway
