/*
 * Carries out "cmd:http_forward". check_http_forward_url judges a target: it must parse as http or
 * https with a host. IPv4 169.254/16 and IPv6 fe80::/10 are refused outright; any 127.x address,
 * ::1 and "localhost" pass. Any other host must match an allowed entry by lowercased name and,
 * when the entry names one, by port. http_forward validates the method and headers, and sends a
 * body only for POST, PUT and PATCH. It follows up to kHttpForwardMaxRedirects redirects, checking
 * each new target, all under one deadline, and turns the answer into a JSON object of status,
 * lowercased headers and body.
 */
#include "modules/docker/http_forward.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "http/http_client.hpp"
#include "lib/text.hpp"
#include "runtime/clock.hpp"

namespace mrvn::docker {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

namespace {

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // std::strchr finds the string's terminating NUL when c is '\0', so that case must be excluded
  // by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Used for both the method and header names: "GET" passes, while "GET /" fails on the space.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Why a header value cannot be sent, or none.
std::optional<std::string> header_value_problem(std::string_view value) {
  // CR, LF and NUL get their own message and are checked first. Tab is allowed, other bytes below
  // 0x20 and DEL are refused, and bytes of 0x80 and above pass.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\r' || u == '\n' || u == 0) return std::string("invalid HTTP header value (line break or NUL)");
    if ((u < 0x20 && u != '\t') || u == 0x7f) return std::string("invalid HTTP header value (control character)");
  }
  return std::nullopt;
}

// Used on response headers: a value failing this test is left out of the result instead of failing
// the request.
bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

ModuleResult cap_error() {
  return std::unexpected(ModuleError::failed("http_forward: response body exceeds the " +
                                             std::to_string(kHttpForwardBodyCap) + "-byte cap"));
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> check_http_forward_url(const std::string& url,
                                                  const std::vector<AllowedForwardHost>& allowed) {
  auto parts = http::parse_url(url);
  if (!parts) return "http_forward: invalid URL " + url + ": " + parts.error();
  if (parts->scheme != "http" && parts->scheme != "https") {
    return "http_forward: scheme " + parts->scheme + " is not allowed (http/https only)";
  }
  if (parts->host.empty()) return std::string("http_forward: URL has no host");
  // Brackets around an IPv6 literal are removed when present, so "[::1]" is parsed as "::1".
  std::string_view host = parts->host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const std::string lower = text::ascii_lower(host);
  const std::uint16_t port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);

  std::array<unsigned char, 16> address{};
  if (::inet_pton(AF_INET, lower.c_str(), address.data()) == 1) {
    if (address[0] == 169 && address[1] == 254) {
      return "http_forward: link-local address " + lower + " is never an allowed target";
    }
    // Every 127.x.y.z address passes on any port, before the allow list is consulted.
    if (address[0] == 127) return std::nullopt;
  } else if (::inet_pton(AF_INET6, lower.c_str(), address.data()) == 1) {
    // fe80::/10 means a first byte of 0xfe and a second byte whose top two bits are 10, so fe80
    // through febf.
    if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) {
      return "http_forward: link-local address " + lower + " is never an allowed target";
    }
    static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address == kLoopback) return std::nullopt;
  }
  if (lower == "localhost") return std::nullopt;
  for (const auto& entry : allowed) {
    if (entry.host == lower && (!entry.port || *entry.port == port)) return std::nullopt;
  }
  return "http_forward: host " + lower + " is not allowed — add it to MRVN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)";
}

asio::awaitable<ModuleResult> http_forward(HttpForwardPayload payload, std::vector<AllowedForwardHost> allowed,
                                           rt::ClockPtr clock) {
  // A refused first target is a bad payload, whereas a refused redirect below is a failure.
  if (auto refused = check_http_forward_url(payload.url, allowed)) {
    co_return std::unexpected(ModuleError::bad_payload(*refused));
  }
  if (!is_token(payload.method)) co_return std::unexpected(ModuleError::bad_payload("method: invalid HTTP method"));
  http::Headers headers;
  if (payload.headers) {
    for (const auto& [name, value] : *payload.headers) {
      if (!is_token(name)) {
        co_return std::unexpected(ModuleError::bad_payload("header name " + name + ": invalid HTTP header name"));
      }
      if (auto problem = header_value_problem(value)) {
        co_return std::unexpected(ModuleError::bad_payload("header value " + name + ": " + *problem));
      }
      // Names match without regard to case, and a later name replaces an earlier one. The map
      // iterates in byte order, so "X-A" comes before "x-a", and "x-a" is the one sent.
      std::erase_if(headers, [&](const auto& field) { return text::equals_ignore_ascii_case(field.first, name); });
      headers.emplace_back(name, value);
    }
  }
  std::string method = payload.method;
  std::optional<std::string> body;
  // Other methods send no body even when one is given. POST, PUT or PATCH with no body send an
  // empty one.
  if (method == "POST" || method == "PUT" || method == "PATCH") body = payload.body.value_or("");

  http::HttpClientOptions options;
  options.timeout = kHttpForwardTimeout;
  auto made = http::HttpClient::create(options);
  if (!made) co_return std::unexpected(ModuleError::failed("http client: " + made.error()));
  const http::HttpClient client = std::move(*made);

  // One deadline covers the whole redirect chain; each attempt gets only the time left as its
  // timeout.
  const rt::TimePoint deadline = rt::now(clock) + kHttpForwardTimeout;
  std::string url = payload.url;
  std::size_t requested = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::now(clock));
    if (left.count() <= 0) {
      co_return std::unexpected(ModuleError::failed("http_forward: request timed out after 300000 ms"));
    }
    http::HttpRequest request;
    request.url = url;
    request.method = method;
    request.headers = headers;
    request.body = body;
    request.max_body = kHttpForwardBodyCap;
    request.timeout = left;
    // Counts every send, including the first. With a limit of 5, a redirect in the sixth response
    // is refused, so at most five redirects are followed.
    ++requested;
    auto sending = client.send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) {
      if (answer.error().kind == http::HttpErrorKind::BodyTooLarge) co_return cap_error();
      co_return std::unexpected(ModuleError::failed("http_forward: " + answer.error().message));
    }
    const auto location = answer->header("location");
    // A redirect status without a Location header is returned as an ordinary answer.
    if (is_redirect(answer->status) && location) {
      const std::string follow = "http_forward: error following redirect for " + url;
      if (requested >= kHttpForwardMaxRedirects + 1) {
        co_return std::unexpected(ModuleError::failed(follow + ": http_forward: more than " +
                                                      std::to_string(kHttpForwardMaxRedirects) + " redirects"));
      }
      auto next = http::resolve_url(url, std::string(*location));
      if (!next) co_return std::unexpected(ModuleError::failed(follow + ": " + next.error()));
      if (auto refused = check_http_forward_url(*next, allowed)) {
        co_return std::unexpected(ModuleError::failed(follow + ": redirect refused: " + *refused));
      }
      // As browsers do: 303 always, 301 and 302 after a POST, go on with GET.
      if (answer->status == 303 || ((answer->status == 301 || answer->status == 302) && method == "POST")) {
        // A HEAD request stays HEAD but drops its body. 307 and 308 keep both the method and the
        // body.
        if (method != "HEAD") method = "GET";
        body.reset();
      }
      url = std::move(*next);
      continue;
    }
    json::Value result = json::Value::object();
    result["status"] = answer->status;
    json::Value fields = json::Value::object();
    for (const auto& [name, value] : answer->headers) {
      if (!visible_ascii(value)) continue;
      fields[text::ascii_lower(name)] = value;
    }
    result["headers"] = std::move(fields);
    result["body"] = text::to_valid_utf8(answer->body);
    co_return result;
  }
}

}  // namespace mrvn::docker
