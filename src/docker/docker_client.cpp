/*
 * Turns Docker Engine API operations into HTTP requests to the daemon and decodes the answers.
 * `DockerClient` holds a shared `ClientState` with the endpoint and options, plus its own time
 * limit. Each public method builds a `Request` (method, path, query, headers, body) and passes it
 * with that limit either to `call` with a decoder, or to `start_exchange` when the answer is read
 * in pieces. For logs, events and image pulls, the exchange's deadline is lifted and the exchange
 * is wrapped in `LogStream`, `EventStream` or `PullStream`. Their `next` feeds chunks from the
 * exchange into a frame decoder or JSON splitter and returns one message at a time until the body
 * ends.
 */
#include "docker/docker_client.hpp"

#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "docker/docker_decode.hpp"
#include "docker/docker_exchange.hpp"
#include "docker/stream_decoders.hpp"
#include "json/write.hpp"

namespace mrvn::docker {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The exchange, the typed call helper and the decoders.
using namespace detail;

namespace {

// Packs each three bytes into a 24-bit number and emits four 6-bit digits from the URL-safe
// alphabet. One or two trailing bytes become two or three digits, padded with '=' to four.
// Example: "ab" (0x61 0x62) gives n = 0x616200, whose digits 24, 22 and 8 produce "YWI=".
std::string base64url(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Reserves the padded length, which is 4 characters per started group of three bytes; 5 bytes
  // need 8.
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

// Lengthens the HTTP limit by the stop wait the daemon is told to take, so the request outlasts
// that wait. With no wait, or a wait of 0 or less, 10 seconds are added. Examples: a 30 s limit
// with 5 gives 35 s, and a 30 s limit with nothing gives 40 s.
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
  // Reached only for a value outside the three enumerators, which is then sent as "not-running".
  return "not-running";
}


asio::awaitable<DockerResult<std::vector<ContainerSummary>>> do_list_containers(std::shared_ptr<ClientState> state,
                                                                                Millis limit,
                                                                                ListContainersOptions options) {
  Request request{.method = http::verb::get, .path = "/containers/json"};
  // The flag is added only when it is true; otherwise the parameter is left out.
  if (options.all) request.query.flag("all", true);
  request.query.filters(options.filters);
  return call(std::move(state), limit, std::move(request), &decode_container_list);
}

asio::awaitable<DockerResult<ContainerCreated>> do_create_container(std::shared_ptr<ClientState> state, Millis limit,
                                                                    std::string name, json::Value config) {
  // The configuration is written before any request is built, so a value the writer rejects ends
  // the call as a config error and the daemon is never contacted.
  auto body = json::write_compact(config);
  if (!body) co_return std::unexpected(DockerError::config("container configuration: " + body.error().to_string()));
  Request request{.method = http::verb::post, .path = "/containers/create", .body = std::move(*body)};
  // An empty name sends no `name` parameter at all.
  if (!name.empty()) request.query.add("name", name);
  auto created = co_await call(state, limit, std::move(request), &decode_container_created);
  // A successful answer without an id is turned into an invalid-response error, so callers can
  // rely on `id` being non-empty.
  if (created && created->id.empty()) {
    co_return std::unexpected(DockerError::invalid_response("the daemon gave no container id"));
  }
  co_return created;
}

asio::awaitable<DockerResult<ContainerInspect>> do_inspect_container(std::shared_ptr<ClientState> state, Millis limit,
                                                                     std::string id) {
  Request request = object_request(http::verb::get, "containers", NameKind::Container, id, "/json");
  return call(std::move(state), limit, std::move(request), &decode_container_inspect);
}

asio::awaitable<DockerResult<WaitResult>> do_wait_container(std::shared_ptr<ClientState> state, Millis limit,
                                                            std::string id, WaitCondition condition) {
  Request request = object_request(http::verb::post, "containers", NameKind::Container, id, "/wait");
  request.query.add("condition", std::string(wait_condition_word(condition)));
  auto x = co_await start_exchange(state, limit, std::move(request));
  if (!x) co_return std::unexpected(std::move(x.error()));
  (*x)->stream.expires_never();
  // The body is read in one piece with `read_all`, then parsed and decoded like any other JSON
  // answer. An error from either step is passed back unchanged.
  auto body = co_await (*x)->read_all(kErrorBodyBytes);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto v = parse_answer(*body);
  if (!v) co_return std::unexpected(std::move(v.error()));
  co_return decode_wait_result(std::move(*v));
}

asio::awaitable<DockerResult<std::unique_ptr<Exchange>>> do_open_logs(std::shared_ptr<ClientState> state, Millis limit,
                                                                      std::string id, LogsOptions options) {
  Request request = object_request(http::verb::get, "containers", NameKind::Container, id, "/logs");
  // An empty `tail` is sent as "all"; any other text is passed through as given.
  request.query.flag("follow", options.follow)
      .flag("stdout", options.include_stdout)
      .flag("stderr", options.include_stderr)
      .flag("timestamps", options.timestamps)
      .add("tail", options.tail.empty() ? "all" : options.tail);
  // `since` and `until` go out as decimal integers, and only when they are set.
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
  // Unlike the log options, these are passed on as the texts given.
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
  return call(std::move(state), limit, std::move(request), &decode_network_list);
}

asio::awaitable<DockerResult<NetworkInfo>> do_inspect_network(std::shared_ptr<ClientState> state, Millis limit,
                                                              std::string id) {
  Request request = object_request(http::verb::get, "networks", NameKind::Network, id);
  return call(std::move(state), limit, std::move(request), &decode_network);
}

asio::awaitable<DockerResult<VolumeInfo>> do_inspect_volume(std::shared_ptr<ClientState> state, Millis limit,
                                                             std::string name) {
  Request request = object_request(http::verb::get, "volumes", NameKind::Volume, name);
  return call(std::move(state), limit, std::move(request), &decode_volume);
}

asio::awaitable<DockerResult<NetworkCreated>> do_create_network(std::shared_ptr<ClientState> state, Millis limit,
                                                                NetworkCreateRequest create) {
  json::Value body = json::Value::object();
  body["Name"] = create.name;
  // This is always set, so the daemon is asked to refuse a second network with the same name.
  body["CheckDuplicate"] = true;
  body["Driver"] = create.driver;
  body["Internal"] = create.internal;
  body["Attachable"] = create.attachable;
  // The IPAM block is sent only when pools are given. Each pool object carries only the subnet and
  // gateway that are non-empty, so a pool with neither becomes `{}`.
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
  // `Labels` and `Options` are always present, as empty objects when there are none.
  body["Labels"] = json::Value::object();
  for (const auto& [k, v] : create.labels) body["Labels"][k] = v;
  body["Options"] = json::Value::object();
  for (const auto& [k, v] : create.options) body["Options"][k] = v;
  auto text = json::write_compact(body);
  if (!text) co_return std::unexpected(DockerError::config("network configuration: " + text.error().to_string()));
  Request request{.method = http::verb::post, .path = "/networks/create", .body = std::move(*text)};
  auto created = co_await call(state, limit, std::move(request), &decode_network_created);
  co_return created;
}

// The caller's body goes out unchanged; no `CheckDuplicate` or other keys are added.
asio::awaitable<DockerResult<NetworkCreated>> do_create_network_from(std::shared_ptr<ClientState> state, Millis limit,
                                                                     json::Value body) {
  auto text = json::write_compact(body);
  if (!text) co_return std::unexpected(DockerError::config("network configuration: " + text.error().to_string()));
  Request request{.method = http::verb::post, .path = "/networks/create", .body = std::move(*text)};
  auto created = co_await call(state, limit, std::move(request), &decode_network_created);
  co_return created;
}

asio::awaitable<DockerResult<std::vector<ImageSummary>>> do_list_images(std::shared_ptr<ClientState> state,
                                                                        Millis limit, ListImagesOptions options) {
  Request request{.method = http::verb::get, .path = "/images/json"};
  if (options.all) request.query.flag("all", true);
  request.query.filters(options.filters);
  return call(std::move(state), limit, std::move(request), &decode_image_list);
}

asio::awaitable<DockerResult<ImageInspect>> do_inspect_image(std::shared_ptr<ClientState> state, Millis limit,
                                                             std::string name) {
  Request request = object_request(http::verb::get, "images", NameKind::Image, name, "/json");
  return call(std::move(state), limit, std::move(request), &decode_image_inspect);
}

asio::awaitable<DockerResult<std::unique_ptr<Exchange>>> do_open_pull(std::shared_ptr<ClientState> state, Millis limit,
                                                                      PullOptions options) {
  Request request{.method = http::verb::post, .path = "/images/create"};
  request.query.add("fromImage", options.from_image);
  if (!options.tag.empty()) request.query.add("tag", options.tag);
  if (!options.platform.empty()) request.query.add("platform", options.platform);
  // Credentials travel in the X-Registry-Auth header as compact JSON passed through `base64url`.
  // Without `auth`, no header is sent.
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
  Request request = object_request(http::verb::delete_, "images", NameKind::Image, name);
  // Both flags come from the options every time the call is made.
  request.query.flag("force", options.force).flag("noprune", options.no_prune);
  return call(std::move(state), limit, std::move(request), &decode_image_deleted);
}

/// Parses one streamed JSON message, or reports the end of the stream.
template <class T, class Decode>
asio::awaitable<DockerResult<std::optional<T>>> next_json_message(Exchange& x, detail::JsonStreamSplitter& splitter,
                                                                  std::string_view what, Decode decode) {
  // Messages already split from earlier chunks are returned before anything more is read. A chunk
  // holding several messages therefore yields them one per call, and the socket is read only when
  // the splitter has nothing whole.
  for (;;) {
    if (std::optional<std::string> text = splitter.next()) {
      auto v = parse_answer(*text);
      if (!v) co_return std::unexpected(std::move(v.error()));
      // A message that parses but does not decode gives the decoder's error.
      co_return decode(std::move(*v));
    }
    auto piece = co_await x.read_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // A null chunk marks the end of the body. If bytes of an unfinished message remain, the stream
    // was cut off and this is an error; otherwise the end is reported as nothing.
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
    // An error or a frame from the decoder is returned at once. Only an empty answer, meaning no
    // whole frame is buffered, leads to reading another chunk.
    auto frame = decoder_->next();
    if (!frame || *frame) co_return frame;
    auto piece = co_await exchange_->read_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // At the end of the body, `finish` gives the decoder's last result on whatever bytes it still
    // holds.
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
  // The lambda adapts `decode_event` to the `Decode` parameter; the message is moved into it.
  return next_json_message<DockerEvent>(*exchange_, *splitter_, "the event stream",
                                        [](json::Value v) { return decode_event(std::move(v)); });
}

PullStream::PullStream(std::unique_ptr<detail::Exchange> exchange, std::unique_ptr<detail::JsonStreamSplitter> splitter)
    : exchange_(std::move(exchange)), splitter_(std::move(splitter)) {}
PullStream::PullStream(PullStream&&) noexcept = default;
PullStream& PullStream::operator=(PullStream&&) noexcept = default;
PullStream::~PullStream() = default;

asio::awaitable<DockerResult<std::optional<PullProgress>>> PullStream::next() {
  // This path is the same as the event stream, with `decode_pull_progress` as the decoder.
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
  // A multiplexed content type always wins. A raw-stream type is trusted only from API 1.42 on, so
  // raw-stream from 1.41, or any other content type, leaves the mode as `Detect`.
  if (type.find("multiplexed-stream") != std::string::npos) {
    mode = detail::LogFrameDecoder::Mode::Multiplexed;
  } else if (type.find("raw-stream") != std::string::npos && api_version_at_least((*x)->api_version, 1, 42)) {
    mode = detail::LogFrameDecoder::Mode::Raw;
  }
  co_return LogStream(std::move(*x), std::make_unique<detail::LogFrameDecoder>(mode));
}

asio::awaitable<DockerResult<EventStream>> open_event_stream(std::shared_ptr<ClientState> state, Millis limit,
                                                             EventsOptions options) {
  auto x = co_await do_open_events(state, limit, std::move(options));
  if (!x) co_return std::unexpected(std::move(x.error()));
  // Each stream gets its own splitter, so partial messages buffered in one stream never mix with
  // another.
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

// Only the time limit differs on the returned copy; the endpoint and options are the same as on
// this client.
DockerClient DockerClient::with_request_timeout(std::chrono::milliseconds limit) const {
  DockerClient copy = *this;
  copy.timeout_ = limit;
  return copy;
}

asio::awaitable<DockerResult<PingInfo>> DockerClient::ping() const { return ping_daemon(state_, timeout_); }

// Sends GET /info and decodes the answer with `decode_system_info` under the client's limit.
asio::awaitable<DockerResult<SystemInfo>> DockerClient::info() const { Request request{.method = http::verb::get, .path = "/info"};
  return call(state_, timeout_, std::move(request), &decode_system_info); }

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
  Request request = object_request(http::verb::post, "containers", NameKind::Container, id, "/start");
  // No decoder is passed, so the result carries only success or an error.
  return call(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::stop_container(std::string id, std::optional<int> timeout_s) const {
  Request request = object_request(http::verb::post, "containers", NameKind::Container, id, "/stop");
  // `t` is sent only when it is given, and `with_grace` stretches the HTTP limit past it.
  if (timeout_s) request.query.add("t", std::to_string(*timeout_s));
  return call(state_, with_grace(timeout_, timeout_s), std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::kill_container(std::string id,
                                                                 std::optional<std::string> signal) const {
  Request request = object_request(http::verb::post, "containers", NameKind::Container, id, "/kill");
  // The signal is sent only when it is given; otherwise the parameter is left out.
  if (signal) request.query.add("signal", *signal);
  return call(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::restart_container(std::string id,
                                                                    std::optional<int> timeout_s) const {
  Request request = object_request(http::verb::post, "containers", NameKind::Container, id, "/restart");
  if (timeout_s) request.query.add("t", std::to_string(*timeout_s));
  return call(state_, with_grace(timeout_, timeout_s), std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::remove_container(std::string id,
                                                                   RemoveContainerOptions options) const {
  Request request = object_request(http::verb::delete_, "containers", NameKind::Container, id);
  // `v` is the daemon's flag for also removing the container's anonymous volumes, and it is taken
  // from `options.volumes`.
  request.query.flag("force", options.force).flag("v", options.volumes);
  return call(state_, timeout_, std::move(request));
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

asio::awaitable<DockerResult<VolumeInfo>> DockerClient::inspect_volume(std::string name) const {
  return do_inspect_volume(state_, timeout_, std::move(name));
}

asio::awaitable<DockerResult<NetworkCreated>> DockerClient::create_network(NetworkCreateRequest request) const {
  return do_create_network(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<NetworkCreated>> DockerClient::create_network_from(json::Value body) const {
  return do_create_network_from(state_, timeout_, std::move(body));
}

asio::awaitable<DockerResult<void>> DockerClient::remove_network(std::string id) const {
  Request request = object_request(http::verb::delete_, "networks", NameKind::Network, id);
  return call(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<void>> DockerClient::connect_network(std::string network, std::string container) const {
  auto body = json::write_compact(json::Value{{"Container", container}});
  Request request = object_request(http::verb::post, "networks", NameKind::Network, network, "/connect");
  request.body = body.value_or("{}");
  return call(state_, timeout_, std::move(request));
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
  Request request = object_request(http::verb::post, "images", NameKind::Image, source, "/tag");
  // `repo` is always sent, while `tag` is sent only when it is non-empty.
  request.query.add("repo", std::move(repo));
  if (!tag.empty()) request.query.add("tag", std::move(tag));
  return call(state_, timeout_, std::move(request));
}

asio::awaitable<DockerResult<std::vector<ImageDeleted>>> DockerClient::remove_image(std::string name,
                                                                                    RemoveImageOptions options) const {
  return do_remove_image(state_, timeout_, std::move(name), options);
}

}  // namespace mrvn::docker
