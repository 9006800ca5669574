#include "modules/cache/origin/nfs/libnfs_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <nfsc/libnfs-raw-portmap.h>

#include "modules/cache/origin/nfs/reply_decode.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

namespace asio = boost::asio;

/// One outstanding RPC: filled by libnfs's callback, which may come after
/// the caller gave up (a time-out), so it is shared with the callback.
struct Pending {
  bool done = false;
  std::string error;
  std::function<std::optional<std::string>(void*)> decode;  // error text or none
};

// libnfs's texts for a server that refused the call's program or its
// version: the RPC status is named after them (" (PROG_UNAVAIL)").
std::string refusal_name(std::string_view error) {
  if (error.ends_with("Program not available")) return " (PROG_UNAVAIL)";
  if (error.ends_with("Program version mismatch")) return " (PROG_MISMATCH)";
  return {};
}

void on_reply(rpc_context* rpc, int status, void* data, void* private_data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(private_data);
  std::shared_ptr<Pending> pending = std::move(*holder);
  delete holder;
  if (pending->done) return;
  pending->done = true;
  switch (status) {
    case RPC_STATUS_SUCCESS:
      if (pending->decode) {
        if (auto error = pending->decode(data)) pending->error = std::move(*error);
      }
      break;
    case RPC_STATUS_ERROR: {
      const char* text = data != nullptr ? static_cast<const char*>(data) : rpc_get_error(rpc);
      pending->error = text != nullptr && *text != '\0' ? text : "RPC error";
      pending->error += refusal_name(pending->error);
      break;
    }
    case RPC_STATUS_TIMEOUT: pending->error = "RPC timed out"; break;
    default: pending->error = "RPC cancelled"; break;
  }
}

/// The bytes between libnfs and the server once connected: libnfs talks to
/// one end of a socket pair, this relays its calls to the server and passes
/// back only reply records that `check_reply_record` finds sound (libnfs 4.0
/// trusts the lengths and counts it decodes). Record boundaries and the
/// procedure of each call are read from the calls on their way out.
class ReplyRelay {
 public:
  ReplyRelay(int server, int peer) : server_(server), peer_(peer) {}
  ~ReplyRelay() {
    ::close(server_);
    ::close(peer_);
  }
  ReplyRelay(const ReplyRelay&) = delete;
  ReplyRelay& operator=(const ReplyRelay&) = delete;

  int server() const { return server_; }
  bool sending() const { return out_head_ < out_.size(); }
  /// The server closed its side and libnfs was given every checked reply
  /// and then the end of the stream (as TCP would show it).
  bool server_done() const { return shut_; }
  /// libnfs closed its end (it reconnects or gave up): the relay ends.
  bool finished() const { return peer_closed_; }

  /// Moves whatever can move without blocking; true when anything moved.
  /// `calls` maps the xid of every call sent to its kind, kept across
  /// reconnections (libnfs sends its calls again).
  std::expected<bool, std::string> step(std::unordered_map<std::uint32_t, RpcCallKind>& calls) {
    bool moved = false;
    // libnfs's calls to the server.
    for (;;) {
      const auto got = receive(peer_, out_);
      if (got < 0) break;
      moved = true;
      if (got == 0) {
        peer_closed_ = true;
        break;
      }
    }
    while (out_parsed_ <= out_.size() && out_.size() - out_parsed_ >= 28) {
      const std::uint32_t mark = word(out_, out_parsed_);
      const std::uint32_t xid = word(out_, out_parsed_ + 4);
      calls[xid] = RpcCallKind{word(out_, out_parsed_ + 16), word(out_, out_parsed_ + 24)};
      out_parsed_ += 4 + (mark & 0x7fffffffU);
    }
    const std::size_t sendable = std::min(out_.size(), out_parsed_);
    if (out_head_ < sendable) {
      const ssize_t n = ::send(server_, out_.data() + out_head_, sendable - out_head_, MSG_NOSIGNAL);
      if (n > 0) {
        out_head_ += static_cast<std::size_t>(n);
        moved = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        server_closed_ = true;
      }
    }
    compact(out_, out_head_, out_parsed_);
    // The server's replies to libnfs, each checked whole first; no more is
    // held than two of the largest records (a server that floods waits
    // until libnfs took what was checked).
    while (!server_closed_ && in_.size() - in_head_ < 2 * (kMaxReplyRecordBytes + 4)) {
      const auto got = receive(server_, in_);
      if (got < 0) break;
      moved = true;
      if (got == 0) server_closed_ = true;
    }
    while (in_.size() - in_checked_ >= 4) {
      const std::uint32_t mark = word(in_, in_checked_);
      const std::size_t length = mark & 0x7fffffffU;
      if ((mark & 0x80000000U) == 0) return std::unexpected(std::string("malformed reply: fragmented record"));
      if (length > kMaxReplyRecordBytes) return std::unexpected(std::string("malformed reply: record too large"));
      if (in_.size() - in_checked_ - 4 < length) break;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(in_.data() + in_checked_ + 4);
      std::optional<RpcCallKind> call;
      if (length >= 4) {
        const auto it = calls.find(word(in_, in_checked_ + 4));
        if (it != calls.end()) {
          call = it->second;
          calls.erase(it);
        }
      }
      if (auto fault = check_reply_record(std::span(bytes, length), call)) return std::unexpected(std::move(*fault));
      in_checked_ += 4 + length;
    }
    if (in_head_ < in_checked_) {
      const ssize_t n = ::send(peer_, in_.data() + in_head_, in_checked_ - in_head_, MSG_NOSIGNAL);
      if (n > 0) {
        in_head_ += static_cast<std::size_t>(n);
        moved = true;
      }
    }
    compact(in_, in_head_, in_checked_);
    if (server_closed_ && !shut_ && in_head_ == in_checked_) {
      ::shutdown(peer_, SHUT_WR);
      shut_ = true;
      moved = true;
    }
    return moved;
  }

 private:
  static std::uint32_t word(const std::string& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return ntohl(v);
  }
  // Appends what `fd` has: bytes read, 0 at its end, -1 when nothing is ready.
  static ssize_t receive(int fd, std::string& into) {
    constexpr std::size_t kChunk = 1u << 20;
    const std::size_t had = into.size();
    ssize_t n = 0;
    into.resize_and_overwrite(had + kChunk, [&](char* p, std::size_t) {
      do {
        n = ::recv(fd, p + had, kChunk, 0);
      } while (n < 0 && errno == EINTR);
      return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    return n;
  }
  // Drops the bytes before `head` once they are a good part of the buffer.
  static void compact(std::string& b, std::size_t& head, std::size_t& mark) {
    if (head == 0 || (head < b.size() && head < (1u << 20))) return;
    b.erase(0, head);
    mark -= head;
    head = 0;
  }

  int server_;
  int peer_;
  bool server_closed_ = false;
  bool peer_closed_ = false;
  bool shut_ = false;
  std::string out_;
  std::size_t out_head_ = 0;
  std::size_t out_parsed_ = 0;  // where the next call's record mark is
  std::string in_;
  std::size_t in_head_ = 0;
  std::size_t in_checked_ = 0;  // replies before this were checked
};

using StartFn = std::function<int(rpc_cb, void*)>;
using DecodeFn = std::function<std::optional<std::string>(void*)>;

/// An rpc_context with AUTH_SYS, pumped from the current executor.
class RpcLink {
 public:
  RpcLink(std::uint32_t uid, std::uint32_t gid) : rpc_(rpc_init_context()) {
    if (rpc_ == nullptr) return;
    AUTH* auth = libnfs_authunix_create(std::string(kAuthMachineName).c_str(), uid, gid, 0, nullptr);
    if (auth != nullptr) {
      // The credential body starts with the stamp.
      if (auth->ah_cred.oa_length >= 4 && auth->ah_cred.oa_base != nullptr) {
        const std::uint32_t stamp = htonl(kAuthStamp);
        std::memcpy(auth->ah_cred.oa_base, &stamp, 4);
      }
      rpc_set_auth(rpc_, auth);  // the context owns it from here
    }
  }
  ~RpcLink() {
    if (rpc_ != nullptr) rpc_destroy_context(rpc_);
  }
  RpcLink(const RpcLink&) = delete;
  RpcLink& operator=(const RpcLink&) = delete;

  rpc_context* get() const { return rpc_; }

  /// From now on (the connection is up) replies reach libnfs only through
  /// a `ReplyRelay`, also after libnfs reconnects.
  void check_replies() { checking_ = true; }

  /// Queues one request through `start` (a libnfs *_async call taking the
  /// callback and its data) and services the connection until its reply.
  // Both functions are the caller's named locals (kept out of the co_await
  // expression for GCC 12).
  asio::awaitable<std::expected<void, std::string>> call(const StartFn& start, const DecodeFn& decode) {
    if (rpc_ == nullptr) co_return std::unexpected(std::string("cannot create an RPC context"));
    if (broken_) co_return std::unexpected(*broken_);
    auto pending = std::make_shared<Pending>();
    pending->decode = decode;
    // A reply after the caller left (time-out, cancellation) must not reach
    // the caller's frame.
    struct Abandon {
      Pending& p;
      ~Abandon() {
        p.done = true;
        p.decode = nullptr;
      }
    } abandon{*pending};
    auto* holder = new std::shared_ptr<Pending>(pending);
    if (start(on_reply, holder) != 0) {
      // libnfs did not queue it: the callback will not run.
      delete holder;
      const char* text = rpc_get_error(rpc_);
      co_return std::unexpected(std::string(text != nullptr && *text != '\0' ? text : "cannot queue the RPC"));
    }
    while (!pending->done) {
      auto pumped = co_await pump_once();
      if (!pumped && !pending->done) co_return std::unexpected(pumped.error());
    }
    if (!pending->error.empty()) co_return std::unexpected(pending->error);
    co_return std::expected<void, std::string>();
  }

 private:
  asio::awaitable<std::expected<void, std::string>> pump_once() {
    const int fd = rpc_get_fd(rpc_);
    if (fd < 0) co_return std::unexpected(std::string("not connected"));
    // Whatever the socket has ready is serviced at once: a large reply
    // arrives in many socket reads, and a trip through the reactor for each
    // would cost more than the read. A connection that never runs dry still
    // waits in the reactor once per pump, where the call's time limit can
    // cancel it.
    auto ready = service_ready(fd);
    if (!ready) co_return std::unexpected(ready.error());
    if (*ready == Serviced::Drained) co_return std::expected<void, std::string>();
    auto ex = co_await asio::this_coro::executor;
    // libnfs may replace its socket (it reconnects after a failure), and a
    // new socket can reuse the number: the descriptor is registered for one
    // wait at a time, so that the reactor never watches a closed one.
    struct Registered {
      std::optional<asio::posix::stream_descriptor>& slot;
      ~Registered() {
        if (slot) slot->release();
        slot.reset();
      }
    } registered{descriptor_};
    auto wait = asio::posix::stream_descriptor::wait_read;
    if (relay_ && !relay_->server_done()) {
      // libnfs's end of the pair is ready whenever the relay has moved
      // bytes: only the server is waited for.
      descriptor_.emplace(ex, relay_->server());
      if (relay_->sending()) wait = asio::posix::stream_descriptor::wait_write;
    } else {
      descriptor_.emplace(ex, fd);
      if ((rpc_which_events(rpc_) & POLLOUT) != 0) wait = asio::posix::stream_descriptor::wait_write;
    }
    co_await descriptor_->async_wait(wait, asio::use_awaitable);
    auto serviced = service_ready(fd);
    if (!serviced) co_return std::unexpected(serviced.error());
    co_return std::expected<void, std::string>();
  }

  enum class Serviced : std::uint8_t { Nothing, Drained, Busy };

  // Services the connection while it has events ready: Nothing was ready,
  // all that was ready was serviced or the connection moved to a new socket
  // (Drained), or it is still busy after kServiceRounds.
  std::expected<Serviced, std::string> service_ready(int fd) {
    Serviced outcome = Serviced::Nothing;
    for (int round = 0; round < kServiceRounds; ++round) {
      // Reconnected: the next pump starts from the new socket.
      if (rpc_get_fd(rpc_) != fd) return Serviced::Drained;
      auto relayed = relay(fd);
      if (!relayed) return std::unexpected(relayed.error());
      if (*relayed) outcome = Serviced::Drained;
      pollfd p{fd, static_cast<short>(rpc_which_events(rpc_)), 0};
      const int polled = ::poll(&p, 1, 0);
      if (polled < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      if (polled == 0 || p.revents == 0) {
        if (*relayed) continue;
        return outcome;
      }
      // A reconnection that just completed is relayed before libnfs
      // sends its calls on it.
      if (checking_ && !relay_ && start_relay(fd)) continue;
      outcome = Serviced::Drained;
      if (rpc_service(rpc_, p.revents) < 0) {
        const char* text = rpc_get_error(rpc_);
        return std::unexpected(std::string(text != nullptr && *text != '\0' ? text : "connection failed"));
      }
    }
    return Serviced::Busy;
  }

  // Puts a relay between libnfs's connected socket `fd` and the server when
  // there is none, and moves its bytes: true when any moved. A reply that
  // fails the check fails every call in flight with its fault and closes
  // the connection for good: later calls fail with the same fault.
  std::expected<bool, std::string> relay(int fd) {
    if (!checking_) return false;
    if (!relay_ && !start_relay(fd)) return false;
    auto moved = relay_->step(calls_);
    if (!moved) {
      relay_.reset();
      broken_ = moved.error();
      rpc_disconnect(rpc_, moved.error().c_str());
      return std::unexpected(moved.error());
    }
    // libnfs closed its end after the server left (it reconnects as it
    // would have; the new socket is relayed once connected).
    if (relay_->finished()) relay_.reset();
    return *moved;
  }

  // Moves libnfs's connected TCP socket `fd` to the relay and gives libnfs
  // one end of a socket pair under the same number.
  bool start_relay(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return false;  // already the pair's end
    sockaddr_storage peer{};
    length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;  // still connecting
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const int server = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (server < 0 || ::dup3(pair[0], fd, O_CLOEXEC) < 0) {
      if (server >= 0) ::close(server);
      ::close(pair[0]);
      ::close(pair[1]);
      return false;
    }
    ::close(pair[0]);
    // Room for a whole call or reply of the largest transfer on each side,
    // so that one pass of the relay moves it.
    for (const int end : {fd, pair[1]}) {
      const int bytes = static_cast<int>(kMaxReplyRecordBytes);
      ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    }
    relay_.emplace(server, pair[1]);
    return true;
  }

  // Rounds serviced without the reactor before it is given a turn.
  static constexpr int kServiceRounds = 64;

  rpc_context* rpc_;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  bool checking_ = false;
  std::optional<ReplyRelay> relay_;
  // The fault of the reply that closed the connection for good.
  std::optional<std::string> broken_;
  std::unordered_map<std::uint32_t, RpcCallKind> calls_;
};

nfs_fh3 fh_of(FileHandle& h) {
  nfs_fh3 fh{};
  fh.data.data_len = static_cast<u_int>(h.size());
  fh.data.data_val = h.data();
  return fh;
}

std::uint32_t next_xid() {
  static std::atomic<std::uint32_t> next{
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The record of a GETPORT call (portmapper version 2, AUTH_NONE) for the
// TCP port of `program` `version`.
std::string getport_call(std::uint32_t xid, std::uint32_t program, std::uint32_t version) {
  constexpr std::uint32_t kWords[] = {0x80000000U | 56U, 0 /* xid */, CALL, 2, PMAP_PROGRAM, PMAP_V2, PMAP2_GETPORT,
                                      0, 0, 0, 0, 0 /* program */, 0 /* version */, IPPROTO_TCP, 0};
  std::string out;
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    std::uint32_t word = i == 1 ? xid : i == 11 ? program : i == 12 ? version : kWords[i];
    word = htonl(word);
    out.append(reinterpret_cast<const char*>(&word), 4);
  }
  return out;
}

// Asks the portmapper at `address`:`portmapper_port` for the TCP port of
// `program` `version`, on the caller's executor (the caller bounds the
// time). Only our own decoder reads the reply.
asio::awaitable<std::expected<std::uint16_t, std::string>> ask_portmapper(const std::string& address,
                                                                          std::uint16_t portmapper_port,
                                                                          std::uint32_t program,
                                                                          std::uint32_t version) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) co_return std::unexpected("portmapper: invalid address " + address);
  const asio::ip::tcp::endpoint endpoint(ip, portmapper_port);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return std::unexpected("portmapper: " + std::string(std::strerror(errno)));
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected("portmapper: " + ec.message());
  }
  // A cancelled wait (the caller's time limit) ends the call as cancelled.
  const auto cancelled = [&ec] {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  };
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await socket.async_connect(endpoint, token);
  cancelled();
  if (ec) co_return std::unexpected("portmapper: cannot connect: " + ec.message());
  const std::uint32_t xid = next_xid();
  const std::string call = getport_call(xid, program, version);
  co_await asio::async_write(socket, asio::buffer(call), token);
  cancelled();
  if (ec) co_return std::unexpected("portmapper: " + ec.message());
  // The reply record whole (or as much as came before the end of the
  // stream), then whatever already came after it.
  std::string received;
  std::array<char, 1024> chunk;
  for (;;) {
    if (received.size() >= 4) {
      std::uint32_t mark;
      std::memcpy(&mark, received.data(), 4);
      mark = ntohl(mark);
      const std::size_t length = mark & 0x7fffffffU;
      if ((mark & 0x80000000U) == 0 || length > kMaxGetportReplyBytes || received.size() >= 4 + length) break;
    }
    const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), token);
    cancelled();
    received.append(chunk.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected("portmapper: " + ec.message());
  }
  if (received.empty()) co_return std::unexpected(std::string("portmapper closed the connection"));
  socket.non_blocking(true, ec);
  if (!ec) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (!ec) received.append(chunk.data(), n);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(received.data());
  co_return decode_getport_reply(std::span(bytes, received.size()), xid, program, version);
}

// Connects `link` to `port`, or when it is 0 to the port the portmapper
// gives for `program` `version`.
asio::awaitable<std::expected<void, std::string>> connect_link(RpcLink& link, const std::string& address,
                                                               std::uint16_t port, std::uint16_t portmapper_port,
                                                               std::uint32_t program, std::uint32_t version) {
  if (port == 0) {
    auto asked = co_await ask_portmapper(address, portmapper_port, program, version);
    if (!asked) co_return std::unexpected(asked.error());
    port = *asked;
  }
  std::string addr = address;
  StartFn start = [&](rpc_cb cb, void* d) { return rpc_connect_async(link.get(), addr.c_str(), port, cb, d); };
  DecodeFn decode;
  auto connected = co_await link.call(start, decode);
  if (connected) link.check_replies();
  co_return connected;
}

template <class Res, class Out, class Decode>
std::function<std::optional<std::string>(void*)> decoder(std::optional<Out>& out, Decode decode) {
  return [&out, decode](void* data) -> std::optional<std::string> {
    if (data == nullptr) return std::string("empty reply");
    auto decoded = decode(*static_cast<Res*>(data));
    if (!decoded) return decoded.error();
    out = std::move(*decoded);
    return std::nullopt;
  };
}

class LibnfsTransport final : public NfsTransport {
 public:
  LibnfsTransport(std::unique_ptr<RpcLink> mount, std::unique_ptr<RpcLink> nfs, std::string export_path)
      : mount_(std::move(mount)), nfs_(std::move(nfs)), export_(std::move(export_path)) {}

  CallResult<LookupReply> lookup(FileHandle dir, std::string name) override {
    LOOKUP3args args{};
    args.what.dir = fh_of(dir);
    args.what.name = name.data();
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_lookup_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<LOOKUP3res, LookupReply>(start, decode_lookup);
  }

  CallResult<GetattrReply> getattr(FileHandle object) override {
    GETATTR3args args{};
    args.object = fh_of(object);
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_getattr_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<GETATTR3res, GetattrReply>(start, decode_getattr);
  }

  CallResult<ReadlinkReply> readlink(FileHandle link) override {
    READLINK3args args{};
    args.symlink = fh_of(link);
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_readlink_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<READLINK3res, ReadlinkReply>(start, decode_readlink);
  }

  CallResult<ReadReply> read(FileHandle file, std::uint64_t offset, std::uint32_t count) override {
    READ3args args{};
    args.file = fh_of(file);
    args.offset = offset;
    args.count = count;
    auto decode_with_count = [count](const READ3res& res) { return decode_read(res, count); };
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_read_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<READ3res, ReadReply>(start, decode_with_count);
  }

  CallResult<ReadReply> read_into(FileHandle file, std::uint64_t offset, std::uint32_t count,
                                  std::string buffer) override {
    READ3args args{};
    args.file = fh_of(file);
    args.offset = offset;
    args.count = count;
    // The reply is decoded once, inside the call: the buffer is used then.
    auto decode_with_count = [count, &buffer](const READ3res& res) {
      return decode_read(res, count, std::move(buffer));
    };
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_read_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<READ3res, ReadReply>(start, decode_with_count);
  }

  CallResult<ReaddirplusReply> readdirplus(FileHandle dir, std::uint64_t cookie, std::string verifier,
                                           std::uint32_t dircount, std::uint32_t maxcount) override {
    READDIRPLUS3args args{};
    args.dir = fh_of(dir);
    args.cookie = cookie;
    std::memcpy(args.cookieverf, verifier.data(), std::min<std::size_t>(verifier.size(), NFS3_COOKIEVERFSIZE));
    args.dircount = dircount;
    args.maxcount = maxcount;
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_readdirplus_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<READDIRPLUS3res, ReaddirplusReply>(start, decode_readdirplus);
  }

  CallResult<FsinfoReply> fsinfo(FileHandle root) override {
    FSINFO3args args{};
    args.fsroot = fh_of(root);
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_fsinfo_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<FSINFO3res, FsinfoReply>(start, decode_fsinfo);
  }

  CallResult<FsstatReply> fsstat(FileHandle root) override {
    FSSTAT3args args{};
    args.fsroot = fh_of(root);
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_fsstat_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<FSSTAT3res, FsstatReply>(start, decode_fsstat);
  }

  CallResult<CreateReply> create(FileHandle dir, std::string name) override {
    CREATE3args args{};
    args.where.dir = fh_of(dir);
    args.where.name = name.data();
    args.how.mode = UNCHECKED;
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_create_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<CREATE3res, CreateReply>(start, decode_create);
  }

  CallResult<WriteReply> write(FileHandle file, std::uint64_t offset, std::string data, std::uint32_t stable) override {
    WRITE3args args{};
    args.file = fh_of(file);
    args.offset = offset;
    args.count = static_cast<count3>(data.size());
    args.stable = static_cast<stable_how>(stable);
    args.data.data_len = static_cast<u_int>(data.size());
    args.data.data_val = data.data();
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_write_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<WRITE3res, WriteReply>(start, decode_write);
  }

  CallResult<CommitReply> commit(FileHandle file) override {
    COMMIT3args args{};
    args.file = fh_of(file);
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_commit_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<COMMIT3res, CommitReply>(start, decode_commit);
  }

  CallResult<CreateReply> mkdir(FileHandle dir, std::string name) override {
    MKDIR3args args{};
    args.where.dir = fh_of(dir);
    args.where.name = name.data();
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_mkdir_async(nfs_->get(), cb, &args, d); };
    co_return co_await decoded_call<MKDIR3res, CreateReply>(start, decode_mkdir);
  }

  CallResult<StatusReply> symlink(FileHandle dir, std::string name, std::string target) override {
    SYMLINK3args args{};
    args.where.dir = fh_of(dir);
    args.where.name = name.data();
    args.symlink.symlink_data = target.data();
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_symlink_async(nfs_->get(), cb, &args, d); };
    co_return co_await status_call<SYMLINK3res>(start);
  }

  CallResult<StatusReply> remove(FileHandle dir, std::string name) override {
    REMOVE3args args{};
    args.object.dir = fh_of(dir);
    args.object.name = name.data();
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_remove_async(nfs_->get(), cb, &args, d); };
    co_return co_await status_call<REMOVE3res>(start);
  }

  CallResult<StatusReply> rmdir(FileHandle dir, std::string name) override {
    RMDIR3args args{};
    args.object.dir = fh_of(dir);
    args.object.name = name.data();
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_rmdir_async(nfs_->get(), cb, &args, d); };
    co_return co_await status_call<RMDIR3res>(start);
  }

  CallResult<StatusReply> rename(FileHandle from_dir, std::string from_name, FileHandle to_dir,
                                 std::string to_name) override {
    RENAME3args args{};
    args.from.dir = fh_of(from_dir);
    args.from.name = from_name.data();
    args.to.dir = fh_of(to_dir);
    args.to.name = to_name.data();
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_nfs3_rename_async(nfs_->get(), cb, &args, d); };
    co_return co_await status_call<RENAME3res>(start);
  }

  asio::awaitable<void> unmount() override {
    if (!mount_) co_return;
    StartFn start = [&](rpc_cb cb, void* d) { return rpc_mount3_umnt_async(mount_->get(), cb, export_.data(), d); };
    DecodeFn decode;
    (void)co_await mount_->call(start, decode);
  }

 private:
  // One NFS call whose reply `decode_fn` turns into a `Reply`.
  template <class Res, class Reply, class Decode>
  CallResult<Reply> decoded_call(const StartFn& start, const Decode& decode_fn) {
    std::optional<Reply> out;
    DecodeFn decode = decoder<Res>(out, decode_fn);
    auto r = co_await nfs_->call(start, decode);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(*out);
  }

  template <class Res>
  CallResult<StatusReply> status_call(const StartFn& start) {
    std::optional<StatusReply> out;
    DecodeFn decode = [&out](void* data) -> std::optional<std::string> {
      if (data == nullptr) return std::string("empty reply");
      out = StatusReply{wire_value(static_cast<Res*>(data)->status)};
      return std::nullopt;
    };
    auto r = co_await nfs_->call(start, decode);
    if (!r) co_return std::unexpected(r.error());
    co_return *out;
  }

  std::unique_ptr<RpcLink> mount_;
  std::unique_ptr<RpcLink> nfs_;
  std::string export_;
};

}  // namespace

asio::awaitable<std::expected<MountedExport, std::string>> mount_with_libnfs(MountTarget target) {
  // libnfs binds a privileged source port by itself when it may (as root).
  auto mount = std::make_unique<RpcLink>(target.uid, target.gid);
  auto connected = co_await connect_link(*mount, target.address, target.mount_port, target.portmapper_port,
                                        MOUNT_PROGRAM, MOUNT_V3);
  if (!connected) co_return std::unexpected(connected.error());
  std::optional<FileHandle> root;
  std::string export_path = target.export_path;
  StartFn start = [&](rpc_cb cb, void* d) { return rpc_mount3_mnt_async(mount->get(), cb, export_path.data(), d); };
  DecodeFn decode = decoder<mountres3>(root, decode_mount);
  auto mounted = co_await mount->call(start, decode);
  if (!mounted) co_return std::unexpected(mounted.error());
  auto nfs = std::make_unique<RpcLink>(target.uid, target.gid);
  connected = co_await connect_link(*nfs, target.address, target.nfs_port, target.portmapper_port, NFS_PROGRAM,
                                   NFS_V3);
  if (!connected) co_return std::unexpected(connected.error());
  MountedExport out;
  out.transport = std::make_unique<LibnfsTransport>(std::move(mount), std::move(nfs), std::move(export_path));
  out.root = std::move(*root);
  co_return out;
}

}  // namespace mrvn::cache::origin::nfs
