#include "support/test_controller/test_controller.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>

#include "tls/spki_pin.hpp"

namespace mrvn::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<asio::ssl::context> make_server_context(const std::vector<TestCert>& chain, const TestCert& client_ca,
                                                        bool require) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_use_certificate(native, chain.front().x509());
  for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(native, chain[i].x509());
  SSL_CTX_use_PrivateKey(native, chain.front().key());
  // A client certificate is always asked for (the WebSocket side needs it)
  // and must then be issued by the CA; only `require` refuses a client
  // without one.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(native), client_ca.x509());
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER | (require ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  return ctx;
}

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

HttpAnswer json_answer(unsigned status, std::string body) {
  return HttpAnswer{.status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

std::string csr_of(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("csr") || !body["csr"].is_string()) return {};
  return body["csr"].get<std::string>();
}

}  // namespace

struct TestController::Server {
  static constexpr const char* kWsPath = "/ws/worker";

  // One accepted WebSocket connection; used on the io thread only, except
  // `frames` (under `mutex`).
  struct WsPeer {
    explicit WsPeer(beast::ssl_stream<beast::tcp_stream> stream) : ws(std::move(stream)) {}
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    std::vector<WsReceivedFrame> frames;
    bool stop_reading = false;
    bool pumping = false;
    // Drop TCP when the peer's close frame arrives.
    bool drop_on_close = false;
    std::deque<std::function<asio::awaitable<void>(WsPeer&)>> actions;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::shared_ptr<asio::ssl::context> tls;
  std::map<std::string, std::deque<HttpAnswer>> queued;
  std::map<std::string, Responder> responders;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, std::string> pending_csrs;
  bool require_client_certificate = false;
  bool keep_frame_data = true;
  std::vector<std::shared_ptr<WsPeer>> ws_peers;
  mutable std::condition_variable changed;

  asio::awaitable<void> serve(tcp::socket socket, TestController* owner) {
    std::shared_ptr<asio::ssl::context> ctx;
    {
      std::lock_guard lock(mutex);
      ctx = tls;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *ctx);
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
        co_await serve_websocket(std::make_shared<WsPeer>(std::move(stream)), parser.release());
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

  // An upgrade of /ws/worker that no scripted HTTP answer claims.
  bool wants_websocket(const http::request<http::string_body>& req, const RecordedRequest& recorded_request) {
    if (recorded_request.target != kWsPath || !websocket::is_upgrade(req)) return false;
    std::lock_guard lock(mutex);
    if (auto it = queued.find(kWsPath); it != queued.end() && !it->second.empty()) return false;
    return !responders.contains(kWsPath);
  }

  asio::awaitable<void> serve_websocket(std::shared_ptr<WsPeer> peer, http::request<http::string_body> req) {
    WsPeer* raw = peer.get();
    peer->ws.control_callback([this, raw](websocket::frame_type kind, beast::string_view payload) {
      WsReceivedFrame frame;
      frame.data = std::string(payload);
      switch (kind) {
        case websocket::frame_type::ping:
          frame.kind = WsReceivedFrame::Kind::Ping;
          break;
        case websocket::frame_type::pong:
          frame.kind = WsReceivedFrame::Kind::Pong;
          break;
        case websocket::frame_type::close:
          frame.kind = WsReceivedFrame::Kind::Close;
          frame.close_code = raw->ws.reason().code;
          frame.data = std::string(raw->ws.reason().reason.data(), raw->ws.reason().reason.size());
          break;
      }
      const bool drop = kind == websocket::frame_type::close && raw->drop_on_close;
      record(*raw, std::move(frame));
      if (drop) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(raw->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(raw->ws).socket().close(ignored);
      }
    });
    auto [accept_error] = co_await peer->ws.async_accept(req, kTuple);
    if (accept_error) co_return;
    {
      std::lock_guard lock(mutex);
      ws_peers.push_back(peer);
    }
    changed.notify_all();
    beast::flat_buffer buffer;
    while (!peer->stop_reading) {
      buffer.clear();
      auto [ec, n] = co_await peer->ws.async_read(buffer, kTuple);
      if (ec) co_return;
      WsReceivedFrame frame;
      frame.kind = peer->ws.got_text() ? WsReceivedFrame::Kind::Text : WsReceivedFrame::Kind::Binary;
      if (keep_frame_data) frame.data = beast::buffers_to_string(buffer.data());
      record(*peer, std::move(frame));
    }
  }

  void record(WsPeer& peer, WsReceivedFrame frame) {
    {
      std::lock_guard lock(mutex);
      peer.frames.push_back(std::move(frame));
    }
    changed.notify_all();
  }

  // Runs `action` on the io thread for the latest WebSocket connection;
  // actions of one connection run one after the other.
  void script(std::function<asio::awaitable<void>(WsPeer&)> action, std::optional<std::size_t> index = {}) {
    asio::post(io, [this, action = std::move(action), index]() mutable {
      std::shared_ptr<WsPeer> peer;
      {
        std::lock_guard lock(mutex);
        if (ws_peers.empty() || (index && *index >= ws_peers.size())) return;
        peer = index ? ws_peers[*index] : ws_peers.back();
      }
      peer->actions.push_back(std::move(action));
      if (peer->pumping) return;
      peer->pumping = true;
      asio::co_spawn(io, pump(peer), asio::detached);
    });
  }

  static asio::awaitable<void> pump(std::shared_ptr<WsPeer> peer) {
    while (!peer->actions.empty()) {
      auto action = std::move(peer->actions.front());
      peer->actions.pop_front();
      co_await action(*peer);
    }
    peer->pumping = false;
  }

  asio::awaitable<void> accept_loop(TestController* owner) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket), owner), asio::detached);
    }
  }
};

TestController::TestController() : TestController(Options{}) {}

namespace {

// The chain a controller with CA `ca` serves.
std::vector<TestCert> chain_of(const TestCert& ca, bool with_intermediate) {
  if (!with_intermediate) return {make_server_cert(ca), ca};
  TestCert intermediate = make_intermediate(ca, "test controller intermediate");
  return {make_server_cert(intermediate), intermediate, ca};
}

}  // namespace

TestController::TestController(Options options) : options_(options), server_(new Server) {
  cas_.push_back(make_ca("test controller CA"));
  server_->require_client_certificate = options.require_client_certificate;
  server_->keep_frame_data = options.keep_frame_data;
  server_->tls = make_server_context(chain_of(cas_.back(), options.with_intermediate), cas_.back(),
                                     options.require_client_certificate);
  server_->acceptor.open(tcp::v4());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (options.receive_buffer_bytes > 0) {
    server_->acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes));
  }
  server_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  server_->acceptor.listen();
  port_ = server_->acceptor.local_endpoint().port();
  asio::co_spawn(server_->io, server_->accept_loop(this), asio::detached);
  server_->thread = std::thread([s = server_.get()] { s->io.run(); });
}

TestController::~TestController() {
  server_->io.stop();
  server_->thread.join();
}

std::string TestController::url() const { return "wss://127.0.0.1:" + std::to_string(port_); }

std::string TestController::token() const { return make_enrollment_token(pin()); }

void TestController::push_answer(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(server_->mutex);
  server_->queued[path].push_back(std::move(answer));
}

void TestController::set_responder(const std::string& path, Responder responder) {
  std::lock_guard lock(server_->mutex);
  server_->responders[path] = std::move(responder);
}

const TestCert& TestController::ca() const {
  std::lock_guard lock(server_->mutex);
  return cas_.back();
}

void TestController::present_chain(const std::vector<TestCert>& chain) {
  auto ctx = make_server_context(chain, ca(), server_->require_client_certificate);
  std::lock_guard lock(server_->mutex);
  server_->tls = std::move(ctx);
}

void TestController::rotate_ca() {
  TestCert next = make_ca("test controller CA " + std::to_string(cas_.size() + 1));
  auto ctx = make_server_context(chain_of(next, options_.with_intermediate), next,
                                 server_->require_client_certificate);
  std::lock_guard lock(server_->mutex);
  cas_.push_back(std::move(next));
  server_->tls = std::move(ctx);
}

std::vector<RecordedRequest> TestController::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->recorded;
}

std::size_t TestController::ws_connection_count() const {
  std::lock_guard lock(server_->mutex);
  return server_->ws_peers.size();
}

std::vector<WsReceivedFrame> TestController::ws_frames(std::size_t index) const {
  std::lock_guard lock(server_->mutex);
  if (index >= server_->ws_peers.size()) return {};
  return server_->ws_peers[index]->frames;
}

std::vector<nlohmann::json> TestController::ws_texts(std::size_t index) const {
  std::vector<nlohmann::json> texts;
  for (const auto& frame : ws_frames(index)) {
    if (frame.kind == WsReceivedFrame::Kind::Text) texts.push_back(nlohmann::json::parse(frame.data, nullptr, false));
  }
  return texts;
}

std::size_t TestController::ws_frame_count(std::size_t index) const {
  std::lock_guard lock(server_->mutex);
  return index < server_->ws_peers.size() ? server_->ws_peers[index]->frames.size() : 0;
}

bool TestController::wait_for_ws_frames(std::size_t count, std::chrono::milliseconds timeout,
                                        std::size_t index) const {
  std::unique_lock lock(server_->mutex);
  return server_->changed.wait_for(lock, timeout, [&] {
    return index < server_->ws_peers.size() && server_->ws_peers[index]->frames.size() >= count;
  });
}

bool TestController::wait_for_ws_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(server_->mutex);
  return server_->changed.wait_for(lock, timeout, [&] { return server_->ws_peers.size() >= count; });
}

void TestController::ws_send_text(std::string text) {
  server_->script([text = std::move(text)](Server::WsPeer& peer) -> asio::awaitable<void> {
    peer.ws.text(true);
    co_await peer.ws.async_write(asio::buffer(text), kTuple);
  });
}

void TestController::ws_send_text_to(std::size_t index, std::string text) {
  server_->script(
      [text = std::move(text)](Server::WsPeer& peer) -> asio::awaitable<void> {
        peer.ws.text(true);
        co_await peer.ws.async_write(asio::buffer(text), kTuple);
      },
      index);
}

void TestController::ws_drop() {
  server_->script([](Server::WsPeer& peer) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(peer.ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return;
  });
}

void TestController::ws_send_ping() {
  server_->script([](Server::WsPeer& peer) -> asio::awaitable<void> {
    co_await peer.ws.async_ping({}, kTuple);
  });
}

void TestController::ws_stop_reading() {
  server_->script([](Server::WsPeer& peer) -> asio::awaitable<void> {
    peer.stop_reading = true;
    co_return;
  });
}

void TestController::ws_close(std::uint16_t code, std::string reason) {
  server_->script([code, reason = std::move(reason)](Server::WsPeer& peer) -> asio::awaitable<void> {
    websocket::close_reason close(static_cast<websocket::close_code>(code), reason);
    co_await peer.ws.async_close(close, kTuple);
  });
}

void TestController::ws_close_without_tls_shutdown(std::uint16_t code, std::string reason) {
  server_->script([code, reason = std::move(reason)](Server::WsPeer& peer) -> asio::awaitable<void> {
    // The close frame written by hand (unmasked, as a server writes it), so
    // that the stream does not start its own close handshake.
    std::string frame;
    frame.push_back(static_cast<char>(0x88));
    frame.push_back(static_cast<char>(2 + reason.size()));
    frame.push_back(static_cast<char>(code >> 8));
    frame.push_back(static_cast<char>(code & 0xFF));
    frame += reason;
    peer.drop_on_close = true;
    co_await asio::async_write(peer.ws.next_layer(), asio::buffer(frame), kTuple);
  });
}

void TestController::ws_send_single_frame(std::string text) {
  server_->script([text = std::move(text)](Server::WsPeer& peer) -> asio::awaitable<void> {
    peer.ws.text(true);
    peer.ws.auto_fragment(false);
    co_await peer.ws.async_write(asio::buffer(text), kTuple);
    peer.ws.auto_fragment(true);
  });
}

HttpAnswer TestController::issue_for(const RecordedRequest& request, unsigned status,
                                     const std::string& worker_id) const {
  const TestCert& issuer = ca();
  auto cert = sign_csr(issuer, csr_of(request));
  if (!cert) return json_answer(400, R"({"error":{"code":"bad_csr"}})");
  return json_answer(status, enroll_response_json(*cert, issuer.cert_pem(), issuer.pin(), worker_id));
}

HttpAnswer TestController::pending_for(const RecordedRequest& request, const std::string& request_id,
                                       const std::string& claim_secret) {
  {
    std::lock_guard lock(server_->mutex);
    server_->pending_csrs[request_id] = csr_of(request);
  }
  nlohmann::ordered_json body = {{"request_id", request_id},
                                 {"claim_secret", claim_secret},
                                 {"status", "pending"},
                                 {"expires_at", "2099-01-01T00:00:00Z"},
                                 {"spki_pin", pin()}};
  return json_answer(202, body.dump());
}

HttpAnswer TestController::answer(const RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  Responder responder;
  {
    std::lock_guard lock(server_->mutex);
    if (auto it = server_->queued.find(path); it != server_->queued.end() && !it->second.empty()) {
      HttpAnswer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    for (const auto& [key, r] : server_->responders) {
      if (key == path || (key.ends_with('/') && path.starts_with(key))) responder = r;
    }
  }
  if (responder) return responder(request);
  return default_answer(request);
}

HttpAnswer TestController::default_answer(const RecordedRequest& request) {
  const std::string path = request.target;
  if (request.method != "POST") return json_answer(405, R"({"error":{"code":"method_not_allowed"}})");
  if (path == "/enroll") {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || body.value("token", "") != token()) {
      return json_answer(401, R"({"error":{"code":"invalid_token"}})");
    }
    return issue_for(request);
  }
  if (path == "/enroll/discovery") return issue_for(request, 201);
  if (path.starts_with("/enroll/requests/") && path.ends_with("/claim")) {
    const std::string id = path.substr(17, path.size() - 17 - 6);
    std::string csr;
    {
      std::lock_guard lock(server_->mutex);
      if (auto it = server_->pending_csrs.find(id); it != server_->pending_csrs.end()) csr = it->second;
    }
    if (csr.empty()) return json_answer(404, R"({"error":{"code":"unknown_request"}})");
    RecordedRequest original{"POST", "/enroll/discovery", nlohmann::json{{"csr", csr}}.dump(), {}, false};
    return issue_for(original);
  }
  if (path == "/renew") {
    auto cert = sign_csr(ca(), csr_of(request));
    if (!cert) return json_answer(400, R"({"error":{"code":"bad_csr"}})");
    nlohmann::ordered_json body = {{"certificate", *cert}, {"not_after", "2099-01-01T00:00:00Z"}};
    return json_answer(200, body.dump());
  }
  return json_answer(404, R"({"error":{"code":"not_found"}})");
}

std::string sign_transfer_grant(const std::string& key, const nlohmann::json& payload) {
  const auto b64 = [](std::string_view bytes) {
    return tls::base64url_no_pad(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  const std::string body = b64(payload.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &mac_len);
  return body + "." + b64(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

std::string enroll_response_json(const std::string& certificate, const std::string& ca, const std::string& pin,
                                 const std::string& worker_id) {
  nlohmann::ordered_json body = {{"worker_id", worker_id},
                                 {"org_id", "org-test"},
                                 {"role", "worker"},
                                 {"certificate", certificate},
                                 {"ca", ca},
                                 {"spki_pin", pin},
                                 {"not_after", "2099-01-01T00:00:00Z"}};
  return body.dump();
}

}  // namespace mrvn::testing
