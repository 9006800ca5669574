/*
 * Builds the production set of enrollment operations. Token enrollment is offloaded to the
 * blocking pool, and the two discovery-based calls are bound to one clock. Also reads a local
 * enrollment token file, translating the file layer's errors into messages about what the file
 * must be.
 */
#include "enroll/enrollment_calls.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "discovery/discovery_client.hpp"
#include "enroll/token_enrollment.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::enroll {
namespace {

namespace asio = boost::asio;

// A plain function whose address rt::offload takes; it only forwards to the blocking
// enroll_with_token.
WorkerResult<void> enroll_with_token_blocking(std::string controller_url, std::string token) {
  return enroll_with_token(controller_url, token);
}

asio::awaitable<WorkerResult<void>> offload_token_enrollment(std::string controller_url, std::string token) {
  // The strings are moved into the offloaded call. Awaiting it suspends this coroutine until the
  // blocking pool finishes the call.
  auto call = rt::offload(&enroll_with_token_blocking, std::move(controller_url), std::move(token));
  co_return co_await std::move(call);
}

}  // namespace

EnrollmentCalls default_enrollment_calls(rt::ClockPtr clock) {
  EnrollmentCalls calls;
  calls.enroll_with_token = &offload_token_enrollment;
  // Each lambda captures its own copy of the clock pointer, so the returned calls keep using it
  // after this function returns.
  calls.discover_directed = [clock](rt::Duration window, std::string cluster, std::vector<std::string> addresses,
                                   std::uint16_t port) {
    return discovery::query_configured_controllers(clock, window, std::move(cluster), std::move(addresses), port);
  };
  calls.enroll_via_lan = [clock](HostMetadata metadata, discovery::DiscoveredController controller,
                                 std::string cluster) {
    return enroll_via_lan_discovery(clock, std::move(metadata), std::move(controller), std::move(cluster));
  };
  return calls;
}

IoResult<std::string> read_enrollment_token_file(const std::filesystem::path& path) {
  // Links are not followed here, and an ELOOP error from this read is reported below as the file
  // being a symbolic link.
  auto content = files::read_small_regular_file(path, kMaxEnrollmentTokenFileBytes, files::FollowLinks::No);
  if (!content) {
    const IoError& error = content.error();
    if (error.raw_os_error() == ELOOP) {
      return std::unexpected(IoError::custom(
          IoKind::InvalidInput, "the enrollment file is a symbolic link, which is not followed: publish the token as a "
                                "regular file"));
    }
    // A directory reads as the system says, as reading one would.
    struct stat st {};
    // The directory check comes before the kind mapping, so a directory reports EISDIR rather than
    // the generic regular-file message.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (error.kind() == IoKind::InvalidInput || error.kind() == IoKind::InvalidData) {
      return std::unexpected(IoError::with_context(
          "the enrollment file must be a regular file of at most " + std::to_string(kMaxEnrollmentTokenFileBytes) +
              " bytes",
          error));
    }
    return std::unexpected(error);
  }
  if (!text::is_valid_utf8(*content)) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  // Example: "abc\n" gives "abc", and a file of only white space gives an empty token.
  return std::string(text::trim_unicode(*content));
}

}  // namespace mrvn::enroll
