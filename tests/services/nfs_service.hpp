// The test run's private NFSv3 server (tests/services/nfs-start.sh) as the
// tests of `mrvn_nfs_test` see it from inside its network namespace.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace mrvn::testing {

struct TestNfsServer {
  /// The server's address (127.0.0.1 of the namespace).
  std::string host;
  /// The path given to MOUNT; also the exported directory on this machine,
  /// where tests may prepare and inspect files directly.
  std::string export_path;
  std::uint16_t mount_port = 0;
  std::uint16_t nfs_port = 0;
};

/// The server named by MRVN_TEST_NFS_HOST, MRVN_TEST_NFS_EXPORT,
/// MRVN_TEST_NFS_MOUNT_PORT and MRVN_TEST_NFS_PORT, or why it cannot be
/// used (tests fail on that, they never skip).
std::expected<TestNfsServer, std::string> test_nfs_server();

}  // namespace mrvn::testing
