// The engine side of the relay: a kept-alive or new connection to the
// engine, the request sent on it, and the engine's answer streamed to the
// client.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/data_gateway_context.hpp"
#include "gateway/engine_connection_pool.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/relay.hpp"
#include "gateway/relay_body_budget.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::gateway {

struct UpstreamResult {
  bool keep_alive = false;
  /// Set when nothing of an answer was sent: the caller answers with it.
  std::optional<GatewayError> error;
};

/// Sends `request` to the engine of `plan` and streams the answer to
/// `client`: chunked to an HTTP/1.1 client; to an HTTP/1.0 client with the
/// engine's Content-Length when it gave one, else as the rest of the
/// connection (ended by the TLS close_notify). Engine connections and
/// buffers come from `session`. The request's body is freed, and
/// `body_hold` released, once the engine's answer has begun. The wait for
/// the client's close_notify runs on `clock`. Must run on the connection's
/// strand.
[[nodiscard]] boost::asio::awaitable<UpstreamResult> relay_to_engine(
    const rt::ClockPtr& clock, GatewayStream& client, boost::beast::http::request<boost::beast::http::string_body>& request,
    const RelayPlan& plan, RelaySession& session, RelayBodyBudget::Hold& body_hold);

}  // namespace mrvn::gateway
