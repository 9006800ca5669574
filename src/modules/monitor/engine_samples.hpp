// The latest metrics sample of every running engine: probed by the GPU
// timeline task, read by the live stats stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "engine_metrics/engine_sample.hpp"
#include "http/http_client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::monitor {

/// Probes in flight at once.
inline constexpr std::size_t kMaxConcurrentProbes = 8;

/// The worker's latest engine samples and the lock that lets one timeline
/// task of the process probe at a time. Shared by every session.
class EngineSamples {
 public:
  /// Probes the engines entered in `registry`.
  explicit EngineSamples(engine_metrics::EngineMetricsRegistryPtr registry);

  /// The client of every probe (1 s per request), or why there is none.
  const std::expected<http::HttpClient, std::string>& client() const { return client_; }

  /// A copy of the latest engine samples, in workload id order (read even
  /// when an earlier holder failed).
  std::vector<engine_metrics::EngineSample> copy_latest() const;

  /// Replaces every latest engine sample with `samples`, keyed by workload
  /// id.
  void replace_latest(const std::vector<engine_metrics::EngineSample>& samples);

  /// Drops the latest sample of an engine that ended.
  void forget(const std::string& workload_id);

  /// One round of engine probes: waits for the probe lock, probes every
  /// registered engine stamped `tick_ms`, at most `kMaxConcurrentProbes` at
  /// once, logs each failed probe as a warning, replaces the latest samples
  /// with this round's and gives them in workload id order. The object
  /// must outlive the round.
  [[nodiscard]] boost::asio::awaitable<std::vector<engine_metrics::EngineSample>> probe(std::int64_t tick_ms);

 private:
  engine_metrics::EngineMetricsRegistryPtr registry_;
  std::expected<http::HttpClient, std::string> client_;
  mutable rt::PoisonableMutex<std::map<std::string, engine_metrics::EngineSample>> latest_;
  rt::AsyncMutex probe_lock_;
};

using EngineSamplesPtr = std::shared_ptr<EngineSamples>;

}  // namespace mrvn::monitor
