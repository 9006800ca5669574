/*
 * Builds an engine's /metrics URL, fetches it with a 1-second HTTP client and turns the body into
 * an EngineSample, mapping each failure to short text. The overload without a client builds its
 * own client per call and delegates to the overload that takes one.
 */
#include "engine_metrics/engine_probe.hpp"

#include <chrono>

#include "lib/text.hpp"

namespace mrvn::engine_metrics {

namespace {

using ProbeResult = std::expected<std::optional<EngineSample>, std::string>;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

std::string status_error(unsigned status) { return "HTTP " + std::to_string(status); }

}  // namespace

// The options are fixed, so creation fails only if this configuration itself is rejected, and a
// fixed message reports it.
std::expected<http::HttpClient, std::string> new_engine_metrics_http_client() {
  http::HttpClientOptions options;
  options.timeout = std::chrono::seconds(1);
  auto built = http::HttpClient::create(options);
  if (!built) {
    return std::expected<http::HttpClient, std::string>(std::unexpect,
                                                        "static engine metrics HTTP client configuration is valid");
  }
  return std::expected<http::HttpClient, std::string>(*built);
}

std::string engine_metrics_url(const std::string& engine_host, std::uint16_t port) {
  const bool ipv6 = engine_host.find(':') != std::string::npos && !engine_host.starts_with('[');
  std::string url = "http://";
  url += ipv6 ? "[" + engine_host + "]" : engine_host;
  url += ":" + std::to_string(port) + "/metrics";
  return url;
}

boost::asio::awaitable<ProbeResult> probe_engine_metrics(EngineMetricsEntry target, std::int64_t ts) {
  const auto client = new_engine_metrics_http_client();
  if (!client) co_return std::unexpected(client.error());
  auto probing = probe_engine_metrics(*client, std::move(target), ts);
  co_return co_await std::move(probing);
}

boost::asio::awaitable<ProbeResult> probe_engine_metrics(http::HttpClient client, EngineMetricsEntry target,
                                                         std::int64_t ts) {
  // Without a profile there are no metric names to look for, so no request is made.
  if (!target.profile) co_return std::nullopt;
  http::HttpRequest request;
  request.url = engine_metrics_url(target.engine_host, target.port);
  request.max_body = kEngineMetricsBodyLimit;
  auto fetched = client.get(std::move(request));
  http::HttpResult<http::HttpResponse> answer = co_await std::move(fetched);
  if (!answer) {
    const http::HttpError& error = answer.error();
    // Only an oversized body gets special handling; every other failure passes on the client's
    // message.
    if (error.kind != http::HttpErrorKind::BodyTooLarge) co_return std::unexpected(error.message);
    // The status decides first, as for a body that fits.
    if (error.status != 0 && !is_success(error.status)) co_return std::unexpected(status_error(error.status));
    // The text matches kEngineMetricsBodyLimit, which is 1024 * 1024 bytes.
    co_return std::unexpected(std::string("response exceeded 1 MiB"));
  }
  if (!is_success(answer->status)) co_return std::unexpected(status_error(answer->status));
  if (!text::is_valid_utf8(answer->body)) co_return std::unexpected(std::string("response is not UTF-8"));
  EngineSample sample = engine_sample_from_metrics(answer->body, *target.profile, ts, std::move(target.workload_id),
                                                   std::move(target.gpu_ids));
  // A sample with none of the three metrics is dropped, so a server without them yields nothing. A
  // KV cache value outside 0 to 1 counts as missing here too.
  if (!sample.kvCachePct && !sample.numRunning && !sample.numWaiting) co_return std::nullopt;
  co_return std::optional<EngineSample>(std::move(sample));
}

}  // namespace mrvn::engine_metrics
