/*
 * Routes one request whose head is already parsed on a data gateway connection. Paths under "/v2/"
 * go to the registry front when one is set, and paths under "/files/" are refused. Every other
 * request passes the token check and route lookup in plan_engine_relay, is admitted on the stream
 * counter, has its body read under the shared body budget, and is relayed with relay_to_engine. A
 * refusal that leaves a body unread drains it for a while before the connection closes. Each path
 * yields whether the connection may carry another request.
 */
#include "gateway/relay.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/gateway_io.hpp"
#include "gateway/relay_engine.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/hmac.hpp"

namespace mrvn::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The most one read of a request's body adds to it beyond what is buffered.
constexpr std::uint64_t kBodyReadStep = 65536;

// The query is cut off, so "/engine/8080/metrics?x=1" gives "/engine/8080/metrics".
std::string_view path_of(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Releases what an admitted relay holds on every exit path.
struct StreamHold {
  // The counter is released when the hold goes out of scope, so every co_return after a successful
  // try_admit gives the admission back.
  GatewayStreamCounter* counter;
  ~StreamHold() {
    if (counter != nullptr) counter->release();
  }
};

}  // namespace

// For example, "/engine/+8080/v1/models?a=b" gives port 8080 and rest "/v1/models?a=b".
// "/engine/8080" without a slash after the port gives none.
std::optional<std::pair<std::uint16_t, std::string>> parse_engine_target(std::string_view target) {
  constexpr std::string_view kPrefix = "/engine/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  const std::string_view remainder = target.substr(kPrefix.size());
  const std::size_t slash = remainder.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = remainder.substr(0, slash);
  // std::from_chars takes no leading '+', so it is stripped here; a lone "+" leaves nothing and is
  // refused on the next line.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // A port above 65535 does not fit in uint16 and fails with an error code; port 0 and trailing
  // non-digits such as "80a" are refused too.
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return std::pair{port, std::string(remainder.substr(slash))};
}

std::expected<RelayPlan, GatewayError> plan_engine_relay(const http::request_header<>& request,
                                                         const DataGatewayContext& context) {
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = path_of(target);
  // The scrape token is tried only for a GET whose path ends in "/metrics"; the data token is
  // accepted for any request.
  const bool metrics_scrape = request.method() == http::verb::get && path.ends_with("/metrics");

  const auto token = extract_bearer_token(request);
  if (!token) return std::unexpected(GatewayError::unauthorized());
  bool accepted = constant_time_eq(*token, *context.data_token.get());
  if (!accepted && metrics_scrape) {
    const auto scrape = context.metrics_scrape_token.get();
    // While no scrape token is set, only the data token is accepted.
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
    // A poisoned route table refuses every port, as if no route existed.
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
  // The drain runs for at most two seconds and 2 * kRelayBodyCap bytes, whichever ends first. A
  // read error, including the expiry, stops it.
  lowest.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  std::uint64_t dropped = 0;
  while (dropped < 2 * kRelayBodyCap) {
    auto [ec, n] = co_await read_gateway_bytes(stream, asio::buffer(sink));
    if (ec) break;
    dropped += n;
  }
  lowest.expires_never();
}

}  // namespace

namespace {

// Writes a refusal; to a HEAD request its head only (the Content-Length
// stays the one a GET gets).
asio::awaitable<beast::error_code> write_refusal(GatewayStream& stream, const GatewayError& error,
                                                 const http::request_header<>& request, bool keep) {
  auto response = gateway_error_response(error, request.version());
  response.keep_alive(keep);
  http::response_serializer<http::string_body> serializer(response);
  co_return co_await write_serialized(stream, serializer, request.method() == http::verb::head);
}

}  // namespace

asio::awaitable<bool> write_gateway_error(GatewayStream& stream, const GatewayError& error,
                                          const RequestHeadParser& parser) {
  // A body still unread forbids keep-alive: the connection closes once the refusal is written and
  // the body is drained.
  const bool body_unread = !parser.is_done();
  const bool keep = !body_unread && parser.get().keep_alive();
  const auto ec = co_await write_refusal(stream, error, parser.get(), keep);
  if (!ec && body_unread) co_await discard_unread_body(stream);
  co_return !ec && keep;
}

asio::awaitable<bool> route_data_gateway_request(GatewayStream& stream, beast::flat_buffer& buffer,
                                                 RequestHeadParser& parser, DataGatewayContext& context,
                                                 const std::optional<std::string>& peer_node_id,
                                                 RelaySession& session) {
  const auto& head = parser.get();
  const std::string_view target(head.target().data(), head.target().size());
  const std::string_view path = path_of(target);
  if (path.starts_with("/v2/")) {
    // Without a registry callback, "/v2/" paths get RouteNotFound like any unknown route.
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

  // Admission is refused, for example while draining, before any body is read, so nothing needs
  // releasing here.
  if (!context.streams->try_admit()) {
    {
      const GatewayError refusal = GatewayError::draining();
      co_return co_await write_gateway_error(stream, refusal, parser);
    }
  }
  StreamHold hold{context.streams.get()};
  auto in_flight = context.relay->begin();

  const auto declared = parser.content_length();
  // A declared length above the cap is refused before any byte of the body is read.
  if (declared && *declared > kRelayBodyCap) {
    {
      const GatewayError refusal = GatewayError::payload_too_large();
      co_return co_await write_gateway_error(stream, refusal, parser);
    }
  }
  // The body is read only while the budget of all relayed bodies holds it.
  RelayBodyBudget::Hold body_hold(*context.relay_bodies);
  // A declared length is held in the budget in full up front; when the budget cannot take it, the
  // answer is SessionBusy.
  if (declared && !body_hold.grow_to(*declared)) {
    {
      const GatewayError refusal = GatewayError::session_busy();
      co_return co_await write_gateway_error(stream, refusal, parser);
    }
  }
  if (!parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    // A failed interim 100 Continue write ends the connection.
    if (co_await write_message(stream, go_on)) co_return false;
  }

  RequestBodyParser body_parser(std::move(parser));
  // A body longer than kRelayBodyCap ends the read with http::error::body_limit.
  body_parser.body_limit(kRelayBodyCap);
  beast::error_code ec;
  bool over_budget = false;
  // A request without a body is complete with its head. A body of declared
  // length is held as a whole above (the parser reserves it at once); one of
  // unknown length grows in steps held before the string grows.
  while (!body_parser.is_done()) {
    auto& body = body_parser.get().body();
    if (!declared) {
      const std::uint64_t size = body.size();
      // Example: with an empty body and 1000 bytes buffered, room is 66536. next is
      // max(bit_ceil(66536) = 131072, twice the capacity), capped at kRelayBodyCap. It is held
      // before reserve, so the string never grows past what the budget granted.
      const std::uint64_t room = std::min<std::uint64_t>(kRelayBodyCap - size, kBodyReadStep + buffer.size());
      if (body.capacity() - size < room) {
        // Powers of two up to the cap, so the string allocates exactly this.
        const std::uint64_t next = std::min<std::uint64_t>(
            std::max<std::uint64_t>(std::bit_ceil(size + room), 2 * body.capacity()), kRelayBodyCap);
        if (!body_hold.grow_to(next)) {
          over_budget = true;
          break;
        }
        body.reserve(next);
      }
    }
    ec = co_await read_request_body_some(stream, buffer, body_parser);
    if (ec) break;
    // The capacity is checked again after each read, because the parser may have grown the string
    // itself.
    if (!body_hold.grow_to(body_parser.get().body().capacity())) {
      over_budget = true;
      break;
    }
  }
  if (over_budget) {
    // Swapping with an empty string frees the body's memory before its hold is dropped from the
    // budget.
    std::string().swap(body_parser.get().body());
    body_hold.release();
    const GatewayError refusal = GatewayError::session_busy();
    // write_refusal yields an error code, so the drain runs only when the refusal was written.
    if (!co_await write_refusal(stream, refusal, body_parser.get(), false)) co_await discard_unread_body(stream);
    co_return false;
  }
  // A body that passed the cap without a declared length is refused as too large and drained.
  if (ec == http::error::body_limit) {
    const GatewayError refusal = GatewayError::payload_too_large();
    if (!co_await write_refusal(stream, refusal, body_parser.get(), false)) co_await discard_unread_body(stream);
    co_return false;
  }
  if (ec) {
    // Any other read failure is answered with no drain, since the stream has already failed.
    const GatewayError refusal = GatewayError::engine_unreachable("read request body: " + ec.message());
    (void)co_await write_refusal(stream, refusal, body_parser.get(), false);
    co_return false;
  }

  auto result = co_await relay_to_engine(context.clock, stream, body_parser.get(), *plan, session, body_hold);
  // Buffers grown by a large answer are freed between requests, on every outcome of the relay.
  session.trim();
  if (result.error) {
    // A relay error is answered with a refusal that keeps the client's keep-alive choice; the body
    // has been read in full by now.
    const bool keep = body_parser.get().keep_alive();
    const auto wec = co_await write_refusal(stream, *result.error, body_parser.get(), keep);
    co_return !wec && keep;
  }
  co_return result.keep_alive;
}

}  // namespace mrvn::gateway
