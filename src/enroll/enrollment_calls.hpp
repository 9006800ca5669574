// The enrollment operations that the daemon's start-up and identity
// recovery call, held as replaceable functions so that tests can script
// them, and the reading of a local enrollment token file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/discovery_messages.hpp"
#include "enroll/lan_enrollment.hpp"
#include "lib/io_error.hpp"
#include "lib/worker_error.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::enroll {

struct EnrollmentCalls {
  /// Token enrollment with (controller URL, token); stores the identity.
  std::function<boost::asio::awaitable<WorkerResult<void>>(std::string, std::string)> enroll_with_token;
  /// Directed discovery with (window, cluster, controller URLs, discovery port).
  std::function<boost::asio::awaitable<std::optional<discovery::DiscoveredController>>(
      rt::Duration, std::string, std::vector<std::string>, std::uint16_t)>
      discover_directed;
  /// LAN enrollment with (metadata, controller, cluster); stores the identity.
  std::function<boost::asio::awaitable<WorkerResult<void>>(HostMetadata, discovery::DiscoveredController,
                                                           std::string)>
      enroll_via_lan;
};

/// The real operations: `enroll_with_token` on the blocking pool,
/// `query_configured_controllers` and `enroll_via_lan_discovery` on `clock`.
EnrollmentCalls default_enrollment_calls(rt::ClockPtr clock);

/// The largest local enrollment file read; a token is far smaller.
inline constexpr std::size_t kMaxEnrollmentTokenFileBytes = 64 * 1024;

/// The token in a local enrollment file: the whole file, which must be
/// valid UTF-8 (InvalidData otherwise), with surrounding white space
/// removed; empty when nothing else is left. The file is opened without
/// blocking and without following a link at its last component, and read
/// only when it is a regular file of at most `kMaxEnrollmentTokenFileBytes`
/// (a link, FIFO, device or larger file fails with InvalidInput or
/// InvalidData saying so; a missing file keeps NotFound).
[[nodiscard]] IoResult<std::string> read_enrollment_token_file(const std::filesystem::path& path);

}  // namespace mrvn::enroll
