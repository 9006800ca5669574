// Client of the Docker Engine API over the daemon's Unix socket (or TCP
// where DOCKER_HOST says so).
//
//   auto client = docker::DockerClient(endpoint);
//   auto listed = co_await client.list_containers({.all = true});
//   if (!listed) log::warn(kTarget, "cannot list containers", {{"error", listed.error()}});
//
// Each call opens its own connection, so calls may run in any task at the
// same time and a client is cheap to copy (copies share the negotiated API
// version). Calls are bounded by the client's time limit: plain calls from
// connecting to the end of the answer, streams and waits until the answer
// starts (their bodies have no limit; bound them with rt::with_timeout or
// cancel them). Cancelling the awaiting task (a terminal cancellation, as
// `TaskHandle::abort` sends) stops the call at once: the connection is
// closed and operation_aborted is thrown.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_endpoint.hpp"
#include "docker/docker_error.hpp"
#include "docker/docker_types.hpp"

namespace mrvn::docker {

/// The newest API version the client asks for; an older daemon's own
/// version is used instead.
inline constexpr std::string_view kMaxApiVersion = "1.45";
/// Used when the daemon does not announce its version.
inline constexpr std::string_view kFallbackApiVersion = "1.41";

struct DockerClientOptions {
  /// Limit of each call (see the file comment).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  /// API version of every request ("1.41"); empty: ask the daemon at the
  /// first versioned call (one GET /_ping) and use min(its version,
  /// kMaxApiVersion).
  std::string api_version;
  /// Answers of plain calls larger than this fail (InvalidResponse).
  std::size_t max_body_bytes = 64 * 1024 * 1024;
};

namespace detail {
struct ClientState;
class Exchange;
class LogFrameDecoder;
class JsonStreamSplitter;
}  // namespace detail

class DockerClient;

/// A container's log as it arrives. Must outlive each `next()` call.
class LogStream {
 public:
  LogStream(LogStream&&) noexcept;
  LogStream& operator=(LogStream&&) noexcept;
  ~LogStream();

  /// The next piece of log in arrival order; nullopt once the log ended
  /// (without `follow`: the end of the log; with it: the container's end).
  /// A log that ends inside a frame, or an error the daemon reports in the
  /// stream, is an error.
  [[nodiscard]] boost::asio::awaitable<DockerResult<std::optional<LogFrame>>> next();

  /// Made by DockerClient.
  LogStream(std::unique_ptr<detail::Exchange> exchange, std::unique_ptr<detail::LogFrameDecoder> decoder);

 private:
  std::unique_ptr<detail::Exchange> exchange_;
  std::unique_ptr<detail::LogFrameDecoder> decoder_;
};

/// The daemon's event stream. Must outlive each `next()` call.
class EventStream {
 public:
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  /// The next event; nullopt when the daemon ended the stream (with
  /// `until`, or when it shuts down).
  [[nodiscard]] boost::asio::awaitable<DockerResult<std::optional<DockerEvent>>> next();

  /// Made by DockerClient.
  EventStream(std::unique_ptr<detail::Exchange> exchange, std::unique_ptr<detail::JsonStreamSplitter> splitter);

 private:
  std::unique_ptr<detail::Exchange> exchange_;
  std::unique_ptr<detail::JsonStreamSplitter> splitter_;
};

/// The progress items of an image pull. Must outlive each `next()` call.
class PullStream {
 public:
  PullStream(PullStream&&) noexcept;
  PullStream& operator=(PullStream&&) noexcept;
  ~PullStream();

  /// The next progress item (a failed pull is reported as an item with
  /// `error` set); nullopt when the pull is over.
  [[nodiscard]] boost::asio::awaitable<DockerResult<std::optional<PullProgress>>> next();

  /// Made by DockerClient.
  PullStream(std::unique_ptr<detail::Exchange> exchange, std::unique_ptr<detail::JsonStreamSplitter> splitter);

 private:
  std::unique_ptr<detail::Exchange> exchange_;
  std::unique_ptr<detail::JsonStreamSplitter> splitter_;
};

/// A Docker Engine API client. Creating one does not contact the daemon.
class DockerClient {
 public:
  explicit DockerClient(DockerEndpoint endpoint, DockerClientOptions options = {});

  const DockerEndpoint& endpoint() const;
  std::chrono::milliseconds request_timeout() const { return timeout_; }
  /// A copy whose calls are bounded by `limit` instead.
  DockerClient with_request_timeout(std::chrono::milliseconds limit) const;

  // System.
  /// GET /_ping (unversioned).
  [[nodiscard]] boost::asio::awaitable<DockerResult<PingInfo>> ping() const;
  /// GET /info.
  [[nodiscard]] boost::asio::awaitable<DockerResult<SystemInfo>> info() const;
  /// The API version the calls use, negotiating it when needed.
  [[nodiscard]] boost::asio::awaitable<DockerResult<std::string>> api_version() const;

  // Containers.
  [[nodiscard]] boost::asio::awaitable<DockerResult<std::vector<ContainerSummary>>> list_containers(
      ListContainersOptions options) const;
  /// POST /containers/create?name=…; `config` is the daemon's container
  /// configuration (with its HostConfig) as JSON. An empty name lets the
  /// daemon choose one.
  [[nodiscard]] boost::asio::awaitable<DockerResult<ContainerCreated>> create_container(std::string name,
                                                                                        json::Value config) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<void>> start_container(std::string id) const;
  /// Asks the container to stop, killing it after `timeout_s` seconds (none:
  /// the daemon's default). The call's limit grows by that grace time.
  [[nodiscard]] boost::asio::awaitable<DockerResult<void>> stop_container(std::string id,
                                                                          std::optional<int> timeout_s) const;
  /// Sends `signal` (none: the daemon's default, SIGKILL).
  [[nodiscard]] boost::asio::awaitable<DockerResult<void>> kill_container(std::string id,
                                                                          std::optional<std::string> signal) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<void>> restart_container(std::string id,
                                                                             std::optional<int> timeout_s) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<void>> remove_container(std::string id,
                                                                            RemoveContainerOptions options) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<ContainerInspect>> inspect_container(std::string id) const;
  /// Waits until the condition holds; only the start of the answer is
  /// bounded by the client's limit.
  [[nodiscard]] boost::asio::awaitable<DockerResult<WaitResult>> wait_container(std::string id,
                                                                                WaitCondition condition) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<LogStream>> logs(std::string id, LogsOptions options) const;

  // Events.
  [[nodiscard]] boost::asio::awaitable<DockerResult<EventStream>> events(EventsOptions options) const;

  // Networks.
  [[nodiscard]] boost::asio::awaitable<DockerResult<std::vector<NetworkInfo>>> list_networks(Filters filters) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<NetworkInfo>> inspect_network(std::string id) const;
  /// GET /volumes/{name}.
  [[nodiscard]] boost::asio::awaitable<DockerResult<VolumeInfo>> inspect_volume(std::string name) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<NetworkCreated>> create_network(NetworkCreateRequest request) const;
  /// POST /networks/create with `body` (the daemon's network configuration
  /// as JSON) sent as it is.
  [[nodiscard]] boost::asio::awaitable<DockerResult<NetworkCreated>> create_network_from(json::Value body) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<void>> remove_network(std::string id) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<void>> connect_network(std::string network,
                                                                           std::string container) const;

  // Images.
  [[nodiscard]] boost::asio::awaitable<DockerResult<std::vector<ImageSummary>>> list_images(
      ListImagesOptions options) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<ImageInspect>> inspect_image(std::string name) const;
  /// POST /images/create: the pull's progress stream.
  [[nodiscard]] boost::asio::awaitable<DockerResult<PullStream>> pull_image(PullOptions options) const;
  /// Tags `source` as `repo`:`tag`.
  [[nodiscard]] boost::asio::awaitable<DockerResult<void>> tag_image(std::string source, std::string repo,
                                                                     std::string tag) const;
  [[nodiscard]] boost::asio::awaitable<DockerResult<std::vector<ImageDeleted>>> remove_image(
      std::string name, RemoveImageOptions options) const;

 private:
  std::shared_ptr<detail::ClientState> state_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mrvn::docker
