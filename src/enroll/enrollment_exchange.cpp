/*
 * Performs one pinned HTTPS POST of JSON for the enrollment endpoints and turns every failure into
 * a WorkerError. post_json resolves, connects and handshakes under a connect deadline, then writes
 * and reads under the overall deadline. Each failed step records a TransportCause, which
 * map_enrollment_transport_error classifies. CappedResponseParser enforces the 1 MiB cap over the
 * estimated head plus the body. verify_ca_against_discovery_pin checks an enrollment answer
 * against the discovery pin, and renewal_retry_delay gives the back-off between renewal attempts.
 */
#include "enroll/enrollment_exchange.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <limits>

#include "lib/text.hpp"
#include "net/socket.hpp"
#include "tls/server_name.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::enroll {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
// This completion token returns errors as tuple elements instead of throwing, so each step can
// classify its own error code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Returns the maximum instead of wrapping when a + b would exceed it.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string describe_limit(std::chrono::milliseconds limit) {
  // Example: 10000 ms gives "10 s", and 1500 ms gives "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// The cause of a failed step; `step` says what was being done.
TransportCause cause_of(const ErrorCode& ec, const std::string& step, std::chrono::milliseconds limit) {
  // A Beast timeout is reported as TimedOut with the limit that applied, for example "connecting:
  // timed out after 10 s".
  if (ec == beast::error::timeout) {
    return {TransportCause::Kind::Timeout, step + ": timed out after " + describe_limit(limit), IoKind::TimedOut};
  }
  // stream_truncated is matched explicitly so that a peer closing without a TLS shutdown counts as
  // a TLS cause.
  if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
    return {TransportCause::Kind::Tls, step + ": " + ec.message(), IoKind::Other};
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return {TransportCause::Kind::MessageTooLarge, step + ": " + ec.message(), IoKind::InvalidData};
  }
  // System and generic codes carry an errno, which supplies both the message text and the IoKind.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return {TransportCause::Kind::Os, step + ": " + IoError::from_errno(ec.value()).to_string(),
            io_kind_from_errno(ec.value())};
  }
  // asio's eof is in its misc category, so the system test above does not catch it.
  if (ec == asio::error::eof) {
    return {TransportCause::Kind::Os, step + ": connection closed by the server", IoKind::UnexpectedEof};
  }
  return {TransportCause::Kind::Other, step + ": " + ec.message(), IoKind::Other};
}

// Ends the caller when its task was cancelled, instead of reporting the
// aborted operation as a transport failure.
asio::awaitable<void> throw_if_cancelled(const ErrorCode& ec) {
  // Only operation_aborted can come from cancellation. When the cancellation state shows nothing
  // was cancelled, the abort falls through and is reported as an ordinary failure.
  if (ec != asio::error::operation_aborted) co_return;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Reads a response under the cap without keeping the head's fields in
// Beast's containers (which throw on values over 64 KiB): the head is
// estimated once complete, and every piece of the body is counted against
// what the estimate leaves.
class CappedResponseParser final : public http::basic_parser<false> {
 public:
  CappedResponseParser() {
    // A head too large to be estimated under the cap is refused while it
    // is read; the cap itself applies to the estimate.
    header_limit(static_cast<std::uint32_t>(kEnrollmentResponseCap + 1024));
    // No Beast body limit is set, because on_body_impl counts the body against budget_ instead.
    body_limit(boost::none);
  }

  bool too_large() const { return too_large_; }
  std::uint16_t status() const { return head_.status; }
  const std::string& body() const { return body_; }

 private:
  // Sets a flag so post_json reports the 1 MiB error rather than the parser's code; message_size
  // stops the parse.
  void refuse(ErrorCode& ec) {
    too_large_ = true;
    ec = asio::error::message_size;
  }
  // budget_ is what the head estimate left of the cap. It stays 0 until on_header_impl sets it.
  bool fits(std::size_t more) const { return body_.size() + more <= budget_; }

  // This parser reads responses only, so a request line is an error.
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, ErrorCode& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view reason, int, ErrorCode&) override {
    head_.status = static_cast<std::uint16_t>(code);
    // An empty reason is left unset, so the estimate falls back to the standard phrase for the
    // status.
    if (!reason.empty()) head_.reason = std::string(reason);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, ErrorCode&) override {
    head_.fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(ErrorCode& ec) override {
    const std::uint64_t estimate = estimate_response_head_size(head_);
    if (estimate > kEnrollmentResponseCap) return refuse(ec);
    budget_ = kEnrollmentResponseCap - estimate;
    // Fields are dropped once they are counted, since only the status and body are read
    // afterwards. Example: a head estimated at 300 bytes leaves 1,048,276 bytes for the body.
    head_.fields.clear();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) override {
    // A declared Content-Length over the budget is refused before any body is read. The
    // reservation is bounded by the budget.
    if (length && *length > budget_) return refuse(ec);
    body_.reserve(static_cast<std::size_t>(length ? std::min(*length, budget_) : 0));
  }
  std::size_t on_body_impl(beast::string_view data, ErrorCode& ec) override {
    // Both plain and chunked data pass through here, so the total of all pieces stays within
    // budget_ whatever the framing.
    if (!fits(data.size())) {
      refuse(ec);
      return 0;
    }
    body_.append(data.data(), data.size());
    return data.size();
  }
  // Chunk extensions are ignored; only chunk data counts toward the cap.
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, ErrorCode& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  ResponseHead head_;
  std::uint64_t budget_ = 0;
  std::string body_;
  bool too_large_ = false;
};

}  // namespace

std::uint64_t estimate_response_head_size(const ResponseHead& head) {
  // Example: status 200 with no reason sent and one field "Content-Length: 2" gives 17 + 2 ("OK")
  // + 14 + 1 + 4 = 38.
  std::uint64_t size = 17;
  if (head.reason && !head.reason->empty()) {
    size = saturating_add(size, head.reason->size());
  } else {
    const std::string_view standard = http::obsolete_reason(static_cast<http::status>(head.status));
    // obsolete_reason yields "<unknown-status>" for codes Beast does not know, and that
    // placeholder adds nothing to the size.
    if (standard != "<unknown-status>") size = saturating_add(size, standard.size());
  }
  for (const auto& [name, value] : head.fields) {
    size = saturating_add(size, name.size());
    size = saturating_add(size, value.size());
    size = saturating_add(size, 4);
  }
  return size;
}

WorkerError response_too_large_error() {
  return WorkerError::io(IoError::custom(IoKind::InvalidData, std::string(kResponseTooLargeText)));
}

WorkerError map_enrollment_transport_error(const TransportFailure& failure) {
  std::string message = failure.text;
  // Example: the text "request to X failed" with the cause "connecting: timed out after 10 s"
  // gives "request to X failed: connecting: timed out after 10 s".
  for (const auto& cause : failure.causes) message += ": " + cause.text;
  const auto any = [&](TransportCause::Kind kind) {
    return std::any_of(failure.causes.begin(), failure.causes.end(),
                       [kind](const TransportCause& c) { return c.kind == kind; });
  };
  // The checks run in priority order. A time-out wins over every other cause, then a too-large
  // message, then anything TLS-related, including the pin text appearing anywhere in the message.
  if (any(TransportCause::Kind::Timeout)) return WorkerError::io(IoError::custom(IoKind::TimedOut, message));
  if (any(TransportCause::Kind::MessageTooLarge)) return response_too_large_error();
  if (failure.building_client || any(TransportCause::Kind::Tls) ||
      message.find(tls::kPinNotFoundText) != std::string::npos) {
    return WorkerError::tls(message);
  }
  // Walking in reverse picks the last, innermost OS cause for its IoKind.
  for (auto it = failure.causes.rbegin(); it != failure.causes.rend(); ++it) {
    if (it->kind == TransportCause::Kind::Os) return WorkerError::io(IoError::custom(it->io_kind, message));
  }
  return WorkerError::websocket(message);
}

struct EnrollmentHttpClient::State {
  // release() hands the native context to the asio context, which then owns it.
  explicit State(tls::SslCtxPtr native, std::chrono::milliseconds limit) : ssl(native.release()), time_limit(limit) {}
  // mutable because beast::ssl_stream takes the context by non-const reference, while State is
  // shared as const.
  mutable asio::ssl::context ssl;
  std::chrono::milliseconds time_limit;
};

WorkerResult<EnrollmentHttpClient> build_enrollment_http_client(const tls::PinnedTlsClientConfig& config,
                                                                std::chrono::milliseconds time_limit) {
  auto native = config.new_ssl_ctx();
  if (!native) {
    return std::unexpected(map_enrollment_transport_error(
        TransportFailure{"building the enrollment HTTPS client failed",
                         {TransportCause{TransportCause::Kind::Tls, native.error().text(), IoKind::Other}},
                         true}));
  }
  // Copies of the client share this one const State, and with it one TLS context and one time
  // limit.
  return EnrollmentHttpClient(std::make_shared<const EnrollmentHttpClient::State>(std::move(*native), time_limit));
}

asio::awaitable<WorkerResult<EnrollmentHttpResponse>> EnrollmentHttpClient::post_json(std::string host,
                                                                                      std::uint16_t port,
                                                                                      std::string path,
                                                                                      std::string body) const {
  // The local copy keeps State alive for the whole coroutine, even if the client object goes away
  // while this coroutine is suspended.
  const std::shared_ptr<const State> state = state_;
  const std::string url = "https://" + host + ":" + std::to_string(port) + path;
  TransportFailure failure{"request to " + url + " failed", {}, false};
  const auto fail = [&failure](TransportCause cause) -> WorkerResult<EnrollmentHttpResponse> {
    failure.causes.push_back(std::move(cause));
    return std::unexpected(map_enrollment_transport_error(failure));
  };

  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  const auto deadline = start + state->time_limit;
  // The connect deadline is the earlier of the overall deadline and 10 s. Example: a 5 s time
  // limit also gives the connect steps 5 s, and connect_limit carries that value into messages.
  const auto connect_deadline = std::min(deadline, start + kEnrollmentConnectTimeout);
  const auto connect_limit = std::min(state->time_limit, kEnrollmentConnectTimeout);

  // Resolution has no deadline of its own: a timer cancels it.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // The timer handler holds shared pointers, so the resolver and the flag live as long as the
  // handler does.
  auto resolve_timed_out = std::make_shared<bool>(false);
  asio::steady_timer resolve_guard(ex, connect_deadline);
  resolve_guard.async_wait([resolver, resolve_timed_out](const ErrorCode& ec) {
    // A cancelled wait, from the guard being cancelled after resolution, does nothing.
    if (ec) return;
    *resolve_timed_out = true;
    resolver->cancel();
  });
  auto [resolve_error, endpoints] = co_await resolver->async_resolve(host, std::to_string(port), kTuple);
  resolve_guard.cancel();
  // The time-out flag is checked before the resolve error, because cancelling the resolver also
  // makes the resolve fail.
  if (*resolve_timed_out) co_return fail(cause_of(beast::error::timeout, "resolving " + host, connect_limit));
  if (resolve_error) {
    co_await throw_if_cancelled(resolve_error);
    co_return fail({TransportCause::Kind::Os, "resolving " + host + ": " + resolve_error.message(), IoKind::Other});
  }

  beast::ssl_stream<beast::tcp_stream> stream(ex, state->ssl);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // SNI only for DNS names; the pin, not the name, identifies the controller.
  if (tls::is_valid_dns_name(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());

  tcp_layer.expires_at(connect_deadline);
  // not_found is the starting result, so an empty endpoint list still reports a failure.
  ErrorCode connect_error = asio::error::not_found;
  for (const auto& entry : endpoints) {
    // The socket is reopened for each endpoint's protocol before that endpoint is tried. An error
    // here moves on to the next endpoint.
    net::reopen_cloexec(tcp_layer.socket(), entry.endpoint().protocol(), connect_error);
    if (connect_error) continue;
    auto [attempt_error] = co_await tcp_layer.async_connect(entry.endpoint(), kTuple);
    connect_error = attempt_error;
    // A time-out or abort stops the loop, since one connect deadline covers every endpoint. Any
    // other error tries the next endpoint, and the last error is the one reported.
    if (!connect_error || connect_error == beast::error::timeout || connect_error == asio::error::operation_aborted) {
      break;
    }
  }
  if (connect_error) {
    co_await throw_if_cancelled(connect_error);
    co_return fail(cause_of(connect_error, "connecting", connect_limit));
  }
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_error) {
    co_await throw_if_cancelled(handshake_error);
    TransportCause cause = cause_of(handshake_error, "TLS handshake", connect_limit);
    // When pin verification recorded a failure, its text replaces the generic handshake error.
    if (auto pin_failure = tls::pin_check_failure(stream.native_handle())) {
      cause = {TransportCause::Kind::Tls, "TLS handshake: " + *pin_failure, IoKind::Other};
    }
    co_return fail(std::move(cause));
  }

  // From here on, the overall deadline applies to writing and reading.
  tcp_layer.expires_at(deadline);
  http::request<http::string_body> request{http::verb::post, path, 11};
  request.set(http::field::host, host + ":" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Sets Content-Length from the body.
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
  if (write_error) {
    co_await throw_if_cancelled(write_error);
    co_return fail(cause_of(write_error, "sending the request", state->time_limit));
  }

  beast::flat_buffer buffer;
  CappedResponseParser parser;
  auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  // too_large is checked before the error code, because a refusal also ends the read with
  // message_size.
  if (parser.too_large()) co_return std::unexpected(response_too_large_error());
  if (head_error) {
    co_await throw_if_cancelled(head_error);
    co_return fail(cause_of(head_error, "reading the response head", state->time_limit));
  }
  auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (parser.too_large()) co_return std::unexpected(response_too_large_error());
  if (body_error) {
    co_await throw_if_cancelled(body_error);
    co_return fail(cause_of(body_error, "reading the response body", state->time_limit));
  }
  // Any status is returned as is. The body is made valid UTF-8 before it is returned.
  co_return EnrollmentHttpResponse{parser.status(), text::to_valid_utf8(parser.body())};
}

asio::awaitable<WorkerResult<EnrollmentHttpResponse>> post_enrollment_json(tls::PinnedTlsClientConfigPtr config,
                                                                           std::string host, std::uint16_t port,
                                                                           std::string path, std::string body,
                                                                           std::chrono::milliseconds time_limit) {
  auto client = build_enrollment_http_client(*config, time_limit);
  if (!client) co_return std::unexpected(client.error());
  // The client is built for this one call; post_json holds its own reference to the shared state.
  co_return co_await client->post_json(std::move(host), port, std::move(path), std::move(body));
}

WorkerResult<identity::EnrollResponse> verify_ca_against_discovery_pin(std::string_view body,
                                                                       std::string_view expected_pin) {
  auto response = identity::parse_enroll_response(body);
  if (!response) {
    return std::unexpected(
        WorkerError::identity_store("enroll response: " + response.error() + " — body=" + std::string(body)));
  }
  // Two checks are made. The pin the controller names must equal the discovery pin, and the CA PEM
  // it returns must itself hash to that pin.
  if (response->spki_pin != expected_pin) {
    return std::unexpected(WorkerError::pin_verification("controller returned a different CA than the discovery pin"));
  }
  if (tls::spki_pin_of_pem(response->ca) != expected_pin) {
    return std::unexpected(WorkerError::pin_verification("returned CA PEM does not hash to the discovery pin"));
  }
  return std::move(*response);
}

std::uint64_t renewal_retry_delay(std::uint32_t attempt) {
  // Example: attempt 1 gives 30, 2 gives 60, 3 gives 120 and 5 gives 480. Attempt 6 would give
  // 960, which is capped to 600. From attempt 11 on, the exponent stays at 10.
  const std::uint32_t n = attempt == 0 ? 1 : attempt;
  const std::uint32_t exponent = std::min<std::uint32_t>(n - 1, 10);
  return std::min<std::uint64_t>(30ull << exponent, 600);
}

}  // namespace mrvn::enroll
