/*
 * Runs the model transfer listener as one long task: it polls for the token file and the worker
 * identity, binds, then hands each admitted socket to a connection coroutine on its own strand.
 * Each bind gets a fresh shared context holding the token and node id, which a detached task
 * refreshes every 30 seconds or on the reload signal. Each connection reads request heads in a
 * loop under a head time limit and passes each head to the peer file server, whose result decides
 * whether the connection stays open.
 */
#include "gateway/model_transfer_listener.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "gateway/phase_limit.hpp"
#include "identity/identity_store.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "net/socket.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Operations complete with their error as a tuple element instead of throwing.
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

// The token file's modification time, to the nanosecond, and its size; comparing them tells
// whether the file may have changed without reading it.
struct TokenStamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::int64_t size = 0;
  friend bool operator==(const TokenStamp&, const TokenStamp&) = default;
};

std::optional<TokenStamp> read_token_stamp(const std::filesystem::path& dir) {
  struct stat st{};
  // A missing or unreadable file gives no stamp, which compares unequal to the stamp of any
  // existing file.
  if (::stat((dir / "model_transfer_token").c_str(), &st) != 0) return std::nullopt;
  return TokenStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

void set_status(ModelTransferDeps& deps, std::string state, std::optional<std::uint16_t> bound,
                std::optional<std::string> detail) {
  if (!deps.status) return;
  deps.status->set(ModelTransferStatusRecord{std::move(state), deps.port, bound, std::move(detail),
                                             deps.limit ? deps.limit->max() : 0});
}

// Loops until the task is dropped. A rewritten token is taken only when it reads as non-blank and
// differs from the current one, so a removed or emptied file keeps the last token. The identity is
// reloaded on every pass, whether or not the stamp changed.
asio::awaitable<void> reload_model_transfer_credentials(rt::ClockPtr clock, std::filesystem::path dir,
                                                        ModelTransferContextPtr context, rt::Notify* signal) {
  auto stamp = read_token_stamp(dir);
  for (;;) {
    // Either the signal or 30 seconds ends the wait, and which one it was is ignored.
    if (signal != nullptr) {
      (void)co_await rt::with_timeout(clock, std::chrono::seconds(30), signal->notified());
    } else {
      co_await rt::sleep_for(clock, std::chrono::seconds(30));
    }
    const auto now = read_token_stamp(dir);
    if (now != stamp) {
      stamp = now;
      const auto token = read_model_transfer_token(dir);
      if (token && *token != *context->token.get()) {
        context->token.set(*token);
        log::info(kServeTarget, "model transfer token rotated");
      }
    }
    if (auto identity = identity::load_worker_identity(dir); identity) {
      if (identity->worker_id() != *context->source_node_id.get()) {
        context->source_node_id.set(identity->worker_id());
        log::info(kServeTarget, "model transfer source identity reloaded");
      }
    }
  }
}

}  // namespace

std::optional<std::string> read_model_transfer_token(const std::filesystem::path& identity_dir) {
  auto content = files::read_file(identity_dir / "model_transfer_token");
  if (!content) return std::nullopt;
  const auto trimmed = text::trim_unicode(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<void> serve_model_transfer_connection(GatewaySocket socket, std::chrono::milliseconds head_limit,
                                                      ListenerConnectionLimit::Permit permit,
                                                      ModelTransferContextPtr context) {
  (void)permit;  // held until the connection ends
  // A small write (a head, a file's last bytes) must not wait for the
  // client's delayed acknowledgement of the one before.
  beast::error_code nodelay_ignored;
  socket.set_option(tcp::no_delay(true), nodelay_ignored);
  GatewayTcpStream stream(std::move(socket));
  const auto strand = co_await asio::this_coro::executor;
  PhaseLimit phase(context->clock, strand, stream.socket());
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request; the buffer outlives it, so bytes read past one head stay
    // for the next parse.
    RequestHeadParser parser;
    parser.header_limit(16 * 1024);
    // A body is never read (only dropped after a refusal): any length may
    // be announced.
    parser.body_limit(boost::none);
    // The head limit covers only the read of the head and is disarmed before the answer is
    // written; any read error ends the connection.
    phase.arm(head_limit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNothrow);
    (void)n;
    if (ec) break;
    phase.disarm();
    const bool keep = co_await serve_peer_file_request(stream, buffer, parser, *context);
    if (!keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

asio::awaitable<void> run_model_transfer_listener(ModelTransferDeps deps) {
  const auto ex = co_await asio::this_coro::executor;
  set_status(deps, "waiting_for_credentials", std::nullopt, std::nullopt);
  for (;;) {
    std::optional<std::string> token;
    // Polls every 250 ms until the token file holds a non-blank token, reporting
    // waiting_for_credentials on each pass.
    while (!(token = read_model_transfer_token(deps.identity_dir))) {
      set_status(deps, "waiting_for_credentials", std::nullopt, std::nullopt);
      co_await rt::sleep_for(deps.clock, std::chrono::milliseconds(250));
    }
    set_status(deps, "starting", std::nullopt, std::nullopt);
    auto identity = identity::load_worker_identity(deps.identity_dir);
    // Without an identity there is no node id to verify grants against; after 3 seconds the loop
    // starts again from the top, rereading the token too.
    if (!identity) {
      set_status(deps, "starting", std::nullopt, "worker identity unavailable: " + identity.error().to_string());
      log::error(kServeTarget, "model transfer identity unavailable", {{"error", identity.error()}});
      co_await rt::sleep_for(deps.clock, std::chrono::seconds(3));
      continue;
    }

    boost::system::error_code ec;
    tcp::acceptor acceptor(ex);
    const auto address = asio::ip::make_address(deps.bind_address, ec);
    const tcp::endpoint endpoint(address, deps.port);
    // Each step runs only if every earlier one succeeded, so ec holds the first failure.
    if (!ec) net::open_cloexec(acceptor, endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      const std::string detail = "bind " + deps.bind_address + ":" + std::to_string(deps.port) + ": " + ec.message();
      set_status(deps, "bind_failed", std::nullopt, detail);
      log::error(kServeTarget, "model transfer listener bind failed — retrying in 5s",
                 {{"port", deps.port}, {"error", detail}});
      co_await rt::sleep_for(deps.clock, std::chrono::seconds(5));
      continue;
    }
    // With port 0 the system picks the port, which is read back from the bound acceptor.
    const std::uint16_t bound = deps.port != 0 ? deps.port : acceptor.local_endpoint(ec).port();

    // A new context each time the listener binds; the connections and the reload task share it
    // through the pointer.
    auto context = std::make_shared<ModelTransferContext>();
    context->clock = deps.clock;
    context->token.set(*token);
    context->source_node_id.set(identity->worker_id());
    context->settings = deps.settings;
    context->gate = deps.gate;
    asio::co_spawn(ex, reload_model_transfer_credentials(deps.clock, deps.identity_dir, context, deps.reload_signal),
                   asio::detached);
    set_status(deps, "ready", bound, std::nullopt);
    log::info(kServeTarget, "model transfer listener listening on http://0.0.0.0", {{"port", bound}});

    // Called for each admitted socket; the permit moves into the connection coroutine. Socket
    // priority is best effort, and a failure is only logged.
    const std::function<void(GatewaySocket, ListenerConnectionLimit::Permit)> serve =
        [&deps, context](GatewaySocket socket, ListenerConnectionLimit::Permit permit) {
          if (auto error = apply_gateway_socket_priority(socket.native_handle(), true)) {
            log::debug(kServeTarget, "could not apply model-transfer socket priority", {{"error", *error}});
          }
          // A strand per connection, on the socket's executor, as serve_model_transfer_connection
          // requires.
          const auto own = asio::make_strand(socket.get_executor());
          asio::co_spawn(own,
                         serve_model_transfer_connection(std::move(socket), deps.request_head, std::move(permit),
                                                         context),
                         asio::detached);
        };
    // Once accept_admitted returns, the task ends instead of binding again.
    co_await accept_admitted(deps.clock, acceptor, *deps.limit, serve);
    co_return;
  }
}

}  // namespace mrvn::gateway
