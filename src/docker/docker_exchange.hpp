// One request to the Docker daemon and its answer over a connection of its
// own, and the state the copies of a client share.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "docker/docker_client.hpp"
#include "docker/docker_decode.hpp"
#include "json/value.hpp"

namespace mrvn::docker::detail {

using Millis = std::chrono::milliseconds;

inline constexpr std::size_t kChunkBytes = 64 * 1024;
/// The most read of an error answer, a ping's or a wait's answer.
inline constexpr std::size_t kErrorBodyBytes = 1024 * 1024;

/// Percent-encodes `text`, keeping unreserved characters and those in `keep`.
std::string percent_encode(std::string_view text, std::string_view keep);


struct Query {
  std::vector<std::pair<std::string, std::string>> items;

  Query& add(std::string key, std::string value) {
    items.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Query& flag(std::string key, bool value) { return add(std::move(key), value ? "1" : "0"); }
  /// The daemon's "filters" parameter (none when `filters` is empty).
  Query& filters(const Filters& filters);

  /// "?key=value&…", percent-encoded; empty without items.
  std::string text() const;
};

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string path;
  Query query;
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool versioned = true;
  /// Set: the request is not sent and fails with this.
  std::optional<DockerError> refused;
};

/// What the name in an object's path stands for.
enum class NameKind : std::uint8_t { Container, Network, Image, Volume };

/// The request acting on one object: "/{collection}/{name}{rest}". A name
/// Docker does not accept for its kind (see docker_reference.hpp) makes a
/// refused request, so no name reaches a path it could walk out of.
Request object_request(boost::beast::http::verb method, std::string_view collection, NameKind kind,
                       std::string_view name, std::string_view rest = {});

struct ClientState {
  DockerEndpoint endpoint;
  DockerClientOptions options;
  std::mutex mutex;
  std::string negotiated;  // guarded by mutex
};

/// One connection carrying one request and its answer.
class Exchange {
 public:
  using Stream = boost::beast::basic_stream<boost::asio::generic::stream_protocol>;

  Exchange(boost::asio::any_io_executor ex, std::shared_ptr<ClientState> state, Millis limit);

  Stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser;
  std::shared_ptr<ClientState> state;
  Millis limit;
  std::string api_version;  // of the request, empty when unversioned
  std::array<char, kChunkBytes> chunk{};

  /// Converts a failed operation into the client's error.
  boost::asio::awaitable<DockerError> fail(boost::system::error_code ec, std::string_view doing);

  /// The next bytes of the body; nullopt at its end.
  boost::asio::awaitable<DockerResult<std::optional<std::string>>> read_chunk();

  /// The whole body, at most `max` bytes.
  boost::asio::awaitable<DockerResult<std::string>> read_all(std::size_t max);

  std::string header(boost::beast::http::field field) const;
  std::string header(std::string_view name) const;
};

/// Connects, sends `request` and reads the answer's header. An error status
/// becomes an Api error. The time limit stays armed for the body.
[[nodiscard]] boost::asio::awaitable<DockerResult<std::unique_ptr<Exchange>>> start_exchange(
    std::shared_ptr<ClientState> state, Millis limit, Request request);

/// GET /_ping (unversioned): the daemon's API version and OS type.
[[nodiscard]] boost::asio::awaitable<DockerResult<PingInfo>> ping_daemon(std::shared_ptr<ClientState> state,
                                                                         Millis limit);

/// The API version of versioned requests: the configured one, else the one
/// negotiated with the daemon at the first call.
[[nodiscard]] boost::asio::awaitable<DockerResult<std::string>> api_version_of(std::shared_ptr<ClientState> state,
                                                                               Millis limit);

/// Whether `version` ("1.42") is at least `major`.`minor`.
bool api_version_at_least(std::string_view version, int major, int minor);

/// The whole answer of a plain call within the limit, as text.
[[nodiscard]] boost::asio::awaitable<DockerResult<std::string>> call_text(std::shared_ptr<ClientState> state,
                                                                          Millis limit, Request request);

/// How a call turns the daemon's JSON answer into its result.
template <class T>
using Decoder = T (*)(json::Value);

/// A plain call: the whole answer within the limit, parsed as JSON and
/// turned into the call's result by `decode`.
template <class T>
[[nodiscard]] boost::asio::awaitable<DockerResult<T>> call(std::shared_ptr<ClientState> state, Millis limit,
                                                           Request request, Decoder<T> decode) {
  auto body = co_await call_text(std::move(state), limit, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = parse_answer(*body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode(std::move(*answer));
}

/// A plain call whose answer is not needed.
[[nodiscard]] boost::asio::awaitable<DockerResult<void>> call(std::shared_ptr<ClientState> state, Millis limit,
                                                              Request request);

}  // namespace mrvn::docker::detail
