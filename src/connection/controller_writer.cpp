#include "connection/controller_writer.hpp"

#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/log.hpp"

namespace mrvn::connection {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::connection";

// The most envelope bytes gathered into one write; what is still queued
// goes into the next one at once.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// Envelopes taken off the channel in one step: all that are queued (at most
// the channel's capacity); an empty `taken` receives them in one swap
// instead of one move per envelope under the channel's lock.
constexpr std::size_t kTakeAtOnce = std::numeric_limits<std::size_t>::max();

// Adds the text of `message` to the batch; an envelope that cannot be
// written is dropped.
void add_to_batch(const module::WsMessage& message, std::vector<std::string>& texts, std::size_t& bytes) {
  auto serialized = module::serialize_ws_message(message);
  if (!serialized) return;
  bytes += serialized->size();
  texts.push_back(std::move(*serialized));
}

}  // namespace

boost::asio::awaitable<void> run_controller_writer(ControllerWebSocket socket, rt::Receiver<module::WsMessage> outbound,
                                                   rt::Duration keepalive) {
  const rt::Duration write_limit = keepalive * 3;
  const rt::ClockPtr clock = socket.clock();
  rt::TimePoint next_tick = rt::now(clock) + keepalive;
  std::vector<std::string> texts;
  std::deque<module::WsMessage> taken;  // received, not yet written
  for (;;) {
    texts.clear();
    std::size_t bytes = 0;
    // No timer while envelopes are waiting.
    if (taken.empty()) (void)outbound.try_recv_many(taken, kTakeAtOnce);
    if (taken.empty()) {
      const rt::TimePoint now = rt::now(clock);
      if (now < next_tick) {
        // A receive cut off by the tick loses nothing.
        auto receive = outbound.recv_until(clock, next_tick);
        auto received = co_await std::move(receive);
        if (received) {
          if (!*received) co_return;  // every sender gone and the queue drained
          taken.push_back(std::move(**received));
        }
      }
    }
    // Everything waiting goes out in the same write, up to the budget.
    while (!taken.empty() && bytes < kBatchBytes) {
      add_to_batch(taken.front(), texts, bytes);
      taken.pop_front();
      if (taken.empty()) (void)outbound.try_recv_many(taken, kTakeAtOnce);
    }

    const rt::TimePoint now = rt::now(clock);
    const bool ping = now >= next_tick;
    // A late tick fires once; the next one is a full period after it.
    if (ping) next_tick = now > next_tick ? now + keepalive : next_tick + keepalive;
    if (texts.empty() && !ping) continue;

    // One deadline for the whole write.
    auto send = socket.send_batch(std::move(texts), ping, now + write_limit);
    auto sent = co_await std::move(send);
    texts = {};
    if (!sent) {
      log::warn(kTarget, kWriteFailedText);
      co_return;
    }
  }
}

}  // namespace mrvn::connection
