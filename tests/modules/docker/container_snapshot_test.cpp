/*
 * Checks how managed containers become a published snapshot: the hash helper's fixed outputs,
 * make_container_snapshot's sort-then-digest step, the store that keeps the last publication and
 * can be poisoned, and the listing that filters the daemon's answer. The listing tests run
 * list_managed_containers against a fake daemon that answers only the versioned containers path,
 * so a request to the wrong path fails the expectations.
 */
#include "modules/docker/container_snapshot.hpp"

#include <gtest/gtest.h>

#include "docker/fake_docker_server.hpp"
#include "lib/hash64.hpp"
#include "support/async_test.hpp"

namespace mrvn::docker {
namespace {

namespace asio = boost::asio;
using testing::FakeDockerServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// Pins the hash's exact outputs so any change to the function shows up here; the joined-pairs
// input checks that digests are 16 hex characters wide.
TEST(ChangeDigest, Hash64KnownValues) {
  EXPECT_EQ(hash64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(hash64_hex("abc"), "1922bb190541574b");
  // Not FNV-1a 64 (whose "abc" is e71fa2190541574b).
  EXPECT_NE(hash64_hex("abc"), "e71fa2190541574b");
  EXPECT_EQ(hash64_hex("a9/infer-y\nb1/recipe-x").size(), 16u);
}

// Input order must not matter: pairs are sorted by id, then by name, and the digest covers the
// id/name lines joined with newlines and no trailing newline, e.g. {b1,recipe-x},{a9,infer-y}
// hashes "a9/infer-y\nb1/recipe-x".
TEST(ContainerSnapshot, SortsThePairsAndDigestsThem) {
  const ContainerSnapshot one = make_container_snapshot({{"b1", "recipe-x"}, {"a9", "infer-y"}});
  const ContainerSnapshot other = make_container_snapshot({{"a9", "infer-y"}, {"b1", "recipe-x"}});
  EXPECT_EQ(one, other);
  EXPECT_EQ(one.containers, (std::vector<ManagedContainer>{{"a9", "infer-y"}, {"b1", "recipe-x"}}));
  EXPECT_EQ(one.digest, hash64_hex("a9/infer-y\nb1/recipe-x"));
  // Ties on the id are ordered by name.
  EXPECT_EQ(make_container_snapshot({{"a", "z"}, {"a", "b"}}).containers,
            (std::vector<ManagedContainer>{{"a", "b"}, {"a", "z"}}));
  // An empty list still gets a digest, the hash of the empty string, so a published empty snapshot
  // differs from a default ContainerSnapshot.
  EXPECT_EQ(make_container_snapshot({}).digest, "cbf29ce484222325");
}

// A fresh store for each test, so no publication carries over.
class StoredSnapshot : public ::testing::Test {
 protected:
  ContainerSnapshotStore store_;
};

TEST_F(StoredSnapshot, StartsEmptyAndKeepsTheLastPublication) {
  // Before any publish, read returns the default snapshot; publish takes the raw pairs and stores
  // them sorted and digested, replacing the earlier publication outright.
  EXPECT_EQ(store_.read(), ContainerSnapshot{});
  store_.publish({{"b1", "recipe-x"}, {"a9", "infer-y"}});
  EXPECT_EQ(store_.read(), make_container_snapshot({{"a9", "infer-y"}, {"b1", "recipe-x"}}));
  store_.publish({});
  EXPECT_EQ(store_.read(), (ContainerSnapshot{{}, "cbf29ce484222325"}));
}

// Once poisoned, read falls back to the default snapshot and later publishes do not change that,
// so the last good value is never served again.
TEST_F(StoredSnapshot, PoisonedSnapshotReadsEmptyAndDropsPublications) {
  store_.publish({{"a9", "infer-y"}});
  store_.poison_for_test();
  EXPECT_EQ(store_.read(), ContainerSnapshot{});
  store_.publish({{"b1", "recipe-x"}});
  EXPECT_EQ(store_.read(), ContainerSnapshot{});
}

std::vector<ManagedContainer> list_from(FakeDockerServer& server) {
  // The client is pinned to API 1.41, which is why the fake matches only the /v1.41 prefix.
  docker::DockerClient client(server.endpoint(), docker::DockerClientOptions{.api_version = "1.41"});
  return test::run_async([&](auto) -> asio::awaitable<std::vector<ManagedContainer>> {
    auto listed = co_await list_managed_containers(client);
    co_return listed;
  });
}

// Kept: a non-empty id whose name, with every leading slash removed, starts with recipe-, infer-
// or engine-, running or not. Dropped: the mrvn-app- prefix, a bare slash, no names, an empty id,
// and a prefix in another case.
TEST(ListManagedContainers, KeepsNamedManagedContainersWithAnId) {
  FakeDockerServer server([](const RecordedRequest& r) {
    if (r.path != "/v1.41/containers/json") return FakeResponse::json(404, "{}");
    return FakeResponse::json(200, R"([
      {"Id":"c1","Names":["/recipe-a"],"State":"running"},
      {"Id":"c2","Names":["/infer-b"],"State":"exited"},
      {"Id":"c3","Names":["/mrvn-app-web"]},
      {"Id":"c4","Names":["//engine-test-c"]},
      {"Id":"c5","Names":["/"]},
      {"Id":"c6","Names":[]},
      {"Id":"","Names":["/recipe-noid"]},
      {"Id":"c7","Names":["/Recipe-upper"]}])");
  });
  EXPECT_EQ(list_from(server),
            (std::vector<ManagedContainer>{{"c1", "recipe-a"}, {"c2", "infer-b"}, {"c4", "engine-test-c"}}));
  // Stopped containers are asked for too.
  EXPECT_EQ(server.requests().at(0).query, (std::map<std::string, std::string>{{"all", "1"}}));
}

// A daemon error becomes an empty list rather than an error, so a caller sees a failed listing as
// no containers.
TEST(ListManagedContainers, FailedListingIsAnEmptyList) {
  FakeDockerServer server([](const RecordedRequest&) { return FakeResponse::json(500, R"({"message":"down"})"); });
  EXPECT_TRUE(list_from(server).empty());
}

}  // namespace
}  // namespace mrvn::docker
