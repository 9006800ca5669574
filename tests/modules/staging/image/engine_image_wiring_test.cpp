// The stage command's and the launch's engine image step reach engine image
// staging with the services the composition root gave after construction.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "modules/staging/launch/launch_recipe.hpp"
#include "modules/staging/staging_module.hpp"
#include "runtime/channel.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

TEST(EngineImageWiring, StageAndLaunchStepsUseTheServicesDockerClient) {
  testing::TempDir dir;
  auto services = new_standalone_staging_services(std::make_shared<rt::RealClock>());
  ASSERT_TRUE(services->stage_engine_image);
  // Given after the stage step was made, before the launch's services, as
  // the composition root does.
  const std::string refused = "docker socket unavailable: not here";
  services->engine_images.docker = std::make_shared<const docker::DockerConnection>(std::unexpected(refused));
  auto launch = new_launch_services(*services, std::make_shared<gateway::EngineRouteTable>());
  ASSERT_TRUE(launch->steps.stage_engine_image);

  auto channel = rt::make_channel<module::WsMessage>(16);
  auto results = test::run_async([&](boost::asio::any_io_executor ex)
                                     -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-a", .runtime_dir = dir.path() / "run", .outbound = channel.sender, .executor = ex,
        .clock = rt::process_clock()});
    StageEngine engine;
    engine.dockerImage = "mrvn-test/busybox:latest";
    std::string operation_id = "op-1";
    auto staged = co_await services->stage_engine_image(ctx, std::move(engine), std::move(operation_id));
    std::string image = "mrvn-test/busybox:latest";
    std::optional<LanRegistrySource> none;
    auto launched = co_await launch->steps.stage_engine_image(std::move(image), std::move(none), ctx);
    co_return std::pair<std::string, std::string>(staged ? "" : staged.error().to_string(),
                                                  launched ? "" : launched.error());
  });
  EXPECT_EQ(results.first, refused);
  EXPECT_EQ(results.second, refused);
  // Refused before anything was marked.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "run" / "image-use"));
}

}  // namespace
}  // namespace mrvn::staging
