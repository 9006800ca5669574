/*
 * Reads the test NFS server's host, export path and two ports from the environment. The first
 * missing setting, or an export path that is not a local directory, is returned as an error. That
 * error ends with how to run the tests.
 */
#include "services/nfs_service.hpp"

#include <filesystem>

#include "lib/env.hpp"

namespace mrvn::testing {

namespace {

constexpr std::string_view kHowToRun =
    ": run these tests through ctest (fixture \"nfs\"), or start tests/services/nfs-start.sh RUN_DIR and run them "
    "through tests/services/nfs-exec.sh RUN_DIR";

std::unexpected<std::string> missing(std::string_view name) {
  return std::unexpected(std::string(name) + " is not set" + std::string(kHowToRun));
}

}  // namespace

std::expected<TestNfsServer, std::string> test_nfs_server() {
  TestNfsServer server;
  auto host = env::read_env_nonempty("MRVN_TEST_NFS_HOST");
  if (!host) return missing("MRVN_TEST_NFS_HOST");
  server.host = *host;
  auto export_path = env::read_env_nonempty("MRVN_TEST_NFS_EXPORT");
  if (!export_path) return missing("MRVN_TEST_NFS_EXPORT");
  server.export_path = *export_path;
  // A port that reads as 0, the default passed here, counts as not set.
  server.mount_port = env::read_env_u16("MRVN_TEST_NFS_MOUNT_PORT", 0);
  if (server.mount_port == 0) return missing("MRVN_TEST_NFS_MOUNT_PORT");
  server.nfs_port = env::read_env_u16("MRVN_TEST_NFS_PORT", 0);
  if (server.nfs_port == 0) return missing("MRVN_TEST_NFS_PORT");
  std::error_code ec;
  // The error_code overload keeps a failed check from throwing, so any failure reads as "not a
  // directory".
  if (!std::filesystem::is_directory(server.export_path, ec)) {
    return std::unexpected("the NFS export " + server.export_path + " is not a directory" + std::string(kHowToRun));
  }
  return server;
}

}  // namespace mrvn::testing
