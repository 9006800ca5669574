// The striped read against a test server that is restarted while it reads
// (tests/services/nfs-restart.sh): these tests take the server away and run
// while no other test runs.
#include "support/build_paths.hpp"
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/engine_relay_in_flight.hpp"
#include "gateway/engine_route_table.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/origin/nfs/calls.hpp"
#include "modules/cache/origin/nfs/read.hpp"
#include "origin_nfs_fixture.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"

namespace mrvn::cache::origin::nfs::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The server is restarted once the writer has put 16 MiB of a 96 MiB file
// in place; a pacer holds the writer to 24 MB/s so that the readers (at most
// 32 stripes ahead of it) are mid-file when the server goes. The client
// tries to reconnect once, while the server is still down, so the read
// fails with "nfs origin read: RPC ERROR: Failed to reconnect async" (a
// server back within that attempt would let it complete instead). It never
// succeeds short or with other bytes, and leaves the stripes written before
// the failure in order, so that a second striped read from the
// destination's length completes the file against the restarted server.
TEST_F(NfsOriginTest, ServerRestartMidStripeFailsCleanlyAndTheReadResumes) {
  constexpr std::uint64_t kBytes = 96ull << 20;
  constexpr std::uint64_t kRestartAt = 16ull << 20;
  const std::string content = random_bytes(kBytes, 13);
  mrvn::testing::write_text((dir() / "restart.bin").string(), content);
  mrvn::testing::TempDir local;
  const fs::path dest = local.path() / "restart.part";
  const fs::path run_dir = fs::path(server().export_path).parent_path();

  std::thread restarter;
  mrvn::testing::ProcessResult restarted;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{restarter};
  std::uint64_t written = 0;
  ReadProgress progress = [&](int, std::uint64_t bytes) {
    written += bytes;
    if (written >= kRestartAt && !restarter.joinable()) {
      restarter = std::thread([&restarted, run_dir] {
        restarted = mrvn::testing::run_process(
            {.argv = {std::string(mrvn::build_paths::services_dir) + "/nfs-restart.sh", run_dir.string()}},
            std::chrono::seconds(60));
      });
    }
  };
  auto pacer = bandwidth::new_transfer_pacer(
      std::make_shared<traffic::TrafficGate>(std::make_shared<gateway::EngineRouteTable>(),
                                             std::make_shared<gateway::EngineRelayCounter>(), rt::process_clock()));
  pacer->set_limit(24'000'000);

  std::string first_error;
  std::uint64_t left_behind = 0;
  auto outcome = mrvn::test::run_async(
      [&](auto) -> asio::awaitable<std::string> {
        auto session = co_await open_nfs_origin(config(), clock());
        if (!session) co_return session.error();
        auto file = co_await call_nfs_lookup(*session, session->root_handle, "restart.bin");
        co_await close_nfs_origin(std::move(*session));
        if (!file || !*file) co_return "lookup failed";
        const FileHandle handle = (*file)->handle;
        auto first = co_await read_nfs_file_striped(config(), clock(), handle, 0, kBytes, dest, pacer, progress);
        first_error = first ? std::string("completed") : first.error();
        // The caller's retry: wait for the server, then resume.
        if (restarter.joinable()) restarter.join();
        std::error_code ec;
        left_behind = fs::file_size(dest, ec);
        pacer->set_limit(0);
        auto resumed =
            co_await read_nfs_file_striped(config(), clock(), handle, left_behind, kBytes, dest, pacer, nullptr);
        co_return resumed ? std::string() : resumed.error();
      },
      {.deadline = std::chrono::seconds(120)});
  ASSERT_EQ(restarted.exit_code, 0) << restarted.err;
  RecordProperty("first_read", first_error);
  RecordProperty("left_behind", std::to_string(left_behind));
  if (first_error == "completed") {
    EXPECT_EQ(left_behind, kBytes);
  } else {
    EXPECT_TRUE(first_error.starts_with("nfs origin ")) << first_error;
    // What the failed read left: whole stripes (checked below to be the
    // file's own bytes, in order).
    EXPECT_GE(left_behind, kRestartAt);
    EXPECT_LT(left_behind, kBytes);
    EXPECT_EQ(left_behind % kStripeBytes, 0u);
  }
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(read_all(dest) == content);
}

}  // namespace
}  // namespace mrvn::cache::origin::nfs::test
