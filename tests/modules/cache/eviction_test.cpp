/*
 * Tests the eviction-advice exchange. request_eviction_advice sends a worker request through the
 * context's outgoing channel and registers a waiter in the link's eviction_advice table. It then
 * resolves with the controller's allowed list once handle_controller_message delivers the matching
 * response. Each test spawns the request as a task under run_async and reads what was sent from
 * the fixture channel. It then answers, lets the time limit pass on a manual clock, or aborts the
 * task. On every path waiter_count must return to zero, and the request-id helper is checked to
 * end in a counter that rises by one per call.
 */
#include "modules/cache/eviction.hpp"

#include <gtest/gtest.h>

#include "connection/message_handler.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace asio = boost::asio;
using Allowed = std::vector<EvictionAllowedModel>;

class EvictionAdvice : public ::testing::Test {
 protected:
  // Counts the waiters still registered in the advice table. When the lock yields nothing, the
  // count is taken as zero.
  std::size_t waiter_count() {
    auto guard = link_.eviction_advice.table_for_test().lock();
    return guard ? (**guard).size() : 0;
  }

  // Each call replaces channel_, so capacity bounds how many outgoing messages can queue before a
  // send must wait. The clock is assigned after construction, so a test's ManualClock is the one
  // the request's time limit reads.
  module::ModuleContextPtr context(std::size_t capacity = 16, rt::ClockPtr clock = rt::process_clock()) {
    channel_ = std::make_unique<rt::Channel<module::WsMessage>>(rt::make_channel<module::WsMessage>(capacity));
    module::ModuleContext ctx{"node-7", {}, dir_.file("manifest.json"), {}, {}, channel_->sender,
                              std::make_shared<rt::Notify>(), {}, rt::process_clock()};
    ctx.clock = std::move(clock);
    return std::make_shared<const module::ModuleContext>(std::move(ctx));
  }

  testing::TempDir dir_;
  // Together with health_, handover_ and host_status_, this is the state handle_controller_message
  // takes; link_ also owns the eviction_advice table the request and the response meet in.
  connection::ControllerLinkTables link_;
  health::HealthState health_;
  handover::HandoverFlags handover_;
  // No GPU source is given; only a manifest summary reader backed by an empty cache.
  module::HostStatusSourcesPtr host_status_ = std::make_shared<const module::HostStatusSources>(
      module::HostStatusSources{.gpu = nullptr,
                                .manifest_summary = connection::new_manifest_summary_reader(
                                    std::make_shared<manifest::ManifestSummaryCache>())});
  std::unique_ptr<rt::Channel<module::WsMessage>> channel_;
};

TEST_F(EvictionAdvice, RoundTripsThroughTheMessageHandler) {
  auto ctx = context();
  // The first candidate has a 40-character revision, a real lastUsedAt and owned=true. The second
  // has no revision, lastUsedAt -1 and owned=false, so the payload check below covers a key being
  // omitted.
  const std::vector<EvictionCandidate> candidates{{"org/a", std::string(40, 'a'), 1.5, 1700000000000, true},
                                                  {"org/b", std::nullopt, 2.25, -1, false}};
  const Allowed allowed = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Allowed> {
    auto request = rt::spawn(ex, request_eviction_advice(link_.eviction_advice, ctx, "disk-0", candidates, 3.5, std::chrono::seconds(15)),
                             "advice");
    auto sent = co_await channel_->receiver.recv();
    // If the channel closes before anything arrives, a sentinel entry is returned so the final
    // comparison fails with a readable value instead of hanging.
    if (!sent) co_return Allowed{{"no request sent", {}}};
    EXPECT_EQ(sent->type, "worker:eviction_advice_request");
    // The request id travels inside the payload, not in the message envelope.
    EXPECT_FALSE(sent->requestId.has_value());
    EXPECT_GT(sent->timestamp, 0);
    const json::Value p = module::payload_of(*sent);
    const std::string id = p["requestId"];
    // Ids start with the context's node id and a dash, so ids from different nodes cannot collide.
    EXPECT_TRUE(id.starts_with("node-7-")) << id;
    // Checks the exact key order and shows that a missing revision leaves out the "revision" key
    // rather than writing null.
    EXPECT_EQ(p.dump(), R"({"requestId":")" + id + R"(","diskId":"disk-0","neededGb":3.5,"candidates":[)" +
                            R"({"hfRepo":"org/a","revision":")" + std::string(40, 'a') +
                            R"(","sizeGb":1.5,"lastUsedAt":1700000000000,"owned":true},)" +
                            R"({"hfRepo":"org/b","sizeGb":2.25,"lastUsedAt":-1,"owned":false}]})");
    // The controller answers.
    connection::CommandTaskList tasks;
    const std::string answer = R"({"type":"cmd:eviction_advice_response","payload":{"requestId":")" + id +
                               R"(","allowed":[{"hfRepo":"org/b"}]},"timestamp":1})";
    // The response is routed by its payload requestId to link_.eviction_advice, which completes
    // the waiting request. The handler's return here is expected to be false.
    EXPECT_FALSE(connection::handle_controller_message(answer, ctx, std::make_shared<module::ModuleRegistry>(), tasks,
                                                       link_, health_, host_status_, handover_, ex));
    // Joining after delivery returns the allowed list; a failed join gives an empty list, which
    // fails the comparison below.
    auto result = co_await std::move(request).join();
    co_return result ? *result : Allowed{};
  });
  // The response named only hfRepo, so the parsed entry carries no revision.
  EXPECT_EQ(allowed, (Allowed{{"org/b", std::nullopt}}));
  EXPECT_EQ(waiter_count(), 0u);
}

// With a 15 s limit on a manual clock, advance_when_sleeping waits until one task sleeps and then
// moves time by 15 s. That ends the wait with an empty answer and removes its waiter, so a later
// deliver for the same id finds nothing and returns false.
TEST_F(EvictionAdvice, AnswersEmptyAfterItsLimitAndDropsALateAnswer) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto ctx = context(16, clock);
  const Allowed allowed = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Allowed> {
    auto request = rt::spawn(ex, request_eviction_advice(link_.eviction_advice, ctx, "d", {}, 1.0, std::chrono::seconds(15)), "advice");
    auto sent = co_await channel_->receiver.recv();
    if (!sent) co_return Allowed{{"no request sent", {}}};
    // An empty candidate list is still sent, as an empty array.
    EXPECT_EQ(module::payload_of(*sent)["candidates"], json::Value::array());
    EXPECT_EQ(waiter_count(), 1u);
    co_await test::advance_when_sleeping(clock, 1, std::chrono::seconds(15));
    auto result = co_await std::move(request).join();
    EXPECT_EQ(waiter_count(), 0u);
    EXPECT_FALSE(link_.eviction_advice.deliver(module::payload_of(*sent)["requestId"], Allowed{{"late", {}}}));
    co_return result ? *result : Allowed{{"join failed", {}}};
  });
  EXPECT_TRUE(allowed.empty());
}

// A capacity-1 channel already holding a filler message, with no reader, keeps the request from
// being sent. The test proves the 15 s limit still ends the call with an empty list and leaves no
// waiter.
TEST_F(EvictionAdvice, AFullChannelStillEndsByTheLimit) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto ctx = context(1, clock);
  ASSERT_EQ(channel_->sender.try_send(module::WsMessage{"filler", {}, {}, 0}), rt::TrySendResult::Queued);
  const Allowed allowed = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Allowed> {
    auto request = rt::spawn(ex, request_eviction_advice(link_.eviction_advice, ctx, "d", {}, 1.0, std::chrono::seconds(15)), "advice");
    co_await test::advance_when_sleeping(clock, 1, std::chrono::seconds(15));
    auto result = co_await std::move(request).join();
    co_return result ? *result : Allowed{{"join failed", {}}};
  });
  EXPECT_TRUE(allowed.empty());
  EXPECT_EQ(waiter_count(), 0u);
}

// A one-hour limit means only abort() can end the request; abort must still unregister its waiter.
TEST_F(EvictionAdvice, AnAbandonedWaitRemovesItsWaiter) {
  auto ctx = context();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto request = rt::spawn(ex, request_eviction_advice(link_.eviction_advice, ctx, "d", {}, 1.0, std::chrono::hours(1)), "advice");
    (void)co_await channel_->receiver.recv();
    EXPECT_EQ(waiter_count(), 1u);
    request.abort();
    (void)co_await request.join();
  });
  EXPECT_EQ(waiter_count(), 0u);
}

TEST(EvictionRequestId, CountsUpPerRequest) {
  const std::string a = next_eviction_request_id("n");
  const std::string b = next_eviction_request_id("n");
  // Parses the number after the last dash: for "n-41", 41.
  const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(counter(b), counter(a) + 1);
  EXPECT_EQ(a.substr(0, 2), "n-");
  // A candidate without a revision serializes to four fields; with one, it serializes to five.
  EXPECT_EQ(eviction_candidate_value({"r", std::nullopt, 1.0, 2, false}).size(), 4u);
  EXPECT_EQ(eviction_candidate_value({"r", "v", 1.0, 2, false}).size(), 5u);
}

}  // namespace
}  // namespace mrvn::cache
