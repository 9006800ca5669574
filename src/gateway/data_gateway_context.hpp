// The shared state of one data gateway run: the credentials the reload task
// swaps while connections read them, and the process's tables the relay
// uses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "gateway/engine_connection_pool.hpp"
#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/gateway_stream.hpp"
#include "gateway/engine_route_table.hpp"
#include "gateway/gateway_stream_counter.hpp"
#include "gateway/relay_body_budget.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::gateway {

/// A value replaced as a whole while readers keep the one they took.
template <class T>
class Swappable {
 public:
  explicit Swappable(T value = T{}) : value_(std::make_shared<const T>(std::move(value))) {}
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

using GatewayStream = boost::beast::ssl_stream<GatewayTcpStream>;
using RequestHeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

struct DataGatewayContext;

/// Serves one request under "/v2/" (the head read, the body not); yields
/// whether the connection may carry another request.
using RegistryHandler = std::function<boost::asio::awaitable<bool>(
    GatewayStream&, boost::beast::flat_buffer&, RequestHeadParser&, DataGatewayContext&, const std::optional<std::string>&)>;

struct DataGatewayContext {
  /// The clock of the connections' time limits (required).
  rt::ClockPtr clock;
  Swappable<std::string> data_token;
  Swappable<std::optional<std::string>> metrics_scrape_token;
  Swappable<std::string> source_node_id;
  EngineRouteTablePtr routes;
  GatewayStreamCounterPtr streams;
  EngineRelayCounterPtr relay;
  /// Idle connections to the engines, reused by later relayed requests.
  EngineConnectionPoolPtr engine_connections = std::make_shared<EngineConnectionPool>();
  /// The request body bytes relayed requests may hold at once.
  RelayBodyBudgetPtr relay_bodies = std::make_shared<RelayBodyBudget>();
  /// The registry front; none: paths under "/v2/" are not found.
  RegistryHandler registry;
};

using DataGatewayContextPtr = std::shared_ptr<DataGatewayContext>;

}  // namespace mrvn::gateway
