/*
 * Serves two commands: the model-transfer listener's status, and a reachability probe of a peer's
 * listener. The probe normalizes the host, clamps the time limit and builds the authority. It then
 * races a resolve, connect, GET and header read against the clock. Every ending, including a
 * timeout, is reported as a {code, detail, latencyMs, httpStatus} object rather than as an error.
 */
#include "modules/model_transfer/model_transfer_module.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "json/decode.hpp"
#include "json/object_writer.hpp"
#include "lib/text.hpp"
#include "net/socket.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::model_transfer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

json::Result<ProbeRequest> decode_json(const json::Node& node, json::Tag<ProbeRequest>) {
  ProbeRequest r;
  json::ObjectReader reader("struct ProbeRequest");
  // The payload can be an object with these three keys or an array of the three values.
  reader.required("host", r.host).required("port", r.port).required("timeoutMs", r.timeoutMs).accept_array_form();
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

namespace {

// With as_tuple, awaited network operations return their error code in a tuple instead of
// throwing, so every failure can become an outcome.
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kProbeHeaderCap = 4096;

json::Value outcome(std::string_view code, std::string detail, std::chrono::steady_clock::time_point start,
                    std::optional<unsigned> http_status) {
  // Latency is measured from the probe's start, so it includes host checks, resolution and
  // connecting. It is clamped to at least zero.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return json::ObjectWriter()
      .required("code", std::string(code))
      .required("detail", std::move(detail))
      .required("latencyMs", static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count())))
      .nullable("httpStatus", http_status)
      .take();
}

bool host_acceptable(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Path, query and fragment characters, as well as a scheme separator, mark a URL rather than a
  // host. Colons stay allowed for bare IPv6 addresses.
  if (host.find_first_of("/?#") != std::string_view::npos || host.find("://") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < host.size();) {
    const auto c = text::decode_utf8(host, i);
    if (!c) return false;
    const char32_t cp = c->code_point;
    // Any listed whitespace code point anywhere in the host, not just at its ends, is refused.
    // Invalid UTF-8 is refused just above.
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
        (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
        cp == 0x3000) {
      return false;
    }
    i += c->length;
  }
  return true;
}

// The network part of a probe; its outcome, or none for "ran out of time".
asio::awaitable<json::Value> probe_exchange(std::string host, std::uint16_t port, std::string authority,
                                            std::chrono::steady_clock::time_point start) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kNothrow);
  if (rec) co_return outcome("dns_error", "cannot resolve " + authority + ": " + rec.message(), start, std::nullopt);
  if (results.empty()) co_return outcome("dns_error", authority + " resolved to no address", start, std::nullopt);
  tcp::socket socket(ex);
  boost::system::error_code last;
  bool connected = false;
  for (const auto& entry : results) {
    boost::system::error_code open_error;
    // The socket is reopened for each endpoint's protocol, so IPv4 and IPv6 addresses from one
    // resolution can both be tried in order. Only the last error is kept.
    net::reopen_cloexec(socket, entry.endpoint().protocol(), open_error);
    if (open_error) {
      last = open_error;
      continue;
    }
    auto [cec] = co_await socket.async_connect(entry.endpoint(), kNothrow);
    if (!cec) {
      connected = true;
      break;
    }
    last = cec;
  }
  if (!connected) {
    const std::string detail = "cannot connect to " + authority + ": " + last.message();
    // The last connect error picks the code: refused, timed out, or any other network error.
    if (last == asio::error::connection_refused) co_return outcome("connection_refused", detail, start, std::nullopt);
    if (last == asio::error::timed_out) co_return outcome("timeout", detail, start, std::nullopt);
    co_return outcome("network_error", detail, start, std::nullopt);
  }
  const std::string request = "GET " + std::string(gateway::kModelTransferProbePath) + " HTTP/1.1\r\nHost: " +
                              authority + "\r\nConnection: close\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kNothrow);
  (void)wn;
  if (wec) co_return outcome("network_error", "cannot write to " + authority + ": " + wec.message(), start, std::nullopt);
  std::string got;
  for (;;) {
    char chunk[256];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNothrow);
    // Bytes are appended before the error is checked, so data that arrives together with
    // end-of-file still counts.
    got.append(chunk, n);
    // The header-end test comes before the size cap. A header that completes within the read that
    // crosses 4096 bytes is still accepted.
    if (got.find("\r\n\r\n") != std::string::npos) break;
    if (ec == asio::error::eof) break;
    if (ec) co_return outcome("network_error", "cannot read from " + authority + ": " + ec.message(), start, std::nullopt);
    if (got.size() >= kProbeHeaderCap) {
      co_return outcome("unexpected_http",
                        "HTTP response header from " + authority + " exceeds " + std::to_string(kProbeHeaderCap) +
                            " bytes",
                        start, std::nullopt);
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  std::string line = got.substr(0, got.find('\n'));
  // Only the status line is parsed. If it is invalid UTF-8 it is treated as empty, which leaves
  // the status unset.
  if (!text::is_valid_utf8(line)) line.clear();
  while (!line.empty() && line.back() == '\r') line.pop_back();
  std::optional<unsigned> status;
  {
    // The status is the second whitespace-separated word, and it must be 1 to 5 digits. "HTTP/1.1
    // 204 No Content" yields 204, while a 99999 exceeds 65535 and yields no status.
    std::size_t a = line.find_first_of(" \t");
    if (a != std::string::npos) {
      a = line.find_first_not_of(" \t", a);
      if (a != std::string::npos) {
        const std::size_t b = line.find_first_of(" \t", a);
        const std::string word = line.substr(a, b == std::string::npos ? std::string::npos : b - a);
        if (!word.empty() && word.size() <= 5 &&
            std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          // The word holds at most five digits, so stoul cannot fail or overflow here.
          const unsigned long v = std::stoul(word);
          if (v <= 65535) status = static_cast<unsigned>(v);
        }
      }
    }
  }
  if (status == 204u) co_return outcome("available", authority + " returned the model-transfer probe response", start, 204u);
  const std::string shown = status ? std::to_string(*status) : std::string("an invalid HTTP response");
  // Any other status is reported along with its number, for example a 404 gives httpStatus 404. A
  // missing or invalid status line gives a null httpStatus.
  co_return outcome("unexpected_http", authority + " returned " + shown + " instead of HTTP 204", start, status);
}

class ModelTransferModule final : public module::WorkerModule {
 public:
  explicit ModelTransferModule(ModelTransferServices services) : services_(std::move(services)) {}

  std::string_view name() const override { return "model_transfer"; }
  std::span<const std::string_view> commands() const override { return kModelTransferCommands; }

  asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value payload,
                                               module::ModuleContextPtr ctx) override {
    if (command_type == "cmd:model_transfer_status") {
      co_return model_transfer_status_reply(*services_.status, services_.limit.get());
    }
    if (command_type == "cmd:probe_model_transfer") {
      auto request = json::decode<ProbeRequest>(payload);
      // Only a payload that cannot be decoded is an error; every probe result, including failures,
      // is a normal reply.
      if (!request) co_return std::unexpected(module::ModuleError::bad_payload(request.error().message()));
      ProbeRequest owned = std::move(*request);
      auto probing = probe_model_transfer_listener(std::move(owned), ctx->clock);
      co_return co_await std::move(probing);
    }
    co_return std::unexpected(module::ModuleError::failed("unsupported command: " + command_type));
  }

  module::ModuleCapability capability(const module::ModuleContext&) const override {
    return {"model_transfer", true, "plain-LAN listener status and peer reachability diagnostics"};
  }

 private:
  ModelTransferServices services_;
};

}  // namespace

json::Value model_transfer_status_reply(const gateway::ModelTransferStatus& status,
                                        const gateway::ListenerConnectionLimit* limit) {
  // The record is read once, so all fields of the reply come from the same snapshot.
  const auto record = status.read();
  return json::ObjectWriter()
      .required("state", record.state)
      .required("configuredPort", record.configured_port)
      .nullable("boundPort", record.state == "ready" ? record.bound_port : std::nullopt)
      .nullable("detail", record.detail)
      .required("activeConnections", limit ? limit->active() : 0u)
      .required("rejectedConnections", limit ? limit->rejected() : std::uint64_t{0})
      .required("maxConnections", limit ? limit->max() : record.max_connections)
      .take();
}

asio::awaitable<json::Value> probe_model_transfer_listener(ProbeRequest request, rt::ClockPtr clock) {
  const auto start = std::chrono::steady_clock::now();
  std::string host(text::trim_unicode(request.host));
  // A bracketed IPv6 literal such as "[::1]" is unwrapped to "::1" before the host check.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host_acceptable(host)) {
    co_return outcome("invalid_address", "host must be a bare IP address or DNS name", start, std::nullopt);
  }
  // The limit is clamped to 100 to 10000 ms, so a request for 50 waits 100 and one for 60000 waits
  // 10000.
  const std::uint64_t limit_ms = std::clamp<std::uint64_t>(request.timeoutMs, 100, 10000);
  // A host containing a colon is bracketed again: "::1" on port 8080 gives "[::1]:8080", while
  // "node.lan" gives "node.lan:8080".
  const std::string authority = host.find(':') != std::string::npos
                                    ? "[" + host + "]:" + std::to_string(request.port)
                                    : host + ":" + std::to_string(request.port);
  auto exchange = probe_exchange(host, request.port, authority, start);
  auto raced = co_await rt::with_timeout(std::move(clock), std::chrono::milliseconds(limit_ms), std::move(exchange));
  // An empty race result means the clock won, and it is reported as a timeout with the clamped
  // limit.
  if (!raced) {
    co_return outcome("timeout", authority + " did not answer within " + std::to_string(limit_ms) + " ms", start,
                      std::nullopt);
  }
  co_return std::move(*raced);
}

module::WorkerModulePtr new_model_transfer_module(ModelTransferServices services) {
  return std::make_shared<ModelTransferModule>(std::move(services));
}

}  // namespace mrvn::model_transfer
