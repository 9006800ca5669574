/*
 * Runs a small HTTP server for tests, on a Unix socket or a loopback TCP port, driven by one
 * io_context on a background thread. Each accepted connection gets its own coroutine that reads
 * exactly one request, records it under the mutex and asks the current handler for a FakeResponse.
 * It then acts on that answer: wait, forward to another daemon, hang, send raw bytes, or write a
 * normal or chunked answer. Every answer it writes says Connection: close, so one connection
 * carries one request. The test thread reaches the handler and the request log only through the
 * mutex, and the two counters only as atomics.
 */
#include "docker/fake_docker_server.hpp"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/subprocess.hpp"

namespace mrvn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Protocol = asio::generic::stream_protocol;

namespace {

// Completion token that makes each co_await yield a tuple with the error code first instead of
// throwing, so every step below checks the code and returns quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Decodes %XX escapes and turns '+' into a space, and copies a '%' without two hex digits after it
// unchanged; e.g. "a%2Fb+c%zz" becomes "a/b c%zz".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The check i + 2 < size makes sure both hex digits exist before they are read.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Gives the reason phrase for the status line only; any status not listed gets the word "Status".
std::string reason_of(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

// Writes lower-case hex without leading zeros, as chunk sizes need; the do-while makes 0 give "0",
// and 26 gives "1a".
std::string hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

}  // namespace

FakeResponse FakeResponse::json(unsigned status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// Leaves status at 200 and sets no headers; write_answer adds Transfer-Encoding because chunks or
// keep_open are set.
FakeResponse FakeResponse::stream(std::vector<std::string> chunks, bool keep_open) {
  FakeResponse r;
  r.chunks = std::move(chunks);
  r.keep_open = keep_open;
  return r;
}

// Matches by path only, so any method on /_ping gets the OK answer with the version headers.
FakeResponse default_docker_answer(const RecordedRequest& request) {
  if (request.path == "/_ping") {
    FakeResponse r;
    r.headers.emplace_back("Api-Version", "1.41");
    r.headers.emplace_back("Ostype", "linux");
    r.body = "OK";
    return r;
  }
  return FakeResponse::json(404, R"({"message":"page not found"})");
}

// Builds the 8-byte header: byte 0 is the stream, bytes 1 to 3 stay zero, and bytes 4 to 7 hold
// the payload length big-endian. For stream 1 and a 3-byte payload the header is 01 00 00 00 00 00
// 00 03.
std::string log_frame(unsigned char stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>((n >> 24) & 0xff);
  out[5] = static_cast<char>((n >> 16) & 0xff);
  out[6] = static_cast<char>((n >> 8) & 0xff);
  out[7] = static_cast<char>(n & 0xff);
  out += payload;
  return out;
}

struct FakeDockerServer::Impl {
  TempDir dir;
  std::string path;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  Handler handler;
  // Appended in arrival order under mutex; requests() hands out a copy.
  std::vector<RecordedRequest> requests;
  // Only ever grows, once per successful accept.
  std::atomic<std::size_t> accepted{0};
  // Rises when serve starts and falls when its frame ends, whether it returns or is destroyed
  // while suspended.
  std::atomic<std::size_t> open{0};
  // Destroyed first: connection frames still refer to the members above.
  asio::io_context ctx;
  asio::basic_socket_acceptor<Protocol> acceptor{ctx};
  std::thread thread;

  // Accepts until async_accept fails, e.g. once the acceptor is closed. Each connection is spawned
  // detached, so a slow or hanging connection never holds up the next accept.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(ctx, serve(std::move(socket)), asio::detached);
    }
  }

  /// Waits until the client closes its end.
  static asio::awaitable<void> drain(Protocol::socket& socket) {
    std::array<char, 256> buf{};
    for (;;) {
      // The bytes read are thrown away; only the error that ends the read matters.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
    }
  }

  /// Copies what `from` sends to `to` until `from` ends.
  static asio::awaitable<void> relay(Protocol::socket& from, Protocol::socket& to) {
    std::array<char, 64 * 1024> buf{};
    for (;;) {
      // Forwards whatever was read before looking at ec, so no bytes are lost when a read reports
      // data and an error together.
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) {
        auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec) co_return;
      }
      if (ec) co_return;
    }
  }

  // Converts the DockerEndpoint into the generic protocol's endpoint. A TCP host must be a literal
  // address, since make_address does no name lookup and throws on anything else.
  static Protocol::endpoint endpoint_of(const docker::DockerEndpoint& daemon) {
    if (daemon.kind == docker::DockerEndpoint::Kind::Unix) {
      return Protocol::endpoint{asio::local::stream_protocol::endpoint(daemon.path)};
    }
    return Protocol::endpoint{asio::ip::tcp::endpoint(asio::ip::make_address(daemon.host), daemon.port)};
  }

  static FakeResponse bad_gateway(std::string_view why) {
    // The reason is spliced into the JSON text as it is.
    return FakeResponse::json(502, R"({"message":"proxy: )" + std::string(why) + R"("})");
  }

  /// Sends `request` to `answer.pass_to` and relays its answer.
  asio::awaitable<void> pass_on(Protocol::socket& client, const RecordedRequest& request,
                                const FakeResponse& answer) {
    // Taken before connecting so that every failure message below names the daemon.
    const std::string daemon_name = answer.pass_to->to_string();
    Protocol::socket daemon(ctx);
    const Protocol::endpoint target = endpoint_of(*answer.pass_to);
    auto [cec] = co_await daemon.async_connect(target, kTuple);
    if (cec) {
      const FakeResponse failed = bad_gateway("cannot reach " + daemon_name);
      co_await write_answer(client, failed);
      co_return;
    }
    // Rebuilds the request head from the recorded fields, so header names go out in the lower case
    // that serve stored.
    std::string head = request.method + " " + request.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
      // These are dropped because this code sets its own framing: a fresh Content-Length for the
      // stored body and Connection: close.
      if (name == "connection" || name == "content-length" || name == "transfer-encoding") continue;
      head += name + ": " + value + "\r\n";
    }
    // A bodiless GET carries no length at all, while POST and PUT always carry one, 0 when empty.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    // With Connection: close the daemon ends its answer by closing, which is what ends relay
    // below.
    head += "Connection: close\r\n\r\n" + request.body;
    auto [wec, written] = co_await asio::async_write(daemon, asio::buffer(head), kTuple);
    if (wec) {
      const FakeResponse failed = bad_gateway("cannot send to " + daemon_name);
      co_await write_answer(client, failed);
      co_return;
    }

    if (!answer.rewrite) {
      // Streams too: until the daemon ends its answer or the client leaves.
      using namespace asio::experimental::awaitable_operators;
      // The || operator cancels whichever coroutine is still running once the other completes.
      co_await (relay(daemon, client) || drain(client));
      co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Uses the same 64 MiB cap as incoming requests; a larger answer fails the read, and the
    // client gets 502.
    parser.body_limit(64 * 1024 * 1024);
    auto [rec, n] = co_await http::async_read(daemon, buffer, parser, kTuple);
    if (rec) {
      const FakeResponse failed = bad_gateway("no answer from " + daemon_name);
      co_await write_answer(client, failed);
      co_return;
    }
    http::response<http::string_body> original = parser.release();
    FakeResponse edited;
    edited.status = original.result_int();
    edited.body = std::move(original.body());
    // rewrite may change both status and body in place; headers are copied from the original
    // afterwards.
    answer.rewrite(edited.status, edited.body);
    for (const auto& field : original) {
      const auto name = field.name();
      // Framing headers are dropped because write_answer adds its own length or chunking, and
      // Connection: close, for the edited body.
      if (name == http::field::content_length || name == http::field::transfer_encoding ||
          name == http::field::connection)
        continue;
      edited.headers.emplace_back(field.name_string(), field.value());
    }
    co_await write_answer(client, edited);
  }

  asio::awaitable<void> serve(Protocol::socket socket) {
    // Together with Closed, this keeps open exact: the guard decrements it on every exit from
    // serve, normal return or frame destruction.
    ++open;
    struct Closed {
      std::atomic<std::size_t>& open;
      ~Closed() { --open; }
    } closed{open};

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // One request per connection. If the client closes or sends something unparseable, nothing is
    // recorded and the handler is not called.
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    const auto& req = parser.get();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // The path is the decoded part before '?'. E.g. "/containers/json?all=1&filters=%7B%7D&x"
    // records path "/containers/json" and query {all: "1", filters: "{}", x: ""}.
    const auto q = rec.target.find('?');
    rec.path = percent_decode(rec.target.substr(0, q));
    if (q != std::string::npos) {
      std::string_view query = std::string_view(rec.target).substr(q + 1);
      while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const auto eq = item.find('=');
        // A repeated key keeps its last value, and an item without '=' maps to an empty string.
        rec.query[percent_decode(item.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
      }
    }
    for (const auto& field : req) {
      std::string name(field.name_string());
      // Names are lowered so tests can look up "content-type" whatever case the client sent; a
      // repeated header keeps its last value.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers[name] = std::string(field.value());
    }
    rec.body = req.body();

    // The handler is copied under the lock and called after the lock is released. So requests()
    // and set_handler() on the test thread never wait on a slow handler, and a replacement cannot
    // destroy the function being run.
    Handler current;
    {
      std::lock_guard lock(mutex);
      requests.push_back(rec);
      current = handler;
    }
    const FakeResponse answer = current(rec);

    // The delay comes before every kind of answer, including pass_to and hang.
    if (answer.delay.count() > 0) {
      asio::steady_timer delay(ctx, answer.delay);
      co_await delay.async_wait(kTuple);
    }
    // The order of these checks sets precedence: pass_to wins over hang and raw, hang over raw,
    // and raw over status, headers and body.
    if (answer.pass_to) {
      co_await pass_on(socket, rec, answer);
      co_return;
    }
    if (answer.hang) {
      co_await drain(socket);
      co_return;
    }
    if (!answer.raw.empty()) {
      // Raw bytes are written with no status line or framing added, and the connection closes when
      // serve returns.
      co_await asio::async_write(socket, asio::buffer(answer.raw), kTuple);
      co_return;
    }
    co_await write_answer(socket, answer);
  }

  /// Writes `answer`: its status, headers and body (or chunks), then closes.
  asio::awaitable<void> write_answer(Protocol::socket& socket, const FakeResponse& answer) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    // keep_open alone makes the answer chunked even with no chunks; body is then not sent.
    const bool chunked = !answer.chunks.empty() || answer.keep_open;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (answer.status != 204 && answer.status != 304) {
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!chunked) head += answer.body;
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
    // A non-chunked answer is complete after this single write.
    if (wec || !chunked) co_return;

    asio::steady_timer timer(ctx);
    for (const auto& chunk : answer.chunks) {
      if (answer.chunk_delay.count() > 0) {
        timer.expires_after(answer.chunk_delay);
        co_await timer.async_wait(kTuple);
      }
      // Each chunk is its size in hex, CRLF, the data, CRLF; a 26-byte chunk starts with "1a\r\n".
      // An empty chunk writes "0\r\n\r\n", which ends the body.
      std::string piece = hex(chunk.size()) + "\r\n" + chunk + "\r\n";
      auto [cec, m] = co_await asio::async_write(socket, asio::buffer(piece), kTuple);
      if (cec) co_return;
    }
    // keep_open never sends the final chunk, so the answer stays unfinished until the client
    // closes the connection.
    if (answer.keep_open) {
      co_await drain(socket);
      co_return;
    }
    // The zero-length chunk with no trailers ends the chunked body.
    static constexpr std::string_view kEnd = "0\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(kEnd.data(), kEnd.size()), kTuple);
  }
};

// listen() runs before the constructor returns, so clients may connect at once; they wait in the
// backlog until the thread starts accepting.
FakeDockerServer::FakeDockerServer(Handler handler, Transport transport) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (transport == Transport::Unix) {
    // The socket is created inside the TempDir.
    impl_->path = impl_->dir.file("docker.sock");
    const Protocol::endpoint endpoint{asio::local::stream_protocol::endpoint(impl_->path)};
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
  } else {
    // Port 0 lets the system choose a free port.
    const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    const Protocol::endpoint endpoint{loopback};
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    asio::ip::tcp::endpoint bound;
    // The generic endpoint gives no port, so its bytes are copied into a TCP endpoint; this holds
    // because the bound address is IPv4, a sockaddr_in.
    std::memcpy(bound.data(), impl_->acceptor.local_endpoint().data(), sizeof(sockaddr_in));
    impl_->port = bound.port();
  }
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  // run() keeps going while the accept loop waits, and returns only after stop().
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

FakeDockerServer::~FakeDockerServer() {
  // stop() makes run() return so join can finish; suspended connection coroutines are released
  // when Impl later destroys the io_context.
  impl_->ctx.stop();
  impl_->thread.join();
}

std::string FakeDockerServer::socket_path() const { return impl_->path; }

// A nonzero port marks a TCP server, since only the TCP branch of the constructor sets it.
docker::DockerEndpoint FakeDockerServer::endpoint() const {
  docker::DockerEndpoint ep;
  if (impl_->port != 0) {
    ep.kind = docker::DockerEndpoint::Kind::Tcp;
    ep.host = "127.0.0.1";
    ep.port = impl_->port;
  } else {
    ep.kind = docker::DockerEndpoint::Kind::Unix;
    ep.path = impl_->path;
  }
  return ep;
}

void FakeDockerServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// Returns a copy so the caller can read it while connections keep appending.
std::vector<RecordedRequest> FakeDockerServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeDockerServer::connections_accepted() const { return impl_->accepted; }
std::size_t FakeDockerServer::connections_open() const { return impl_->open; }

}  // namespace mrvn::testing
