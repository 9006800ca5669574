// TCP sockets of a test: a connection to a loopback port, and the connected
// sockets this process holds, with their ports and whether Nagle's
// algorithm is off on them (what a test of a connection's socket options
// looks at from outside the code that made it).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace mrvn::testing {

struct OpenTcpSocket {
  std::uint16_t local_port = 0;
  std::uint16_t peer_port = 0;
  bool no_delay = false;
};

namespace tcp_sockets_detail {

inline bool port_of(const sockaddr_storage& address, std::uint16_t& port) {
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return true;
  }
  return false;
}

}  // namespace tcp_sockets_detail

/// A connection to 127.0.0.1:`port` whose reads give up after
/// `read_limit` (none: they wait); -1 when it cannot connect.
inline int connect_loopback(std::uint16_t port, std::chrono::milliseconds read_limit = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (read_limit.count() > 0) {
    timeval limit{.tv_sec = static_cast<time_t>(read_limit.count() / 1000),
                  .tv_usec = static_cast<suseconds_t>(read_limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  return fd;
}

/// Every connected TCP socket among this process's descriptors.
inline std::vector<OpenTcpSocket> open_tcp_sockets() {
  std::vector<OpenTcpSocket> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    int type = 0;
    socklen_t type_size = sizeof type;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    OpenTcpSocket socket;
    if (!tcp_sockets_detail::port_of(local, socket.local_port) || !tcp_sockets_detail::port_of(peer, socket.peer_port)) {
      continue;
    }
    int flag = 0;
    socklen_t flag_size = sizeof flag;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &flag, &flag_size) != 0) continue;
    socket.no_delay = flag != 0;
    found.push_back(socket);
  }
  return found;
}

}  // namespace mrvn::testing
