// Client of containerd's gRPC API over its Unix socket: image lookup and
// listing, content size and content reads, always in the namespace "moby"
// (where the Docker daemon keeps its images), and where the content store
// keeps its files.
//
//   auto channel = co_await containerd::connect_containerd(limits);
//   if (!channel) co_return std::unexpected(channel.error());
//   auto info = co_await containerd::get_containerd_content_info(*channel, digest);
//
// Every call first waits until the channel is ready ("containerd service
// unavailable: {}" when it cannot be made ready) and then sends the request;
// an error status from containerd is given as the status's text. Connecting
// and making the channel ready are bounded by `ContainerdLimits::connect`,
// each unary call by `ContainerdLimits::call`; a content read has no limit
// (it may be long) but stops when its task is cancelled. Cancelling the
// awaiting task cancels the call at once and throws operation_aborted.
//
// Each user connects its own channel for the work at hand; channels are
// neither pooled nor shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock_ptr.hpp"

namespace mrvn::containerd {

/// The namespace of every request (the "containerd-namespace" header).
inline constexpr std::string_view kNamespace = "moby";
inline constexpr std::string_view kNamespaceHeader = "containerd-namespace";

inline constexpr std::string_view kSocketNotFound = "containerd socket not found";

struct ContainerdLimits {
  /// Connecting to a socket, and each wait for the channel to be ready.
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  /// Each unary call, from sending the request to its answer.
  std::chrono::milliseconds call{std::chrono::seconds(30)};
  /// The clock of the connect limit (required: a null one is refused at the
  /// first connect).
  rt::ClockPtr clock;
};

namespace detail {
struct ChannelState;
class ReadCall;
}  // namespace detail

/// A gRPC channel to one containerd socket. Cheap to copy (copies share the
/// channel).
class ContainerdChannel {
 public:
  explicit ContainerdChannel(std::shared_ptr<detail::ChannelState> state);

  /// The socket the channel was connected to.
  const std::string& socket_path() const;
  const ContainerdLimits& limits() const;

  const std::shared_ptr<detail::ChannelState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

/// Connects to the first candidate of `find_containerd_socket` that exists
/// and accepts a connection. Fails with "containerd socket not found" when
/// no candidate exists, else with "containerd socket unavailable ({})": one
/// "{path}: {error}" per existing path that failed, joined by "; ".
[[nodiscard]] boost::asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd(
    ContainerdLimits limits);

/// `connect_containerd` over the given candidates.
[[nodiscard]] boost::asio::awaitable<std::expected<ContainerdChannel, std::string>> connect_containerd_to(
    std::vector<std::string> candidates, ContainerdLimits limits);

/// Images/Get of the full image name with its tag (docker.io/library/nginx:latest):
/// the digest of the image's target; none when the record has no target.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_containerd_image(
    const ContainerdChannel& channel, std::string name);

/// Images/List without filters; only whether it succeeds.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> list_containerd_images(
    const ContainerdChannel& channel);

struct ContentInfo {
  std::int64_t size = 0;
};

/// Content/Info of a digest; none when the answer carries no info.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ContentInfo>, std::string>>
get_containerd_content_info(const ContainerdChannel& channel, std::string digest);

/// One message of a content read.
struct ContentChunk {
  std::int64_t offset = 0;
  std::string data;
};

/// The messages of a Content/Read, in arrival order. Dropping the stream
/// cancels the read. Must outlive each `next()` call.
class ContentStream {
 public:
  explicit ContentStream(std::shared_ptr<detail::ReadCall> call);
  ContentStream(ContentStream&&) noexcept;
  ContentStream& operator=(ContentStream&&) noexcept;
  ~ContentStream();

  /// The next message; none at the end of the content; the status's text
  /// when containerd ends the read with an error.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ContentChunk>, std::string>> next();

 private:
  std::shared_ptr<detail::ReadCall> call_;
};

/// Starts a Content/Read of the whole content of `digest`.
[[nodiscard]] boost::asio::awaitable<std::expected<ContentStream, std::string>> read_containerd_content(
    const ContainerdChannel& channel, std::string digest);

/// Introspection/Plugins: the root directory of the content store (plugin
/// type "io.containerd.content.v1", id "content", its export "root"). None
/// when containerd lists no such plugin, its root is not an absolute path,
/// or containerd offers no introspection service.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
get_containerd_content_root(const ContainerdChannel& channel);

/// A directory that one of containerd's plugins exports as its "root".
struct PluginRoot {
  std::string type;
  std::string id;
  std::string root;
  friend bool operator==(const PluginRoot&, const PluginRoot&) = default;
};

/// Introspection/Plugins: every plugin's exported "root", in containerd's
/// order. Fails with the status's text, UNIMPLEMENTED included (containerd
/// offers no introspection service).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<PluginRoot>, std::string>>
get_containerd_plugin_roots(const ContainerdChannel& channel);

/// Reads the whole content of `digest` into memory.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> read_containerd_content_all(
    const ContainerdChannel& channel, std::string digest);

}  // namespace mrvn::containerd
