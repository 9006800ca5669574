/*
 * Runs a UDP responder that answers LAN discovery queries according to a configuration the
 * controller sends by command. The command handlers decode and validate the payload, stamp it with
 * a fresh generation and publish it on the config watch. The relay coroutine reacts to each new
 * value by idling or rebinding, and reports its state on the status watch under that generation.
 * The handler waits up to two seconds for the status watch to reach its generation, then answers
 * with the resulting activity and error. While active, each datagram is parsed and, when it
 * targets this cluster and host, answered with a compact JSON announcement.
 */
#include "modules/discovery_relay/discovery_relay.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/decode.hpp"
#include "discovery/discovery_messages.hpp"
#include "json/write.hpp"
#include "lib/build_info.hpp"
#include "lib/io_error.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "module/strict_payload.hpp"
#include "module/worker_events.hpp"
#include "net/socket.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"

namespace mrvn::discovery_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::discovery_relay";
constexpr std::string_view kCommand = "cmd:lan_discovery_config";
constexpr std::string_view kCommands[] = {kCommand};
// How long apply waits for the relay to report a status for the new generation before the command
// fails with a timeout.
constexpr auto kActivationLimit = std::chrono::seconds(2);

// A configuration paired with the generation that published it, so a reported status can be
// matched to the command that caused it.
struct Versioned {
  LanDiscoveryConfig config;
  std::uint64_t generation = 0;
};

// What the relay last reported for a generation: whether its socket is bound and serving, and the
// bind or receive error text when it is not.
struct RelayStatus {
  std::uint64_t generation = 0;
  bool active = false;
  std::optional<std::string> error;
};

// State shared by the module's handlers and its relay coroutine. Both watches start at generation
// 0 while the counter starts at 1, so every command's generation is above the initial status and
// wait_applied cannot finish before the relay reports.
struct RelayState {
  rt::Watch<Versioned> config = rt::make_watch(Versioned{});
  rt::Watch<RelayStatus> status = rt::make_watch(RelayStatus{});
  std::atomic<std::uint64_t> generation{1};
};

// "{description} (os error N)" for an error of the system, as elsewhere.
std::string os_error_text(const boost::system::error_code& ec) {
  // Errors of the system and generic categories are formatted through IoError from their errno
  // value; any other category falls back to the error's own message.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value()).to_string();
  }
  return ec.message();
}

// Only `a` is normalized here; `wanted_lower` must already be trimmed and lowercased by the
// caller.
bool equals_ignore_case_trimmed(std::string_view a, std::string_view wanted_lower) {
  return text::ascii_lower(text::trim_unicode(a)) == wanted_lower;
}

// The relay's own IPv4 address on the route to `querier`, if any.
std::optional<std::string> detect_local_address(const udp::endpoint& querier, asio::any_io_executor ex) {
  // Connecting a UDP socket sends nothing; it only makes the kernel pick a route and local
  // address, which local_endpoint then reads. A non-IPv4 querier, any failure, or an unspecified
  // address yields none, and the caller then falls back to config.host.
  if (!querier.address().is_v4()) return std::nullopt;
  boost::system::error_code ec;
  udp::socket probe(ex);
  net::open_cloexec(probe, udp::v4(), ec);
  if (!ec) probe.bind(udp::endpoint(udp::v4(), 0), ec);
  if (!ec) probe.connect(querier, ec);
  if (ec) return std::nullopt;
  const auto local = probe.local_endpoint(ec);
  if (ec || local.address().to_v4().is_unspecified()) return std::nullopt;
  return local.address().to_string();
}

// Serves queries on the bound socket until the config watch changes. `closed` is set true when the
// watch has closed, telling the caller to end the relay instead of rebuilding it.
asio::awaitable<void> serve_until_new_config(udp::socket& socket, const LanDiscoveryConfig& config,
                                             rt::WatchReceiver<Versioned>& configs,
                                             rt::WatchSender<RelayStatus>& status, std::uint64_t generation,
                                             bool& closed) {
  // One buffer reused for every datagram; each query is read from its first n bytes only.
  std::array<char, 4096> buf{};
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    udp::endpoint from;
    // The || operator races the two operations, and the one that finishes first cancels the other.
    // Index 0 is the config change, whose bool is false when the watch has closed.
    auto raced = co_await (configs.changed() ||
                           socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) {
      closed = !std::get<0>(raced);
      co_return;
    }
    auto [ec, n] = std::get<1>(raced);
    // A receive error stops serving for good under this config: it is reported as inactive for
    // this generation, and the relay waits only for the next configuration, without retrying the
    // socket.
    if (ec) {
      status.send(RelayStatus{generation, false, os_error_text(ec)});
      closed = !co_await configs.changed();
      co_return;
    }
    // Detection runs per datagram because the route, and so the local address, depends on each
    // querier.
    const auto detected = config.hostDetected ? detect_local_address(from, ex) : std::nullopt;
    if (auto answer = answer_query(std::string_view(buf.data(), n), config, detected)) {
      // Send errors are ignored, and the loop goes on to the next query.
      auto [sec, sent] = co_await socket.async_send_to(asio::buffer(*answer), from, asio::as_tuple(asio::use_awaitable));
      (void)sec;
      (void)sent;
    }
  }
}

// The relay's main loop. Each pass takes the latest config and then reports it disabled, reports a
// bind failure, or binds and serves until the next change. Every path reports a status for the
// current generation before waiting, which is what releases wait_applied. The loop ends only when
// the config watch closes.
asio::awaitable<void> run_discovery_relay(std::shared_ptr<RelayState> state) {
  auto configs = state->config.receiver;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A copy, so the config stays fixed while serving even after the watch holds a newer value.
    const Versioned current = configs.borrow();
    const LanDiscoveryConfig& config = current.config;
    bool closed = false;
    if (!config.enabled) {
      state->status.sender.send(RelayStatus{current.generation, false, std::nullopt});
      if (!co_await configs.changed()) co_return;
      continue;
    }
    // The socket is local to the loop body, so it is closed at the end of each pass, before the
    // next config binds, possibly on the same port.
    udp::socket socket(ex);
    boost::system::error_code ec;
    net::open_cloexec(socket, udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), config.discoveryPort), ec);
    if (ec) {
      const std::string error = os_error_text(ec);
      log::warn(kTarget, "LAN discovery relay bind failed", {{"port", config.discoveryPort}, {"error", error}});
      state->status.sender.send(RelayStatus{current.generation, false, error});
      if (!co_await configs.changed()) co_return;
      continue;
    }
    // Active is reported as soon as the bind succeeds, before any query is served, so a waiting
    // command sees success at once.
    state->status.sender.send(RelayStatus{current.generation, true, std::nullopt});
    log::info(kTarget, "LAN discovery relay active",
              {{"port", config.discoveryPort},
               {"cluster", config.cluster},
               {"host", config.host},
               {"host_detected", config.hostDetected}});
    co_await serve_until_new_config(socket, config, configs, state->status.sender, current.generation, closed);
    if (closed) co_return;
  }
}

std::uint64_t status_generation(const rt::WatchReceiver<RelayStatus>& status) { return status.borrow().generation; }

// Completes once the relay reports a status of `generation` or later. (The
// receiver is made inside the frame: GCC 12 corrupts a WatchReceiver passed
// by value into a coroutine.)
asio::awaitable<void> wait_applied(std::shared_ptr<RelayState> state, std::uint64_t generation) {
  rt::WatchReceiver<RelayStatus> status = state->status.receiver;
  for (;;) {
    // Generations only grow, so a status of a later generation also satisfies the wait. A closed
    // status watch ends the wait as if the config had been applied.
    if (status_generation(status) >= generation) co_return;
    if (!co_await status.changed()) co_return;
  }
}

// The configuration is refused when its text gives a key twice.
class DiscoveryRelayModule final : public module::WorkerModule, public module::StrictPayloadModule {
 public:
  std::string_view name() const override { return "discovery_relay"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value payload,
                                               module::ModuleContextPtr ctx) override {
    // Both handlers refuse every command but the one declared, then decode and leave the rest to
    // apply.
    if (command_type != kCommand) {
      co_return std::unexpected(module::ModuleError::failed("unsupported command: " + command_type));
    }
    auto decoded = std::make_shared<const std::expected<LanDiscoveryConfig, std::string>>(
        read_lan_discovery_config(payload));
    auto applying = apply(std::move(decoded), ctx->clock);
    co_return co_await std::move(applying);
  }

  asio::awaitable<module::ModuleResult> handle_text(std::string command_type,
                                                    std::shared_ptr<const module::CommandText> text,
                                                    module::ModuleContextPtr ctx) override {
    if (command_type != kCommand) {
      co_return std::unexpected(module::ModuleError::failed("unsupported command: " + command_type));
    }
    const json::Node root(text->document());
    const json::Node payload = root.member("payload", text->payload());
    // The Node overload is used here, which refuses a payload whose text gives a key twice.
    auto decoded = std::make_shared<const std::expected<LanDiscoveryConfig, std::string>>(
        read_lan_discovery_config(payload));
    auto applying = apply(std::move(decoded), ctx->clock);
    co_return co_await std::move(applying);
  }

  std::vector<rt::TaskHandle<void>> start(module::ModuleContextPtr ctx) override {
    std::vector<rt::TaskHandle<void>> tasks;
    // The only task is the relay loop, which shares state_ with the command handlers.
    tasks.push_back(rt::spawn(ctx->executor, run_discovery_relay(state_), "discovery-relay"));
    return tasks;
  }

  module::ModuleCapability capability(const module::ModuleContext&) const override {
    return {"discovery_relay", true, "host-network UDP responder controlled by the controller"};
  }

 private:
  // (Shared, not copied into the coroutine: GCC 12 mishandles some
  // class-type coroutine arguments.)
  using Decoded = std::shared_ptr<const std::expected<LanDiscoveryConfig, std::string>>;

  /// Waits for the relay to take the configuration, up to its limit on `clock`.
  asio::awaitable<module::ModuleResult> apply(Decoded decoded, rt::ClockPtr clock) {
    // An invalid payload fails the command without publishing anything, so the relay keeps its
    // current configuration.
    const auto& config = *decoded;
    if (!config) co_return std::unexpected(module::ModuleError::failed(config.error()));
    // fetch_add returns the previous value, so commands get generations 1, 2, 3 and so on, each
    // unique even when commands overlap.
    const std::uint64_t generation = state_->generation.fetch_add(1);
    state_->config.sender.send(Versioned{*config, generation});
    auto applied = wait_applied(state_, generation);
    // On timeout the configuration stays published; only the answer reports the failure.
    auto waited = co_await rt::with_timeout(std::move(clock), kActivationLimit, std::move(applied));
    if (!waited) co_return std::unexpected(module::ModuleError::failed("discovery relay activation timed out"));
    // This status may belong to a later generation if another command was published meanwhile,
    // since the wait accepts any generation at or above its own.
    const RelayStatus s = state_->status.receiver.borrow();
    json::Value reply = json::Value::object();
    reply["enabled"] = config->enabled;
    reply["discoveryPort"] = config->discoveryPort;
    reply["active"] = s.active;
    reply["error"] = s.error ? json::Value(*s.error) : json::Value(nullptr);
    co_return reply;
  }

  std::shared_ptr<RelayState> state_ = std::make_shared<RelayState>();
};

}  // namespace

std::expected<LanDiscoveryConfig, std::string> read_lan_discovery_config(const json::Value& payload) {
  // Wraps the value in a Node so both overloads share one decoder.
  return read_lan_discovery_config(json::Node(payload));
}

std::expected<LanDiscoveryConfig, std::string> read_lan_discovery_config(const json::Node& payload) {
  LanDiscoveryConfig c;
  json::ObjectReader r("struct LanDiscoveryConfig");
  // Every key but enrollmentExpiresAt must be present; the reader's error message becomes the
  // command's error text.
  r.required("enabled", c.enabled)
      .required("cluster", c.cluster)
      .required("host", c.host)
      .required("hostDetected", c.hostDetected)
      .required("mtlsPort", c.mtlsPort)
      .required("spkiPin", c.spkiPin)
      .required("enrollmentMode", c.enrollmentMode)
      .optional("enrollmentExpiresAt", c.enrollmentExpiresAt)
      .required("directedAuthorities", c.directedAuthorities)
      .required("discoveryPort", c.discoveryPort);
  if (auto ok = r.read(payload); !ok) return std::unexpected(ok.error().message());
  // Emptiness is judged after trimming but length on the untrimmed bytes: "   " is refused, and so
  // is a 65-byte name even when it has spaces at its ends.
  if (text::trim_unicode(c.cluster).empty() || c.cluster.size() > 64) {
    return std::unexpected(std::string("cluster must contain 1..64 characters"));
  }
  // Both ports are checked even when discovery is disabled.
  if (c.discoveryPort == 0 || c.mtlsPort == 0) return std::unexpected(std::string("ports must be non-zero"));
  // host and spkiPin are needed only when enabled; blank text counts as missing.
  if (c.enabled && (text::trim_unicode(c.host).empty() || text::trim_unicode(c.spkiPin).empty())) {
    return std::unexpected(std::string("enabled discovery requires host and spkiPin"));
  }
  if (c.enrollmentMode != "disabled" && c.enrollmentMode != "approval" && c.enrollmentMode != "automatic") {
    return std::unexpected(std::string("invalid enrollmentMode"));
  }
  // A disabled config may keep the "disabled" mode, but an enabled one needs "approval" or
  // "automatic".
  if (c.enabled && c.enrollmentMode == "disabled") {
    return std::unexpected(std::string("discovery cannot be enabled in token-only mode"));
  }
  return c;
}

std::optional<std::string> answer_query(std::string_view query, const LanDiscoveryConfig& config,
                                        const std::optional<std::string>& detected_host) {
  // A query is answered only when it parses and its version, kind and cluster all match; anything
  // else gets no reply at all.
  const auto q = discovery::parse_discovery_query(query);
  if (!q || q->v != discovery::kDiscoveryProtocolVersion || q->kind != discovery::kQueryKind ||
      q->cluster != config.cluster) {
    return std::nullopt;
  }
  const std::optional<std::string>& directed_to = q->directed_to;

  // A detected address takes precedence over the configured host; it is both what the announcement
  // advertises and what directed_to is matched against.
  const std::string host = detected_host.value_or(config.host);
  if (directed_to) {
    // For example, a directed_to of " Relay.LAN " becomes "relay.lan" and matches an authority
    // "RELAY.lan" or the host. A query without directed_to is answered by any relay of the
    // cluster.
    const std::string wanted = text::ascii_lower(text::trim_unicode(*directed_to));
    bool matched = false;
    for (const auto& authority : config.directedAuthorities) matched = matched || equals_ignore_case_trimmed(authority, wanted);
    if (!matched && !equals_ignore_case_trimmed(host, wanted)) return std::nullopt;
  }

  json::Value announce = json::Value::object();
  announce["v"] = 2;
  announce["kind"] = "zidevezide.announce";
  announce["cluster"] = config.cluster;
  announce["host"] = host;
  announce["mtls_port"] = config.mtlsPort;
  announce["spki_pin"] = config.spkiPin;
  announce["enrollment_mode"] = config.enrollmentMode;
  announce["enrollment_expires_at"] =
      config.enrollmentExpiresAt ? json::Value(*config.enrollmentExpiresAt) : json::Value(nullptr);
  announce["managerVersion"] = std::string(build_id());
  auto build = get_build_info();
  // The build info field is null when get_build_info has none.
  announce["managerBuildInfo"] = build ? json::Value(serialize_build_info(*build)) : json::Value(nullptr);
  // The timestamp is taken anew for each answer.
  announce["ts"] = module::unix_time_millis();
  auto text = json::write_compact(announce);
  // A write failure drops the answer without any report.
  if (!text) return std::nullopt;
  return std::move(*text);
}

module::WorkerModulePtr new_discovery_relay_module() { return std::make_shared<DiscoveryRelayModule>(); }

}  // namespace mrvn::discovery_relay
