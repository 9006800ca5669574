/*
 * Talks to containerd over a Unix socket through gRPC, wrapping its images, content and
 * introspection calls as Asio coroutines. connect_containerd_to probes each candidate socket with
 * a plain connect and only then builds a ChannelState, which holds one channel and its stubs.
 * Before a call, each public function waits on a blocking thread for the channel to be ready. The
 * call then runs callback-style, and Resumer posts its end back to the awaiting coroutine's
 * executor. Content reads stream through the ReadCall reactor, which ContentStream drives one
 * chunk at a time. Call state is dropped on the caller's executor, and cancelling the awaiting
 * task cancels the gRPC call.
 */
#include "containerd/containerd_client.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <grpcpp/grpcpp.h>

#include "containerd/containerd_socket.hpp"
#include "containerd/content.grpc.pb.h"
#include "containerd/images.grpc.pb.h"
#include "containerd/introspection.grpc.pb.h"
#include "lib/io_error.hpp"
#include "net/socket.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::containerd {

namespace asio = boost::asio;
namespace images_v1 = ::containerd::services::images::v1;
namespace content_v1 = ::containerd::services::content::v1;
namespace introspection_v1 = ::containerd::services::introspection::v1;

namespace detail {

// Shared by ContainerdChannel copies and by calls in flight. All three stubs send over the one
// channel.
struct ChannelState {
  std::string socket_path;
  ContainerdLimits limits;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<images_v1::Images::Stub> images;
  std::unique_ptr<content_v1::Content::Stub> content;
  std::unique_ptr<introspection_v1::Introspection::Stub> introspection;
};

}  // namespace detail

namespace {

// The server's message wins when present. Otherwise a few codes get a name, and the rest read as
// "status code N" (for example "status code 12" for UNIMPLEMENTED).
std::string status_text(const grpc::Status& status) {
  if (!status.error_message().empty()) return status.error_message();
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED: return "cancelled";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "deadline exceeded";
    case grpc::StatusCode::NOT_FOUND: return "not found";
    case grpc::StatusCode::UNAVAILABLE: return "unavailable";
    default: return "status code " + std::to_string(static_cast<int>(status.error_code()));
  }
}

// System-category codes go through IoError::from_errno; any other category uses its own message.
std::string error_code_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value()).to_string();
  return ec.message();
}

const char* state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "idle";
    case GRPC_CHANNEL_CONNECTING: return "connecting";
    case GRPC_CHANNEL_READY: return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "transient failure";
    case GRPC_CHANNEL_SHUTDOWN: return "shut down";
  }
  return "unknown";
}

// gRPC target of a socket path: "unix:" and the path, with the characters
// a URI cannot hold percent-encoded.
std::string unix_target(std::string_view path) {
  // Each byte outside the plain set becomes '%' followed by two uppercase hex digits. For example,
  // a space (0x20) gives byte>>4 = 2 and byte&0xF = 0, so "/run/a b.sock" becomes
  // "unix:/run/a%20b.sock".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target = "unix:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // Letters, digits, '/' and the listed punctuation pass through unchanged.
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       std::string_view("/-._~+,=@").find(c) != std::string_view::npos;
    if (plain) {
      target.push_back(c);
    } else {
      target.push_back('%');
      target.push_back(kHex[byte >> 4]);
      target.push_back(kHex[byte & 0xF]);
    }
  }
  return target;
}

// Connects a plain socket to `path` within `limit`, to learn whether
// containerd accepts connections there before a channel is made.
asio::awaitable<std::expected<void, std::string>> try_connect(rt::ClockPtr clock, std::string path,
                                                              std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::endpoint endpoint;
  try {
    // The endpoint constructor throws on a path it cannot hold; that becomes an error string
    // instead of an exception.
    endpoint = asio::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(error_code_text(e.code()));
  }
  asio::local::stream_protocol::socket socket(ex);
  boost::system::error_code open_error;
  net::open_cloexec(socket, endpoint.protocol(), open_error);
  if (open_error) co_return std::unexpected(error_code_text(open_error));
  // The lambda takes the socket by reference; the socket lives in this frame until with_timeout
  // has finished awaiting.
  auto connect = [](asio::local::stream_protocol::socket& s,
                    asio::local::stream_protocol::endpoint ep) -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  // An empty outcome means the limit passed first. Otherwise it holds connect's error code, which
  // may be success.
  auto outcome = co_await rt::with_timeout(std::move(clock), limit, connect(socket, endpoint));
  if (!outcome) co_return std::unexpected(std::string("connection timed out"));
  if (*outcome) co_return std::unexpected(error_code_text(*outcome));
  co_return std::expected<void, std::string>();
}

std::shared_ptr<detail::ChannelState> make_channel(std::string path, ContainerdLimits limits) {
  grpc::ChannelArguments args;
  // The authority is fixed, HTTP proxies are off and retries are off, so each call is sent once.
  // Answers may be up to 64 MiB (67108864 bytes).
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "localhost");
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  auto state = std::make_shared<detail::ChannelState>();
  state->socket_path = std::move(path);
  state->limits = limits;
  state->channel = grpc::CreateCustomChannel(unix_target(state->socket_path), grpc::InsecureChannelCredentials(), args);
  state->images = images_v1::Images::NewStub(state->channel);
  state->content = content_v1::Content::NewStub(state->channel);
  state->introspection = introspection_v1::Introspection::NewStub(state->channel);
  return state;
}

// Waits (on a blocking thread) until the channel is ready to send.
std::expected<void, std::string> wait_until_ready(std::shared_ptr<grpc::Channel> channel,
                                                  std::chrono::milliseconds limit) {
  // The deadline is fixed once, so the whole wait is bounded by `limit` across any number of state
  // changes. GetState(true) also asks an idle channel to start connecting.
  const auto deadline = std::chrono::system_clock::now() + limit;
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_SHUTDOWN) return std::unexpected(std::string("channel shut down"));
    // False means the deadline passed while the channel was still in `state`, giving text such as
    // "not ready within 2000 ms (channel connecting)".
    if (!channel->WaitForStateChange(state, deadline)) {
      return std::unexpected("not ready within " + std::to_string(limit.count()) + " ms (channel " +
                             state_name(state) + ")");
    }
    state = channel->GetState(true);
  }
  return {};
}

asio::awaitable<std::expected<void, std::string>> ready(const detail::ChannelState& channel) {
  // rt::offload runs the blocking wait away from the coroutine, bounded by limits.connect.
  auto outcome = co_await rt::offload(wait_until_ready, channel.channel, channel.limits.connect);
  if (!outcome) co_return std::unexpected("containerd service unavailable: " + outcome.error());
  co_return std::expected<void, std::string>();
}

void add_namespace(grpc::ClientContext& context) {
  // Every call, unary or streaming, carries the namespace header.
  context.AddMetadata(std::string(kNamespaceHeader), std::string(kNamespace));
}

// One unary call: the context, request and answer live until gRPC is done
// with them.
template <class Request, class Response>
struct UnaryCall {
  // All three live in one shared object that the completion keeps alive, since gRPC holds pointers
  // to them until the call ends.
  grpc::ClientContext context;
  Request request;
  Response response;
  // Records that cancellation was asked, so the end is reported as operation_aborted whatever
  // status gRPC gives.
  std::atomic<bool> cancelled{false};
};

// Resumes an awaiting coroutine on its own executor from a gRPC thread.
template <class... Values>
class Resumer {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, Values...)>;

  // The executor is the handler's associated one. The work guard keeps it from running out of work
  // while gRPC holds the call.
  template <class H>
  explicit Resumer(H handler)
      : executor_(asio::get_associated_executor(handler)),
        work_(asio::make_work_guard(executor_)),
        handler_(std::move(handler)) {}

  asio::cancellation_slot slot() const { return asio::get_associated_cancellation_slot(handler_); }

  /// Posts the completion; the cancellation slot is cleared on the
  /// handler's executor first. `keep` (the call's state) is released there
  /// too, so that the call and its channel are never destroyed on a gRPC
  /// thread.
  void resume(boost::system::error_code ec, std::shared_ptr<void> keep, Values... values) {
    // The handler, the work guard and `keep` move into the posted function, so they all end on the
    // executor. Since handler_ is moved out, one Resumer completes once.
    asio::post(executor_, [handler = std::move(handler_), work = std::move(work_), keep = std::move(keep), ec,
                           ... values = std::move(values)]() mutable {
      // Clearing the slot destroys the installed cancellation handler and the call reference it
      // captured, here rather than later. A cancellation arriving after the end then touches
      // nothing.
      asio::get_associated_cancellation_slot(handler).clear();
      keep.reset();
      std::move(handler)(ec, std::move(values)...);
    });
  }

 private:
  asio::any_io_executor executor_;
  asio::executor_work_guard<asio::any_io_executor> work_;
  Handler handler_;
};

// Runs `start(call, done)` (which begins a callback-style unary call and
// calls `done(status)` when it ends) and awaits the status. Cancelling the
// awaiting task cancels the call and throws operation_aborted.
template <class Call, class Start>
asio::awaitable<grpc::Status> await_unary(std::shared_ptr<Call> call, Start start) {
  // Completes with (error_code, Status). use_awaitable throws a non-zero code as system_error,
  // which is how a cancelled call surfaces as operation_aborted.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, grpc::Status)>(
      [call, start](auto handler) mutable {
        auto resumer = std::make_shared<Resumer<grpc::Status>>(std::move(handler));
        asio::cancellation_slot slot = resumer->slot();
        // A slot exists only when the awaiting task supports cancellation; a cancellation of type
        // none is ignored.
        if (slot.is_connected()) {
          slot.assign([call](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            call->cancelled.store(true);
            call->context.TryCancel();
          });
        }
        // `done` runs on a gRPC thread. It hands `call` to resume as `keep`, so the last reference
        // can drop on the awaiting executor.
        start(*call, [call, resumer](grpc::Status status) mutable {
          const bool cancelled = call->cancelled.load();
          resumer->resume(cancelled ? asio::error::operation_aborted : boost::system::error_code(), std::move(call),
                          std::move(status));
        });
      },
      asio::use_awaitable);
}

template <class Request, class Response>
std::shared_ptr<UnaryCall<Request, Response>> new_unary_call(const detail::ChannelState& channel) {
  // The deadline is limits.call from now, on the system clock that gRPC deadlines use.
  auto call = std::make_shared<UnaryCall<Request, Response>>();
  add_namespace(call->context);
  call->context.set_deadline(std::chrono::system_clock::now() + channel.limits.call);
  return call;
}

}  // namespace

namespace detail {

using ReadOutcome = std::expected<std::optional<ContentChunk>, std::string>;

// A Content/Read in flight. At most one message is read ahead. A hold
// keeps gRPC from finishing the call (and destroying its stream) while a
// further read may still be started; it is released once the stream has
// ended or the read was cancelled with no read pending. The reactor keeps
// itself alive until gRPC reports the end of the call, and is then released
// on `executor` (never on a gRPC thread, where dropping the last reference
// to the channel would shut down the queue running the callback).
class ReadCall final : public grpc::ClientReadReactor<content_v1::ReadContentResponse>,
                       public std::enable_shared_from_this<ReadCall> {
 public:
  // The work guard keeps the executor alive until OnDone has posted the reactor's release.
  ReadCall(std::shared_ptr<ChannelState> channel, asio::any_io_executor executor)
      : channel_(std::move(channel)), executor_(executor), work_(asio::make_work_guard(executor)) {
    add_namespace(context_);
  }

  void start(std::string digest) {
    request_.set_digest(std::move(digest));
    // self_ holds the reactor until OnDone. The hold, the flags and the first read are all set
    // before StartCall, because callbacks can only arrive after it, so no lock is needed yet.
    self_ = shared_from_this();
    channel_->content->async()->Read(&context_, &request_, this);
    AddHold();
    held_ = true;
    reading_ = true;
    StartRead(&response_);
    StartCall();
  }

  void cancel() {
    // cancelled_ is set before TryCancel, so any end reported afterwards carries
    // operation_aborted. stopping_ blocks further reads; the hold goes now only when no read is
    // pending, otherwise OnReadDone drops it.
    cancelled_.store(true);
    context_.TryCancel();
    std::unique_lock lock(mutex_);
    stopping_ = true;
    const bool release = release_if_idle_locked();
    lock.unlock();
    if (release) RemoveHold();
  }

  // The next outcome, through `resumer` (now or when it arrives).
  void wait(std::shared_ptr<Resumer<ReadOutcome>> resumer) {
    // There are three cases. A buffered chunk is handed over at once and the next read starts. A
    // known status gives the end outcome: nullopt on success, text otherwise. Otherwise the
    // resumer waits in waiter_ for OnReadDone or OnDone. keep is null here because the reactor is
    // not released by this path.
    std::unique_lock lock(mutex_);
    if (buffered_) {
      ReadOutcome outcome(std::move(*buffered_));
      buffered_.reset();
      read_next_locked();
      lock.unlock();
      resumer->resume({}, nullptr, std::move(outcome));
      return;
    }
    if (status_) {
      ReadOutcome outcome = end_outcome_locked();
      lock.unlock();
      resumer->resume(cancelled_.load() ? asio::error::operation_aborted : boost::system::error_code(), nullptr,
                      std::move(outcome));
      return;
    }
    waiter_ = std::move(resumer);
  }

  void OnReadDone(bool ok) override {
    // On false, no chunk came; the stream is over, so reading stops and the hold can go.
    if (!ok) {
      // The stream ended (or failed): OnDone follows with the status.
      std::unique_lock lock(mutex_);
      reading_ = false;
      stopping_ = true;
      const bool release = release_if_idle_locked();
      lock.unlock();
      if (release) RemoveHold();
      return;
    }
    // The chunk is taken out of response_ before read_next_locked clears it for the next read.
    ContentChunk chunk{response_.offset(), std::move(*response_.mutable_data())};
    std::unique_lock lock(mutex_);
    reading_ = false;
    std::shared_ptr<Resumer<ReadOutcome>> waiter = std::move(waiter_);
    // With a waiter, the next read starts at once and the chunk goes straight to the waiter.
    // Without one, the chunk is buffered and no read starts, so at most one chunk is read ahead;
    // wait() restarts reading.
    if (waiter) {
      read_next_locked();
    } else {
      buffered_ = std::move(chunk);
    }
    const bool release = release_if_idle_locked();
    lock.unlock();
    if (release) RemoveHold();
    if (waiter) waiter->resume({}, nullptr, ReadOutcome(std::move(chunk)));
  }

  void OnDone(const grpc::Status& status) override {
    // self_ moves into keep. With a waiter, the reactor is released with that waiter's completion
    // on the executor. Otherwise the release is posted, carrying the work guard.
    std::shared_ptr<ReadCall> keep = std::move(self_);
    std::unique_lock lock(mutex_);
    status_ = status;
    if (auto waiter = std::move(waiter_)) {
      ReadOutcome outcome = end_outcome_locked();
      lock.unlock();
      waiter->resume(cancelled_.load() ? asio::error::operation_aborted : boost::system::error_code(), std::move(keep),
                     std::move(outcome));
      return;
    }
    lock.unlock();
    asio::post(executor_, [keep = std::move(keep), work = std::move(work_)]() mutable { keep.reset(); });
  }

 private:
  // Starts the next read unless one is pending or no more may be started.
  void read_next_locked() {
    // stopping_ is set by cancel or the end of the stream; after it no new read may begin.
    if (stopping_ || reading_) return;
    reading_ = true;
    response_.Clear();
    StartRead(&response_);
  }

  // Whether the hold is to be released now: no read pending and none to
  // come. The caller releases it after unlocking.
  bool release_if_idle_locked() {
    // The release is granted once only. For example, with held_ and stopping_ true but reading_
    // true, it returns false, and the later OnReadDone returns true.
    if (!held_ || reading_ || !stopping_) return false;
    held_ = false;
    return true;
  }

  ReadOutcome end_outcome_locked() const {
    // A successful status gives nullopt (end of stream); a failed one gives its text.
    if (status_->ok()) return ReadOutcome(std::nullopt);
    return std::unexpected(status_text(*status_));
  }

  std::shared_ptr<ChannelState> channel_;
  asio::any_io_executor executor_;
  asio::executor_work_guard<asio::any_io_executor> work_;
  grpc::ClientContext context_;
  content_v1::ReadContentRequest request_;
  content_v1::ReadContentResponse response_;
  std::shared_ptr<ReadCall> self_;
  // Atomic because it is read outside mutex_.
  std::atomic<bool> cancelled_{false};

  // Guards the fields below it.
  std::mutex mutex_;
  bool held_ = false;
  bool stopping_ = false;
  bool reading_ = false;
  std::optional<ContentChunk> buffered_;
  std::optional<grpc::Status> status_;
  std::shared_ptr<Resumer<ReadOutcome>> waiter_;
};

}  // namespace detail

ContainerdChannel::ContainerdChannel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

const std::string& ContainerdChannel::socket_path() const { return state_->socket_path; }

const ContainerdLimits& ContainerdChannel::limits() const { return state_->limits; }

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd(ContainerdLimits limits) {
  // The candidate list comes from find_containerd_socket, in its order.
  std::vector<std::string> candidates = find_containerd_socket();
  auto channel = co_await connect_containerd_to(std::move(candidates), limits);
  co_return channel;
}

asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd_to(
    std::vector<std::string> candidates, ContainerdLimits limits) {
  std::string failures;
  // Paths that do not exist are skipped without a note. The first path that accepts a connection
  // wins; failures are joined with "; ". If no candidate existed, the result is kSocketNotFound.
  for (std::string& path : candidates) {
    if (!socket_path_exists(path)) continue;
    auto connected = co_await try_connect(limits.clock, path, limits.connect);
    // The channel is built only after a plain connection succeeded; the probe socket closes when
    // try_connect returns.
    if (connected) co_return ContainerdChannel(make_channel(std::move(path), limits));
    if (!failures.empty()) failures += "; ";
    failures += path + ": " + connected.error();
  }
  if (failures.empty()) co_return std::unexpected(std::string(kSocketNotFound));
  co_return std::unexpected("containerd socket unavailable (" + failures + ")");
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_containerd_image(
    const ContainerdChannel& channel, std::string name) {
  std::shared_ptr<detail::ChannelState> state = channel.state();
  if (auto ok = co_await ready(*state); !ok) co_return std::unexpected(std::move(ok.error()));
  using Call = UnaryCall<images_v1::GetImageRequest, images_v1::GetImageResponse>;
  auto call = new_unary_call<images_v1::GetImageRequest, images_v1::GetImageResponse>(*state);
  // An empty name is left unset in the request.
  if (!name.empty()) call->request.set_name(std::move(name));
  auto start = [state](Call& c, std::function<void(grpc::Status)> done) {
    state->images->async()->Get(&c.context, &c.request, &c.response, std::move(done));
  };
  const grpc::Status status = co_await await_unary(call, std::move(start));
  if (!status.ok()) co_return std::unexpected(status_text(status));
  // An answer without an image or target gives nullopt rather than an error.
  if (!call->response.has_image() || !call->response.image().has_target()) co_return std::nullopt;
  co_return call->response.image().target().digest();
}

asio::awaitable<std::expected<void, std::string>> list_containerd_images(const ContainerdChannel& channel) {
  std::shared_ptr<detail::ChannelState> state = channel.state();
  if (auto ok = co_await ready(*state); !ok) co_return std::unexpected(std::move(ok.error()));
  using Call = UnaryCall<images_v1::ListImagesRequest, images_v1::ListImagesResponse>;
  // The list itself is discarded; only whether the call succeeded is reported.
  auto call = new_unary_call<images_v1::ListImagesRequest, images_v1::ListImagesResponse>(*state);
  auto start = [state](Call& c, std::function<void(grpc::Status)> done) {
    state->images->async()->List(&c.context, &c.request, &c.response, std::move(done));
  };
  const grpc::Status status = co_await await_unary(call, std::move(start));
  if (!status.ok()) co_return std::unexpected(status_text(status));
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<std::optional<ContentInfo>, std::string>> get_containerd_content_info(
    const ContainerdChannel& channel, std::string digest) {
  std::shared_ptr<detail::ChannelState> state = channel.state();
  if (auto ok = co_await ready(*state); !ok) co_return std::unexpected(std::move(ok.error()));
  using Call = UnaryCall<content_v1::InfoRequest, content_v1::InfoResponse>;
  auto call = new_unary_call<content_v1::InfoRequest, content_v1::InfoResponse>(*state);
  if (!digest.empty()) call->request.set_digest(std::move(digest));
  auto start = [state](Call& c, std::function<void(grpc::Status)> done) {
    state->content->async()->Info(&c.context, &c.request, &c.response, std::move(done));
  };
  const grpc::Status status = co_await await_unary(call, std::move(start));
  if (!status.ok()) co_return std::unexpected(status_text(status));
  // An answer without info gives nullopt; otherwise only the size is kept.
  if (!call->response.has_info()) co_return std::nullopt;
  co_return ContentInfo{.size = call->response.info().size()};
}

namespace {

// Lists containerd's plugins through its introspection service. With
// `unimplemented_as_empty`, a containerd without that service answers an
// empty list instead of an error.
asio::awaitable<std::expected<introspection_v1::PluginsResponse, std::string>> list_plugins(
    const std::shared_ptr<detail::ChannelState>& state, bool unimplemented_as_empty) {
  if (auto ok = co_await ready(*state); !ok) co_return std::unexpected(std::move(ok.error()));
  using Call = UnaryCall<introspection_v1::PluginsRequest, introspection_v1::PluginsResponse>;
  auto call = new_unary_call<introspection_v1::PluginsRequest, introspection_v1::PluginsResponse>(*state);
  auto start = [state](Call& c, std::function<void(grpc::Status)> done) {
    state->introspection->async()->Plugins(&c.context, &c.request, &c.response, std::move(done));
  };
  const grpc::Status status = co_await await_unary(call, std::move(start));
  // UNIMPLEMENTED is checked before the ok test, so it can turn into an empty list.
  if (unimplemented_as_empty && status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    co_return introspection_v1::PluginsResponse();
  }
  if (!status.ok()) co_return std::unexpected(status_text(status));
  co_return std::move(call->response);
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_containerd_content_root(
    const ContainerdChannel& channel) {
  std::shared_ptr<detail::ChannelState> state = channel.state();
  auto plugins = co_await list_plugins(state, true);
  if (!plugins) co_return std::unexpected(std::move(plugins.error()));
  for (const auto& plugin : plugins->plugins()) {
    // Only the plugin of type io.containerd.content.v1 with id "content" counts. A missing or
    // non-absolute root gives nullopt.
    if (plugin.type() != "io.containerd.content.v1" || plugin.id() != "content") continue;
    const auto root = plugin.exports().find("root");
    if (root == plugin.exports().end() || !root->second.starts_with('/')) co_return std::nullopt;
    co_return root->second;
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::vector<PluginRoot>, std::string>> get_containerd_plugin_roots(
    const ContainerdChannel& channel) {
  std::shared_ptr<detail::ChannelState> state = channel.state();
  // Here UNIMPLEMENTED is an error. Every plugin that exports a root is listed, and its path is
  // not checked.
  auto plugins = co_await list_plugins(state, false);
  if (!plugins) co_return std::unexpected(std::move(plugins.error()));
  std::vector<PluginRoot> out;
  for (const auto& plugin : plugins->plugins()) {
    const auto root = plugin.exports().find("root");
    if (root == plugin.exports().end()) continue;
    out.push_back(PluginRoot{plugin.type(), plugin.id(), root->second});
  }
  co_return out;
}

ContentStream::ContentStream(std::shared_ptr<detail::ReadCall> call) : call_(std::move(call)) {}
// Moving a shared_ptr leaves the source empty, so the moved-from stream's destructor cancels
// nothing.
ContentStream::ContentStream(ContentStream&&) noexcept = default;
ContentStream& ContentStream::operator=(ContentStream&& other) noexcept {
  if (this != &other) {
    // The stream's own call is cancelled before it takes the other's.
    if (call_) call_->cancel();
    call_ = std::move(other.call_);
  }
  return *this;
}
ContentStream::~ContentStream() {
  // Dropping a stream cancels its read, and the reactor frees itself after OnDone.
  if (call_) call_->cancel();
}

asio::awaitable<std::expected<std::optional<ContentChunk>, std::string>> ContentStream::next() {
  // The call is copied so it outlives the wait even if the stream is moved or destroyed meanwhile.
  // Cancelling the task cancels the whole read, not just this wait.
  std::shared_ptr<detail::ReadCall> call = call_;
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, detail::ReadOutcome)>(
      [call](auto handler) {
        auto resumer = std::make_shared<Resumer<detail::ReadOutcome>>(std::move(handler));
        asio::cancellation_slot slot = resumer->slot();
        if (slot.is_connected()) {
          slot.assign([call](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) call->cancel();
          });
        }
        call->wait(std::move(resumer));
      },
      asio::use_awaitable);
}

asio::awaitable<std::expected<ContentStream, std::string>> read_containerd_content(const ContainerdChannel& channel,
                                                                                   std::string digest) {
  std::shared_ptr<detail::ChannelState> state = channel.state();
  if (auto ok = co_await ready(*state); !ok) co_return std::unexpected(std::move(ok.error()));
  // The reactor is released on this executor once gRPC ends the call.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<detail::ReadCall>(state, executor);
  call->start(std::move(digest));
  co_return ContentStream(std::move(call));
}

asio::awaitable<std::expected<std::string, std::string>> read_containerd_content_all(
    const ContainerdChannel& channel, std::string digest) {
  auto stream = co_await read_containerd_content(channel, std::move(digest));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string content;
  // Chunks are appended in arrival order and their offsets are not checked. A nullopt chunk ends
  // the loop, and an error ends the whole read.
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    content += (*chunk)->data;
  }
  co_return content;
}

}  // namespace mrvn::containerd
