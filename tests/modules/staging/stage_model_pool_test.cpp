// A stage's file-system work runs on the blocking pool: with the pool's only
// thread stalled (a disk that hangs), the stage waits and the runtime thread
// it shares with the session goes on answering.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/layout.hpp"
#include "modules/staging/model/stage_model.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/installed_pool.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stages a model found only in the read-only referenced cache while the one-thread blocking pool
// is held by a task waiting on a promise. The stage is spawned on the run_async executor, and
// short sleeps on that same executor show it keeps running other coroutines while the stage stays
// unfinished. Setting the promise frees the pool and the stage is joined. The linked file is then
// checked on the primary disk after run_async returns.
TEST(StageModelOnThePool, AStalledPoolHoldsTheStageNotTheRuntime) {
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  const fs::path referenced = dir.path() / "referenced";
  fs::create_directories(primary);
  fs::create_directories(referenced);
  testing::write_text(dir.file("manifest.json"), R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" +
                                                     primary.string() + R"("},{"hostPath":")" + referenced.string() +
                                                     R"(","readOnly":true}]})");
  const std::string revision = cache::test::revision_of('a');
  // Present only in the referenced cache, so staging has to link it into primary.
  cache::test::make_repo(referenced, "acme/stalled", revision, {{"w.gguf", 100}});

  rt::BlockingPool pool(1);
  ::mrvn::test::InstalledPool installed(pool);
  std::promise<void> disk_back;
  // Holds the pool's only thread until disk_back is set, so any work submitted later waits behind
  // it.
  pool.submit([back = disk_back.get_future().share()] { back.wait(); });

  auto outbound = rt::make_channel<module::WsMessage>(256);
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    ModelStageRequest request;
    request.ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = dir.file("manifest.json"), .outbound = outbound.sender, .executor = ex,
        .clock = rt::process_clock()});
    request.model.hfRepo = "acme/stalled";
    request.model.source = "hf";
    request.model.downloadable = true;
    auto environment = std::make_shared<StageModelEnvironment>();
    environment->cache = std::make_shared<cache::CacheTables>(rt::process_clock());
    request.environment = environment;
    auto stage = rt::spawn(ex, stage_model(std::move(request)), "stage");
    // Other coroutines on the same thread keep their turns while the stage
    // waits for the disk.
    int turns = 0;
    // Twenty 2 ms sleeps, about 40 ms in all, each resumed on the executor the stage shares.
    for (; turns < 20; ++turns) co_await rt::sleep_for(2ms);
    EXPECT_EQ(turns, 20);
    EXPECT_FALSE(stage.is_finished());
    // No hub directory exists yet, because the stage's file work is still queued behind the
    // stalled task.
    EXPECT_FALSE(fs::exists(cache::join_hub_dir(primary)));

    disk_back.set_value();
    // The outer layer is the join's result; the inner one is the expected that stage_model
    // returns.
    auto staged = co_await std::move(stage).join();
    CO_ASSERT_TRUE(staged.has_value());
    CO_ASSERT_TRUE(staged->has_value());
    EXPECT_EQ((*staged)->host_root, primary);
  });
  EXPECT_EQ(fs::file_size(cache::join_hub_repo_dir(primary, "acme/stalled") / "snapshots" / revision / "w.gguf"), 100u);
}

}  // namespace
}  // namespace mrvn::staging
