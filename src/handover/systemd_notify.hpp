// Notifications to the service manager over NOTIFY_SOCKET.
#pragma once

#include <expected>
#include <string_view>

#include "handover/handover_error.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::handover {

/// A connected Unix datagram socket for a NOTIFY_SOCKET value: "@name" is an
/// abstract socket, anything else a path.
[[nodiscard]] std::expected<UniqueFd, HandoverError> connect_systemd_notify_socket(std::string_view value);

/// Sends "STATUS={text}" when NOTIFY_SOCKET is set; success without it.
[[nodiscard]] std::expected<void, HandoverError> notify_systemd_status(std::string_view text);

}  // namespace mrvn::handover
