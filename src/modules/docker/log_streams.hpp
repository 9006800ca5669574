// Container log streams: "cmd:log_stream_start" follows a container's log
// and sends it as numbered "worker:log_chunk" events until the log ends,
// "cmd:log_stream_stop" aborts it, or the session's channel closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "module/worker_module.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/task.hpp"

namespace mrvn::docker {

/// Streams admitted at once.
inline constexpr std::size_t kMaxLogStreams = 32;
/// Longest wait of received bytes before they are sent.
inline constexpr rt::Duration kLogFlushInterval = std::chrono::milliseconds(500);
/// A buffer of this many bytes or more is sent at once.
inline constexpr std::size_t kLogFlushBytes = 65536;

/// One running stream: its task and the token that tells it from a later
/// stream started under the same id.
struct LogStreamEntry {
  std::uint64_t token = 0;
  rt::TaskHandle<void> task;
};

struct LogStreams {
  std::map<std::string, LogStreamEntry> entries;
  std::uint64_t next_token = 1;
};

/// The module's streams by stream id, shared with the stream tasks.
using LogStreamTable = rt::PoisonableMutex<LogStreams>;
using LogStreamTablePtr = std::shared_ptr<LogStreamTable>;

/// "worker:log_chunk" {nodeId, streamId, seq, data, eof (last chunk only),
/// error (last chunk of a failed stream only)}, offered without waiting.
void emit_log_chunk(const module::OutboundSender& outbound, const std::string& node_id, const std::string& stream_id,
                    std::uint64_t seq, std::string_view data, bool eof, const std::optional<std::string>& error);

/// Starts a stream under `stream_id`: refuses with "log-stream lock
/// poisoned" or "too many log streams" (32 running). A stream already
/// running under that id is aborted and replaced.
std::expected<void, std::string> start_log_stream(const LogStreamTablePtr& table, docker::DockerClient client,
                                                  module::ModuleContextPtr ctx, std::string container_id,
                                                  std::string stream_id, std::uint64_t tail);

/// Aborts and forgets the stream; false when none runs under that id.
bool stop_log_stream(LogStreamTable& table, const std::string& stream_id);

/// The task of one stream (see the file comment); on ending by itself it
/// removes its table entry while the entry still names it (`token`).
[[nodiscard]] boost::asio::awaitable<void> stream_container_logs(docker::DockerClient client,
                                                                 module::ModuleContextPtr ctx,
                                                                 std::string container_id, std::string stream_id,
                                                                 std::uint64_t tail, LogStreamTablePtr table,
                                                                 std::uint64_t token);

}  // namespace mrvn::docker
