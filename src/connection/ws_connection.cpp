// The handle side of the controller WebSocket (reads handed over from the
// strand, batches written on it, the close). Connecting, the upgrade and
// reading the stream live in ws_connect.cpp, ws_upgrade.cpp and
// ws_read.cpp: each instantiates its own part of the stream.
#include "connection/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "connection/ws_connection_impl.hpp"
#include "runtime/detail/timed_wait.hpp"
#include "runtime/run_on.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::connection {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using ws_detail::ErrorCode;
using ws_detail::ReadState;

namespace ws_detail {

namespace {

// What a lazy timer does when it fires, on the strand: the time to wait on
// until, or nothing when it is no longer needed.
using OnFire = std::optional<rt::TimePoint> (*)(Impl& impl);

void on_lazy_timer(const std::weak_ptr<Impl>& weak, LazyTimer Impl::*which, OnFire on_fire, ErrorCode ec);

void start_wait(const std::shared_ptr<Impl>& impl, LazyTimer Impl::*which, OnFire on_fire, rt::TimePoint until) {
  LazyTimer& lazy = (*impl).*which;
  lazy.timer.expires_at(until);  // a wait still pending ends cancelled
  ++lazy.waits;
  lazy.timer.async_wait([weak = std::weak_ptr<Impl>(impl), which, on_fire](ErrorCode ec) {
    on_lazy_timer(weak, which, on_fire, ec);
  });
}

// Makes the timer fire by `until`: starts no wait while one that ends no
// later is pending.
void fire_by(const std::shared_ptr<Impl>& impl, LazyTimer Impl::*which, OnFire on_fire, rt::TimePoint until) {
  LazyTimer& lazy = (*impl).*which;
  if (lazy.waits == 0 || lazy.timer.expiry() > until) start_wait(impl, which, on_fire, until);
}

void on_lazy_timer(const std::weak_ptr<Impl>& weak, LazyTimer Impl::*which, OnFire on_fire, ErrorCode ec) {
  std::shared_ptr<Impl> impl = weak.lock();
  if (!impl) return;
  LazyTimer& lazy = (*impl).*which;
  --lazy.waits;
  // Cancelled, or a later wait (started for an earlier time) takes over.
  if (ec || lazy.waits > 0) return;
  if (const std::optional<rt::TimePoint> next = on_fire(*impl)) start_wait(impl, which, on_fire, *next);
}

// The write timer: between batches it ends; during one it waits on until
// the batch's deadline, and past that cancels the batch's write unless
// that has ended already (a batch that made it in time is never cut).
std::optional<rt::TimePoint> on_write_timer(Impl& impl) {
  const std::optional<rt::TimePoint> deadline = impl.watchdog.deadline;
  if (!deadline) return std::nullopt;
  if (rt::now(impl.clock) < *deadline) return deadline;
  BatchedWriteStream<TlsStream>& below = impl.ws.next_layer();
  if (below.writes_ended() < impl.watchdog.write) below.cancel_write();
  return std::nullopt;
}

// Arms the watchdog for the batch buffered now; disarms it (touching no
// timer) when it goes.
class WatchdogArm {
 public:
  WatchdogArm(std::shared_ptr<Impl> impl, std::optional<rt::TimePoint> deadline) : impl_(std::move(impl)) {
    if (!deadline) return;
    impl_->watchdog.deadline = deadline;
    impl_->watchdog.write = impl_->ws.next_layer().next_write();
    fire_by(impl_, &Impl::write_timer, on_write_timer, *deadline);
  }
  ~WatchdogArm() { impl_->watchdog.deadline.reset(); }
  WatchdogArm(const WatchdogArm&) = delete;
  WatchdogArm& operator=(const WatchdogArm&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};

// The read timer: wakes the reader once its deadline has passed, and waits
// on while a reader with a later deadline waits.
std::optional<rt::TimePoint> on_read_timer(Impl& impl) {
  ReadState& read = *impl.read;
  {
    std::lock_guard lock(read.mutex);
    if (!read.reader_deadline) return std::nullopt;
    if (rt::now(impl.clock) < *read.reader_deadline) return read.reader_deadline;
  }
  read.wake.notify_one();
  return std::nullopt;
}

void read_timer_fire_by(const std::shared_ptr<Impl>& impl, rt::TimePoint until) {
  fire_by(impl, &Impl::read_timer, on_read_timer, until);
}

}  // namespace

// Frames every text (one frame each, never fragmented) and the ping into
// the buffer below the WebSocket, then writes them in one go under the
// watchdog.
asio::awaitable<ErrorCode> write_batch_on_strand(std::shared_ptr<Impl> impl, std::vector<std::string> texts,
                                                 bool ping, std::optional<rt::TimePoint> deadline) {
  if (const ErrorCode ec = buffer_frames(impl->ws, texts, ping)) co_return ec;
  const WatchdogArm armed(impl, deadline);
  auto [flushed, n] = co_await impl->ws.next_layer().async_flush(asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return flushed;
}

}  // namespace ws_detail

ControllerWebSocket::Owner::~Owner() {
  if (impl->closed.load(std::memory_order_acquire)) return;
  asio::post(impl->strand, [impl = impl] { ws_detail::close_socket(*impl); });
}

namespace {

WsFrame frame_of(ReadState::Done done) {
  WsFrame frame;
  if (!done.error) {
    frame.kind = done.text ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
    frame.data = std::move(done.data);
  } else if (done.error == websocket::error::closed) {
    frame.kind = WsFrame::Kind::Close;
    if (done.close.code != websocket::close_code::none) frame.close_code = done.close.code;
    frame.data = std::string(done.close.reason.data(), done.close.reason.size());
  } else {
    frame.kind = WsFrame::Kind::Failed;
    frame.data = done.error.message();
  }
  return frame;
}

asio::awaitable<void> close_on_strand(std::shared_ptr<ControllerWebSocket::Impl> impl) {
  ws_detail::close_socket(*impl);
  co_return;
}

}  // namespace

asio::any_io_executor ControllerWebSocket::executor() const { return owner_->impl->strand; }

rt::ClockPtr ControllerWebSocket::clock() const { return owner_->impl->clock; }

asio::awaitable<WorkerResult<void>> ControllerWebSocket::send_batch(std::vector<std::string> texts, bool ping,
                                                                    rt::TimePoint deadline) const {
  std::shared_ptr<Impl> impl = owner_->impl;
  ErrorCode ec;
  if (rt::is_real_clock(impl->clock)) {
    auto op = rt::run_on(impl->strand, ws_detail::write_batch_on_strand(impl, std::move(texts), ping, deadline));
    ec = co_await std::move(op);
  } else {
    // A test clock: only its own sleeps follow it.
    auto op = rt::run_on(impl->strand, ws_detail::write_batch_on_strand(impl, std::move(texts), ping, std::nullopt));
    const rt::ClockPtr clock = impl->clock;
    auto raced = co_await rt::with_timeout(clock, deadline - rt::now(clock), std::move(op));
    ec = raced ? *raced : ErrorCode(asio::error::timed_out);
  }
  if (ec) co_return std::unexpected(WorkerError::websocket(ec.message()));
  co_return WorkerResult<void>();
}

namespace {

// Clears the reader's deadline when read_frame ends.
class ReaderDeadline {
 public:
  ReaderDeadline(std::shared_ptr<ReadState> read, rt::TimePoint deadline) : read_(std::move(read)) {
    std::lock_guard lock(read_->mutex);
    read_->reader_deadline = deadline;
  }
  ~ReaderDeadline() {
    std::lock_guard lock(read_->mutex);
    read_->reader_deadline.reset();
  }
  ReaderDeadline(const ReaderDeadline&) = delete;
  ReaderDeadline& operator=(const ReaderDeadline&) = delete;

 private:
  std::shared_ptr<ReadState> read_;
};

}  // namespace

asio::awaitable<WsFrame> ControllerWebSocket::read_frame(rt::Duration limit) const {
  std::shared_ptr<Impl> impl = owner_->impl;
  std::shared_ptr<ReadState> read = impl->read;
  bool start = false;
  {
    std::lock_guard lock(read->mutex);
    if (!read->read_pending && !read->done) {
      read->read_pending = true;
      start = true;
    }
  }
  if (start) asio::co_spawn(impl->strand, ws_detail::read_on_strand(impl), asio::detached);
  const rt::ClockPtr clock = impl->clock;
  const rt::TimePoint deadline = rt::now(clock) + limit;
  // On the real clock the connection's read timer ends the wait (inline
  // when the caller runs on the connection's strand); a test clock is
  // followed by the wait's own sleep.
  const bool real_clock = rt::is_real_clock(clock);
  std::optional<ReaderDeadline> reader;
  if (real_clock) {
    reader.emplace(read, deadline);
    asio::dispatch(impl->strand, [impl, deadline] { ws_detail::read_timer_fire_by(impl, deadline); });
  }
  impl.reset();  // the handle keeps the connection
  for (;;) {
    {
      std::lock_guard lock(read->mutex);
      if (read->done) {
        ReadState::Done done = std::move(*read->done);
        read->done.reset();
        co_return frame_of(std::move(done));
      }
      if (read->control_seen) {
        read->control_seen = false;
        co_return WsFrame{.kind = WsFrame::Kind::Control};
      }
      if (read->woken) {
        read->woken = false;
        co_return WsFrame{.kind = WsFrame::Kind::Woken};
      }
    }
    const rt::TimePoint now = rt::now(clock);
    if (now >= deadline) co_return WsFrame{.kind = WsFrame::Kind::TimedOut};
    if (real_clock) {
      auto woken = read->wake.notified();
      co_await std::move(woken);
    } else {
      auto woken = read->wake.notified_until(clock, deadline);
      (void)co_await std::move(woken);
    }
  }
}

void ControllerWebSocket::wake_reader() const {
  std::shared_ptr<ReadState> read = owner_->impl->read;
  {
    std::lock_guard lock(read->mutex);
    read->woken = true;
  }
  read->wake.notify_one();
}

asio::awaitable<void> ControllerWebSocket::close() const {
  std::shared_ptr<ReadState> read = owner_->impl->read;
  {
    auto closing = rt::run_on(owner_->impl->strand, close_on_strand(owner_->impl));
    co_await std::move(closing);
  }
  // A read still pending ends with operation_aborted; it has let go of the
  // connection once it says so.
  for (;;) {
    {
      std::lock_guard lock(read->mutex);
      if (!read->read_pending) co_return;
    }
    auto woken = read->wake.notified();
    co_await std::move(woken);
  }
}

}  // namespace mrvn::connection
