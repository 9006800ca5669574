// The NFS version 3 client over libnfs's RPC layer: one TCP connection to
// the MOUNT service and one to the NFS service, each driven from the
// caller's executor through the connection's file descriptor (no thread of
// its own). AUTH_SYS with the machine name "gpu-morvane-worker" and the
// stamp "mrvn".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/origin/nfs/transport.hpp"

namespace mrvn::cache::origin::nfs {

inline constexpr std::string_view kAuthMachineName = "gpu-morvane-worker";
/// "mrvn" read as a big-endian 32-bit number.
inline constexpr std::uint32_t kAuthStamp = 0x6d72766eU;

struct MountTarget {
  std::string address;  // IP address text
  std::string export_path;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t mount_port = 0;  // 0: ask the portmapper
  std::uint16_t nfs_port = 0;    // 0: ask the portmapper
  bool privileged_port = true;
  std::uint16_t portmapper_port = 111;  // where ports are asked for
};

struct MountedExport {
  std::unique_ptr<NfsTransport> transport;
  FileHandle root;
};

/// Connects and MOUNTs; no time limit of its own (the caller bounds it).
/// Errors are the client's texts ("MNT3ERR_ACCES", "PROG_UNAVAIL", ...).
boost::asio::awaitable<std::expected<MountedExport, std::string>> mount_with_libnfs(MountTarget target);

}  // namespace mrvn::cache::origin::nfs
