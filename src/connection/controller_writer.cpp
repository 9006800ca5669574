#include "connection/controller_writer.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lib/log.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::connection {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::connection";

}  // namespace

boost::asio::awaitable<void> run_controller_writer(ControllerWebSocket socket, rt::Receiver<WsMessage> outbound,
                                                   rt::Duration keepalive) {
  const rt::Duration write_limit = keepalive * 3;
  rt::TimePoint next_tick = rt::now() + keepalive;
  for (;;) {
    bool tick = rt::now() >= next_tick;
    std::optional<WsMessage> message;
    if (!tick) message = outbound.try_recv();  // no timer while envelopes are waiting
    if (!tick && !message) {
      // A receive cut off by the tick loses nothing.
      auto receive = outbound.recv();
      auto received = co_await rt::with_timeout(next_tick - rt::now(), std::move(receive));
      if (received) {
        if (!*received) co_return;  // every sender gone and the queue drained
        message = std::move(**received);
      } else {
        tick = true;
      }
    }

    std::optional<std::string> text;
    if (tick) {
      // A late tick fires once; the next one is a full period after it.
      const rt::TimePoint now = rt::now();
      next_tick = now > next_tick ? now + keepalive : next_tick + keepalive;
    } else {
      auto serialized = serialize_ws_message(*message);
      if (!serialized) continue;  // an envelope that cannot be written is dropped
      text = std::move(*serialized);
    }

    auto send = text ? socket.send_text(std::move(*text)) : socket.send_ping();
    auto sent = co_await rt::with_timeout(write_limit, std::move(send));
    if (!sent || !*sent) {
      log::warn(kTarget, kWriteFailedText);
      co_return;
    }
  }
}

}  // namespace mrvn::connection
