// The data gateway's router and engine relay: registry paths to the
// registry front, the bearer-token check, and "/engine/{port}/{rest}"
// relayed to the engine behind that host port with its answer streamed
// back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>

#include "gateway/data_gateway_context.hpp"
#include "gateway/gateway_error.hpp"

namespace mrvn::gateway {

/// Where a relayed request goes.
struct RelayPlan {
  std::string host;
  std::uint16_t port = 0;
  /// Path and query from the slash after the port.
  std::string rest;
};

/// What one gateway connection keeps from one relayed request to the next:
/// the engine connection it used last (back to the pool when the gateway
/// connection ends or turns to another engine) and the relay's buffers.
/// Used by one connection's task only.
class RelaySession {
 public:
  explicit RelaySession(EngineConnectionPool* pool) : pool_(pool) {}
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;
  ~RelaySession();

  /// The kept connection when it goes to `host`:`port`, else one from the
  /// pool, else null. With `check_open` one the engine closed is dropped.
  std::unique_ptr<EngineSocket> take(const std::string& host, std::uint16_t port, bool check_open);
  /// Keeps `stream`, idle after a whole answer, for the next request.
  void keep(const std::string& host, std::uint16_t port, std::unique_ptr<EngineSocket> stream);
  /// Frees what a large answer grew, once a request is done.
  void trim();

  /// What the engine sent that is not parsed yet.
  boost::beast::flat_buffer engine_buffer;
  /// Heads written out.
  std::string text;
  /// The first piece of each answer's body, with room for its head and
  /// framing, and its size.
  std::unique_ptr<char[]> chunk;
  std::size_t chunk_capacity = 0;
  /// The buffers of one write to the client.
  std::vector<boost::asio::const_buffer> pieces;

 private:
  EngineConnectionPool* pool_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<EngineSocket> kept_;
};

/// Token check and route lookup of a request that is not for the registry
/// front: Unauthorized, RouteNotFound, or where to relay it.
[[nodiscard]] std::expected<RelayPlan, GatewayError> plan_engine_relay(
    const boost::beast::http::request_header<>& request, const DataGatewayContext& context);

/// The port of "/engine/{port}/…" (decimal, 1–65535, a leading "+" allowed)
/// and the rest from the slash after it.
[[nodiscard]] std::optional<std::pair<std::uint16_t, std::string>> parse_engine_target(std::string_view target);

/// Answers one request whose head `parser` has read: the registry front,
/// a refusal, or the relay. Yields whether the connection may carry
/// another request. Never throws for a request's own failure.
[[nodiscard]] boost::asio::awaitable<bool> route_data_gateway_request(GatewayStream& stream,
                                                                      boost::beast::flat_buffer& buffer,
                                                                      RequestHeadParser& parser,
                                                                      DataGatewayContext& context,
                                                                      const std::optional<std::string>& peer_node_id,
                                                                      RelaySession& session);

/// Writes a refusal; yields whether the connection may go on (false when
/// the write failed or the request's body was left unread).
[[nodiscard]] boost::asio::awaitable<bool> write_gateway_error(GatewayStream& stream, const GatewayError& error,
                                                               const RequestHeadParser& parser);

}  // namespace mrvn::gateway
