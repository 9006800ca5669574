/*
 * Checks that sockets made through the net helpers stay out of programs this process starts. Those
 * are listeners, connecting and accepted TCP sockets, UDP sockets and the descriptors of the
 * libcurl-based HTTP client. open_descriptors reads /proc/self/fd for each descriptor's link
 * target and close-on-exec flag. descriptors_of_exec_child forks and execs a shell that prints its
 * own open descriptors. The test records what was open at start, brings up a health endpoint with
 * a held client, a UDP socket and an HTTP stream, and requires every new descriptor to be
 * close-on-exec and no new socket to appear in the child.
 */
#include "net/socket.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "handover/handover_flags.hpp"
#include "health/health_endpoint.hpp"
#include "health/health_state.hpp"
#include "http/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::net {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct OpenDescriptor {
  int fd = -1;
  std::string target;  // what /proc/self/fd/N links to
  bool close_on_exec = false;
};

std::vector<OpenDescriptor> open_descriptors() {
  std::vector<OpenDescriptor> out;
  std::vector<int> fds;
  // All names are read before any fcntl, so the directory listing's own descriptor is already
  // closed when queried.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.push_back(std::stoi(entry.path().filename()));
  for (const int fd : fds) {
    // Standard input, output and error are left out.
    if (fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory iterator's own descriptor, closed since
    std::error_code ec;
    const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    // A link that cannot be read gives an empty target rather than dropping the descriptor, so its
    // flag is still checked.
    out.push_back({fd, ec ? std::string() : target.string(), (flags & FD_CLOEXEC) != 0});
  }
  return out;
}

std::size_t socket_count() {
  std::size_t n = 0;
  // Sockets are told apart by the "socket:" prefix of their link target.
  for (const auto& d : open_descriptors()) n += d.target.starts_with("socket:") ? 1 : 0;
  return n;
}

// What a program started by a plain fork and exec finds open: the link
// targets of its descriptors, one a line.
std::string descriptors_of_exec_child() {
  std::array<int, 2> out{};
  // Both ends are close-on-exec; dup2 onto descriptor 1 makes a copy without that flag, so only
  // the write end reaches the shell, as its output.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/sh", "sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  std::array<char, 4096> buffer{};
  // End of file comes only once the child has exited, because the parent closed its own write end
  // just before; without that close this read would never end.
  for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(CloseOnExec, ListenersAcceptedConnectedAndLibcurlSocketsStayOutOfStartedPrograms) {
  // Descriptors this program inherited when it started are not its own.
  std::vector<std::string> inherited;
  // Number and target are kept together, so a reused number with a new target still counts as new.
  for (const auto& d : open_descriptors()) inherited.push_back(std::to_string(d.fd) + " " + d.target);
  auto flags = std::make_shared<handover::HandoverFlags>();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A port nobody holds, found with a close-on-exec probe.
    std::uint16_t port = 0;
    {
      // Binding port 0 lets the kernel pick a free port; the probe closes at the end of the block
      // so the endpoint can bind it.
      tcp::acceptor probe(ex);
      ErrorCode ec;
      open_cloexec(probe, tcp::v4(), ec);
      CO_ASSERT_FALSE(ec);
      probe.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
      CO_ASSERT_FALSE(ec);
      port = probe.local_endpoint().port();
    }
    const std::size_t sockets_before = socket_count();
    auto health = rt::spawn(ex,
                            health::run_health_endpoint(std::make_shared<rt::RealClock>(),
                                                        std::make_shared<health::HealthState>(), flags, "127.0.0.1", port),
                            "health");
    // An idle client the endpoint has accepted and holds, beside a UDP socket.
    tcp::socket client(ex);
    bool connected = false;
    // Up to 500 tries 10 ms apart, about five seconds, for the endpoint to start listening; each
    // try reopens the socket so every attempt starts from a fresh close-on-exec socket.
    for (int attempt = 0; attempt < 500 && !connected; ++attempt) {
      ErrorCode ec;
      reopen_cloexec(client, tcp::v4(), ec);
      CO_ASSERT_FALSE(ec);
      auto [cec] = co_await client.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                 asio::as_tuple(asio::use_awaitable));
      connected = !cec;
      if (!connected) co_await rt::sleep_for(10ms);
    }
    CO_ASSERT_TRUE(connected);
    asio::ip::udp::socket udp(ex);
    ErrorCode udp_error;
    open_cloexec(udp, asio::ip::udp::v4(), udp_error);
    CO_ASSERT_FALSE(udp_error);
    // Listener, client, accepted connection, UDP socket.
    for (int i = 0; i < 500 && socket_count() < sockets_before + 4; ++i) co_await rt::sleep_for(10ms);
    CO_ASSERT_TRUE(socket_count() >= sockets_before + 4);
    // A stream of the HTTP client: libcurl's multi handle and its own descriptors.
    auto http_client = http::HttpClient::create();
    CO_ASSERT_TRUE(http_client.has_value());
    http::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto opening = http_client->open_stream(std::move(request));
    auto stream = co_await std::move(opening);
    CO_ASSERT_TRUE(stream.has_value());

    std::vector<std::string> sockets;
    for (const auto& d : open_descriptors()) {
      if (std::ranges::count(inherited, std::to_string(d.fd) + " " + d.target) > 0) continue;
      // Every new descriptor must be close-on-exec, not only sockets; sockets are then collected
      // to be looked for in the child.
      EXPECT_TRUE(d.close_on_exec) << "descriptor " << d.fd << " (" << d.target << ") is inherited by programs";
      if (d.target.starts_with("socket:")) sockets.push_back(d.target);
    }
    const std::string child = descriptors_of_exec_child();
    // A socket target names its inode, so finding it in the child's listing means the child holds
    // that very socket.
    for (const auto& socket : sockets) EXPECT_EQ(child.find(socket), std::string::npos) << socket << " in:\n" << child;

    // The endpoint is aborted and joined so it does not outlive the test body.
    health.abort();
    (void)co_await health.join();
  });
}

}  // namespace
}  // namespace mrvn::net
