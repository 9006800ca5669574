/*
 * Builds the worker's services with no reachable Docker daemon and no GPU, then runs the engine
 * launch's bind-mount check on three host roots. A system directory and a tree holding
 * container-runtime data are refused, and a fresh temporary directory is accepted.
 */
#include "main/worker_services.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "gpu/nvml_gpu_backend.hpp"
#include "modules/staging/launch/launch_recipe.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TEST(WorkerServices, TheEngineLaunchChecksItsBindMountSource) {
  mrvn::testing::TempDir dir;
  test::ScopedEnv env;
  // The socket lies in the temporary directory and is never created, so no daemon can answer.
  env.set("DOCKER_HOST", "unix://" + (dir.path() / "no-docker.sock").string());
  const auto services =
      build_worker_services(rt::process_clock(), gpu::new_unavailable_gpu_backend("no GPU in this test"));
  ASSERT_TRUE(services.staging->launch);
  const auto& check = services.staging->launch->steps.check_bind_mount;
  ASSERT_TRUE(check);
  const auto judge = [&](std::string host_root) {
    return test::run_async([&](asio::any_io_executor) { return check(host_root, "/models"); });
  };
  const auto refused = judge("/etc");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "\"/etc\" is at or under the system directory /etc");
  // A policy refusal carries no kind code, only its message.
  EXPECT_EQ(refused.error().kind_code, std::nullopt);
  // Docker's data directory is in it; a daemon that cannot be asked keeps
  // the host's trees.
  const auto lib = judge("/var/lib/.");
  ASSERT_FALSE(lib.has_value());
  EXPECT_EQ(lib.error().message, "\"/var/lib\" contains the system directory /var/lib/containerd");
  // The path is canonicalized so the expected strings compare in resolved form. The hub
  // subdirectory must exist before the check runs.
  const fs::path disk = fs::canonical(dir.path());
  fs::create_directory(disk / "hub");
  // An accepted root pairs the host root with /models and its hub subdirectory with /models/hub.
  EXPECT_EQ(judge(disk.string()),
            (staging::runtime::ModelMount{disk.string(), "/models", (disk / "hub").string(), "/models/hub"}));
}

}  // namespace
}  // namespace mrvn::daemon
