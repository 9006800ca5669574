/*
 * Checks how release_endpoint_url picks the release URL. The MRVN_CONTROLLER_RELEASE_URL variable
 * comes first, then the base the controller announced, then a URL derived from the first
 * configured controller URL. When none of these can form a URL, the result is empty.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "handover/release_endpoint.hpp"
#include "lib/build_info.hpp"
#include "runtime/channel.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::handover {
namespace {

TEST(ReleaseEndpoint, TakesTheVariableTheAnnouncedBaseThenTheControllerUrl) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> announced;
    std::vector<std::string> controllers;
    std::optional<std::string> endpoint;
  };
  const std::vector<std::string> wss = {"wss://host:8443/ws/worker", "wss://other:8443/ws/worker"};
  // Trailing slashes are stripped, and a variable that is empty or only slashes counts as unset. A
  // derived URL swaps ws/wss for http/https, drops the path from the first "/ws/" onward and its
  // trailing slashes, and appends /api/releases. An empty first controller URL gives no endpoint
  // even when a second URL is valid.
  const Case cases[] = {
      {"https://host/rel///", "https://announced/r", wss, "https://host/rel"},
      {"", "https://announced/r", wss, "https://announced/r"},
      {"///", std::nullopt, wss, "https://host:8443/api/releases"},
      {std::nullopt, std::nullopt, wss, "https://host:8443/api/releases"},
      {std::nullopt, std::nullopt, {"https://host/base/"}, "https://host/base/api/releases"},
      {std::nullopt, std::nullopt, {"ws://host:80"}, "http://host:80/api/releases"},
      {std::nullopt, std::nullopt, {"wss://host/x//ws/a/ws/b"}, "https://host/x/api/releases"},
      {std::nullopt, std::nullopt, {}, std::nullopt},
      {std::nullopt, std::nullopt, {"", "wss://host"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Restores the environment at the end of each case.
    test::ScopedEnv env;
    env.set("MRVN_CONTROLLER_RELEASE_URL", c.variable);
    get_controller_release_base().set(c.announced);
    auto channel = rt::make_channel<module::WsMessage>(1);
    config::WorkerConfig config;
    config.controller_urls = c.controllers;
    const module::ModuleContext ctx{"node", config, {}, {}, {}, channel.sender, nullptr, {}, rt::process_clock()};
    EXPECT_EQ(release_endpoint_url(ctx), c.endpoint) << c.variable.value_or("(unset)") << " "
                                                     << c.announced.value_or("(none)");
  }
  // The announced base is process-wide, so it is cleared to keep later tests from seeing it.
  get_controller_release_base().set(std::nullopt);
}

}  // namespace
}  // namespace mrvn::handover
