#include "docker/docker_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "docker/stream_decoders.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"

namespace mrvn::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Protocol = asio::generic::stream_protocol;
using Stream = beast::basic_stream<Protocol>;
using Millis = std::chrono::milliseconds;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kErrorBodyBytes = 1024 * 1024;
constexpr std::string_view kUserAgent = "gpu-morvane-worker";

// ---- Small helpers ------------------------------------------------------

std::string format_limit(Millis limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

std::string cannot_connect(const std::string& where, const std::string& why) {
  return "cannot connect to the Docker daemon at " + where + ": " + why;
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return IoError::from_errno(ec.value()).to_string();
  }
  return ec.message();
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

/// A path segment naming an object (image names keep their "/", ":", "@").
std::string path_part(std::string_view name) { return percent_encode(name, "/:@"); }

struct Query {
  std::vector<std::pair<std::string, std::string>> items;

  Query& add(std::string key, std::string value) {
    items.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Query& flag(std::string key, bool value) { return add(std::move(key), value ? "1" : "0"); }
  Query& filters(const Filters& filters) {
    if (filters.empty()) return *this;
    json::Value object = json::Value::object();
    for (const auto& [key, values] : filters) {
      json::Value& list = object[key];
      if (!list.is_array()) list = json::Value::array();
      for (const auto& v : values) list.push_back(v);
    }
    // Filter keys and values come from the worker's own code.
    return add("filters", json::write_compact(object).value_or("{}"));
  }

  std::string text() const {
    std::string out;
    for (const auto& [key, value] : items) {
      out += out.empty() ? '?' : '&';
      out += percent_encode(key, "");
      out += '=';
      out += percent_encode(value, "");
    }
    return out;
  }
};

struct Request {
  http::verb method = http::verb::get;
  std::string path;
  Query query;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool versioned = true;
};

std::string base64url(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                   (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                   std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (left == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += left == 2 ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct ApiVersion {
  int major = 0;
  int minor = 0;
  auto operator<=>(const ApiVersion&) const = default;
};

std::optional<ApiVersion> parse_api_version(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  ApiVersion v;
  const auto* end_major = text.data() + dot;
  if (std::from_chars(text.data(), end_major, v.major).ptr != end_major) return std::nullopt;
  const auto* end = text.data() + text.size();
  if (std::from_chars(end_major + 1, end, v.minor).ptr != end) return std::nullopt;
  return v;
}

// ---- Lenient reading of the daemon's JSON --------------------------------

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

bool boolean(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

std::optional<std::int64_t> as_int(const json::Value& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

std::optional<std::int64_t> opt_integer(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? as_int(*m) : std::nullopt;
}

std::int64_t integer(const json::Value& v, std::string_view key) { return opt_integer(v, key).value_or(0); }

std::vector<std::string> strings_of(const json::Value* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> strings(const json::Value& v, std::string_view key) { return strings_of(member(v, key)); }

std::map<std::string, std::string> string_map(const json::Value& v, std::string_view key) {
  std::map<std::string, std::string> out;
  const json::Value* m = member(v, key);
  if (!m || !m->is_object()) return out;
  for (const auto& [k, value] : m->items()) {
    if (value.is_string()) out.emplace(k, value.get<std::string>());
  }
  return out;
}

PortMap port_map(const json::Value* m) {
  PortMap out;
  if (!m || !m->is_object()) return out;
  for (const auto& [port, bindings] : m->items()) {
    std::vector<PortBinding> list;
    if (bindings.is_array()) {
      for (const auto& b : bindings) list.push_back(PortBinding{str(b, "HostIp"), str(b, "HostPort")});
    }
    out.emplace_back(port, std::move(list));
  }
  return out;
}

ContainerSummary decode_container_summary(const json::Value& v) {
  ContainerSummary c;
  c.id = str(v, "Id");
  c.names = strings(v, "Names");
  c.image = str(v, "Image");
  c.image_id = str(v, "ImageID");
  c.command = str(v, "Command");
  c.created = integer(v, "Created");
  c.state = str(v, "State");
  c.status = str(v, "Status");
  c.labels = string_map(v, "Labels");
  if (const json::Value* ports = member(v, "Ports"); ports && ports->is_array()) {
    for (const auto& p : *ports) {
      PortSummary port;
      port.ip = str(p, "IP");
      port.private_port = static_cast<std::uint16_t>(integer(p, "PrivatePort"));
      if (auto pub = opt_integer(p, "PublicPort")) port.public_port = static_cast<std::uint16_t>(*pub);
      port.type = str(p, "Type");
      c.ports.push_back(std::move(port));
    }
  }
  return c;
}

ContainerInspect decode_container_inspect(json::Value v) {
  ContainerInspect c;
  c.id = str(v, "Id");
  c.name = str(v, "Name");
  c.image = str(v, "Image");
  c.created = str(v, "Created");
  c.path = str(v, "Path");
  c.args = strings(v, "Args");
  if (const json::Value* s = member(v, "State"); s && s->is_object()) {
    ContainerState state;
    state.status = str(*s, "Status");
    state.running = boolean(*s, "Running");
    state.paused = boolean(*s, "Paused");
    state.restarting = boolean(*s, "Restarting");
    state.oom_killed = boolean(*s, "OOMKilled");
    state.dead = boolean(*s, "Dead");
    state.pid = integer(*s, "Pid");
    state.exit_code = integer(*s, "ExitCode");
    state.error = str(*s, "Error");
    state.started_at = str(*s, "StartedAt");
    state.finished_at = str(*s, "FinishedAt");
    if (const json::Value* h = member(*s, "Health"); h && h->is_object()) state.health = HealthState{str(*h, "Status")};
    c.state = std::move(state);
  }
  if (const json::Value* cfg = member(v, "Config"); cfg && cfg->is_object()) {
    ContainerConfig config;
    config.image = str(*cfg, "Image");
    config.hostname = str(*cfg, "Hostname");
    config.cmd = strings(*cfg, "Cmd");
    config.entrypoint = strings(*cfg, "Entrypoint");
    if (const json::Value* env = member(*cfg, "Env"); env && env->is_array()) config.env = strings_of(env);
    config.labels = string_map(*cfg, "Labels");
    config.tty = boolean(*cfg, "Tty");
    c.config = std::move(config);
  }
  if (const json::Value* hc = member(v, "HostConfig"); hc && hc->is_object()) {
    HostConfig host;
    host.network_mode = str(*hc, "NetworkMode");
    host.ipc_mode = str(*hc, "IpcMode");
    host.binds = strings(*hc, "Binds");
    host.port_bindings = port_map(member(*hc, "PortBindings"));
    if (const json::Value* reqs = member(*hc, "DeviceRequests"); reqs && reqs->is_array()) {
      for (const auto& r : *reqs) {
        DeviceRequest req;
        req.driver = str(r, "Driver");
        req.count = integer(r, "Count");
        req.device_ids = strings(r, "DeviceIDs");
        if (const json::Value* caps = member(r, "Capabilities"); caps && caps->is_array()) {
          for (const auto& cap : *caps) req.capabilities.push_back(strings_of(&cap));
        }
        req.options = string_map(r, "Options");
        host.device_requests.push_back(std::move(req));
      }
    }
    c.host_config = std::move(host);
  }
  if (const json::Value* ns = member(v, "NetworkSettings"); ns && ns->is_object()) {
    NetworkSettings settings;
    settings.ip_address = str(*ns, "IPAddress");
    settings.gateway = str(*ns, "Gateway");
    if (const json::Value* nets = member(*ns, "Networks"); nets && nets->is_object()) {
      for (const auto& [name, e] : nets->items()) {
        EndpointSettings endpoint;
        endpoint.network_id = str(e, "NetworkID");
        endpoint.endpoint_id = str(e, "EndpointID");
        endpoint.gateway = str(e, "Gateway");
        endpoint.ip_address = str(e, "IPAddress");
        endpoint.ip_prefix_len = integer(e, "IPPrefixLen");
        endpoint.mac_address = str(e, "MacAddress");
        endpoint.aliases = strings(e, "Aliases");
        settings.networks.emplace_back(name, std::move(endpoint));
      }
    }
    settings.ports = port_map(member(*ns, "Ports"));
    c.network_settings = std::move(settings);
  }
  c.raw = std::move(v);
  return c;
}

NetworkInfo decode_network(const json::Value& v) {
  NetworkInfo n;
  n.id = str(v, "Id");
  n.name = str(v, "Name");
  n.driver = str(v, "Driver");
  n.scope = str(v, "Scope");
  n.internal = boolean(v, "Internal");
  n.attachable = boolean(v, "Attachable");
  if (const json::Value* ipam = member(v, "IPAM")) {
    if (const json::Value* configs = member(*ipam, "Config"); configs && configs->is_array()) {
      for (const auto& c : *configs) n.ipam.push_back(IpamConfig{str(c, "Subnet"), str(c, "Gateway")});
    }
  }
  if (const json::Value* containers = member(v, "Containers"); containers && containers->is_object()) {
    for (const auto& [id, c] : containers->items()) {
      n.containers.emplace(id, NetworkContainer{str(c, "Name"), str(c, "EndpointID"), str(c, "IPv4Address")});
    }
  }
  n.labels = string_map(v, "Labels");
  n.options = string_map(v, "Options");
  return n;
}

ImageSummary decode_image_summary(const json::Value& v) {
  ImageSummary i;
  i.id = str(v, "Id");
  i.parent_id = str(v, "ParentId");
  i.repo_tags = strings(v, "RepoTags");
  i.repo_digests = strings(v, "RepoDigests");
  i.created = integer(v, "Created");
  i.size = integer(v, "Size");
  i.labels = string_map(v, "Labels");
  return i;
}

DockerEvent decode_event(json::Value v) {
  DockerEvent e;
  e.type = str(v, "Type");
  e.action = str(v, "Action");
  if (e.action.empty()) e.action = str(v, "status");
  e.scope = str(v, "scope");
  if (const json::Value* actor = member(v, "Actor")) {
    e.actor.id = str(*actor, "ID");
    e.actor.attributes = string_map(*actor, "Attributes");
  }
  if (e.actor.id.empty()) e.actor.id = str(v, "id");
  e.time = integer(v, "time");
  e.time_nano = integer(v, "timeNano");
  e.raw = std::move(v);
  return e;
}

PullProgress decode_pull_progress(const json::Value& v) {
  PullProgress p;
  p.status = str(v, "status");
  p.id = str(v, "id");
  p.progress = str(v, "progress");
  if (const json::Value* detail = member(v, "progressDetail")) {
    p.current = opt_integer(*detail, "current");
    p.total = opt_integer(*detail, "total");
  }
  if (const json::Value* detail = member(v, "errorDetail"); detail && !str(*detail, "message").empty()) {
    p.error = str(*detail, "message");
  } else if (const json::Value* err = member(v, "error"); err && err->is_string()) {
    p.error = err->get<std::string>();
  }
  return p;
}

DockerResult<json::Value> parse_answer(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    return std::unexpected(
        DockerError::invalid_response("invalid JSON from the Docker daemon: " + parsed.error().to_string()));
  }
  return std::move(*parsed);
}

/// Throws operation_aborted when the awaiting coroutine was cancelled, so
/// that an aborted task ends as cancelled rather than with an error value.
asio::awaitable<void> throw_if_cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

// ---- Shared state and one request/answer exchange ------------------------

namespace detail {

struct ClientState {
  DockerEndpoint endpoint;
  DockerClientOptions options;
  std::mutex mutex;
  std::string negotiated;  // guarded by mutex
};

/// One connection carrying one request and its answer.
class Exchange {
 public:
  Exchange(asio::any_io_executor ex, std::shared_ptr<ClientState> state, Millis limit)
      : stream(std::move(ex)), state(std::move(state)), limit(limit) {
    parser.body_limit(boost::none);
  }

  Stream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::shared_ptr<ClientState> state;
  Millis limit;
  std::string api_version;  // of the request, empty when unversioned
  std::array<char, kChunkBytes> chunk{};

  /// Converts a failed operation into the client's error.
  asio::awaitable<DockerError> fail(boost::system::error_code ec, std::string_view doing) {
    if (ec == asio::error::operation_aborted) co_await throw_if_cancelled();
    if (ec == beast::error::timeout) co_return DockerError::timeout("timed out after " + format_limit(limit));
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_return DockerError::invalid_response("invalid HTTP answer from the Docker daemon: " + ec.message());
    }
    co_return DockerError::transport(std::string(doing) + ": " + error_text(ec));
  }

  /// The next bytes of the body; nullopt at its end.
  asio::awaitable<DockerResult<std::optional<std::string>>> read_chunk() {
    for (;;) {
      if (parser.is_done()) co_return std::nullopt;
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kUseTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        DockerError error = co_await fail(ec, "reading the answer of the Docker daemon");
        co_return std::unexpected(std::move(error));
      }
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got > 0) co_return std::string(chunk.data(), got);
    }
  }

  /// The whole body, at most `max` bytes.
  asio::awaitable<DockerResult<std::string>> read_all(std::size_t max) {
    std::string body;
    for (;;) {
      auto piece = co_await read_chunk();
      if (!piece) co_return std::unexpected(std::move(piece.error()));
      if (!*piece) co_return body;
      if (body.size() + (*piece)->size() > max) {
        co_return std::unexpected(
            DockerError::invalid_response("answer of the Docker daemon exceeds " + std::to_string(max) + " bytes"));
      }
      body += **piece;
    }
  }

  std::string header(http::field field) const {
    const auto& fields = parser.get();
    const auto it = fields.find(field);
    return it == fields.end() ? std::string() : std::string(it->value());
  }
  std::string header(std::string_view name) const {
    const auto& fields = parser.get();
    const auto it = fields.find(beast::string_view(name.data(), name.size()));
    return it == fields.end() ? std::string() : std::string(it->value());
  }
};

}  // namespace detail

namespace {

using detail::ClientState;
using detail::Exchange;

asio::awaitable<DockerResult<void>> connect_unix(Exchange& x) {
  const std::string& path = x.state->endpoint.path;
  const std::string where = x.state->endpoint.to_string();
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return std::unexpected(
        DockerError::connect("cannot connect to the Docker daemon at " + where + ": the socket path is too long"));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    co_return std::unexpected(DockerError::connect(cannot_connect(where, IoError::last_os_error().to_string())));
  }
  boost::system::error_code ec;
  x.stream.socket().assign(Protocol(AF_UNIX, 0), fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::unexpected(DockerError::connect(cannot_connect(where, error_text(ec))));
  }
  const Protocol::endpoint endpoint{asio::local::stream_protocol::endpoint(path)};
  auto [cec] = co_await x.stream.async_connect(endpoint, kUseTuple);
  if (cec) {
    if (cec == asio::error::operation_aborted) co_await throw_if_cancelled();
    if (cec == beast::error::timeout) {
      DockerError error = co_await x.fail(cec, "");
      co_return std::unexpected(std::move(error));
    }
    co_return std::unexpected(DockerError::connect(cannot_connect(where, error_text(cec))));
  }
  co_return DockerResult<void>();
}

asio::awaitable<DockerResult<void>> connect_tcp(Exchange& x) {
  const DockerEndpoint& ep = x.state->endpoint;
  const std::string where = ep.to_string();
  asio::ip::tcp::resolver resolver(x.stream.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(ep.host, std::to_string(ep.port), kUseTuple);
  if (rec) {
    if (rec == asio::error::operation_aborted) co_await throw_if_cancelled();
    co_return std::unexpected(DockerError::connect(cannot_connect(where, error_text(rec))));
  }
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    const asio::ip::tcp::endpoint target = entry.endpoint();
    const int fd = ::socket(target.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    boost::system::error_code ec;
    x.stream.socket().assign(Protocol(target.protocol().family(), IPPROTO_TCP), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await x.stream.async_connect(Protocol::endpoint(target), kUseTuple);
    if (!cec) co_return DockerResult<void>();
    if (cec == asio::error::operation_aborted) co_await throw_if_cancelled();
    if (cec == beast::error::timeout) {
      DockerError error = co_await x.fail(cec, "");
      co_return std::unexpected(std::move(error));
    }
    last = cec;
    boost::system::error_code ignored;
    x.stream.socket().close(ignored);
  }
  co_return std::unexpected(DockerError::connect(cannot_connect(where, error_text(last))));
}

/// The daemon's error text from an error answer's body.
std::string error_message(std::string_view body, unsigned status, std::string_view reason) {
  if (auto parsed = json::parse(body)) {
    if (std::string message = str(*parsed, "message"); !message.empty()) return message;
  }
  const std::string_view trimmed = text::trim_ascii(body);
  if (!trimmed.empty()) return text::to_valid_utf8(text::truncate_utf8(trimmed, 1024));
  if (!reason.empty()) return std::string(reason);
  return "HTTP " + std::to_string(status);
}

asio::awaitable<DockerResult<std::string>> api_version_of(std::shared_ptr<ClientState> state, Millis limit);

/// Connects, sends `request` and reads the answer's header. An error status
/// becomes an Api error. The time limit stays armed for the body.
asio::awaitable<DockerResult<std::unique_ptr<Exchange>>> start_exchange(std::shared_ptr<ClientState> state,
                                                                        Millis limit, Request request) {
  std::string version;
  if (request.versioned) {
    auto v = co_await api_version_of(state, limit);
    if (!v) co_return std::unexpected(std::move(v.error()));
    version = std::move(*v);
  }
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_unique<Exchange>(ex, state, limit);
  x->api_version = version;
  x->stream.expires_after(limit);

  DockerResult<void> connected;
  if (state->endpoint.kind == DockerEndpoint::Kind::Unix) {
    connected = co_await connect_unix(*x);
  } else {
    connected = co_await connect_tcp(*x);
  }
  if (!connected) co_return std::unexpected(std::move(connected.error()));

  std::string target = version.empty() ? request.path : "/v" + version + request.path;
  target += request.query.text();
  http::request<http::string_body> req{request.method, target, 11};
  if (state->endpoint.kind == DockerEndpoint::Kind::Unix) {
    req.set(http::field::host, "docker");
  } else {
    req.set(http::field::host, state->endpoint.host + ":" + std::to_string(state->endpoint.port));
  }
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  if (request.body) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(*request.body);
  }
  req.prepare_payload();
  auto [wec, written] = co_await http::async_write(x->stream, req, kUseTuple);
  if (wec) {
    DockerError error = co_await x->fail(wec, "sending a request to the Docker daemon");
    co_return std::unexpected(std::move(error));
  }

  auto [hec, read] = co_await http::async_read_header(x->stream, x->buffer, x->parser, kUseTuple);
  if (hec) {
    DockerError error = co_await x->fail(hec, "reading the answer of the Docker daemon");
    co_return std::unexpected(std::move(error));
  }

  const unsigned status = x->parser.get().result_int();
  if ((status >= 200 && status < 300) || status == 304) co_return std::move(x);
  auto body = co_await x->read_all(kErrorBodyBytes);
  std::string message =
      body ? error_message(*body, status, x->parser.get().reason()) : std::string(x->parser.get().reason());
  if (message.empty()) message = "HTTP " + std::to_string(status);
  co_return std::unexpected(DockerError::api(static_cast<std::uint16_t>(status), std::move(message)));
}

/// A plain call: the whole answer within the limit, as text.
asio::awaitable<DockerResult<std::string>> call_text(std::shared_ptr<ClientState> state, Millis limit,
                                                     Request request) {
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto body = co_await (*x)->read_all(state->options.max_body_bytes);
  co_return body;
}

/// A plain call whose answer is JSON.
asio::awaitable<DockerResult<json::Value>> call_json(std::shared_ptr<ClientState> state, Millis limit,
                                                     Request request) {
  auto body = co_await call_text(state, limit, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_answer(*body);
}

/// A plain call whose answer is not needed.
asio::awaitable<DockerResult<void>> call_void(std::shared_ptr<ClientState> state, Millis limit, Request request) {
  auto body = co_await call_text(state, limit, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return DockerResult<void>();
}

asio::awaitable<DockerResult<PingInfo>> do_ping(std::shared_ptr<ClientState> state, Millis limit) {
  Request request{.method = http::verb::get, .path = "/_ping", .versioned = false};
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto body = co_await (*x)->read_all(kErrorBodyBytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return PingInfo{(*x)->header("Api-Version"), (*x)->header("Ostype")};
}

asio::awaitable<DockerResult<std::string>> api_version_of(std::shared_ptr<ClientState> state, Millis limit) {
  if (!state->options.api_version.empty()) co_return state->options.api_version;
  {
    std::lock_guard lock(state->mutex);
    if (!state->negotiated.empty()) co_return state->negotiated;
  }
  auto ping = co_await do_ping(state, limit);
  if (!ping) co_return std::unexpected(std::move(ping.error()));
  std::string chosen(kFallbackApiVersion);
  if (const auto announced = parse_api_version(ping->api_version)) {
    chosen = *announced < *parse_api_version(kMaxApiVersion) ? ping->api_version : std::string(kMaxApiVersion);
  }
  std::lock_guard lock(state->mutex);
  state->negotiated = chosen;
  co_return chosen;
}

bool at_least(std::string_view version, ApiVersion wanted) {
  const auto v = parse_api_version(version);
  return v && *v >= wanted;
}

Millis with_grace(Millis limit, std::optional<int> seconds) {
  return limit + std::chrono::seconds(seconds && *seconds > 0 ? *seconds : 10);
}

std::string_view wait_condition_word(WaitCondition c) {
  switch (c) {
    case WaitCondition::NotRunning:
      return "not-running";
    case WaitCondition::NextExit:
      return "next-exit";
    case WaitCondition::Removed:
      return "removed";
  }
  return "not-running";
}

// ---- Operations ---------------------------------------------------------

asio::awaitable<DockerResult<SystemInfo>> do_info(std::shared_ptr<ClientState> state, Millis limit) {
  Request request{.method = http::verb::get, .path = "/info"};
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  SystemInfo info;
  info.id = str(*v, "ID");
  info.name = str(*v, "Name");
  info.server_version = str(*v, "ServerVersion");
  info.driver = str(*v, "Driver");
  if (const json::Value* status = member(*v, "DriverStatus"); status && status->is_array()) {
    for (const auto& line : *status) info.driver_status.push_back(strings_of(&line));
  }
  info.containers = integer(*v, "Containers");
  info.containers_running = integer(*v, "ContainersRunning");
  info.images = integer(*v, "Images");
  info.raw = std::move(*v);
  co_return info;
}

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> do_list_containers(std::shared_ptr<ClientState> state,
                                                                                Millis limit,
                                                                                ListContainersOptions options) {
  Request request{.method = http::verb::get, .path = "/containers/json"};
  if (options.all) request.query.flag("all", true);
  request.query.filters(options.filters);
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  std::vector<ContainerSummary> out;
  if (v->is_array()) {
    for (const auto& item : *v) out.push_back(decode_container_summary(item));
  }
  co_return out;
}

asio::awaitable<DockerResult<ContainerCreated>> do_create_container(std::shared_ptr<ClientState> state, Millis limit,
                                                                    std::string name, json::Value config) {
  auto body = json::write_compact(config);
  if (!body) co_return std::unexpected(DockerError::config("container configuration: " + body.error().to_string()));
  Request request{.method = http::verb::post, .path = "/containers/create", .body = std::move(*body)};
  if (!name.empty()) request.query.add("name", name);
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  ContainerCreated created{str(*v, "Id"), strings(*v, "Warnings")};
  if (created.id.empty()) co_return std::unexpected(DockerError::invalid_response("the daemon gave no container id"));
  co_return created;
}

asio::awaitable<DockerResult<ContainerInspect>> do_inspect_container(std::shared_ptr<ClientState> state, Millis limit,
                                                                     std::string id) {
  Request request{.method = http::verb::get, .path = "/containers/" + path_part(id) + "/json"};
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  co_return decode_container_inspect(std::move(*v));
}

asio::awaitable<DockerResult<WaitResult>> do_wait_container(std::shared_ptr<ClientState> state, Millis limit,
                                                            std::string id, WaitCondition condition) {
  Request request{.method = http::verb::post, .path = "/containers/" + path_part(id) + "/wait"};
  request.query.add("condition", std::string(wait_condition_word(condition)));
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  (*x)->stream.expires_never();
  auto body = co_await (*x)->read_all(kErrorBodyBytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto v = parse_answer(*body);
  if (!v) co_return std::unexpected(std::move(v.error()));
  WaitResult result;
  result.status_code = integer(*v, "StatusCode");
  if (const json::Value* err = member(*v, "Error")) result.error = str(*err, "Message");
  co_return result;
}

asio::awaitable<DockerResult<std::unique_ptr<Exchange>>> do_open_logs(std::shared_ptr<ClientState> state, Millis limit,
                                                                      std::string id, LogsOptions options) {
  Request request{.method = http::verb::get, .path = "/containers/" + path_part(id) + "/logs"};
  request.query.flag("follow", options.follow)
      .flag("stdout", options.include_stdout)
      .flag("stderr", options.include_stderr)
      .flag("timestamps", options.timestamps)
      .add("tail", options.tail.empty() ? "all" : options.tail);
  if (options.since) request.query.add("since", std::to_string(*options.since));
  if (options.until) request.query.add("until", std::to_string(*options.until));
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  (*x)->stream.expires_never();
  co_return std::move(*x);
}

asio::awaitable<DockerResult<std::unique_ptr<Exchange>>> do_open_events(std::shared_ptr<ClientState> state,
                                                                        Millis limit, EventsOptions options) {
  Request request{.method = http::verb::get, .path = "/events"};
  if (options.since) request.query.add("since", *options.since);
  if (options.until) request.query.add("until", *options.until);
  request.query.filters(options.filters);
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  (*x)->stream.expires_never();
  co_return std::move(*x);
}

asio::awaitable<DockerResult<std::vector<NetworkInfo>>> do_list_networks(std::shared_ptr<ClientState> state,
                                                                         Millis limit, Filters filters) {
  Request request{.method = http::verb::get, .path = "/networks"};
  request.query.filters(filters);
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  std::vector<NetworkInfo> out;
  if (v->is_array()) {
    for (const auto& item : *v) out.push_back(decode_network(item));
  }
  co_return out;
}

asio::awaitable<DockerResult<NetworkInfo>> do_inspect_network(std::shared_ptr<ClientState> state, Millis limit,
                                                              std::string id) {
  Request request{.method = http::verb::get, .path = "/networks/" + path_part(id)};
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  co_return decode_network(*v);
}

asio::awaitable<DockerResult<NetworkCreated>> do_create_network(std::shared_ptr<ClientState> state, Millis limit,
                                                                NetworkCreateRequest create) {
  json::Value body = json::Value::object();
  body["Name"] = create.name;
  body["CheckDuplicate"] = true;
  body["Driver"] = create.driver;
  body["Internal"] = create.internal;
  body["Attachable"] = create.attachable;
  if (!create.ipam.empty()) {
    json::Value configs = json::Value::array();
    for (const auto& c : create.ipam) {
      json::Value entry = json::Value::object();
      if (!c.subnet.empty()) entry["Subnet"] = c.subnet;
      if (!c.gateway.empty()) entry["Gateway"] = c.gateway;
      configs.push_back(std::move(entry));
    }
    body["IPAM"] = json::Value{{"Driver", "default"}, {"Config", std::move(configs)}};
  }
  body["Labels"] = json::Value::object();
  for (const auto& [k, v] : create.labels) body["Labels"][k] = v;
  body["Options"] = json::Value::object();
  for (const auto& [k, v] : create.options) body["Options"][k] = v;
  auto text = json::write_compact(body);
  if (!text) co_return std::unexpected(DockerError::config("network configuration: " + text.error().to_string()));
  Request request{.method = http::verb::post, .path = "/networks/create", .body = std::move(*text)};
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  co_return NetworkCreated{str(*v, "Id"), str(*v, "Warning")};
}

asio::awaitable<DockerResult<std::vector<ImageSummary>>> do_list_images(std::shared_ptr<ClientState> state,
                                                                        Millis limit, ListImagesOptions options) {
  Request request{.method = http::verb::get, .path = "/images/json"};
  if (options.all) request.query.flag("all", true);
  request.query.filters(options.filters);
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  std::vector<ImageSummary> out;
  if (v->is_array()) {
    for (const auto& item : *v) out.push_back(decode_image_summary(item));
  }
  co_return out;
}

asio::awaitable<DockerResult<ImageInspect>> do_inspect_image(std::shared_ptr<ClientState> state, Millis limit,
                                                             std::string name) {
  Request request{.method = http::verb::get, .path = "/images/" + path_part(name) + "/json"};
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  ImageInspect image;
  image.id = str(*v, "Id");
  image.repo_tags = strings(*v, "RepoTags");
  image.repo_digests = strings(*v, "RepoDigests");
  image.size = integer(*v, "Size");
  image.created = str(*v, "Created");
  image.os = str(*v, "Os");
  image.architecture = str(*v, "Architecture");
  image.raw = std::move(*v);
  co_return image;
}

asio::awaitable<DockerResult<std::unique_ptr<Exchange>>> do_open_pull(std::shared_ptr<ClientState> state, Millis limit,
                                                                      PullOptions options) {
  Request request{.method = http::verb::post, .path = "/images/create"};
  request.query.add("fromImage", options.from_image);
  if (!options.tag.empty()) request.query.add("tag", options.tag);
  if (!options.platform.empty()) request.query.add("platform", options.platform);
  if (options.auth) {
    const json::Value auth{{"username", options.auth->username},
                           {"password", options.auth->password},
                           {"serveraddress", options.auth->server_address}};
    auto text = json::write_compact(auth);
    if (!text) co_return std::unexpected(DockerError::config("registry credentials: " + text.error().to_string()));
    request.headers.emplace_back("X-Registry-Auth", base64url(*text));
  }
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  (*x)->stream.expires_never();
  co_return std::move(*x);
}

asio::awaitable<DockerResult<std::vector<ImageDeleted>>> do_remove_image(std::shared_ptr<ClientState> state,
                                                                         Millis limit, std::string name,
                                                                         RemoveImageOptions options) {
  Request request{.method = http::verb::delete_, .path = "/images/" + path_part(name)};
  request.query.flag("force", options.force).flag("noprune", options.no_prune);
  auto v = co_await call_json(state, limit, std::move(request));
  if (!v) co_return std::unexpected(std::move(v.error()));
  std::vector<ImageDeleted> out;
  if (v->is_array()) {
    for (const auto& item : *v) out.push_back(ImageDeleted{str(item, "Untagged"), str(item, "Deleted")});
  }
  co_return out;
}

/// Parses one streamed JSON message, or reports the end of the stream.
template <class T, class Decode>
asio::awaitable<DockerResult<std::optional<T>>> next_json_message(Exchange& x, detail::JsonStreamSplitter& splitter,
                                                                  std::string_view what, Decode decode) {
  for (;;) {
    if (std::optional<std::string> text = splitter.next()) {
      auto v = parse_answer(*text);
      if (!v) co_return std::unexpected(std::move(v.error()));
      co_return decode(std::move(*v));
    }
    auto piece = co_await x.read_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) {
      if (splitter.has_partial()) {
        co_return std::unexpected(
            DockerError::invalid_response(std::string(what) + " ended in the middle of a message"));
      }
      co_return std::nullopt;
    }
    splitter.feed(**piece);
  }
}

}  // namespace

// ---- Streams --------------------------------------------------------------

LogStream::LogStream(std::unique_ptr<detail::Exchange> exchange, std::unique_ptr<detail::LogFrameDecoder> decoder)
    : exchange_(std::move(exchange)), decoder_(std::move(decoder)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;
LogStream::~LogStream() = default;

asio::awaitable<DockerResult<std::optional<LogFrame>>> LogStream::next() {
  for (;;) {
    auto frame = decoder_->next();
    if (!frame || *frame) co_return frame;
    auto piece = co_await exchange_->read_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return decoder_->finish();
    decoder_->feed(**piece);
  }
}

EventStream::EventStream(std::unique_ptr<detail::Exchange> exchange,
                         std::unique_ptr<detail::JsonStreamSplitter> splitter)
    : exchange_(std::move(exchange)), splitter_(std::move(splitter)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

asio::awaitable<DockerResult<std::optional<DockerEvent>>> EventStream::next() {
  return next_json_message<DockerEvent>(*exchange_, *splitter_, "the event stream",
                                        [](json::Value v) { return decode_event(std::move(v)); });
}

PullStream::PullStream(std::unique_ptr<detail::Exchange> exchange, std::unique_ptr<detail::JsonStreamSplitter> splitter)
    : exchange_(std::move(exchange)), splitter_(std::move(splitter)) {}
PullStream::PullStream(PullStream&&) noexcept = default;
PullStream& PullStream::operator=(PullStream&&) noexcept = default;
PullStream::~PullStream() = default;

asio::awaitable<DockerResult<std::optional<PullProgress>>> PullStream::next() {
  return next_json_message<PullProgress>(*exchange_, *splitter_, "the pull progress",
                                         [](json::Value v) { return decode_pull_progress(v); });
}

// ---- The client -----------------------------------------------------------

namespace {

asio::awaitable<DockerResult<LogStream>> open_log_stream(std::shared_ptr<ClientState> state, Millis limit,
                                                         std::string id, LogsOptions options) {
  auto x = co_await do_open_logs(state, limit, std::move(id), std::move(options));
  if (!x) co_return std::unexpected(std::move(x.error()));
  // Before API 1.42 the answer does not say whether it is framed.
  auto mode = detail::LogFrameDecoder::Mode::Detect;
  const std::string type = (*x)->header(http::field::content_type);
  if (type.find("multiplexed-stream") != std::string::npos) {
    mode = detail::LogFrameDecoder::Mode::Multiplexed;
  } else if (type.find("raw-stream") != std::string::npos && at_least((*x)->api_version, {1, 42})) {
    mode = detail::LogFrameDecoder::Mode::Raw;
  }
  co_return LogStream(std::move(*x), std::make_unique<detail::LogFrameDecoder>(mode));
}

asio::awaitable<DockerResult<EventStream>> open_event_stream(std::shared_ptr<ClientState> state, Millis limit,
                                                             EventsOptions options) {
  auto x = co_await do_open_events(state, limit, std::move(options));
  if (!x) co_return std::unexpected(std::move(x.error()));
  co_return EventStream(std::move(*x), std::make_unique<detail::JsonStreamSplitter>());
}

asio::awaitable<DockerResult<PullStream>> open_pull_stream(std::shared_ptr<ClientState> state, Millis limit,
                                                           PullOptions options) {
  auto x = co_await do_open_pull(state, limit, std::move(options));
  if (!x) co_return std::unexpected(std::move(x.error()));
  co_return PullStream(std::move(*x), std::make_unique<detail::JsonStreamSplitter>());
}

}  // namespace

DockerClient::DockerClient(DockerEndpoint endpoint, DockerClientOptions options)
    : state_(std::make_shared<detail::ClientState>()), timeout_(options.request_timeout) {
  state_->endpoint = std::move(endpoint);
  state_->options = std::move(options);
}

const DockerEndpoint& DockerClient::endpoint() const { return state_->endpoint; }

DockerClient DockerClient::with_request_timeout(std::chrono::milliseconds limit) const {
  DockerClient copy = *this;
  copy.timeout_ = limit;
  return copy;
}

asio::awaitable<DockerResult<PingInfo>> DockerClient::ping() const { return do_ping(state_, timeout_); }

asio::awaitable<DockerResult<SystemInfo>> DockerClient::info() const { return do_info(state_, timeout_); }

asio::awaitable<DockerResult<std::string>> DockerClient::api_version() const {
  return api_version_of(state_, timeout_);
}

asio::awaitable<DockerResult<std::vector<ContainerSummary>>> DockerClient::list_containers(
    ListContainersOptions options) const {
  return do_list_containers(state_, timeout_, std::move(options));
}

asio::awaitable<DockerResult<ContainerCreated>> DockerClient::create_container(std::string name,
                                                                               json::Value config) const {
  return do_create_container(state_, timeout_, std::move(name), std::move(config));
}

asio::awaitable<DockerResult<void>> DockerClient::start_container(std::string id) const {
  Request request{.method = http::verb::post, .path = "/containers/" + path_part(id) + "/start"};
  return call_void(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::stop_container(std::string id, std::optional<int> timeout_s) const {
  Request request{.method = http::verb::post, .path = "/containers/" + path_part(id) + "/stop"};
  if (timeout_s) request.query.add("t", std::to_string(*timeout_s));
  return call_void(state_, with_grace(timeout_, timeout_s), std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::kill_container(std::string id,
                                                                 std::optional<std::string> signal) const {
  Request request{.method = http::verb::post, .path = "/containers/" + path_part(id) + "/kill"};
  if (signal) request.query.add("signal", *signal);
  return call_void(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::restart_container(std::string id,
                                                                    std::optional<int> timeout_s) const {
  Request request{.method = http::verb::post, .path = "/containers/" + path_part(id) + "/restart"};
  if (timeout_s) request.query.add("t", std::to_string(*timeout_s));
  return call_void(state_, with_grace(timeout_, timeout_s), std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::remove_container(std::string id,
                                                                   RemoveContainerOptions options) const {
  Request request{.method = http::verb::delete_, .path = "/containers/" + path_part(id)};
  request.query.flag("force", options.force).flag("v", options.volumes);
  return call_void(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<ContainerInspect>> DockerClient::inspect_container(std::string id) const {
  return do_inspect_container(state_, timeout_, std::move(id));
}

asio::awaitable<DockerResult<WaitResult>> DockerClient::wait_container(std::string id, WaitCondition condition) const {
  return do_wait_container(state_, timeout_, std::move(id), condition);
}

asio::awaitable<DockerResult<LogStream>> DockerClient::logs(std::string id, LogsOptions options) const {
  return open_log_stream(state_, timeout_, std::move(id), std::move(options));
}

asio::awaitable<DockerResult<EventStream>> DockerClient::events(EventsOptions options) const {
  return open_event_stream(state_, timeout_, std::move(options));
}

asio::awaitable<DockerResult<std::vector<NetworkInfo>>> DockerClient::list_networks(Filters filters) const {
  return do_list_networks(state_, timeout_, std::move(filters));
}

asio::awaitable<DockerResult<NetworkInfo>> DockerClient::inspect_network(std::string id) const {
  return do_inspect_network(state_, timeout_, std::move(id));
}

asio::awaitable<DockerResult<NetworkCreated>> DockerClient::create_network(NetworkCreateRequest request) const {
  return do_create_network(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::remove_network(std::string id) const {
  Request request{.method = http::verb::delete_, .path = "/networks/" + path_part(id)};
  return call_void(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::connect_network(std::string network, std::string container) const {
  auto body = json::write_compact(json::Value{{"Container", container}});
  Request request{
      .method = http::verb::post, .path = "/networks/" + path_part(network) + "/connect", .body = body.value_or("{}")};
  return call_void(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<std::vector<ImageSummary>>> DockerClient::list_images(ListImagesOptions options) const {
  return do_list_images(state_, timeout_, std::move(options));
}

asio::awaitable<DockerResult<ImageInspect>> DockerClient::inspect_image(std::string name) const {
  return do_inspect_image(state_, timeout_, std::move(name));
}

asio::awaitable<DockerResult<PullStream>> DockerClient::pull_image(PullOptions options) const {
  return open_pull_stream(state_, timeout_, std::move(options));
}

asio::awaitable<DockerResult<void>> DockerClient::tag_image(std::string source, std::string repo,
                                                            std::string tag) const {
  Request request{.method = http::verb::post, .path = "/images/" + path_part(source) + "/tag"};
  request.query.add("repo", std::move(repo));
  if (!tag.empty()) request.query.add("tag", std::move(tag));
  return call_void(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<std::vector<ImageDeleted>>> DockerClient::remove_image(std::string name,
                                                                                    RemoveImageOptions options) const {
  return do_remove_image(state_, timeout_, std::move(name), options);
}

}  // namespace mrvn::docker
