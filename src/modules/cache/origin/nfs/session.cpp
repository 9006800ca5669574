/*
 * Opens and closes sessions with an NFS version 3 origin. open_nfs_origin_with resolves a host
 * name to one address off the event loop. It then mounts, trying with a privileged source port and
 * then once without, each try bounded by kMountAttemptLimit. Next it walks the subpath component
 * by component from the export root, and it takes the transfer sizes from FSINFO. close_nfs_origin
 * sends UMNT under kUnmountLimit, and the formatting helpers build the origin's label and the
 * mount failure text that appear in the error messages.
 */
#include "modules/cache/origin/nfs/session.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <optional>
#include <utility>
#include <vector>

#include "modules/cache/origin/nfs/calls.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

namespace asio = boost::asio;

// Strips every leading and trailing slash and keeps inner ones, e.g. "/srv/data/" gives "srv/data"
// and "///" gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// True when `host` parses as an IPv4 or IPv6 address text, in which case no name resolution is
// done.
bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Both members empty means the resolver succeeded yet no chosen address could be turned into text.
struct Resolved {
  std::optional<std::string> address;  // none: no address
  std::optional<std::string> error;
};

/// The first IPv4 address of `host`, else the first of any family.
Resolved resolve_host(std::string host, std::uint16_t port) {
  // No family is set in the hints, so both IPv4 and IPv6 results can come back; the port only
  // fills the service argument and is not part of the returned text.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // getaddrinfo fills `found` only on success, so this early return has nothing to free.
  if (rc != 0) return Resolved{std::nullopt, std::string(::gai_strerror(rc))};
  const addrinfo* chosen = nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  if (chosen == nullptr) chosen = found;
  Resolved out;
  if (chosen != nullptr) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = chosen->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
    // A failed conversion leaves `address` empty, which the caller reports as a host with no
    // address.
    if (::inet_ntop(chosen->ai_family, raw, text, sizeof text) != nullptr) out.address = text;
  }
  ::freeaddrinfo(found);
  return out;
}

asio::awaitable<std::expected<MountedExport, std::string>> mount_attempt(rt::ClockPtr clock, const NfsMountFn& mount,
                                                                         MountTarget target, std::string label) {
  // with_timeout yields nothing when the limit passes, otherwise the mount's own result; the
  // timeout text states the limit as 8 s.
  auto timed = co_await rt::with_timeout(std::move(clock), kMountAttemptLimit, mount(std::move(target)));
  if (!timed) co_return std::unexpected("nfs origin: " + label + " did not answer after 8s");
  if (!*timed) co_return std::unexpected(format_mount_failure(label, timed->error()));
  co_return std::move(**timed);
}

}  // namespace

std::string format_nfs_origin_url(const NfsOriginConfig& config) {
  std::string label = "nfs://" + config.host + "/" + std::string(trim_slashes(config.exportPath));
  if (config.subpath) label += "/" + std::string(trim_slashes(*config.subpath));
  return label;
}

std::uint32_t clamp_transfer_size(std::uint32_t advertised) {
  // Examples: 0 gives 262144, 2097152 gives 1048576, 65536 stays 65536.
  if (advertised == 0) return kDefaultTransferSize;
  return std::min(advertised, kMaxTransferSize);
}

std::string format_mount_failure(const std::string& label, const std::string& client_error) {
  std::string hint;
  // At most one hint is added, whichever spelling of a missing or mismatched program the client
  // error holds.
  for (std::string_view needle : {"PROG_UNAVAIL", "ProgUnavail", "PROG_MISMATCH", "ProgMismatch"}) {
    if (client_error.find(needle) != std::string::npos) {
      hint = " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted path instead)";
      break;
    }
  }
  return "nfs origin: mount " + label + " failed: " + client_error + hint;
}

asio::awaitable<std::expected<NfsOriginSession, std::string>> open_nfs_origin(NfsOriginConfig config,
                                                                              rt::ClockPtr clock) {
  NfsMountFn mount = [](MountTarget target) { return mount_with_libnfs(std::move(target)); };
  co_return co_await open_nfs_origin_with(std::move(config), std::move(mount), std::move(clock));
}

asio::awaitable<std::expected<NfsOriginSession, std::string>> open_nfs_origin_with(NfsOriginConfig config,
                                                                                   NfsMountFn mount,
                                                                                   rt::ClockPtr clock) {
  const std::string label = format_nfs_origin_url(config);
  std::string address = config.host;
  if (!is_ip_literal(config.host)) {
    // The NFS port, 2049 when unset, serves only as the resolver's service argument.
    const std::uint16_t port = config.nfsPort.value_or(2049);
    // getaddrinfo blocks, so it runs through rt::offload rather than on the coroutine.
    Resolved resolved = co_await rt::offload([](std::string host, std::uint16_t p) { return resolve_host(std::move(host), p); },
                                             config.host, port);
    if (resolved.error) co_return std::unexpected("nfs origin: resolve host " + config.host + ": " + *resolved.error);
    if (!resolved.address) co_return std::unexpected("nfs origin: host " + config.host + " has no address");
    address = *resolved.address;
  }

  MountTarget target;
  target.address = address;
  target.export_path = config.exportPath;
  target.uid = config.uid.value_or(0);
  target.gid = config.gid.value_or(0);
  // Unset ports stay 0 in the target, and an unset uid or gid becomes 0.
  target.mount_port = config.mountPort.value_or(0);
  target.nfs_port = config.nfsPort.value_or(0);
  target.privileged_port = true;
  auto mounted = co_await mount_attempt(clock, mount, target, label);
  // The retry without a privileged source port reports only its own error; the first attempt's
  // error is dropped.
  if (!mounted) {
    target.privileged_port = false;
    mounted = co_await mount_attempt(clock, mount, target, label);
    if (!mounted) co_return std::unexpected(mounted.error());
  }

  NfsOriginSession session(std::move(clock));
  session.connection = std::move(mounted->transport);
  session.root_handle = std::move(mounted->root);
  if (config.subpath) {
    std::string_view rest = *config.subpath;
    // Empty components are skipped, so "a//b/" walks a then b; each lookup starts from the handle
    // the previous one found, leaving root_handle at the subpath itself.
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string component(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (component.empty()) continue;
      auto found = co_await lookup_nfs_entry(session, session.root_handle, component);
      // A failed open drops the connection without UMNT.
      if (!found) co_return std::unexpected(found.error());
      if (!*found) {
        co_return std::unexpected("nfs origin: subpath component \"" + component + "\" not found under " + label);
      }
      session.root_handle = std::move(**found);
    }
  }
  // Without an answer the sizes stay at their defaults.
  auto info = co_await call_nfs_fsinfo(session);
  // FSINFO's pair is taken as read size then write size, each clamped.
  if (info) {
    session.read_size = clamp_transfer_size(info->first);
    session.write_size = clamp_transfer_size(info->second);
  }
  co_return session;
}

asio::awaitable<void> close_nfs_origin(NfsOriginSession session) {
  // A session without a connection has nothing to unmount; in every case the session and its
  // transport are released when this coroutine ends.
  if (!session.connection) co_return;
  (void)co_await rt::with_timeout(session.clock, kUnmountLimit, session.connection->unmount());
}

}  // namespace mrvn::cache::origin::nfs
