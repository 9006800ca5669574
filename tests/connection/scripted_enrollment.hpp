// Enrollment operations that answer from a script and record every call,
// for the identity recovery and connection loop tests.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "enroll/enrollment_calls.hpp"

namespace mrvn::testing {

struct ScriptedEnrollment {
  /// Answers of the token enrollments, in order; once used up, success.
  std::deque<WorkerResult<void>> token_results;
  /// (controller URL, token) of each token enrollment.
  std::vector<std::pair<std::string, std::string>> token_calls;

  /// The answer of every directed discovery.
  std::optional<discovery::DiscoveredController> discovered;
  struct Directed {
    rt::Duration window;
    std::string cluster;
    std::vector<std::string> urls;
    std::uint16_t port = 0;
  };
  std::vector<Directed> directed_calls;

  /// The answer of every LAN enrollment.
  WorkerResult<void> lan_result;
  struct Lan {
    enroll::HostMetadata metadata;
    discovery::DiscoveredController controller;
    std::string cluster;
  };
  std::vector<Lan> lan_calls;
};

namespace detail {

inline boost::asio::awaitable<WorkerResult<void>> scripted_token(std::shared_ptr<ScriptedEnrollment> s,
                                                                 std::string url, std::string token) {
  s->token_calls.emplace_back(std::move(url), std::move(token));
  WorkerResult<void> result;
  if (!s->token_results.empty()) {
    result = std::move(s->token_results.front());
    s->token_results.pop_front();
  }
  co_return result;
}

inline boost::asio::awaitable<std::optional<discovery::DiscoveredController>> scripted_directed(
    std::shared_ptr<ScriptedEnrollment> s, rt::Duration window, std::string cluster, std::vector<std::string> urls,
    std::uint16_t port) {
  s->directed_calls.push_back({window, std::move(cluster), std::move(urls), port});
  co_return s->discovered;
}

inline boost::asio::awaitable<WorkerResult<void>> scripted_lan(std::shared_ptr<ScriptedEnrollment> s,
                                                               enroll::HostMetadata metadata,
                                                               discovery::DiscoveredController controller,
                                                               std::string cluster) {
  s->lan_calls.push_back({std::move(metadata), std::move(controller), std::move(cluster)});
  co_return s->lan_result;
}

}  // namespace detail

/// Operations that answer from `s` (which they share).
inline enroll::EnrollmentCalls scripted_calls(const std::shared_ptr<ScriptedEnrollment>& s) {
  enroll::EnrollmentCalls calls;
  calls.enroll_with_token = [s](std::string url, std::string token) { return detail::scripted_token(s, url, token); };
  calls.discover_directed = [s](rt::Duration window, std::string cluster, std::vector<std::string> urls,
                                std::uint16_t port) {
    return detail::scripted_directed(s, window, cluster, urls, port);
  };
  calls.enroll_via_lan = [s](enroll::HostMetadata m, discovery::DiscoveredController d, std::string cluster) {
    return detail::scripted_lan(s, m, d, cluster);
  };
  return calls;
}

}  // namespace mrvn::testing
