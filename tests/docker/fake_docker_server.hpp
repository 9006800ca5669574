// A stand-in Docker daemon for unit tests: an HTTP server on a Unix socket
// in a temporary directory, run on its own thread, that records every
// request and answers through a handler. It can stream chunked answers,
// hold an answer open, or never answer, to exercise streams, time limits
// and cancellation.
//
//   FakeDockerServer server([](const RecordedRequest& r) {
//     if (r.path == "/v1.41/containers/json") return FakeResponse::json(200, "[]");
//     return FakeResponse::json(404, R"({"message":"no"})");
//   });
//   docker::DockerClient client(server.endpoint(), {.api_version = "1.41"});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "docker/docker_endpoint.hpp"

namespace mrvn::testing {

struct RecordedRequest {
  std::string method;
  /// The whole target: path and query.
  std::string target;
  std::string path;
  /// Query parameters, decoded.
  std::map<std::string, std::string> query;
  /// Header fields by lower-case name.
  std::map<std::string, std::string> headers;
  std::string body;
};

struct FakeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Sent with a Content-Length unless `chunks` are given.
  std::string body;
  /// Sent chunked, one chunk each, `chunk_delay` apart.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  /// After the chunks, keep the answer open (never end it).
  bool keep_open = false;
  /// Read the request and never answer.
  bool hang = false;
  /// Send these bytes as the whole answer instead (malformed answers).
  std::string raw;
  /// Wait this long before answering.
  std::chrono::milliseconds delay{0};
  /// Pass the request on to this daemon and relay its answer as it arrives
  /// (the other members but `delay` and `rewrite` are ignored). A daemon
  /// that cannot be reached gives 502.
  std::optional<docker::DockerEndpoint> pass_to;
  /// With `pass_to`: read the daemon's answer whole and change its status
  /// and body before relaying it.
  std::function<void(unsigned& status, std::string& body)> rewrite;

  static FakeResponse json(unsigned status, std::string body);
  /// A chunked 200 answer.
  static FakeResponse stream(std::vector<std::string> chunks, bool keep_open = false);
};

/// Answers /_ping with Api-Version 1.41, anything else with 404.
FakeResponse default_docker_answer(const RecordedRequest& request);

/// An 8-byte-framed log piece (stream 1 stdout, 2 stderr).
std::string log_frame(unsigned char stream, std::string_view payload);

class FakeDockerServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;
  /// Where it listens: a Unix socket, or TCP on 127.0.0.1 (a free port).
  enum class Transport : std::uint8_t { Unix, Tcp };

  explicit FakeDockerServer(Handler handler = default_docker_answer, Transport transport = Transport::Unix);
  /// Closes every connection and stops the thread.
  ~FakeDockerServer();
  FakeDockerServer(const FakeDockerServer&) = delete;
  FakeDockerServer& operator=(const FakeDockerServer&) = delete;

  /// The Unix socket (empty over TCP).
  std::string socket_path() const;
  /// unix://{socket} or tcp://127.0.0.1:{port}.
  docker::DockerEndpoint endpoint() const;

  void set_handler(Handler handler);
  /// Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  /// How many connections were accepted and how many are open now.
  std::size_t connections_accepted() const;
  std::size_t connections_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mrvn::testing
