/*
 * Tests how the containerd socket path is chosen and how a connection is opened from a list of
 * candidate paths. The candidate tests check that an override is dropped only when it is blank,
 * including Unicode white space, and is otherwise kept unchanged ahead of the two fixed paths,
 * even when it repeats one of them. They also check that find_containerd_socket reads the
 * environment variable on each call. The connection tests run connect_containerd_to against
 * missing paths, bound but non-listening sockets and fake servers, and check which path wins and
 * the exact error text.
 */
#include "containerd/containerd_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "containerd/containerd_client.hpp"
#include "containerd/fake_containerd_server.hpp"
#include "runtime/clock_ptr.hpp"
#include "support/async_test.hpp"

namespace mrvn::containerd {
namespace {

namespace asio = boost::asio;
using testing::FakeContainerdServer;

// Copies of the fixed socket paths as std::string, so that they can sit in the expected vectors
// beside literal paths.
const std::string kSystem(kSystemSocket);
const std::string kDocker(kDockerSocket);

TEST(ContainerdSocket, CandidatesPutAUsableOverrideFirst) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
    std::vector<std::string> expected;
  };
  // Only a blank override is dropped: a trailing space is not trimmed, and an override equal to a
  // fixed path is not deduplicated, so the system path appears twice in the last case.
  const Case cases[] = {
      {"unset", std::nullopt, {kSystem, kDocker}},
      {"empty", "", {kSystem, kDocker}},
      {"three spaces", "   ", {kSystem, kDocker}},
      {"unicode white space", "\u00a0\u2003\t", {kSystem, kDocker}},
      {"kept unchanged with a trailing space", "/tmp/ctd.sock ", {"/tmp/ctd.sock ", kSystem, kDocker}},
      {"one of the fixed paths again", kSystemSocket, {kSystem, kSystem, kDocker}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containerd_socket_candidates(c.value), c.expected);
  }
}

// Changes the real process environment. The three calls in a row show that no result is cached,
// and the final unsetenv leaves the variable unset for later tests.
TEST(ContainerdSocket, FindReadsTheEnvironmentEachTime) {
  ::setenv(kSocketEnv, "   ", 1);
  EXPECT_EQ(find_containerd_socket(), (std::vector<std::string>{kSystem, kDocker}));
  ::setenv(kSocketEnv, "/run/x.sock ", 1);
  EXPECT_EQ(find_containerd_socket(), (std::vector<std::string>{"/run/x.sock ", kSystem, kDocker}));
  ::unsetenv(kSocketEnv);
  EXPECT_EQ(find_containerd_socket(), (std::vector<std::string>{kSystem, kDocker}));
}

// A Unix socket that exists but refuses connections (bound, not listening).
class RefusingSocket {
 public:
  // Binding creates the socket file, so the path exists, but with no listen() a connect to it is
  // refused. This is a different failure from a missing path. strncpy copies at most
  // sizeof(sun_path) - 1 bytes, so the zeroed last byte always ends the path.
  explicit RefusingSocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // Closes the descriptor only; the socket file stays on disk inside the test's temporary
  // directory.
  ~RefusingSocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

class ContainerdConnect : public ::testing::Test {
 protected:
  // Runs the connect coroutine to completion on the test event loop with a two-second connect
  // budget on the process clock. The candidates are captured by reference, and the executor
  // argument is unused.
  std::expected<ContainerdChannel, std::string> connect(std::vector<std::string> candidates) {
    return test::run_async(
        [&](auto) { return connect_containerd_to(candidates, {.connect = std::chrono::seconds(2), .clock = rt::process_clock()}); });
  }

  // temp_ is declared before dir_, so it is already constructed when dir_ is initialised from its
  // path.
  testing::TempDir temp_;
  std::string dir_ = temp_.path().string();
};

// When every candidate is missing, the result is one fixed message with no per-path details.
TEST_F(ContainerdConnect, NothingThereIsNotFound) {
  auto channel = connect({dir_ + "/a.sock", dir_ + "/b.sock", dir_ + "/c.sock"});
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), "containerd socket not found");
}

TEST_F(ContainerdConnect, MissingCandidatesAreSkippedSilently) {
  FakeContainerdServer server;
  auto channel = connect({dir_ + "/missing.sock", server.socket_path(), dir_ + "/later.sock"});
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(channel->socket_path(), server.socket_path());
}

TEST_F(ContainerdConnect, TheFirstWorkingCandidateWins) {
  FakeContainerdServer first;
  FakeContainerdServer second;
  auto channel = connect({first.socket_path(), second.socket_path()});
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(channel->socket_path(), first.socket_path());
}

// Missing paths never appear in the message. Each refused path is listed as "path: reason" in
// candidate order, joined by "; " inside "containerd socket unavailable (...)". For example, the
// second case lists one.sock and then two.sock and skips missing.sock between them.
TEST_F(ContainerdConnect, RefusedPathsAreListedInCandidateOrder) {
  RefusingSocket one(dir_ + "/one.sock");
  RefusingSocket two(dir_ + "/two.sock");
  const std::string refused = "Connection refused (os error 111)";
  struct Case {
    std::string_view name;
    std::vector<std::string> candidates;
    std::string expected;
  };
  const Case cases[] = {
      {"one refusing", {dir_ + "/missing.sock", two.path()},
       "containerd socket unavailable (" + two.path() + ": " + refused + ")"},
      {"two refusing", {one.path(), dir_ + "/missing.sock", two.path()},
       "containerd socket unavailable (" + one.path() + ": " + refused + "; " + two.path() + ": " + refused + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = connect(c.candidates);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error(), c.expected);
  }
}

// A refused candidate is only remembered, so the search goes on and the later fake server is
// returned.
TEST_F(ContainerdConnect, ARefusingPathDoesNotHideALaterWorkingOne) {
  RefusingSocket refusing(dir_ + "/refusing.sock");
  FakeContainerdServer server;
  auto channel = connect({refusing.path(), server.socket_path()});
  ASSERT_TRUE(channel) << channel.error();
  EXPECT_EQ(channel->socket_path(), server.socket_path());
}

}  // namespace
}  // namespace mrvn::containerd
