// The engine container of a benchmark job, seen through Docker: a watcher
// that reports once when it stops, and the excerpt of its last log lines
// for a failed run.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "modules/bench/pipeline/outcome.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::bench {

inline constexpr rt::Duration kEngineWatchPeriod = std::chrono::seconds(5);

/// Every `period` of `clock`, inspects the container; once its state says it is not
/// running, sends one `EngineStopEvent` (exit code, OOM flag) and ends.
/// Inspection errors and answers without a state are passed over.
boost::asio::awaitable<void> watch_engine_container(docker::DockerClient client, rt::ClockPtr clock,
                                                    std::string container_id, rt::Sender<EngineStopEvent> stops,
                                                    rt::Duration period = kEngineWatchPeriod);

/// The last 4096 bytes (from a character boundary) of the container's last
/// 200 log lines, both streams, invalid UTF-8 replaced; none when the logs
/// cannot be read or nothing was read.
boost::asio::awaitable<std::optional<std::string>> read_engine_log_excerpt(docker::DockerClient client,
                                                                            std::string container_id);

}  // namespace mrvn::bench
