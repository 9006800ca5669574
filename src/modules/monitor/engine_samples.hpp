// The latest metrics sample of every running engine: probed by the GPU
// timeline task, read by the live stats stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine_metrics/engine_sample.hpp"

namespace mrvn::monitor {

/// Probes in flight at once.
inline constexpr std::size_t kMaxConcurrentProbes = 8;

/// A copy of the latest engine samples, in workload id order (read even
/// when an earlier holder failed).
std::vector<engine_metrics::EngineSample> copy_latest_engine_samples();

/// Replaces every latest engine sample with `samples`, keyed by workload id.
void replace_latest_engine_samples(const std::vector<engine_metrics::EngineSample>& samples);

/// Drops the latest sample of an engine that ended.
void forget_latest_engine_sample(const std::string& workload_id);

/// One round of engine probes: waits for the process-wide probe lock (one
/// timeline task of the process probes at a time), probes every registered
/// engine stamped `tick_ms`, at most `kMaxConcurrentProbes` at once, logs
/// each failed probe as a warning, replaces the latest samples with this
/// round's and gives them in workload id order.
[[nodiscard]] boost::asio::awaitable<std::vector<engine_metrics::EngineSample>> probe_engines(std::int64_t tick_ms);

}  // namespace mrvn::monitor
