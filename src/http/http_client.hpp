// Outbound HTTP(S) requests over libcurl. Each transfer is blocking work and
// runs on the blocking pool, never on the task threads; cancelling the
// awaiting task aborts the transfer. Streams run on one thread per client
// that drives a libcurl multi handle with curl_multi_socket_action over epoll.
//
//   auto client = http::HttpClient::create(http::HttpClientOptions{.timeout = std::chrono::seconds(1)});
//   http::HttpRequest request;
//   request.url = "http://127.0.0.1:8001/metrics";
//   request.max_body = 1 << 20;
//   auto answer = co_await client->get(std::move(request));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mrvn::http {

/// Header fields in the order sent or received, names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  /// Limit of a whole request (connect, send, answer); zero: none.
  std::chrono::milliseconds timeout{0};
  /// Limit of connecting alone; zero: the library's default.
  std::chrono::milliseconds connect_timeout{0};
  /// Streams only: a stream that receives nothing for this long fails
  /// (whole seconds, rounded up); zero: never. The whole-request
  /// `timeout` does not apply to streams.
  std::chrono::milliseconds stall_timeout{0};
  /// The User-Agent of every request; empty: none.
  std::string user_agent;
};

// Not an aggregate: GCC 12 mishandles aggregate temporaries built inside a
// co_await expression. Build requests as named values.
struct HttpRequest {
  HttpRequest() = default;

  /// http:// or https:// only.
  std::string url;
  /// Any method token; only `get`'s blocking form and `send` use it (streams
  /// are always GET).
  std::string method = "GET";
  Headers headers;
  /// Sent as the request body (none: no body).
  std::optional<std::string> body;
  /// Longest body accepted; a longer one aborts the transfer (BodyTooLarge).
  std::optional<std::size_t> max_body;
  /// This request's limit instead of the client's.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  unsigned status = 0;
  /// The fields of the final answer (not of interim or redirect answers).
  Headers headers;
  std::string body;

  /// The value of the first field named `name` (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind : std::uint8_t {
  /// The time limit passed.
  Timeout,
  /// The body is longer than the request's max_body.
  BodyTooLarge,
  /// The transfer was cancelled.
  Cancelled,
  /// The request cannot be made as given (URL, scheme).
  InvalidRequest,
  /// Resolving, connecting, TLS, or the server broke the exchange.
  Transport,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;
  /// The answer's status when it was already known (0 otherwise).
  unsigned status = 0;

  std::string to_string() const { return message; }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

/// The parts of an absolute URL that policies look at.
struct UrlParts {
  /// Lower case.
  std::string scheme;
  /// As written, IPv6 addresses in brackets; empty when the URL has none.
  std::string host;
  /// The explicit port, else the scheme's default (80, 443), else none.
  std::optional<std::uint16_t> port;
};

/// Parses an absolute URL; the error is the parser's text.
std::expected<UrlParts, std::string> parse_url(const std::string& url);
/// `reference` (a Location value) resolved against `base`.
std::expected<std::string, std::string> resolve_url(const std::string& base, const std::string& reference);

/// Set to abort a blocking transfer from another thread.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

/// Takes a stream's body bytes on the transfer's own thread as they arrive,
/// so that they are never copied into the reader's queue. Called with the
/// stream's lock held: it must not call back into the stream.
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// Takes all of `bytes`; false stops the transfer (the sink keeps why).
  virtual bool take(std::string_view bytes) = 0;
};

/// Why the reader of a stream that delivers into a sink was woken.
enum class DeliveryState : std::uint8_t {
  /// The sink took more bytes.
  Progress,
  /// A paced sink is running out of credit: grant more.
  NeedsCredit,
  /// The body ended (the sink took all of it).
  Ended,
};

namespace detail {
struct StreamCore;
class StreamDriver;
}  // namespace detail

/// A GET whose head has arrived and whose body is read chunk by chunk as
/// the connection delivers it. Dropping it aborts the transfer (its
/// connection is then not reused). Not thread-safe: one reader.
class HttpStream {
 public:
  HttpStream(std::shared_ptr<detail::StreamCore> core, std::shared_ptr<detail::StreamDriver> driver);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  unsigned status() const;
  /// The fields of the final answer.
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;

  /// The next piece of the body: empty at its end, an error when the
  /// exchange broke (a body cut short of its announced length is an
  /// error). Throws operation_aborted when cancelled. Until the first call
  /// (or deliver_to) the stream queues only a little of the body before it
  /// pauses the connection; from then on a few MiB.
  [[nodiscard]] boost::asio::awaitable<HttpResult<std::string>> next_chunk();

  /// Gives a piece's memory back once its bytes are used, so that the
  /// next pieces reuse it instead of fresh allocations.
  void recycle(std::string buffer);

  /// From now on the body goes into `sink` on the transfer's thread instead
  /// of the queue (pieces already queued go first, on the calling thread).
  /// A `paced` sink takes bytes only while it has credit (see grant); the
  /// transfer pauses when it has none. Dropping the stream detaches the sink
  /// at once: it takes nothing afterwards.
  void deliver_to(std::shared_ptr<BodySink> sink, bool paced);
  /// Lets a paced sink take `bytes` more; the last piece it takes may
  /// overrun its credit, which the next grant pays back.
  void grant(std::uint64_t bytes);
  /// Bytes the sink took so far.
  std::uint64_t delivered() const;
  /// Waits for news of a stream that delivers into a sink: progress (every
  /// few MiB), a paced sink low on credit, or the end. An error when the
  /// exchange broke or the sink refused bytes. Throws operation_aborted when
  /// cancelled.
  [[nodiscard]] boost::asio::awaitable<HttpResult<DeliveryState>> next_delivery();

 private:
  std::shared_ptr<detail::StreamCore> core_;
  std::shared_ptr<detail::StreamDriver> driver_;
};

class HttpClient {
 public:
  /// Also prepares the library once per process; the error says why that
  /// failed.
  [[nodiscard]] static std::expected<HttpClient, std::string> create(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  /// GET on the blocking pool. Throws operation_aborted when the awaiting
  /// task is cancelled; the transfer is then aborted on its thread.
  [[nodiscard]] boost::asio::awaitable<HttpResult<HttpResponse>> get(HttpRequest request) const;

  /// The request with its own method and body on the blocking pool;
  /// redirects are not followed (a 3xx is the answer).
  [[nodiscard]] boost::asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request) const;

  /// The request (GET unless its method says otherwise) on the calling
  /// thread (blocking work only, never on a task thread); `cancel` (may be
  /// null) aborts it when set.
  [[nodiscard]] HttpResult<HttpResponse> get_blocking(const HttpRequest& request, const CancelFlag& cancel) const;

  /// GET that completes once the head of the final answer arrived (after
  /// redirects, which never carry the request's Authorization to another
  /// host); the body is then read from the stream. All streams of one
  /// client (and its copies) run on one libcurl multi handle and reuse its
  /// kept-alive connections; proxies come from the usual environment
  /// variables. `max_body` is not applied. Throws operation_aborted when
  /// cancelled (the transfer is aborted).
  [[nodiscard]] boost::asio::awaitable<HttpResult<std::unique_ptr<HttpStream>>> open_stream(HttpRequest request) const;

 private:
  explicit HttpClient(HttpClientOptions options);

  std::shared_ptr<detail::StreamDriver> stream_driver() const;

  HttpClientOptions options_;
  // Started on the first stream; shared by the copies of this client.
  struct DriverSlot;
  std::shared_ptr<DriverSlot> driver_slot_;
};

}  // namespace mrvn::http
