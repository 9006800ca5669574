// A datagram socket standing in for systemd's notification socket: bound to
// a path, or for "@name" to that name in the abstract namespace. It keeps
// the descriptors a notification passes (a BARRIER's pipe end), so a test
// can acknowledge the barrier by closing it, hold it, or write into it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace mrvn::testing {

/// One received notification and the descriptor it carried (-1: none).
struct Notification {
  std::string text;
  int fd = -1;
  int fd_count = 0;
};

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (address.starts_with('@')) {
      std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    } else {
      std::memcpy(addr.sun_path, address.data(), address.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << address << ": " << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  /// The next datagram, waiting at most `wait`; empty when none came. A
  /// passed descriptor is closed at once (which acknowledges a barrier).
  std::string next(std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
    Notification n = receive(wait);
    if (n.fd >= 0) ::close(n.fd);
    return n.text;
  }

  /// The next datagram with the descriptor it passed, which the caller
  /// then owns.
  Notification receive(std::chrono::milliseconds wait = std::chrono::seconds(20)) const {
    Notification out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return out;
    char buf[1024];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) return out;
    out.text.assign(buf, static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (out.fd < 0) {
          out.fd = passed;
        } else {
          ::close(passed);
        }
        ++out.fd_count;
      }
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace mrvn::testing
