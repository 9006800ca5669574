// A recording proxy in front of a real Docker daemon, for the few cases the
// daemon cannot produce here. Every request is recorded and passed on
// unchanged (streams too) unless a rule answers it: with an answer of its
// own (an error, a hang), after a delay, or with the daemon's answer
// edited (say /info reporting a containerd snapshotter).
//
//   DockerProxy proxy(*test_docker_endpoint());
//   proxy.set_rule([&proxy](const RecordedRequest& r) -> std::optional<FakeResponse> {
//     if (!r.path.ends_with("/info")) return std::nullopt;
//     return proxy.pass_on_edited([](json::Value& info) { info["Driver"] = "overlayfs"; });
//   });
//   docker::DockerClient client(proxy.endpoint());
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "docker/docker_endpoint.hpp"
#include "docker/fake_docker_server.hpp"
#include "json/value.hpp"

namespace mrvn::testing {

class DockerProxy {
 public:
  /// The answer to one request; none: pass it on unchanged. Called on the
  /// proxy's thread.
  using Rule = std::function<std::optional<FakeResponse>(const RecordedRequest&)>;

  /// Listens on a Unix socket in a temporary directory.
  explicit DockerProxy(docker::DockerEndpoint daemon);
  DockerProxy(const DockerProxy&) = delete;
  DockerProxy& operator=(const DockerProxy&) = delete;

  /// Where clients connect.
  docker::DockerEndpoint endpoint() const { return server_.endpoint(); }

  void set_rule(Rule rule);
  /// Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  /// The daemon's own answer, relayed as it arrives.
  FakeResponse pass_on() const;
  /// The daemon's answer with its JSON body changed by `edit`; an answer
  /// whose body is not JSON passes unchanged.
  FakeResponse pass_on_edited(std::function<void(json::Value&)> edit) const;

 private:
  FakeResponse answer(const RecordedRequest& request) const;

  docker::DockerEndpoint daemon_;
  mutable std::mutex mutex_;
  Rule rule_;
  // Last: its thread calls `answer` until it is destroyed.
  FakeDockerServer server_;
};

}  // namespace mrvn::testing
