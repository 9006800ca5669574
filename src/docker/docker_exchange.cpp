/*
 * Carries out one HTTP request to the Docker daemon over a connection of its own. start_exchange
 * returns a refused request's error, resolves the API version, connects over a Unix or TCP socket,
 * writes the request and reads the response header. Callers then pull the body through read_chunk
 * or read_all. One deadline is armed on the stream, so connecting, writing and reading share a
 * single time budget. Asio and Beast failures pass through Exchange::fail, which rethrows
 * cancellation and maps timeouts, HTTP parse errors and transport errors to DockerError kinds. The
 * negotiated API version is cached in the shared ClientState under its mutex.
 */
#include "docker/docker_exchange.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "docker/docker_reference.hpp"
#include "json/write.hpp"
#include "lib/io_error.hpp"

namespace mrvn::docker::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Protocol = asio::generic::stream_protocol;

// Awaited operations return their error code in a tuple instead of throwing, so each caller can
// classify the failure itself.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "gpu-morvane-worker";

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string format_limit(Millis limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

std::string cannot_connect(const std::string& where, const std::string& why) {
  return "cannot connect to the Docker daemon at " + where + ": " + why;
}

// OS error codes are formatted through IoError so they read like other errno messages; other
// categories, such as Beast's, use their own message text.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value()).to_string();
  }
  return ec.message();
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The defaulted <=> compares major before minor, so 1.9 < 1.10.
struct ApiVersion {
  int major = 0;
  int minor = 0;
  auto operator<=>(const ApiVersion&) const = default;
};

// Both parts must be whole decimal integers: "1.43" parses, while "1", "1.x" and "1.43.0" do not,
// because from_chars must stop exactly at the dot and at the end.
std::optional<ApiVersion> parse_api_version(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  ApiVersion v;
  const auto* end_major = text.data() + dot;
  if (std::from_chars(text.data(), end_major, v.major).ptr != end_major) return std::nullopt;
  const auto* end = text.data() + text.size();
  if (std::from_chars(end_major + 1, end, v.minor).ptr != end) return std::nullopt;
  return v;
}

/// Throws operation_aborted when the awaiting coroutine was cancelled, so
/// that an aborted task ends as cancelled rather than with an error value.
asio::awaitable<void> throw_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// The socket is created by hand with SOCK_CLOEXEC so that it is closed across exec, and it is then
// handed to the Beast stream.
asio::awaitable<DockerResult<void>> connect_unix(Exchange& x) {
  const std::string& path = x.state->endpoint.path;
  const std::string where = x.state->endpoint.to_string();
  // sun_path must also hold the terminating NUL, so a path exactly its size is already too long.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return std::unexpected(
        DockerError::connect("cannot connect to the Docker daemon at " + where + ": the socket path is too long"));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    co_return std::unexpected(DockerError::connect(cannot_connect(where, IoError::last_os_error().to_string())));
  }
  boost::system::error_code ec;
  x.stream.socket().assign(Protocol(AF_UNIX, 0), fd, ec);
  // The stream did not take fd when assign failed, so it is closed here.
  if (ec) {
    ::close(fd);
    co_return std::unexpected(DockerError::connect(cannot_connect(where, error_text(ec))));
  }
  const Protocol::endpoint endpoint{asio::local::stream_protocol::endpoint(path)};
  auto [cec] = co_await x.stream.async_connect(endpoint, kUseTuple);
  if (cec) {
    // A cancelled connect throws through throw_if_cancelled; an abort without cancellation falls
    // through to a Connect error.
    if (cec == asio::error::operation_aborted) co_await throw_if_cancelled();
    // The stream's own deadline shows up as a Beast timeout; fail turns it into a Timeout error
    // that names the limit.
    if (cec == beast::error::timeout) {
      DockerError error = co_await x.fail(cec, "");
      co_return std::unexpected(std::move(error));
    }
    co_return std::unexpected(DockerError::connect(cannot_connect(where, error_text(cec))));
  }
  co_return DockerResult<void>();
}

asio::awaitable<DockerResult<void>> connect_tcp(Exchange& x) {
  const DockerEndpoint& ep = x.state->endpoint;
  const std::string where = ep.to_string();
  asio::ip::tcp::resolver resolver(x.stream.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(ep.host, std::to_string(ep.port), kUseTuple);
  if (rec) {
    if (rec == asio::error::operation_aborted) co_await throw_if_cancelled();
    co_return std::unexpected(DockerError::connect(cannot_connect(where, error_text(rec))));
  }
  // Reported when resolution yields no addresses; otherwise it is replaced by each address's
  // failure, so the final error names the last one tried.
  boost::system::error_code last = asio::error::host_not_found;
  // Tries each resolved address in turn, for example an IPv6 and then an IPv4 address of one name,
  // and returns at the first that connects.
  for (const auto& entry : results) {
    const asio::ip::tcp::endpoint target = entry.endpoint();
    const int fd = ::socket(target.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    boost::system::error_code ec;
    x.stream.socket().assign(Protocol(target.protocol().family(), IPPROTO_TCP), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await x.stream.async_connect(Protocol::endpoint(target), kUseTuple);
    if (!cec) co_return DockerResult<void>();
    if (cec == asio::error::operation_aborted) co_await throw_if_cancelled();
    if (cec == beast::error::timeout) {
      DockerError error = co_await x.fail(cec, "");
      co_return std::unexpected(std::move(error));
    }
    last = cec;
    boost::system::error_code ignored;
    // Closes the failed socket so that the next assign starts on an unopened stream.
    x.stream.socket().close(ignored);
  }
  co_return std::unexpected(DockerError::connect(cannot_connect(where, error_text(last))));
}

}  // namespace

// Each byte outside the unreserved set and `keep` becomes %XX in uppercase hex, byte by byte for
// multibyte UTF-8: a space gives "%20", and "a/b" with an empty keep gives "a%2Fb".
std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The name is checked before any path is built; a refused request carries the error and no path,
// and start_exchange returns that error without connecting.
Request object_request(http::verb method, std::string_view collection, NameKind kind, std::string_view name,
                       std::string_view rest) {
  Request request{.method = method};
  const DockerResult<void> checked =
      kind == NameKind::Image
          ? check_image_reference(name)
          : check_object_name(kind == NameKind::Container ? "container"
                              : kind == NameKind::Volume  ? "volume"
                                                          : "network",
                              name);
  if (!checked) {
    request.refused = checked.error();
    return request;
  }
  // Image references keep their "/", ":" and "@"; the grammar leaves no
  // "." or ".." segment in them.
  request.path = "/" + std::string(collection) + "/" + percent_encode(name, kind == NameKind::Image ? "/:@" : "") +
                 std::string(rest);
  return request;
}

// Builds {key: [values…]} JSON; if a key appears more than once, its values go into the same
// array.
Query& Query::filters(const Filters& filters) {
  if (filters.empty()) return *this;
  json::Value object = json::Value::object();
  for (const auto& [key, values] : filters) {
    json::Value& list = object[key];
    if (!list.is_array()) list = json::Value::array();
    for (const auto& v : values) list.push_back(v);
  }
  // Filter keys and values come from the worker's own code.
  return add("filters", json::write_compact(object).value_or("{}"));
}

// The first item gets '?' and the rest get '&'; keys and values are fully encoded, so key "a b"
// with value "x&y" becomes "?a%20b=x%26y".
std::string Query::text() const {
  std::string out;
  for (const auto& [key, value] : items) {
    out += out.empty() ? '?' : '&';
    out += percent_encode(key, "");
    out += '=';
    out += percent_encode(value, "");
  }
  return out;
}

Exchange::Exchange(asio::any_io_executor ex, std::shared_ptr<ClientState> state, Millis limit)
    : stream(std::move(ex)), state(std::move(state)), limit(limit) {
  // Lifts Beast's default body size cap; read_all enforces its own maximum instead.
  parser.body_limit(boost::none);
}

// Checks run in order: cancellation rethrows, the deadline becomes Timeout, other Beast HTTP
// errors become InvalidResponse, and everything else is a Transport error prefixed with `doing`.
asio::awaitable<DockerError> Exchange::fail(boost::system::error_code ec, std::string_view doing) {
  if (ec == asio::error::operation_aborted) co_await throw_if_cancelled();
  if (ec == beast::error::timeout) co_return DockerError::timeout("timed out after " + format_limit(limit));
  // bad_target only serves to obtain the Beast HTTP error category; end_of_stream and
  // partial_message mean the connection ended early, so they stay Transport errors.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    co_return DockerError::invalid_response("invalid HTTP answer from the Docker daemon: " + ec.message());
  }
  co_return DockerError::transport(std::string(doing) + ": " + error_text(ec));
}

// Points the buffer_body at `chunk` before each read so that the parser writes body bytes straight
// into it.
asio::awaitable<DockerResult<std::optional<std::string>>> Exchange::read_chunk() {
  for (;;) {
    if (parser.is_done()) co_return std::nullopt;
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kUseTuple);
    // need_buffer only means that chunk is full, which is a normal stop for a buffer_body read.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      DockerError error = co_await fail(ec, "reading the answer of the Docker daemon");
      co_return std::unexpected(std::move(error));
    }
    // The body size field counts the space left, so if 1000 of 65536 bytes stay free, 64536 were
    // received.
    const std::size_t got = chunk.size() - parser.get().body().size;
    // A read that consumed only framing bytes gives got 0, and the loop reads again.
    if (got > 0) co_return std::string(chunk.data(), got);
  }
}

// Fails before appending once the total would pass max: with max 10 and 8 bytes held, a 3-byte
// piece fails.
asio::awaitable<DockerResult<std::string>> Exchange::read_all(std::size_t max) {
  std::string body;
  for (;;) {
    auto piece = co_await read_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return body;
    if (body.size() + (*piece)->size() > max) {
      co_return std::unexpected(
          DockerError::invalid_response("answer of the Docker daemon exceeds " + std::to_string(max) + " bytes"));
    }
    body += **piece;
  }
}

// A missing header yields an empty string, just as an empty value does.
std::string Exchange::header(http::field field) const {
  const auto& fields = parser.get();
  const auto it = fields.find(field);
  return it == fields.end() ? std::string() : std::string(it->value());
}
std::string Exchange::header(std::string_view name) const {
  const auto& fields = parser.get();
  const auto it = fields.find(beast::string_view(name.data(), name.size()));
  return it == fields.end() ? std::string() : std::string(it->value());
}

asio::awaitable<DockerResult<std::unique_ptr<Exchange>>> start_exchange(std::shared_ptr<ClientState> state,
                                                                        Millis limit, Request request) {
  if (request.refused) co_return std::unexpected(std::move(*request.refused));
  std::string version;
  // The version is resolved before connecting; on first use this may ping the daemon over a
  // separate connection.
  if (request.versioned) {
    auto v = co_await api_version_of(state, limit);
    if (!v) co_return std::unexpected(std::move(v.error()));
    version = std::move(*v);
  }
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_unique<Exchange>(ex, state, limit);
  x->api_version = version;
  // Armed before connecting and never renewed here, so connecting, writing, reading the header and
  // later body reads all draw on this one limit.
  x->stream.expires_after(limit);

  DockerResult<void> connected;
  if (state->endpoint.kind == DockerEndpoint::Kind::Unix) {
    connected = co_await connect_unix(*x);
  } else {
    connected = co_await connect_tcp(*x);
  }
  if (!connected) co_return std::unexpected(std::move(connected.error()));

  // Version "1.43" turns path "/containers/json" into "/v1.43/containers/json"; unversioned
  // requests keep the bare path.
  std::string target = version.empty() ? request.path : "/v" + version + request.path;
  target += request.query.text();
  http::request<http::string_body> req{request.method, target, 11};
  if (state->endpoint.kind == DockerEndpoint::Kind::Unix) {
    // A Unix socket has no host name, but HTTP/1.1 requires a Host header, so a fixed name is
    // sent.
    req.set(http::field::host, "docker");
  } else {
    req.set(http::field::host, state->endpoint.host + ":" + std::to_string(state->endpoint.port));
  }
  req.set(http::field::user_agent, kUserAgent);
  // Each Exchange carries only one request, so the daemon is told to close the connection after
  // answering.
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.body) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*request.body);
  }
  // Sets the payload framing from the body so the daemon knows where the request ends.
  req.prepare_payload();
  auto [wec, written] = co_await http::async_write(x->stream, req, kUseTuple);
  if (wec) {
    DockerError error = co_await x->fail(wec, "sending a request to the Docker daemon");
    co_return std::unexpected(std::move(error));
  }

  auto [hec, read] = co_await http::async_read_header(x->stream, x->buffer, x->parser, kUseTuple);
  if (hec) {
    DockerError error = co_await x->fail(hec, "reading the answer of the Docker daemon");
    co_return std::unexpected(std::move(error));
  }

  const unsigned status = x->parser.get().result_int();
  // 2xx and 304 are successes; the caller reads the body from the returned exchange.
  if ((status >= 200 && status < 300) || status == 304) co_return std::move(x);
  // Error bodies are read up to kErrorBodyBytes; if that read fails, the reason phrase is used
  // instead.
  auto body = co_await x->read_all(kErrorBodyBytes);
  std::string message =
      body ? error_message(*body, status, x->parser.get().reason()) : std::string(x->parser.get().reason());
  // If the message is still empty, a status of 500 gives "HTTP 500".
  if (message.empty()) message = "HTTP " + std::to_string(status);
  co_return std::unexpected(DockerError::api(static_cast<std::uint16_t>(status), std::move(message)));
}

asio::awaitable<DockerResult<std::string>> call_text(std::shared_ptr<ClientState> state, Millis limit,
                                                     Request request) {
  // Successful bodies are bounded by the client's max_body_bytes rather than kErrorBodyBytes.
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto body = co_await (*x)->read_all(state->options.max_body_bytes);
  co_return body;
}

asio::awaitable<DockerResult<void>> call(std::shared_ptr<ClientState> state, Millis limit, Request request) {
  auto body = co_await call_text(std::move(state), limit, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return DockerResult<void>();
}

asio::awaitable<DockerResult<PingInfo>> ping_daemon(std::shared_ptr<ClientState> state, Millis limit) {
  // Unversioned, because api_version_of calls this to learn the version in the first place.
  Request request{.method = http::verb::get, .path = "/_ping", .versioned = false};
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto body = co_await (*x)->read_all(kErrorBodyBytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Beast matches header names case-insensitively.
  co_return PingInfo{(*x)->header("Api-Version"), (*x)->header("Ostype")};
}

// A configured version wins, then the cached one, then a ping; the mutex is not held across the
// ping, so concurrent first calls may each ping and each store their choice.
asio::awaitable<DockerResult<std::string>> api_version_of(std::shared_ptr<ClientState> state, Millis limit) {
  if (!state->options.api_version.empty()) co_return state->options.api_version;
  {
    std::lock_guard lock(state->mutex);
    if (!state->negotiated.empty()) co_return state->negotiated;
  }
  auto ping = co_await ping_daemon(state, limit);
  if (!ping) co_return std::unexpected(std::move(ping.error()));
  std::string chosen(kFallbackApiVersion);
  // An announced version below kMaxApiVersion is used as is, an equal or higher one is capped to
  // kMaxApiVersion, and an unparsable one leaves kFallbackApiVersion; were the cap 1.45, a daemon
  // announcing 1.43 gives 1.43 and one announcing 1.47 gives 1.45.
  if (const auto announced = parse_api_version(ping->api_version)) {
    chosen = *announced < *parse_api_version(kMaxApiVersion) ? ping->api_version : std::string(kMaxApiVersion);
  }
  std::lock_guard lock(state->mutex);
  state->negotiated = chosen;
  co_return chosen;
}

// An unparsable version is never at least anything: api_version_at_least("", 1, 0) is false.
bool api_version_at_least(std::string_view version, int major, int minor) {
  const auto v = parse_api_version(version);
  return v && *v >= ApiVersion{major, minor};
}

}  // namespace mrvn::docker::detail
