// Probing a launched engine's Prometheus-text /metrics endpoint for the GPU
// timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "engine_metrics/engine_sample.hpp"
#include "http/http_client.hpp"

namespace mrvn::engine_metrics {

/// The longest metrics body read.
inline constexpr std::size_t kEngineMetricsBodyLimit = 1024 * 1024;

/// An HTTP client for engine metrics requests (1 s per request); the error
/// when it cannot be built is "static engine metrics HTTP client
/// configuration is valid". The telemetry holds one for all its probes.
std::expected<http::HttpClient, std::string> new_engine_metrics_http_client();

/// Samples one engine through an engine metrics client of its own: GET
/// "http://{engine_host}:{port}/metrics". Errors: "HTTP {status}" for a
/// status outside 200-299, "response exceeded 1 MiB", "response is not
/// UTF-8", or the client's text (connection refused, timed out). Nothing
/// when the target has no profile or its text holds none of the three
/// metrics; otherwise the sample stamped `ts` with the target's workload id
/// and GPU ids. Throws operation_aborted when cancelled.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<EngineSample>, std::string>> probe_engine_metrics(
    EngineMetricsEntry target, std::int64_t ts);

/// The same through `client` (tests use shorter limits).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<EngineSample>, std::string>> probe_engine_metrics(
    http::HttpClient client, EngineMetricsEntry target, std::int64_t ts);

/// "http://{host}:{port}/metrics", an IPv6 address in brackets.
std::string engine_metrics_url(const std::string& engine_host, std::uint16_t port);

}  // namespace mrvn::engine_metrics
