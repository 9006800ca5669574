/*
 * Connects a datagram socket to the address systemd puts in NOTIFY_SOCKET, and sends a one-line
 * STATUS notice through it. A value starting with '@' names an abstract socket; anything else is a
 * filesystem path. Both must fit in sun_path.
 */
#include "handover/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/text.hpp"

namespace mrvn::handover {

std::expected<UniqueFd, HandoverError> connect_systemd_notify_socket(std::string_view value) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(HandoverError::systemd_io("open systemd notify socket", IoError::last_os_error()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (value.starts_with('@')) {
    const auto name = value.substr(1);
    // The name must be 1 to sizeof(sun_path) - 1 bytes, because the leading NUL takes the first
    // byte.
    if (name.empty() || name.size() > sizeof(addr.sun_path) - 1) {
      return std::unexpected(HandoverError::systemd_io(
          "parse abstract NOTIFY_SOCKET", IoError::custom(IoKind::InvalidInput, "invalid abstract socket name")));
    }
    // Abstract names start with a NUL byte and are not NUL-terminated.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length counts the leading NUL and the name only; for example, "@abc" gives the offset
    // plus 4.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  } else {
    if (value.size() > sizeof(addr.sun_path) - 1) {
      return std::unexpected(HandoverError::systemd_io("connect systemd notify socket",
                                                       IoError::from_errno(ENAMETOOLONG)));
    }
    std::memcpy(addr.sun_path, value.data(), value.size());
    // The path length plus its terminator, which is already zero from addr{}.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + 1);
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return std::unexpected(HandoverError::systemd_io("connect systemd notify socket", IoError::last_os_error()));
  }
  return fd;
}

std::expected<void, HandoverError> notify_systemd_status(std::string_view text) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  // Without a socket, the status is silently dropped and the call succeeds.
  if (value == nullptr) return {};
  if (!text::is_valid_utf8(value)) return std::unexpected(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
  // A line break would start another assignment inside the datagram.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(HandoverError::systemd("systemd status must be one line"));
  }
  auto fd = connect_systemd_notify_socket(value);
  if (!fd) return std::unexpected(fd.error());
  const std::string datagram = "STATUS=" + std::string(text);
  if (::send(fd->get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(HandoverError::systemd_io("send systemd status notification", IoError::last_os_error()));
  }
  return {};
}

}  // namespace mrvn::handover
