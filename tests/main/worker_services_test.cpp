#include "main/worker_services.hpp"

#include <gtest/gtest.h>

#include "gpu/nvml_gpu_backend.hpp"
#include "modules/staging/launch/launch_recipe.hpp"

namespace mrvn::daemon {
namespace {

TEST(WorkerServices, TheEngineLaunchChecksItsBindMountSource) {
  const auto services =
      build_worker_services(rt::process_clock(), gpu::new_unavailable_gpu_backend("no GPU in this test"));
  ASSERT_TRUE(services.staging->launch);
  const auto& check = services.staging->launch->steps.check_bind_mount;
  ASSERT_TRUE(check);
  const auto refused = check("/etc", "/models");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "\"/etc\" is at or under the system directory /etc");
  EXPECT_EQ(refused.error().kind_code, std::nullopt);
  EXPECT_EQ(check("/var/lib", "/models"), (staging::runtime::ModelMount{"/var/lib", "/models"}));
}

}  // namespace
}  // namespace mrvn::daemon
