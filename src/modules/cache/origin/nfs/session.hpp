// A session with an NFS version 3 origin: the export mounted over TCP,
// walked down to the configured subpath, with the server's transfer sizes.
// Sessions are never pooled: each user opens its own, makes its calls one
// at a time and closes it.
//
//   auto session = co_await open_nfs_origin(config, clock);
//   if (!session) return session.error();
//   auto entries = co_await list_nfs_dir(*session, session->root_handle);
//   co_await close_nfs_origin(std::move(*session));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/origin/nfs/libnfs_transport.hpp"
#include "modules/cache/origin/nfs/transport.hpp"
#include "modules/manifest/manifest.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::cache::origin::nfs {

using NfsOriginConfig = manifest::SharedOrigin::Nfs;

inline constexpr rt::Duration kMountAttemptLimit = std::chrono::seconds(8);
inline constexpr rt::Duration kCallLimit = std::chrono::seconds(20);
inline constexpr rt::Duration kUnmountLimit = std::chrono::seconds(2);
inline constexpr std::uint32_t kDefaultTransferSize = 262144;
inline constexpr std::uint32_t kMaxTransferSize = 1048576;

struct NfsOriginSession {
  explicit NfsOriginSession(rt::ClockPtr c) : clock(std::move(c)) {}

  std::unique_ptr<NfsTransport> connection;
  FileHandle root_handle;
  std::uint32_t read_size = kDefaultTransferSize;
  std::uint32_t write_size = kDefaultTransferSize;
  /// The clock of the call limits.
  rt::ClockPtr clock;
};

/// One mount attempt (connection and MOUNT), unbounded; tests replace it.
using NfsMountFn = std::function<boost::asio::awaitable<std::expected<MountedExport, std::string>>(MountTarget)>;

/// Opens a session: resolves the host (IPv4 first), mounts (a privileged
/// source port first, then once more without), looks up the subpath and
/// asks FSINFO for the sizes, each step limited on `clock`. Errors are the
/// "nfs origin..." texts.
boost::asio::awaitable<std::expected<NfsOriginSession, std::string>> open_nfs_origin(NfsOriginConfig config,
                                                                                      rt::ClockPtr clock);
/// The same with another mount step (tests).
boost::asio::awaitable<std::expected<NfsOriginSession, std::string>> open_nfs_origin_with(
    NfsOriginConfig config, NfsMountFn mount, rt::ClockPtr clock);

/// UMNT under 2 s, outcome ignored; then the session is released.
boost::asio::awaitable<void> close_nfs_origin(NfsOriginSession session);

/// "nfs://{host}/{export}/{subpath}" (or without the subpath), export and
/// subpath without leading or trailing "/".
std::string format_nfs_origin_url(const NfsOriginConfig& config);

/// FSINFO sizes: 0 gives 256 KiB, above 1 MiB gives 1 MiB.
std::uint32_t clamp_transfer_size(std::uint32_t advertised);

/// The mount failure text with the NFSv4-only hint when the client names a
/// missing or mismatched RPC program.
std::string format_mount_failure(const std::string& label, const std::string& client_error);

}  // namespace mrvn::cache::origin::nfs
