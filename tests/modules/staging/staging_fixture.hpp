// Shared steps of the staging tests: a node manifest with two cache disks,
// and an outside change of the primary hub that the watcher must announce.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "module/ws_message.hpp"
#include "modules/cache/hub_fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"

namespace mrvn::staging::test {

/// Manifest text: `primary` as the writable disk, then `read_only` (which
/// need not exist).
inline std::string two_disk_manifest(const std::filesystem::path& primary, const std::filesystem::path& read_only) {
  return R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + primary.string() + R"("},{"hostPath":")" +
         read_only.string() + R"(","readOnly":true}]})";
}

/// With the watcher of `primary` running: another program adds acme/m7;
/// once the watcher's burst timer is the clock's `sleepers`-th sleeper,
/// 2 s pass and the announcement must arrive with reason "external".
inline boost::asio::awaitable<void> expect_external_repository_announced(
    boost::asio::any_io_executor ex, std::filesystem::path primary, std::shared_ptr<rt::ManualClock> clock,
    std::size_t sleepers, rt::Receiver<module::WsMessage>* events) {
  using namespace std::chrono_literals;
  // Let the watch settle on the hub before changing it.
  boost::asio::steady_timer pause(ex, 200ms);
  co_await pause.async_wait(boost::asio::use_awaitable);
  cache::test::make_repo(primary, "acme/m7", cache::test::revision_of('c'), {{"w.gguf", 10}});
  auto burst = [&clock, sleepers] { return clock->sleeper_count() == sleepers; };
  co_await mrvn::test::eventually(burst);
  pause.expires_after(200ms);
  co_await pause.async_wait(boost::asio::use_awaitable);
  clock->advance(2s);
  auto event = co_await events->recv();
  EXPECT_TRUE(event.has_value());
  if (event) {
    EXPECT_EQ(event->type, "worker:models_event");
    EXPECT_EQ(module::payload_of(*event)["reason"], "external");
    EXPECT_EQ(module::payload_of(*event)["added"][0]["hfRepo"], "acme/m7");
    EXPECT_EQ(module::payload_of(*event)["added"][0]["quants"], json::Value({"w.gguf"}));
  }
}

}  // namespace mrvn::staging::test
