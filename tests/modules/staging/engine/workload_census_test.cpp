/*
 * Tests census_managed_containers. It lists running containers, keeps those whose listed name
 * marks them as managed, and inspects each one. It then turns each configuration into a line of
 * text with census_text, keeping the listing order. Any failure along the way fails the whole
 * census with a single message: a failed listing, a missing id, a failed inspection or a missing
 * config.
 */
#include "modules/staging/engine/workload_census.hpp"

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "support/async_test.hpp"

namespace mrvn::staging::engine {
namespace {

namespace asio = boost::asio;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;
using Census = std::expected<std::vector<std::string>, std::string>;

Census take_census(const FakeDockerServer& server) {
  docker::DockerClient client(server.endpoint(), docker::DockerClientOptions{.api_version = "1.41"});
  return test::run_async([&](auto) -> asio::awaitable<Census> {
    auto census = co_await census_managed_containers(client);
    co_return census;
  });
}

// c2 and c5 have unmanaged names and c4 has no names, so only c1, c3 and c6 should be inspected.
// c3's doubled slash still counts as managed, because every leading slash is dropped from a listed
// name.
constexpr std::string_view kListing = R"([
  {"Id":"c1","Names":["/recipe-llama-1"]},
  {"Id":"c2","Names":["/mrvn-app-web"]},
  {"Id":"c3","Names":["//infer-x"]},
  {"Id":"c4","Names":null},
  {"Id":"c5","Names":["/inference-1"]},
  {"Id":"c6","Names":["bench-infer-2"]}
])";

// Any inspection other than the three expected ones answers 500, so a stray inspection would fail
// the census.
FakeResponse inspection(std::string_view id) {
  if (id == "c1") {
    return FakeResponse::json(200, R"({"Id":"c1","Config":{"Cmd":["vllm","serve","/models/x"],"Env":["A=1","B=2"]}})");
  }
  if (id == "c3") return FakeResponse::json(200, R"({"Id":"c3","Config":{"Cmd":null,"Env":["HF_HOME=/m"]}})");
  if (id == "c6") return FakeResponse::json(200, R"({"Id":"c6","Config":{"Cmd":["bench"]}})");
  return FakeResponse::json(500, R"({"message":"unexpected inspection"})");
}

TEST(WorkloadCensus, DescribesRunningManagedContainersInListingOrder) {
  FakeDockerServer server([](const RecordedRequest& r) {
    if (r.path == "/v1.41/containers/json") return FakeResponse::json(200, std::string(kListing));
    const std::string prefix = "/v1.41/containers/";
    // Strips the prefix and the trailing "/json" (5 characters). For "/v1.41/containers/c1/json",
    // 25 − 18 − 5 leaves 2 characters, "c1".
    return inspection(r.path.substr(prefix.size(), r.path.size() - prefix.size() - 5));
  });
  Census census = take_census(server);
  ASSERT_TRUE(census.has_value()) << census.error();
  // c3 has no command but has an environment, hence the leading space. c6 has no environment, and
  // so no trailing space.
  EXPECT_EQ(*census, (std::vector<std::string>{"vllm serve /models/x A=1 B=2", " HF_HOME=/m", "bench"}));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // Running containers only.
  EXPECT_TRUE(requests[0].query.empty());
  // One listing plus three inspections.
  EXPECT_EQ(requests.size(), 4u);
}

TEST(WorkloadCensus, FailsAsAWholeOnTheFirstProblem) {
  struct Case {
    std::string_view name;
    std::string listing;
    FakeResponse inspection;
    std::string error;
  };
  // An empty listing string makes the fake daemon answer 500. The first case therefore fails at
  // the listing, and the others fail at the listed container.
  const Case cases[] = {
      {"listing fails", "", FakeResponse{},
       "cannot list running containers: Docker responded with status code 500: daemon broken"},
      {"managed container without id", R"([{"Names":["/recipe-a"]}])", FakeResponse{},
       "a running managed container has no id"},
      {"inspection fails", R"([{"Id":"c9","Names":["/recipe-a"]}])",
       FakeResponse::json(404, R"({"message":"No such container: c9"})"),
       "cannot inspect running container c9: Docker responded with status code 404: No such container: c9"},
      {"no configuration", R"([{"Id":"c9","Names":["/infer-a"]}])", FakeResponse::json(200, R"({"Id":"c9"})"),
       "running container c9 has no config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerServer server([&c](const RecordedRequest& r) {
      if (r.path == "/v1.41/containers/json") {
        return c.listing.empty() ? FakeResponse::json(500, R"({"message":"daemon broken"})")
                                 : FakeResponse::json(200, c.listing);
      }
      return c.inspection;
    });
    Census census = take_census(server);
    ASSERT_FALSE(census.has_value());
    EXPECT_EQ(census.error(), c.error);
  }
}

TEST(WorkloadCensus, TextOfAConfiguration) {
  docker::ContainerConfig config;
  // The text is the command words joined by spaces. A space and the environment entries follow
  // only when an environment is present, even an empty one.
  EXPECT_EQ(census_text(config), "");
  config.env = std::vector<std::string>{};
  EXPECT_EQ(census_text(config), " ");
  config.cmd = {"a", "b"};
  config.env = std::vector<std::string>{"X=1"};
  EXPECT_EQ(census_text(config), "a b X=1");
}

}  // namespace
}  // namespace mrvn::staging::engine
