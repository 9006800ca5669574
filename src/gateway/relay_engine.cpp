#include "gateway/relay_engine.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "gateway/gateway_io.hpp"
#include "gateway/phase_limit.hpp"
#include "lib/text.hpp"
#include "net/socket.hpp"

namespace mrvn::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
// One TLS record's worth of plain text.
constexpr std::size_t kTlsRecord = 16 * 1024;
// A piece of a large answer with its framing: four full TLS records.
constexpr std::size_t kRelayPiece = 4 * kTlsRecord;
// A chunk's framing around a piece below 64 KiB: four hex digits and CRLF
// before it, CRLF after it.
constexpr std::size_t kChunkFraming = 8;
// The first piece fills one TLS record with the head in front of it, but
// is never smaller than this behind a large head.
constexpr std::size_t kMinFirstPiece = 4 * 1024;
// What an engine read asks for beyond the piece's room: the engine's own
// chunk framing.
constexpr std::size_t kFramingSlack = 512;
// Room around a piece of the body for its chunk framing: the size line
// before it, the chunk's end and the last chunk after it.
constexpr std::size_t kRoomBefore = 16;
constexpr std::size_t kRoomAfter = 8;
// What a session keeps of buffers a large answer grew.
constexpr std::size_t kKeptBufferCapacity = 32 * 1024;
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The wait for the client's close_notify after a body the close ends.
constexpr std::chrono::seconds kCloseNotifyWait{2};

// A header name lower-cased, in place for names of usual length.
class LowerName {
 public:
  explicit LowerName(beast::string_view name) {
    if (name.size() <= small_.size()) {
      for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        small_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      view_ = std::string_view(small_.data(), name.size());
    } else {
      large_ = text::ascii_lower(std::string_view(name.data(), name.size()));
      view_ = large_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::array<char, 64> small_;
  std::string large_;
  std::string_view view_;
};

bool dropped_request_header(std::string_view name) {
  return name == "host" || name == "authorization" || name == "content-length" || name == "accept-encoding" ||
         name == "expect";
}

void append(std::string& out, beast::string_view s) { out.append(s.data(), s.size()); }

void append_decimal(std::string& out, std::uint64_t n) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), end);
}

void append_field(std::string& out, const http::fields::value_type& field) {
  append(out, field.name_string());
  out += ": ";
  append(out, field.value());
  out += "\r\n";
}

// The request head as the engine gets it: the client's fields in order
// without the hop-by-hop ones, the credentials and what the relay sets.
void write_request_head(std::string& out, const http::request<http::string_body>& request, const RelayPlan& plan) {
  out.clear();
  append(out, request.method_string());
  out += ' ';
  out += plan.rest;
  out += " HTTP/1.1\r\n";
  const auto tokens = collect_connection_tokens(request);
  for (const auto& field : request) {
    const LowerName name(field.name_string());
    if (is_hop_by_hop_header(name.view(), tokens) || dropped_request_header(name.view())) continue;
    append_field(out, field);
  }
  out += "Host: ";
  const bool bracket = plan.host.find(':') != std::string::npos;
  if (bracket) out += '[';
  out += plan.host;
  if (bracket) out += ']';
  out += ':';
  append_decimal(out, plan.port);
  out += "\r\n";
  if (!request.body().empty() || request.has_content_length() || request.chunked()) {
    out += "Content-Length: ";
    append_decimal(out, request.body().size());
    out += "\r\n";
  }
  out += "\r\n";
}

// How the answer's body is delimited for the client.
enum class Framing {
  None,     // HEAD, 1xx, 204, 304
  Chunked,  // HTTP/1.1 clients
  Length,   // HTTP/1.0 clients, the engine's Content-Length
  Close,    // HTTP/1.0 clients otherwise: the connection's end
};

// The answer's head as the client gets it: the engine's status and fields
// in order without the hop-by-hop ones and its length, then the framing.
void write_response_head(std::string& out, const http::response_header<>& head, unsigned version, bool keep,
                         Framing framing, std::uint64_t length) {
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  const unsigned status = head.result_int();
  append_decimal(out, status);
  out += ' ';
  append(out, head.reason().empty() ? http::obsolete_reason(static_cast<http::status>(status)) : head.reason());
  out += "\r\n";
  const auto tokens = collect_connection_tokens(head);
  for (const auto& field : head) {
    const LowerName name(field.name_string());
    if (is_hop_by_hop_header(name.view(), tokens) || name.view() == "content-length") continue;
    append_field(out, field);
  }
  // HTTP/1.1 is kept alive unless it says otherwise; HTTP/1.0 the other way round.
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  if (framing == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
  if (framing == Framing::Length) {
    out += "Content-Length: ";
    append_decimal(out, length);
    out += "\r\n";
  }
  out += "\r\n";
}

// A new connection to the engine: to the address itself when the host is
// one, otherwise through the resolver.
asio::awaitable<std::optional<GatewayError>> connect_engine(EngineSocket& upstream, const RelayPlan& plan) {
  boost::system::error_code address_ec;
  const auto address = asio::ip::make_address(plan.host, address_ec);
  if (!address_ec) {
    const tcp::endpoint endpoint(address, plan.port);
    boost::system::error_code open_ec;
    net::reopen_cloexec(upstream, endpoint.protocol(), open_ec);
    if (open_ec) co_return GatewayError::engine_unreachable(open_ec.message());
    auto [cec] = co_await upstream.async_connect(endpoint, kNothrow);
    if (cec) co_return GatewayError::engine_unreachable(cec.message());
  } else {
    tcp::resolver resolver(upstream.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(plan.host, std::to_string(plan.port), kNothrow);
    if (rec) co_return GatewayError::engine_unreachable(rec.message());
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      net::reopen_cloexec(upstream, entry.endpoint().protocol(), last);
      if (last) continue;
      auto [cec] = co_await upstream.async_connect(entry.endpoint(), kNothrow);
      last = cec;
      if (!last) break;
    }
    if (last) {
      boost::system::error_code ignored;
      upstream.close(ignored);
      co_return GatewayError::engine_unreachable(last.message());
    }
  }
  boost::system::error_code option_ec;
  upstream.set_option(tcp::no_delay(true), option_ec);
  // Writes try the socket at once (write_engine_request).
  upstream.non_blocking(true, option_ec);
  if (option_ec) co_return GatewayError::engine_unreachable(option_ec.message());
  co_return std::nullopt;
}

// The request to the engine: what the socket takes at once is written in
// place (an asynchronous write that completes at once would still go round
// the scheduler's shared queue and wake another thread); the rest, when
// the engine is slow to read, asynchronously. The error and the bytes
// written.
asio::awaitable<std::pair<beast::error_code, std::size_t>> write_engine_request(
    EngineSocket& upstream, const std::array<asio::const_buffer, 2>& pieces) {
  beast::error_code ec;
  const std::size_t now = upstream.write_some(pieces, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) co_return std::pair(ec, now);
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
  rest.consume(now);
  if (beast::buffer_bytes(rest) == 0) co_return std::pair(ec, now);
  auto [wec, later] = co_await asio::async_write(upstream, rest, kNothrow);
  co_return std::pair(wec, now + later);
}

// Requests that may be sent again when a reused connection turns out to be
// closed before any answer arrived.
bool replayable(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options ||
         method == http::verb::trace;
}

// The connection serves a later request once the engine's whole answer is
// read and the engine keeps the connection open.
void keep_engine_connection(RelaySession& session, const RelayPlan& plan, std::unique_ptr<EngineSocket>& upstream,
                            const http::response_parser<http::buffer_body>& parser) {
  if (parser.is_done() && parser.keep_alive() && session.engine_buffer.size() == 0 &&
      parser.get().result_int() >= 200) {
    session.keep(plan.host, plan.port, std::move(upstream));
  }
}

// One read of what the engine's socket holds now, up to `size` bytes at
// the end of `buffer`: would_block when it holds nothing.
void read_engine_now(EngineSocket& upstream, beast::flat_buffer& buffer, std::size_t size, beast::error_code& ec) {
  buffer.commit(upstream.read_some(buffer.prepare(size), ec));
}

bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Parses what `buffer` holds into the parser's body buffer.
beast::error_code parse_held(beast::flat_buffer& buffer, http::response_parser<http::buffer_body>& parser) {
  beast::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
  return ec;
}

// Puts the next piece of the engine's answer into the parser's body buffer.
// What the engine already sent is parsed in place, then read in place until
// the piece is full or the socket holds nothing more; with nothing at all
// yet, the first read waits for the engine. A read that finds bytes waiting
// completes in place (through the reactor it would still cost a round
// through the scheduler). Each read asks for the room left in the piece and
// a little more for the engine's chunk framing. What is there goes out, not
// a full piece: a stream's events pass as they come.
asio::awaitable<beast::error_code> read_answer_piece(EngineSocket& upstream, beast::flat_buffer& buffer,
                                                     http::response_parser<http::buffer_body>& parser) {
  const auto& body = parser.get().body();
  const std::size_t room = body.size;
  bool wait = true;
  for (;;) {
    if (buffer.size() > 0) {
      if (const auto ec = parse_held(buffer, parser)) co_return ec;
      if (parser.is_done() || body.size == 0) co_return beast::error_code();
      wait = body.size == room;
    }
    beast::error_code ec;
    read_engine_now(upstream, buffer, body.size + kFramingSlack, ec);
    // What was parsed goes out first; the next read meets the end again.
    if (ec && !wait) co_return beast::error_code();
    if (would_block(ec)) {
      auto [wec] = co_await upstream.async_wait(tcp::socket::wait_read, kNothrow);
      if (wec) co_return wec;
      continue;
    }
    if (ec == asio::error::eof) {
      // The end of an answer the close delimits; anywhere else the engine
      // failed mid-answer.
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// Writes all of `pieces` (consumed on the way).
asio::awaitable<beast::error_code> write_pieces(GatewayStream& client, std::vector<asio::const_buffer>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    auto [ec, written] = co_await write_gateway_some(client, pieces);
    if (ec) co_return ec;
    while (written > 0 && first < pieces.size()) {
      const std::size_t step = std::min(written, pieces[first].size());
      pieces[first] += step;
      written -= step;
      if (pieces[first].size() == 0) ++first;
    }
    if (first > 0 && first < pieces.size()) {
      pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(first));
      first = 0;
    }
  }
  pieces.clear();
  co_return beast::error_code();
}

}  // namespace

RelaySession::~RelaySession() {
  if (kept_ && pool_ != nullptr) pool_->put(host_, port_, std::move(kept_));
}

std::unique_ptr<EngineSocket> RelaySession::take(const std::string& host, std::uint16_t port, bool check_open) {
  if (kept_) {
    if (port_ == port && host_ == host) {
      auto stream = std::move(kept_);
      if (!check_open || engine_connection_open(*stream)) return stream;
    } else if (pool_ != nullptr) {
      pool_->put(host_, port_, std::move(kept_));
    } else {
      kept_.reset();
    }
  }
  return pool_ != nullptr ? pool_->take(host, port, check_open) : nullptr;
}

void RelaySession::keep(const std::string& host, std::uint16_t port, std::unique_ptr<EngineSocket> stream) {
  if (kept_ && pool_ != nullptr) pool_->put(host_, port_, std::move(kept_));
  if (host_ != host) host_ = host;
  port_ = port;
  kept_ = std::move(stream);
}

void RelaySession::trim() {
  engine_buffer.clear();
  if (engine_buffer.capacity() > kKeptBufferCapacity) engine_buffer.shrink_to_fit();
  if (text.capacity() > kKeptBufferCapacity) std::string().swap(text);
  if (chunk_capacity > kKeptBufferCapacity) {
    chunk.reset();
    chunk_capacity = 0;
  }
  pieces.clear();
}

// Sends the request to the engine and streams its answer to the client.
asio::awaitable<UpstreamResult> relay_to_engine(const rt::ClockPtr& clock, GatewayStream& client,
                                                http::request<http::string_body>& request, const RelayPlan& plan,
                                                RelaySession& session, RelayBodyBudget::Hold& body_hold) {
  UpstreamResult out;
  std::string& text = session.text;
  beast::flat_buffer& up_buffer = session.engine_buffer;
  write_request_head(text, request, plan);
  const bool replay = replayable(request.method());

  // A kept-alive connection first; when the engine had closed it, a new
  // one, as long as nothing of the request can have reached the engine
  // (or the request may be repeated).
  std::unique_ptr<EngineSocket> upstream;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (bool first = true;; first = false) {
    upstream.reset();
    // A request that may be sent again finds a connection the engine closed
    // by reading from it (and goes again on a new one): no check up front.
    if (first) upstream = session.take(plan.host, plan.port, !replay);
    const bool reused = upstream != nullptr;
    if (!reused) {
      upstream = std::make_unique<EngineSocket>(beast::get_lowest_layer(client).get_executor());
      if (auto failed = co_await connect_engine(*upstream, plan)) {
        out.error = std::move(*failed);
        co_return out;
      }
    }
    std::array<asio::const_buffer, 2> request_pieces;
    request_pieces[0] = asio::buffer(text);
    request_pieces[1] = asio::buffer(request.body());
    auto [wec, wn] = co_await write_engine_request(*upstream, request_pieces);
    if (wec) {
      if (reused && (wn == 0 || replay)) continue;
      out.error = GatewayError::engine_unreachable(wec.message());
      co_return out;
    }
    up_buffer.clear();
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    if (request.method() == http::verb::head) parser->skip(true);
    // The first read takes the head and, of a small answer, the whole body.
    up_buffer.reserve(kTlsRecord);
    auto [hec, hn] = co_await http::async_read_header(*upstream, up_buffer, *parser, kNothrow);
    (void)hn;
    if (hec) {
      const bool closed = hec == http::error::end_of_stream || hec == asio::error::connection_reset ||
                          hec == asio::error::eof || hec == asio::error::broken_pipe;
      if (reused && closed && up_buffer.size() == 0 && replay) continue;
      out.error = GatewayError::engine_unreachable(hec.message());
      co_return out;
    }
    break;
  }
  // Never sent again: the body's bytes go back to the budget.
  std::string().swap(request.body());
  body_hold.release();
  const auto& head = parser->get();
  const unsigned status = head.result_int();
  const bool no_body =
      request.method() == http::verb::head || (status >= 100 && status < 200) || status == 204 || status == 304;
  bool keep = request.keep_alive();
  Framing framing = Framing::Chunked;
  std::uint64_t length = 0;
  if (no_body) {
    framing = Framing::None;
  } else if (request.version() < 11) {
    // HTTP/1.0 has no chunked coding.
    if (const auto engine_length = parser->content_length()) {
      framing = Framing::Length;
      length = *engine_length;
    } else {
      framing = Framing::Close;
      keep = false;
    }
  }
  write_response_head(text, head, request.version(), keep, framing, length);
  auto& pieces = session.pieces;
  pieces.clear();

  if (no_body) {
    keep_engine_connection(session, plan, upstream, *parser);
    pieces.push_back(asio::buffer(text));
    const auto ec = co_await write_pieces(client, pieces);
    out.keep_alive = !ec && keep;
    co_return out;
  }

  // The head goes out together with the first piece of the body when that
  // came with the engine's head (one TLS record, one send); otherwise at
  // once, so that the client of a slow stream sees the status first.
  bool head_sent = false;
  if (up_buffer.size() == 0 && !parser->is_done()) {
    pieces.push_back(asio::buffer(text));
    if (co_await write_pieces(client, pieces)) co_return out;
    head_sent = true;
  }
  // Each piece goes out in one buffer with its chunk framing written in the
  // room around it, and the first with the head in front of it, so that a
  // small answer is one TLS record and a large one full records. The first
  // piece fills one record; the session's buffer serves it. Once a piece
  // comes full, the rest go in pieces of four records, in a buffer that
  // lives as long as the answer.
  const bool chunked = framing == Framing::Chunked;
  const std::size_t framing_size = chunked ? kChunkFraming : 0;
  const std::size_t head_room = head_sent ? 0 : text.size();
  std::size_t chunk_size =
      kTlsRecord - std::min(kTlsRecord - kMinFirstPiece, framing_size + head_room);
  std::size_t front = head_room + kRoomBefore;
  if (session.chunk_capacity < front + chunk_size + kRoomAfter) {
    session.chunk_capacity = front + chunk_size + kRoomAfter;
    session.chunk = std::make_unique_for_overwrite<char[]>(session.chunk_capacity);
  }
  std::unique_ptr<char[]> grown;
  char* base = session.chunk.get();
  parser->eager(true);
  for (;;) {
    char* const data = base + front;
    parser->get().body().data = data;
    parser->get().body().size = chunk_size;
    // The engine failed mid-answer: the client sees the connection end
    // without the answer's end, never a body that looks complete.
    if (!parser->is_done()) {
      if (const auto ec = co_await read_answer_piece(*upstream, up_buffer, *parser)) co_return out;
    }
    const std::size_t got = chunk_size - parser->get().body().size;
    const bool done = parser->is_done();
    if (got == 0 && !done) continue;
    if (done) keep_engine_connection(session, plan, upstream, *parser);
    char* begin = data;
    char* end = data + got;
    if (chunked) {
      if (got > 0) {
        std::array<char, kRoomBefore> line;
        auto* line_end = std::to_chars(line.data(), line.data() + line.size() - 2, got, 16).ptr;
        *line_end++ = '\r';
        *line_end++ = '\n';
        const auto line_size = static_cast<std::size_t>(line_end - line.data());
        begin = data - line_size;
        std::memcpy(begin, line.data(), line_size);
        *end++ = '\r';
        *end++ = '\n';
      }
      // The last piece carries the last chunk.
      if (done) {
        std::memcpy(end, kLastChunk.data(), kLastChunk.size());
        end += kLastChunk.size();
      }
    }
    if (!head_sent) {
      begin -= text.size();
      std::memcpy(begin, text.data(), text.size());
      head_sent = true;
    }
    if (end != begin) pieces.push_back(asio::const_buffer(begin, static_cast<std::size_t>(end - begin)));
    const auto wc = co_await write_pieces(client, pieces);
    if (wc) co_return out;
    if (done) break;
    if (got == chunk_size && !grown) {
      chunk_size = kRelayPiece - framing_size;
      front = kRoomBefore;
      grown = std::make_unique_for_overwrite<char[]>(kRoomBefore + kRelayPiece + kRoomAfter);
      base = grown.get();
    }
  }
  if (framing == Framing::Close) {
    // The body ends with the connection: the close_notify tells the client
    // it is whole.
    const auto strand = co_await asio::this_coro::executor;
    PhaseLimit phase(clock, strand, beast::get_lowest_layer(client).socket());
    phase.arm(kCloseNotifyWait);
    (void)co_await gateway_shutdown(client);
    phase.disarm();
    co_return out;
  }
  out.keep_alive = keep;
  co_return out;
}

}  // namespace mrvn::gateway
