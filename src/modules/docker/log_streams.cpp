/*
 * Follows one container's log in a reader task that feeds a bounded channel, and a batching loop
 * turns the pieces into numbered "worker:log_chunk" events. Bytes that are waiting are sent once
 * kLogFlushInterval has passed or once kLogFlushBytes have gathered. The shared table maps stream
 * ids to running tasks. Starting a stream spawns its task under the table's lock, and stopping one
 * aborts and erases it. A task that ends by itself erases its own entry, but only while that entry
 * still holds its token. A stream that reaches its end, fails or loses its reader sends a last
 * chunk marked eof. One whose outbound channel closes just stops.
 */
#include "modules/docker/log_streams.hpp"

#include <variant>

#include "json/value.hpp"
#include "lib/text.hpp"
#include "module/worker_events.hpp"
#include "runtime/channel.hpp"

namespace mrvn::docker {

namespace asio = boost::asio;

namespace {

// What the reader hands the batching loop: a piece, the end, or an error.
struct LogPiece {
  std::string data;
};
struct LogEnd {};
struct LogFailed {
  std::string text;
};
using LogItem = std::variant<LogPiece, LogEnd, LogFailed>;

// Pieces in flight between the reader and the batching loop.
constexpr std::size_t kReaderQueue = 64;
// A reader waits this long for room before it gives up.
constexpr rt::Duration kReaderSendLimit = std::chrono::hours(24);

// Opens a followed log of stdout and stderr that starts with the last `tail` lines, and passes
// each piece on. After the end or an error it sends one last item and returns. Any send result
// other than Queued also ends it, so the reader stops when the receiver is gone or no room comes
// within kReaderSendLimit.
asio::awaitable<void> read_log(docker::DockerClient client, rt::ClockPtr clock, std::string container_id,
                               std::uint64_t tail, rt::Sender<LogItem> out) {
  docker::LogsOptions options;
  options.follow = true;
  options.include_stdout = true;
  options.include_stderr = true;
  options.timestamps = false;
  options.since = 0;
  options.until = 0;
  options.tail = std::to_string(tail);
  auto opening = client.logs(container_id, std::move(options));
  auto opened = co_await std::move(opening);
  if (!opened) {
    LogItem failed = LogFailed{opened.error().to_string()};
    (void)co_await out.send_within(clock, std::move(failed), kReaderSendLimit);
    co_return;
  }
  docker::LogStream stream = std::move(*opened);
  for (;;) {
    auto reading = stream.next();
    auto piece = co_await std::move(reading);
    LogItem item;
    if (!piece) {
      item = LogFailed{piece.error().to_string()};
    } else if (!*piece) {
      item = LogEnd{};
    } else {
      item = LogPiece{std::move((*piece)->data)};
    }
    // Taken before the send, because the item is moved away by it.
    const bool last = !std::holds_alternative<LogPiece>(item);
    const rt::SendResult sent = co_await out.send_within(clock, std::move(item), kReaderSendLimit);
    if (sent != rt::SendResult::Queued || last) co_return;
  }
}

// Erases the entry of `stream_id` only when the entry's token matches. A stream that was replaced
// under the same id therefore leaves its successor's entry alone. A poisoned lock leaves the table
// as it is.
void remove_own_entry(LogStreamTable& table, const std::string& stream_id, std::uint64_t token) {
  auto guard = table.lock();
  if (!guard) return;
  auto found = (*guard)->entries.find(stream_id);
  if (found == (*guard)->entries.end() || found->second.token != token) return;
  // This task is ending: let it end by itself rather than abort it.
  found->second.task.detach();
  (*guard)->entries.erase(found);
}

}  // namespace

// The data goes through to_valid_utf8, since raw log bytes need not be valid UTF-8. "eof" and
// "error" appear only when set.
void emit_log_chunk(const module::OutboundSender& outbound, const std::string& node_id, const std::string& stream_id,
                    std::uint64_t seq, std::string_view data, bool eof, const std::optional<std::string>& error) {
  json::Value payload = json::Value::object();
  payload["nodeId"] = node_id;
  payload["streamId"] = stream_id;
  payload["seq"] = seq;
  payload["data"] = text::to_valid_utf8(data);
  if (eof) payload["eof"] = true;
  if (error) payload["error"] = *error;
  module::emit_worker_event(outbound, "worker:log_chunk", payload);
}

asio::awaitable<void> stream_container_logs(docker::DockerClient client, module::ModuleContextPtr ctx,
                                            std::string container_id, std::string stream_id, std::uint64_t tail,
                                            LogStreamTablePtr table, std::uint64_t token) {
  // Holds at most kReaderQueue items; once it is full, the reader waits for room.
  auto channel = rt::make_channel<LogItem>(kReaderQueue);
  auto ex = co_await asio::this_coro::executor;
  // The reader ends with this task: its handle aborts it when dropped.
  const rt::ClockPtr clock = ctx->clock;
  rt::TaskHandle<void> reader =
      rt::spawn(ex, read_log(client, clock, container_id, tail, std::move(channel.sender)), "log stream reader");
  rt::Receiver<LogItem> pieces = std::move(channel.receiver);

  std::string buffer;
  // `last_flush` bounds how long buffered bytes wait. `armed` is when the idle timer last started,
  // so an empty buffer still wakes every interval to see whether the outbound channel has closed.
  rt::TimePoint last_flush = rt::now(clock);
  rt::TimePoint armed = last_flush;
  std::uint64_t seq = 0;
  // Each flush sends the buffer, even an empty one, under the next seq (0, 1, 2, ...) and restarts
  // the wait for buffered bytes.
  auto flush = [&](bool eof, const std::optional<std::string>& error) {
    emit_log_chunk(ctx->outbound, ctx->node_id, stream_id, seq++, buffer, eof, error);
    buffer.clear();
    last_flush = rt::now(clock);
  };

  for (;;) {
    // Example: with the last flush at t=0 and a piece arriving at t=0.3 s, the deadline is 0.5 s,
    // so that piece waits at most the interval. With nothing buffered, the deadline follows the
    // last timer wake instead.
    const rt::TimePoint due = buffer.empty() ? armed + kLogFlushInterval : last_flush + kLogFlushInterval;
    auto receiving = pieces.recv_until(clock, due);
    auto received = co_await std::move(receiving);
    if (!received) {
      // The timer fired.
      if (!buffer.empty()) flush(false, std::nullopt);
      armed = rt::now(clock);
      if (ctx->outbound.is_closed()) break;
      continue;
    }
    std::optional<LogItem> item = std::move(*received);
    if (!item) {
      // The reader went away without its end (it cannot normally).
      flush(true, std::string("log stream ended unexpectedly"));
      break;
    }
    if (auto* piece = std::get_if<LogPiece>(&*item)) {
      buffer += piece->data;
      // A piece goes out at once when the interval has already passed since the last flush or the
      // buffer reaches kLogFlushBytes.
      if (rt::now(clock) - last_flush >= kLogFlushInterval || buffer.size() >= kLogFlushBytes) {
        flush(false, std::nullopt);
        if (ctx->outbound.is_closed()) break;
      }
      continue;
    }
    if (auto* failed = std::get_if<LogFailed>(&*item)) {
      // End or failure: whatever is buffered goes out in the last chunk, with eof and, for a
      // failure, the reader's error text.
      flush(true, failed->text);
    } else {
      flush(true, std::nullopt);
    }
    break;
  }
  remove_own_entry(*table, stream_id, token);
}

std::expected<void, std::string> start_log_stream(const LogStreamTablePtr& table, docker::DockerClient client,
                                                  module::ModuleContextPtr ctx, std::string container_id,
                                                  std::string stream_id, std::uint64_t tail) {
  auto guard = table->lock();
  if (!guard) return std::unexpected(std::string("log-stream lock poisoned"));
  LogStreams& streams = **guard;
  auto earlier = streams.entries.find(stream_id);
  // The entry being replaced does not count. Example: with 32 entries and a new id the start is
  // refused, but with 32 entries that include this id there are 31 and it proceeds.
  const std::size_t running = streams.entries.size() - (earlier == streams.entries.end() ? 0 : 1);
  if (running >= kMaxLogStreams) return std::unexpected(std::string("too many log streams"));
  // Tokens start at 1 and grow with every start, so each stream task gets its own.
  const std::uint64_t token = streams.next_token++;
  // Spawned under the lock: the task's own removal waits for the insert.
  const boost::asio::any_io_executor ex = ctx->executor;
  rt::TaskHandle<void> task =
      rt::spawn(ex, stream_container_logs(std::move(client), ctx, std::move(container_id), stream_id, tail, table, token),
                "log stream");
  if (earlier != streams.entries.end()) {
    // The earlier stream of that id is aborted (assigning over its handle).
    earlier->second = LogStreamEntry{token, std::move(task)};
  } else {
    streams.entries.emplace(std::move(stream_id), LogStreamEntry{token, std::move(task)});
  }
  return {};
}

// The table's lock is held through the abort and the erase, so a task ending meanwhile finds no
// entry and removes nothing.
bool stop_log_stream(LogStreamTable& table, const std::string& stream_id) {
  auto guard = table.lock();
  if (!guard) return false;
  auto found = (*guard)->entries.find(stream_id);
  if (found == (*guard)->entries.end()) return false;
  found->second.task.abort();
  (*guard)->entries.erase(found);
  return true;
}

}  // namespace mrvn::docker
