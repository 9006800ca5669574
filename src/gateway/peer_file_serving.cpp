/*
 * Serves model files from the local hub cache to LAN peers over plain HTTP. A request head is
 * checked in this order: probe path, method, bearer grant, serving settings, path against the
 * grant's repository and revision, a file opened beneath the hub, the Range header, and a session
 * slot. Any refusal becomes an error answer. An accepted request gets its head through Beast, then
 * its body goes by sendfile to the non-blocking socket, paced on a shared PacingClock and raced
 * against a watch for the client leaving.
 */
#include "gateway/peer_file_serving.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/phase_limit.hpp"
#include "gateway/serve.hpp"
#include "gateway/transfer_grant.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "runtime/clock.hpp"

namespace mrvn::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
// What is read and dropped of a refused request's body at most.
constexpr std::uint64_t kRefusedBodyDrain = 64 * 1048576;
// O_NONBLOCK keeps the open of a FIFO or device from blocking; such files are later refused as not
// regular, and a regular file's descriptor is switched back to blocking.
constexpr int kPeerOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;

bool printable_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// Decimal digits only, with one optional leading '+' and at most 20 digits; the check before each
// step refuses anything above UINT64_MAX, so 18446744073709551615 parses and 18446744073709551616
// does not.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The cache's directory name of a repository: "models--org--name".
std::string repo_dir_name(std::string_view repo) {
  std::string out = "models--";
  for (const char c : repo) {
    if (c == '/') {
      out += "--";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// After a refusal that left the request body unread, reads and drops what
// the client still sends for a short while, so that closing does not reset
// the connection before the client has read the answer.
asio::awaitable<void> discard_unread_body(GatewayTcpStream& stream, const rt::ClockPtr& clock) {
  // The 2 s phase limit and the kRefusedBodyDrain cap bound the drain; a read error or end of
  // stream ends it without a report.
  const auto strand = co_await asio::this_coro::executor;
  PhaseLimit phase(clock, strand, stream.socket());
  phase.arm(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  std::uint64_t dropped = 0;
  while (dropped < kRefusedBodyDrain) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNothrow);
    if (ec) break;
    dropped += n;
  }
  phase.disarm();
}

asio::awaitable<bool> write_error(GatewayTcpStream& stream, const GatewayError& error,
                                  const RequestHeadParser& parser, const rt::ClockPtr& clock) {
  auto response = gateway_error_response(error, parser.get().version());
  // Stays open only when the whole request was parsed, so no body is left unread, and the client
  // asked for keep-alive; a request with a body is answered and then closed.
  const bool keep = parser.is_done() && parser.get().keep_alive();
  response.keep_alive(keep);
  // To a HEAD request the head only; its Content-Length is the one a GET gets.
  http::response_serializer<http::string_body> serializer(response);
  beast::error_code ec;
  if (parser.get().method() == http::verb::head) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, serializer, kNothrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, serializer, kNothrow);
  }
  // The drain runs only after the answer went out, and only when a body remains.
  if (!ec && !parser.is_done()) co_await discard_unread_body(stream, clock);
  co_return !ec && keep;
}

// Completes once the client has closed its side of the connection or the
// connection failed. A client that sends more (its next request) is still
// there: then it completes only when cancelled.
asio::awaitable<void> client_departure(GatewaySocket& socket) {
  // Peeks one byte without consuming it, so a pipelined request stays in the socket for the next
  // head read. Zero bytes means the client shut its sending side; a spurious wakeup loops back to
  // waiting.
  for (;;) {
    auto [ec] = co_await socket.async_wait(GatewaySocket::wait_read, kNothrow);
    if (ec) co_return;
    char c = 0;
    const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return;
    }
    // Data is waiting, so the client is still there: park on a timer that never fires until the
    // parallel group cancels this task.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(kNothrow);
    co_return;
  }
}

PeerServeStepTestHook step_hook = nullptr;

void note_step(std::string_view step) {
  if (step_hook != nullptr) step_hook(step);
}

// The body straight from the file to the socket, one paced piece at a time
// (pacing waits only where a budget or the gate's limit says so); never more
// than `remaining` bytes. False when the file ended early or the connection
// failed.
asio::awaitable<bool> send_file_body(GatewaySocket& socket, int file, off_t offset, std::uint64_t remaining,
                                     PacingClock& pacer, std::uint32_t budget_mibps, const TrafficGateWait& gate) {
  while (remaining > 0) {
    // Each piece is paced once before any of it is sent, then sent in as many sendfile calls as
    // the socket takes.
    const std::uint64_t piece = std::min(remaining, kPeerFilePiece);
    if (budget_mibps > 0 || gate) co_await pace_peer_file_chunk(pacer, piece, budget_mibps, gate);
    std::uint64_t piece_left = piece;
    while (piece_left > 0) {
      // sendfile advances offset itself, so the next call continues where this one stopped.
      const ssize_t sent = ::sendfile(socket.native_handle(), file, &offset, piece_left);
      if (sent > 0) {
        piece_left -= static_cast<std::uint64_t>(sent);
        remaining -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent == 0) co_return false;  // the file got shorter
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      // The socket is non-blocking: EAGAIN means its send buffer is full, so wait until it can
      // take more.
      auto [wec] = co_await socket.async_wait(asio::socket_base::wait_write, kNothrow);
      if (wec) co_return false;
    }
  }
  co_return true;
}

}  // namespace

void set_peer_serve_step_hook_for_test(PeerServeStepTestHook hook) { step_hook = hook; }

asio::awaitable<bool> send_while_connected(GatewaySocket& socket, int file, std::uint64_t offset,
                                           std::uint64_t length, PacingClock& pacer, std::uint32_t budget_mibps,
                                           const TrafficGateWait& gate) {
  // Runs the body and the departure watch side by side; wait_for_one cancels whichever is still
  // running once the other completes.
  const auto ex = co_await asio::this_coro::executor;
  note_step("body task");
  note_step("departure watch");
  auto [order, sent_error, sent, departed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex,
                         send_file_body(socket, file, static_cast<off_t>(offset), length, pacer, budget_mibps, gate),
                         asio::deferred),
          asio::co_spawn(ex, client_departure(socket), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)departed;
  // order[0] == 1 means the departure watch finished first: the client left or the connection
  // failed, so the body counts as not sent. An exception thrown in the body task is rethrown
  // below.
  if (order[0] == 1) co_return false;
  if (sent_error) std::rethrow_exception(sent_error);
  co_return sent;
}

// Sessions are keyed by the grant's destination, kind, repository and revision. A key already open
// only adds to its count, even at the limit; a new key is refused once the distinct keys reach
// max_sessions, with 0 treated as 1.
std::optional<PeerTransferSessions::Guard> PeerTransferSessions::try_open(const PeerTransferSessionKey& key,
                                                                          std::uint32_t max_sessions) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.key == key) {
      ++entry.count;
      return Guard(this, key);
    }
  }
  if (entries_.size() >= std::max<std::uint32_t>(max_sessions, 1)) return std::nullopt;
  entries_.push_back(Entry{key, 1});
  return Guard(this, key);
}

std::size_t PeerTransferSessions::open_sessions() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Removal swaps the entry with the last one, so entries keep no order; an unknown key changes
// nothing.
void PeerTransferSessions::release(const PeerTransferSessionKey& key) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key != key) continue;
    const std::uint64_t before = entries_[i].count;
    if (entries_[i].count > 0) --entries_[i].count;
    if (before <= 1) {
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    }
    return;
  }
}

// Books bytes at rate on one shared timeline and returns how long the caller waits before sending
// them. At 1048576 B/s, 524288 bytes book 0.5 s: on an idle clock the wait is 0.5 s, and a second
// such booking made at once waits 1 s. A rate of 0 counts as 1, and one booking is capped at a
// day.
std::chrono::nanoseconds PacingClock::reserve(std::uint64_t bytes, std::uint64_t rate) {
  const double seconds = static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(rate, 1));
  const auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, 86400.0)));
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  next_ = std::max(now, next_) + d;
  return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(next_ - now));
}

asio::awaitable<void> pace_peer_file_chunk(PacingClock& clock, std::uint64_t bytes, std::uint32_t budget_mibps,
                                           const TrafficGateWait& gate) {
  std::optional<std::uint64_t> gate_limit;
  if (gate) gate_limit = co_await gate();
  std::optional<std::uint64_t> rate;
  // The lower of the budget and the gate's limit wins: a 10 MiB/s budget is 10485760 B/s, so a
  // gate limit of 5000000 sets the rate to 5000000. With neither there is no wait.
  if (budget_mibps > 0) {
    rate = std::uint64_t{budget_mibps} * 1048576;
    if (gate_limit && *gate_limit < *rate) rate = gate_limit;
  } else {
    rate = gate_limit;
  }
  if (!rate) co_return;
  const auto wait = clock.reserve(bytes, *rate);
  if (wait.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(kNothrow);
  }
}

std::expected<ByteRange, GatewayError> parse_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return ByteRange{0, size, false};
  const auto invalid = std::unexpected(GatewayError::invalid_range(size));
  std::string_view v = *header;
  if (!printable_ascii(v) || !v.starts_with("bytes=")) return invalid;
  v.remove_prefix(6);
  if (v.find(',') != std::string_view::npos) return invalid;
  const std::size_t dash = v.find('-');
  if (dash == std::string_view::npos) return invalid;
  const std::string_view first = v.substr(0, dash);
  const std::string_view last = v.substr(dash + 1);
  const std::uint64_t max_end = size == 0 ? 0 : size - 1;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Suffix form bytes=-N asks for the last N bytes, or all of the file when N exceeds its size; N
  // = 0 is refused. For a 1000-byte file, bytes=-300 gives start 700 and end 999.
  if (first.empty()) {
    const auto n = parse_u64(last);
    if (!n || *n == 0) return invalid;
    start = size - std::min(*n, size);
    end = max_end;
  } else {
    const auto s = parse_u64(first);
    if (!s) return invalid;
    start = *s;
    if (last.empty()) {
      end = max_end;
    } else {
      const auto e = parse_u64(last);
      if (!e) return invalid;
      // An end past the file is clamped to its last byte: bytes=500-5000 on 1000 bytes gives
      // 500-999, length 500.
      end = std::min(*e, max_end);
    }
  }
  // This also refuses every range of an empty file, since any start is >= 0.
  if (start >= size || end < start) return invalid;
  return ByteRange{start, end - start + 1, true};
}

std::expected<std::vector<std::string>, GatewayError> decode_peer_file_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/files/models/";
  // The prefix alone, or any other path, is not found.
  if (!path.starts_with(kPrefix) || path.size() == kPrefix.size()) {
    return std::unexpected(GatewayError::route_not_found());
  }
  std::vector<std::string> segments;
  std::string_view rest = path.substr(kPrefix.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    // Segments are checked after decoding, so an encoded slash, backslash, NUL, "." or ".." is
    // forbidden, and so is an empty segment from "//" or a trailing slash.
    std::string decoded = percent_decode(raw);
    if (decoded.empty() || decoded == "." || decoded == ".." || !text::is_valid_utf8(decoded) ||
        decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::unexpected(GatewayError::peer_serving_forbidden());
    }
    segments.push_back(std::move(decoded));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // At least a repository directory and one file below it:
  // /files/models/models--org--name/config.json gives two segments.
  if (segments.size() < 2) return std::unexpected(GatewayError::route_not_found());
  return segments;
}

std::expected<PeerFilePlan, GatewayError> plan_peer_file_request(const http::request_header<>& request,
                                                                 ModelTransferContext& context,
                                                                 std::uint64_t now_ms) {
  // The bearer token must be a grant that verifies under the current model transfer token and
  // source node id at now_ms.
  const auto token = extract_bearer_token(request);
  if (!token) return std::unexpected(GatewayError::unauthorized());
  const auto key = context.token.get();
  const auto node = context.source_node_id.get();
  auto grant = verify_transfer_grant(*token, *key, *node, now_ms);
  if (!grant) return std::unexpected(GatewayError::unauthorized());

  const auto settings = context.settings ? context.settings() : std::nullopt;
  // Serving must be enabled and not under external rental, and only grants of kind "models" serve
  // files.
  if (!settings || !settings->enabled || settings->external_rental || grant->kind != "models") {
    return std::unexpected(GatewayError::peer_serving_forbidden());
  }
  const std::string_view target(request.target().data(), request.target().size());
  const std::size_t q = target.find('?');
  auto segments = decode_peer_file_path(target.substr(0, q));
  if (!segments) return std::unexpected(segments.error());
  if (!grant->hfRepo || !grant->revision) return std::unexpected(GatewayError::peer_serving_forbidden());
  // The first segment must be the cache directory of the grant's repository, so a grant opens that
  // one repository only.
  if ((*segments)[0] != repo_dir_name(*grant->hfRepo)) return std::unexpected(GatewayError::peer_serving_forbidden());
  const std::string& revision = *grant->revision;
  // The revision becomes one path segment, so it gets checks like the path's segments.
  if (revision.empty() || revision == "." || revision == ".." || revision.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::unexpected(GatewayError::peer_serving_forbidden());
  }

  // The hub is the operator's; the repository directory and everything
  // below are resolved beneath it, so no link planted in the cache leads
  // out of the repository.
  const int hub = ::open(settings->hub_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (hub < 0) return std::unexpected(GatewayError::route_not_found());
  UniqueFd hub_fd(hub);
  auto repo = files::open_beneath(hub_fd.get(), (*segments)[0], kPeerOpenFlags, files::FollowLinks::No);
  if (!repo) {
    return std::unexpected(repo.error() == ENOENT ? GatewayError::route_not_found()
                                                  : GatewayError::peer_serving_forbidden());
  }
  std::string relative = "snapshots/" + revision;
  for (std::size_t i = 1; i < segments->size(); ++i) relative += "/" + (*segments)[i];
  auto file = files::open_beneath(repo->get(), relative, kPeerOpenFlags, files::FollowLinks::Yes);
  if (!file) {
    const int e = file.error();
    // A missing file or a path through a non-directory is not found; every other open failure is
    // forbidden.
    if (e == ENOENT || e == ENOTDIR) return std::unexpected(GatewayError::route_not_found());
    return std::unexpected(GatewayError::peer_serving_forbidden());
  }
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(GatewayError::route_not_found());
  if (!S_ISREG(st.st_mode)) return std::unexpected(GatewayError::peer_serving_forbidden());
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::optional<std::string_view> range_header;
  if (const auto it = request.find(http::field::range); it != request.end()) {
    range_header = std::string_view(it->value().data(), it->value().size());
  }
  const auto range = parse_byte_range(range_header, size);
  if (!range) return std::unexpected(range.error());

  // The session slot is taken last, so a request refused earlier holds none; the guard moves into
  // the plan.
  auto guard = context.sessions.try_open(
      PeerTransferSessionKey{grant->destNodeId, grant->kind, *grant->hfRepo, *grant->revision}, settings->max_sessions);
  if (!guard) return std::unexpected(GatewayError::session_busy());
  // Reads go from the range start with pread-style offsets; the descriptor
  // is blocking for sendfile's sake.
  const int flags = ::fcntl(file->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file->get(), F_SETFL, flags & ~O_NONBLOCK);
  return PeerFilePlan{std::move(*file), *range, size, settings->aggregate_mibps, std::move(*guard)};
}

asio::awaitable<bool> serve_peer_file_request(GatewayTcpStream& stream, beast::flat_buffer& buffer,
                                              RequestHeadParser& parser, ModelTransferContext& context) {
  (void)buffer;
  const auto& head = parser.get();
  const std::string_view target(head.target().data(), head.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  // The probe answers 204 with no body and checks no grant.
  if (head.method() == http::verb::get && path == kModelTransferProbePath) {
    http::response<http::empty_body> res{http::status::no_content, head.version()};
    const bool keep = parser.is_done() && head.keep_alive();
    res.keep_alive(keep);
    auto [ec, n] = co_await http::async_write(stream, res, kNothrow);
    (void)n;
    co_return !ec && keep;
  }
  // Any method but GET, HEAD included, is not found; a HEAD request gets only the error's head.
  if (head.method() != http::verb::get) {
      const GatewayError refusal = GatewayError::route_not_found();
      co_return co_await write_error(stream, refusal, parser, context.clock);
    }

  auto plan = plan_peer_file_request(head, context, unix_time_ms());
  if (!plan) co_return co_await write_error(stream, plan.error(), parser, context.clock);

  // Content-Range is inclusive: 500 bytes from offset 500 of a 1000-byte file give "bytes
  // 500-999/1000".
  http::response<http::empty_body> res{plan->range.partial ? http::status::partial_content : http::status::ok,
                                       head.version()};
  res.set(http::field::accept_ranges, "bytes");
  res.content_length(plan->range.length);
  if (plan->range.partial) {
    res.set(http::field::content_range, "bytes " + std::to_string(plan->range.start) + "-" +
                                            std::to_string(plan->range.start + plan->range.length - 1) + "/" +
                                            std::to_string(plan->size));
  }
  const bool keep = parser.is_done() && head.keep_alive();
  res.keep_alive(keep);
  http::response_serializer<http::empty_body> serializer(res);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, kNothrow);
  (void)hn;
  if (hec) co_return false;

  // A file that ends early closes the connection so the client does not
  // wait for the rest.
  auto& socket = stream.socket();
  beast::error_code nb;
  // send_file_body relies on a non-blocking socket, so that a full send buffer returns EAGAIN
  // instead of blocking the thread.
  socket.native_non_blocking(true, nb);
  if (nb) co_return false;
  // A zero-length range sends no body.
  if (plan->range.length > 0 &&
      !co_await send_while_connected(socket, plan->file.get(), plan->range.start, plan->range.length, context.pacer,
                                     plan->budget_mibps, context.gate)) {
    co_return false;
  }
  co_return keep;
}

}  // namespace mrvn::gateway
