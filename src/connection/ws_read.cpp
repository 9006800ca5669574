// Reading the controller WebSocket, on its strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <utility>

#include "connection/ws_connection_impl.hpp"

namespace mrvn::connection::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One message, read frame part by frame part. The stream checks each frame
// header against its message limit; setting that limit before every part
// to what the message has read so far plus one frame (at most the message
// limit) makes the check refuse any single frame over kMaxIncomingFrame
// too. (A read never goes past the frame whose header it read.)
asio::awaitable<ErrorCode> read_message(Impl& impl) {
  std::size_t message = 0;
  for (;;) {
    impl.ws.read_message_max(std::min(kMaxIncomingMessage, message + kMaxIncomingFrame));
    auto [ec, n] = co_await impl.ws.async_read_some(impl.buffer, 0, kTuple);
    if (ec) co_return ec;
    message += n;
    if (impl.ws.is_message_done()) co_return ErrorCode();
  }
}

}  // namespace

asio::awaitable<void> read_on_strand(std::shared_ptr<Impl> impl) {
  impl->buffer.clear();
  const ErrorCode ec = co_await read_message(*impl);
  ReadState::Done done;
  done.error = ec;
  if (!ec) {
    done.text = impl->ws.got_text();
    done.data = beast::buffers_to_string(impl->buffer.data());
  } else if (ec == websocket::error::closed || impl->ws.reason().code != websocket::close_code::none) {
    // A close frame arrived: its code and reason stand even when echoing
    // it or the TLS teardown after it failed (a peer that drops TCP
    // without a close_notify).
    done.error = websocket::error::closed;
    done.close = impl->ws.reason();
  }
  std::shared_ptr<ReadState> read = impl->read;
  // Whoever hears of the end finds the connection no longer held here.
  impl.reset();
  {
    std::lock_guard lock(read->mutex);
    read->read_pending = false;
    read->done = std::move(done);
  }
  read->wake.notify_one();
}

}  // namespace mrvn::connection::ws_detail
