// Against the private containerd of the test run (tests/services), whose
// namespace "moby" holds docker.io/mrvn-test/busybox:latest.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "containerd/containerd_client.hpp"
#include "containerd/containerd_root.hpp"
#include "containerd/containerd_socket.hpp"
#include "json/parse.hpp"
#include "runtime/clock_ptr.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::containerd {
namespace {

namespace asio = boost::asio;
// The image tag the tests resolve through containerd's image service in namespace "moby"; each
// test that needs a manifest starts from it.
constexpr std::string_view kImage = "docker.io/mrvn-test/busybox:latest";
// A digest in sha256 form that the tests expect containerd to report as "not found" for both info
// and read calls.
const std::string kUnknownDigest = "sha256:" + std::string(64, '0');

// Each test connects afresh to the single socket named by the environment, so no channel or state
// carries over from one test to the next.
class RealContainerd : public ::testing::Test {
 protected:
  // Both checks are ASSERTs, so a missing variable or socket fails the test in SetUp and the test
  // body never runs.
  void SetUp() override {
    const char* socket = std::getenv("MRVN_TEST_CONTAINERD_SOCKET");
    ASSERT_TRUE(socket != nullptr && *socket != '\0')
        << "MRVN_TEST_CONTAINERD_SOCKET is not set: start tests/services/containerd-start.sh (the CTest fixture "
           "services.containerd.start does)";
    socket_ = socket;
    // A set but stale variable is caught here, before any connection attempt could give a less
    // direct error.
    ASSERT_TRUE(socket_path_exists(socket_)) << "no containerd at " << socket_;
  }

  // Runs body on a fresh channel and returns its result unchanged, so each caller still inspects a
  // std::expected-style value for containerd's own errors.
  template <class F>
  auto call(F body) {
    using T = typename std::invoke_result_t<F&, ContainerdChannel&>::value_type;
    return test::run_async([&](auto) -> asio::awaitable<T> {
      std::vector<std::string> sockets{socket_};
      ContainerdLimits limits;
      limits.clock = rt::process_clock();
      // The limits carry only the process clock; every other limit keeps its default.
      auto channel = co_await connect_containerd_to(std::move(sockets), limits);
      // A failed connection is thrown rather than returned, because T is body's result type and
      // may not be able to hold a connection error.
      if (!channel) throw std::runtime_error(channel.error());
      auto result = co_await body(*channel);
      co_return result;
    });
  }

  // The bytes `ctr content get` gives for `digest`.
  std::string ctr_content(const std::string& digest) {
    // ctr is the reference reader: its output for the same digest in the same namespace is what
    // the client's bytes must equal.
    auto result =
        testing::run_process({.argv = {"/usr/bin/ctr", "--address", socket_, "-n", "moby", "content", "get", digest}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  // Set once in SetUp and read by call, ctr_content and the tests that build paths or symlinks
  // from it.
  std::string socket_;
};

TEST_F(RealContainerd, ManifestConfigAndLayerReadBackByteIdentical) {
  // The result is expected<optional<digest>>: the outer layer is the call's success, the inner is
  // whether the image exists.
  auto manifest_digest = call([](ContainerdChannel& ch) { return get_containerd_image(ch, std::string(kImage)); });
  ASSERT_TRUE(manifest_digest) << manifest_digest.error();
  ASSERT_TRUE(manifest_digest->has_value());
  const std::string manifest_id = **manifest_digest;

  auto manifest = call([&](ContainerdChannel& ch) { return read_containerd_content_all(ch, manifest_id); });
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, ctr_content(manifest_id));
  auto parsed = json::parse(*manifest);
  ASSERT_TRUE(parsed) << parsed.error().to_string();

  // Config first, then every layer, then the manifest again, so the manifest also gets the
  // content-info size check in the loop.
  std::vector<std::string> blobs = {(*parsed)["config"]["digest"].get<std::string>()};
  for (const auto& layer : (*parsed)["layers"]) blobs.push_back(layer["digest"].get<std::string>());
  blobs.push_back(manifest_id);
  for (const std::string& digest : blobs) {
    SCOPED_TRACE(digest);
    auto data = call([&](ContainerdChannel& ch) { return read_containerd_content_all(ch, digest); });
    ASSERT_TRUE(data) << data.error();
    const std::string expected = ctr_content(digest);
    // An empty reference would make the equality below pass trivially.
    EXPECT_FALSE(expected.empty());
    // Compared with == rather than EXPECT_EQ so a mismatch reports the two sizes instead of
    // printing binary blob contents.
    EXPECT_TRUE(*data == expected) << "read " << data->size() << " bytes, ctr gives " << expected.size();
    auto info = call([&](ContainerdChannel& ch) { return get_containerd_content_info(ch, digest); });
    // Both layers must hold: the call succeeded and containerd knew the digest.
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->size, static_cast<std::int64_t>(expected.size()));
  }
}

// Checks that blobs sit on disk as <root>/blobs/sha256/<hex digest>, byte for byte equal to what
// ctr returns.
TEST_F(RealContainerd, ContentRootHoldsEachBlobUnderItsDigest) {
  auto root = call([](ContainerdChannel& ch) { return get_containerd_content_root(ch); });
  ASSERT_TRUE(root) << root.error();
  ASSERT_TRUE(root->has_value());
  ASSERT_TRUE(std::filesystem::is_directory(**root)) << **root;
  auto manifest_digest = call([](ContainerdChannel& ch) { return get_containerd_image(ch, std::string(kImage)); });
  ASSERT_TRUE(manifest_digest && manifest_digest->has_value());
  auto manifest = json::parse(ctr_content(**manifest_digest));
  ASSERT_TRUE(manifest);
  for (const std::string& digest :
       {**manifest_digest, (*manifest)["layers"][0]["digest"].get<std::string>()}) {
    SCOPED_TRACE(digest);
    // substr(7) drops the "sha256:" prefix, e.g. "sha256:ab12…" gives the file name "ab12…".
    const std::string file = **root + "/blobs/sha256/" + digest.substr(7);
    ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
    EXPECT_TRUE(testing::read_text(file) == ctr_content(digest));
  }
}

// Only success is checked; what the namespace holds is not asserted here.
TEST_F(RealContainerd, ListingTheNamespaceSucceeds) {
  auto listed = call([](ContainerdChannel& ch) { return list_containerd_images(ch); });
  EXPECT_TRUE(listed) << listed.error();
}

// The error texts are containerd's own, passed through; the test pins their exact wording.
TEST_F(RealContainerd, UnknownNamesAndDigestsGiveContainerdsTexts) {
  auto info = call([](ContainerdChannel& ch) { return get_containerd_content_info(ch, kUnknownDigest); });
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "content digest " + kUnknownDigest + ": not found");

  auto read = call([](ContainerdChannel& ch) { return read_containerd_content_all(ch, kUnknownDigest); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "content digest " + kUnknownDigest + ": not found");

  auto image = call([](ContainerdChannel& ch) { return get_containerd_image(ch, "docker.io/library/absent:1"); });
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "image \"docker.io/library/absent:1\": not found");
}

TEST_F(RealContainerd, TheEnvironmentSocketComesFirst) {
  ::setenv(kSocketEnv, socket_.c_str(), 1);
  // With the variable set to the fixture's socket and no explicit list passed, connect_containerd
  // must pick the environment's socket; the variable is unset right after so later tests do not
  // inherit it.
  auto channel = test::run_async([](auto) { return connect_containerd({.clock = rt::process_clock()}); });
  ::unsetenv(kSocketEnv);
  ASSERT_TRUE(channel) << channel.error();
  // socket_path reports which candidate the channel actually connected to.
  EXPECT_EQ(channel->socket_path(), socket_);
}

TEST_F(RealContainerd, ASocketPathWithSpacesIsUsedAsItIs) {
  testing::TempDir dir;
  // Spaces, "%20" and a trailing space must reach the socket unchanged, not decoded or trimmed;
  // the symlink makes such a name lead to the real socket.
  const std::string link = dir.file("con tainerd%20.sock ");
  std::filesystem::create_symlink(socket_, link);
  // Unlike call, a connection failure is returned as the unexpected value, which fits the void
  // result type.
  auto listed = test::run_async([&](auto) -> asio::awaitable<std::expected<void, std::string>> {
    std::vector<std::string> sockets{link};
    ContainerdLimits limits;
    limits.clock = rt::process_clock();
    auto channel = co_await connect_containerd_to(std::move(sockets), limits);
    if (!channel) co_return std::unexpected(channel.error());
    auto result = co_await list_containerd_images(*channel);
    co_return result;
  });
  EXPECT_TRUE(listed) << listed.error();
}

TEST_F(RealContainerd, AMissingSocketIsNotFound) {
  testing::TempDir dir;
  // The path names a file that was never created in an empty directory.
  auto channel = test::run_async([&](auto) { return connect_containerd_to({dir.file("containerd.sock")}, {.clock = rt::process_clock()}); });
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), "containerd socket not found");
}

// The running containerd gives its roots for certain, even when the
// configuration cannot be read: this one keeps its root beside its socket
// and its overlay snapshotter's root_path in "snapshots" there.
TEST_F(RealContainerd, TheRunningContainerdGivesItsRoot) {
  // The test containerd keeps its root and its overlay root_path beside its socket.
  const std::filesystem::path run = std::filesystem::path(socket_).parent_path();
  const std::filesystem::path root = run / "root";
  testing::TempDir dir;
  // "root = " with no value is not TOML, so the configuration is unreadable and every root must
  // come from the live containerd.
  testing::write_text(dir.file("config.toml"), "root = \n");
  ContainerdRootQuery query{.config = dir.path() / "config.toml", .sockets = std::vector{socket_}};
  query.limits.clock = rt::process_clock();
  const auto roots = test::run_async([&](auto) { return learn_containerd_roots(query); });
  // run/root is the data root; run/snapshots is the overlay snapshotter's root_path.
  EXPECT_EQ(roots.roots, (std::vector{root, run / "snapshots"}));
  EXPECT_EQ(roots.unknown, "");
  const auto plugins = call([](ContainerdChannel& ch) { return get_containerd_plugin_roots(ch); });
  ASSERT_TRUE(plugins) << plugins.error();
  // The same root must also come from deriving it out of the plugins' exported directories.
  EXPECT_EQ(containerd_root_of_plugins(*plugins), root);
}

// With containerd answering and with its socket gone, its configuration
// gives the root, the state directory and both snapshotters' root_path
// (the native snapshotter exports none).
TEST_F(RealContainerd, EveryDataRootIsLearntWithAndWithoutContainerd) {
  const std::filesystem::path run = std::filesystem::path(socket_).parent_path();
  testing::TempDir dir;
  // First with the live socket, then with a path where no socket exists, so the configuration
  // alone must supply every root.
  for (const auto& socket : {socket_, dir.file("containerd.sock")}) {
    SCOPED_TRACE(socket);
    ContainerdRootQuery query{.config = run / "config.toml", .sockets = std::vector{socket}};
    query.limits.clock = rt::process_clock();
    const auto roots = test::run_async([&](auto) { return learn_containerd_roots(query); });
    EXPECT_EQ(roots.unknown, "");
    // "native" can only come from the configuration, since this native snapshotter exports no
    // root.
    for (const auto* name : {"root", "state", "snapshots", "native"}) {
      EXPECT_NE(std::ranges::find(roots.roots, run / name), roots.roots.end()) << name;
    }
  }
}

// containerd reads the state directory and the plugins' root_path where
// this reader does.
TEST(ContainerdConfigDump, ContainerdReadsStateAndPluginRootsAsTheReaderDoes) {
  testing::TempDir dir;
  testing::write_text(dir.file("config.toml"),
                      "version = 2\nstate = '/srv/ctrd-state'\n"
                      "[plugins.\"io.containerd.snapshotter.v1.overlayfs\"]\nroot_path = \"/srv/ctrd-snap\"\n"
                      "[plugins.\"io.containerd.snapshotter.v1.native\"]\nroot_path = \"/srv/ctrd-native\"\n");
  // The reader's view is checked first; the containerd dump below must agree with it.
  const auto read = read_containerd_config_root(dir.path() / "config.toml");
  EXPECT_EQ(read.state_dir, std::filesystem::path("/srv/ctrd-state")) << read.problem;
  // The native root comes before the overlay one even though the file lists overlayfs first.
  EXPECT_EQ(read.plugin_roots, (std::vector<std::filesystem::path>{"/srv/ctrd-native", "/srv/ctrd-snap"}));
  // The containerd binary's own "config dump" is the reference for how the file is understood.
  const auto dump =
      testing::run_process({.argv = {"/usr/bin/containerd", "--config", dir.file("config.toml"), "config", "dump"}});
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  // The state line needs a leading newline so only a top-level "state" key at the start of a line
  // matches.
  for (const auto* line : {"\nstate = \"/srv/ctrd-state\"\n", "root_path = \"/srv/ctrd-snap\"\n",
                           "root_path = \"/srv/ctrd-native\"\n"}) {
    EXPECT_NE(dump.out.find(line), std::string::npos) << line << dump.out;
  }
}

// containerd itself reads each form of the root as this reader does.
TEST(ContainerdConfigDump, ContainerdReadsTheRootAsTheReaderDoes) {
  const std::vector<std::string> forms = {
      "version = 2\nroot = '''/srv/ctrd-root'''\n",
      "version = 2\nroot = \"/srv/ctrd\\u002droot\"\n",
      "version = 2\n\"root\" = \"/srv/ctrd-root\"\n",
      "\xEF\xBB\xBFversion = 2\nroot = \"/srv/ctrd-root\"\n",
      "version = 2\nimports = [\"@/conf.d/*.toml\"]\n",
      "version = 2\nimports = [\"conf.d/root.toml\"]\n",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    testing::TempDir dir;
    std::string text = form;
    // Replaces '@' with the temporary directory, making the glob import absolute.
    if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, dir.path().string());
    testing::write_text(dir.file("config.toml"), text);
    // Every form gets conf.d/root.toml, but only the two import forms read it; the others must
    // yield the root on their own.
    std::filesystem::create_directories(dir.path() / "conf.d");
    testing::write_text(dir.file("conf.d/root.toml"), "version = 2\nroot = \"/srv/ctrd-root\"\n");
    const auto read = read_containerd_config_root(dir.path() / "config.toml");
    EXPECT_EQ(read.root, std::filesystem::path("/srv/ctrd-root")) << read.problem;
    const auto dump =
        testing::run_process({.argv = {"/usr/bin/containerd", "--config", dir.file("config.toml"), "config", "dump"}});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    // The dump must show the resolved root as a plain top-level line.
    EXPECT_NE(dump.out.find("\nroot = \"/srv/ctrd-root\"\n"), std::string::npos) << dump.out;
  }
}

}  // namespace
}  // namespace mrvn::containerd
