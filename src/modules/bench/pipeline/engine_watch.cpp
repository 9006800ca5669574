/*
 * Talks to Docker for one engine container. The watcher polls until the container is seen not
 * running, sends a single stop event and returns; it keeps looping for as long as the container
 * runs or cannot be inspected. The log reader keeps a bounded tail of both output streams.
 */
#include "modules/bench/pipeline/engine_watch.hpp"

#include <utility>

#include "lib/text.hpp"

namespace mrvn::bench {

namespace {

/// Long enough that the pipeline, which takes only the first event, has
/// read it; a gone receiver ends the wait at once.
constexpr rt::Duration kStopSendLimit = std::chrono::hours(24);

}  // namespace

boost::asio::awaitable<void> watch_engine_container(docker::DockerClient client, rt::ClockPtr clock,
                                                    std::string container_id, rt::Sender<EngineStopEvent> stops,
                                                    rt::Duration period) {
  for (;;) {
    co_await rt::sleep_for(clock, period);
    std::string id = container_id;
    auto inspected = co_await client.inspect_container(std::move(id));
    // Inspection errors and answers without a state are retried next period, the same as a running
    // container.
    if (!inspected || !inspected->state || inspected->state->running) continue;
    EngineStopEvent event;
    event.exit_code = inspected->state->exit_code;
    event.oom_killed = inspected->state->oom_killed;
    (void)co_await stops.send_within(clock, event, kStopSendLimit);
    co_return;
  }
}

boost::asio::awaitable<std::optional<std::string>> read_engine_log_excerpt(docker::DockerClient client,
                                                                            std::string container_id) {
  docker::LogsOptions options;
  options.tail = "200";
  options.include_stdout = true;
  options.include_stderr = true;
  auto stream = co_await client.logs(std::move(container_id), std::move(options));
  if (!stream) co_return std::nullopt;
  std::string text;
  for (;;) {
    auto frame = co_await stream->next();
    if (!frame || !*frame) break;
    text.append((*frame)->data);
    // Only the end is kept: trim as it grows.
    if (text.size() > 4 * kLogExcerptBytes) text.erase(0, text.size() - 2 * kLogExcerptBytes);
  }
  if (text.empty()) co_return std::nullopt;
  // Invalid UTF-8 is replaced before the tail is cut, so the cut lands on a character boundary.
  co_return std::string(utf8_tail(text::to_valid_utf8(text), kLogExcerptBytes));
}

}  // namespace mrvn::bench
