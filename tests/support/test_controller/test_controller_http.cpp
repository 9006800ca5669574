// The stand-in controller's HTTPS side.
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstdio>

#include "support/test_controller/server.hpp"

namespace mrvn::testing {
namespace {

std::string raw_answer(const HttpAnswer& a) {
  std::string reason = a.reason;
  if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(a.status)));
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  switch (a.framing) {
    case HttpAnswer::Framing::ContentLength:
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      break;
    case HttpAnswer::Framing::Chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case HttpAnswer::Framing::CloseDelimited:
      break;
  }
  out += "Connection: close\r\n\r\n";
  if (a.framing != HttpAnswer::Framing::Chunked) return out + a.body;
  constexpr std::size_t kChunk = 65536;
  for (std::size_t at = 0; at < a.body.size(); at += kChunk) {
    const std::string piece = a.body.substr(at, kChunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

asio::awaitable<void> TestController::Server::serve(tcp::socket socket, TestController* owner) {
  std::shared_ptr<asio::ssl::context> ctx;
  {
    std::lock_guard lock(mutex);
    ctx = tls;
  }
  TlsStream stream(std::move(socket), *ctx);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
  auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hs) co_return;

  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(8u << 20);
  auto [rd, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rd) co_return;
  const auto& req = parser.get();
  RecordedRequest recorded_request{
      std::string(req.method_string()), std::string(req.target()), req.body(), {}, false};
  if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
    recorded_request.client_certificate = true;
    X509_free(peer);
  }
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    recorded_request.headers[name] = std::string(field.value());
    recorded_request.header_list.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  {
    std::lock_guard lock(mutex);
    recorded.push_back(recorded_request);
  }
  if (wants_websocket(req, recorded_request)) {
    if (recorded_request.client_certificate) {
      beast::get_lowest_layer(stream).expires_never();
      co_await serve_websocket(std::move(stream), parser.release());
      co_return;
    }
    const std::string refused = raw_answer(HttpAnswer{.status = 401, .body = "client certificate required"});
    co_await asio::async_write(stream, asio::buffer(refused), kTuple);
    co_return;
  }
  const HttpAnswer answer = owner->answer(recorded_request);
  if (answer.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
    auto [waited] = co_await timer.async_wait(kTuple);
    if (waited) co_return;
  }
  const std::string bytes = raw_answer(answer);
  auto [wr, written] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  if (wr) co_return;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

asio::awaitable<void> TestController::Server::accept_loop(TestController* owner) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(io, serve(std::move(socket), owner), asio::detached);
  }
}

}  // namespace mrvn::testing
