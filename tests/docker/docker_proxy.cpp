/*
 * Answers each request the FakeDockerServer thread hands to answer. The current rule is copied
 * under the mutex and tried first, and otherwise the request is relayed to the daemon through
 * pass_to. pass_on_edited adds a rewrite hook that parses the daemon's body as JSON, applies the
 * edit and writes it back compactly.
 */
#include "docker/docker_proxy.hpp"

#include "json/parse.hpp"
#include "json/write.hpp"

namespace mrvn::testing {

DockerProxy::DockerProxy(docker::DockerEndpoint daemon)
    : daemon_(std::move(daemon)), server_([this](const RecordedRequest& r) { return answer(r); }) {}

void DockerProxy::set_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

FakeResponse DockerProxy::pass_on() const {
  FakeResponse r;
  r.pass_to = daemon_;
  return r;
}

FakeResponse DockerProxy::pass_on_edited(std::function<void(json::Value&)> edit) const {
  FakeResponse r = pass_on();
  r.rewrite = [edit = std::move(edit)](unsigned&, std::string& body) {
    auto parsed = json::parse(body);
    if (!parsed) return;
    edit(*parsed);
    auto written = json::write_compact(*parsed);
    if (written) body = std::move(*written);
  };
  return r;
}

FakeResponse DockerProxy::answer(const RecordedRequest& request) const {
  Rule rule;
  {
    std::lock_guard lock(mutex_);
    // The rule runs outside the lock, so a slow rule does not hold up set_rule.
    rule = rule_;
  }
  if (rule) {
    if (std::optional<FakeResponse> own = rule(request)) return std::move(*own);
  }
  return pass_on();
}

}  // namespace mrvn::testing
