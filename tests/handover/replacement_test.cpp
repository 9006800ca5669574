#include "handover/replacement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "handover/abort_finalization.hpp"
#include "handover/process_identity.hpp"
#include "module/ws_message.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enum HandoverState;

class ReplacementSide : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("MRVN_RUNTIME_DIR", dir_.path().string());
    env_.set("MRVN_HANDOVER_GENERATION", "gen-1");
    env_.set("MRVN_HANDOVER_TOKEN", "tok-1");
    env_.set("MRVN_HANDOVER_GATEWAY_PORT", "8302");
    env_.set("MRVN_HANDOVER_OLD_PID", std::to_string(::getpid()));
    env_.unset("NOTIFY_SOCKET");
    env_.unset("INVOCATION_ID");
    auto read = read_handover_env();
    ASSERT_TRUE(read);
    handover_env_ = *read;
  }

  fs::path record_path() const { return dir_.path() / kHandoverRecordFile; }
  fs::path claim_path() const { return dir_.path() / kHandoverClaimFile; }

  HandoverRecord prepared() const {
    HandoverRecord r;
    r.generation = "gen-1";
    r.token = "tok-1";
    r.expected_artifact_sha256 = "ab12";
    r.old_pid = static_cast<std::uint32_t>(::getpid());
    r.old_start_ticks = *read_process_start_ticks(r.old_pid);
    r.gateway_port = 8302;
    r.old_gateway_port = 8300;
    r.created_at_ms = 1000;
    r.expires_at_ms = 601000;
    r.state = Prepared;
    return r;
  }

  void put(const HandoverRecord& r) { ASSERT_TRUE(persist_handover_record(record_path(), r)); }
  HandoverRecord stored() const {
    auto r = read_handover_record(record_path());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : HandoverRecord{};
  }

  test::ScopedEnv env_;
  testing::TempDir dir_;
  HandoverEnv handover_env_;
};

TEST_F(ReplacementSide, ClaimRecordsTheReplacementAndWritesTheClaim) {
  put(prepared());
  const auto claimed = claim_handover_authorization(dir_.path(), handover_env_, "ab12", 601000);
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  const HandoverRecord r = stored();
  EXPECT_EQ(r.state, Claimed);
  EXPECT_EQ(r.replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(r.replacement_start_ticks, read_process_start_ticks(::getpid()));
  EXPECT_EQ(r.token, "tok-1");
  EXPECT_EQ(testing::read_text(claim_path().string()), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(claim_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReplacementSide, ClaimIsRefusedUnlessEverythingMatches) {
  const std::string refused = "handover authorization does not match the live lock holder and replacement";
  struct Case {
    const char* name;
    std::function<void(HandoverRecord&)> change;
    std::int64_t now_ms;
    std::string sha;
  };
  const Case cases[] = {
      {"already claimed state", [](HandoverRecord& r) { r.state = Claimed; }, 1000, "ab12"},
      {"expired a millisecond ago", [](HandoverRecord&) {}, 601001, "ab12"},
      {"digest differs in case", [](HandoverRecord&) {}, 1000, "AB12"},
      {"other generation", [](HandoverRecord& r) { r.generation = "gen-2"; }, 1000, "ab12"},
      {"other token", [](HandoverRecord& r) { r.token = "tok-2"; }, 1000, "ab12"},
      {"other old pid", [](HandoverRecord& r) { r.old_pid += 1; }, 1000, "ab12"},
      {"other gateway port", [](HandoverRecord& r) { r.gateway_port = 8300; }, 1000, "ab12"},
      {"old process gone (reused pid)", [](HandoverRecord& r) { r.old_start_ticks += 1; }, 1000, "ab12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverRecord r = prepared();
    c.change(r);
    put(r);
    const auto claimed = claim_handover_authorization(dir_.path(), handover_env_, c.sha, c.now_ms);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().to_string(), refused);
    EXPECT_EQ(stored(), r);
    EXPECT_FALSE(fs::exists(claim_path()));
  }
  // A claim file left by another replacement.
  put(prepared());
  testing::write_text(claim_path().string(), "1\n");
  const auto second = claim_handover_authorization(dir_.path(), handover_env_, "ab12", 1000);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().to_string().starts_with("handover authorization was already claimed: "));
  EXPECT_EQ(stored().state, Prepared);
  // A record that is not private.
  ::chmod(record_path().c_str(), 0644);
  fs::remove(claim_path());
  const auto open = claim_handover_authorization(dir_.path(), handover_env_, "ab12", 1000);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().to_string(),
            "handover record must be a private, singly-linked regular file owned by root or the effective user");
}

HandoverResult<void> wait_finalized(const fs::path& dir, rt::Duration limit) {
  return test::run_async([&](auto) -> asio::awaitable<HandoverResult<void>> {
    auto waiting = wait_abort_finalized(dir, "gen-1", limit, 20ms);
    co_return co_await std::move(waiting);
  });
}

TEST_F(ReplacementSide, WaitForTheAbortFinalization) {
  HandoverRecord r = prepared();
  struct Case {
    HandoverState state;
    std::string generation;
    std::string error;
  };
  const Case cases[] = {
      {AbortFinalized, "gen-1", ""},
      {Complete, "gen-1", "handover state complete cannot wait for abort finalization"},
      {AbortFinalized, "gen-2", "handover record was replaced by another generation"},
      {OldResumed, "gen-1",
       "timed out after 0.2s waiting for the old generation to finalize the abort in handover generation gen-1 (last "
       "state: old_resumed); keep the replacement gateway active and retry finalization from the controller"},
  };
  for (const Case& c : cases) {
    r.state = c.state;
    r.generation = c.generation;
    put(r);
    const auto waited = wait_finalized(dir_.path(), 200ms);
    EXPECT_EQ(waited ? std::string() : waited.error().to_string(), c.error) << handover_state_text(c.state);
  }
  // Finalised while the replacement waits.
  r.generation = "gen-1";
  r.state = AbortRequested;
  put(r);
  std::thread old_generation([&] {
    std::this_thread::sleep_for(150ms);
    HandoverRecord finalized = r;
    finalized.state = AbortFinalized;
    EXPECT_TRUE(persist_handover_record(record_path(), finalized));
  });
  const auto waited = wait_finalized(dir_.path(), 10s);
  old_generation.join();
  EXPECT_TRUE(waited) << waited.error().to_string();
  fs::remove(record_path());
  const auto missing = wait_finalized(dir_.path(), 200ms);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("read handover record: ")) << missing.error().to_string();
}

HandoverResult<HandoverRecord> failing_read(const fs::path&) { throw std::runtime_error("no thread left to read"); }

TEST_F(ReplacementSide, AFailingRecordReadEndsTheAbortWaitAsABackgroundTaskFailure) {
  HandoverRecord r = prepared();
  r.state = AbortRequested;
  put(r);
  const auto waited = test::run_async([&](auto) -> asio::awaitable<HandoverResult<void>> {
    auto waiting = wait_abort_finalized(dir_.path(), "gen-1", 10s, 20ms, failing_read);
    co_return co_await std::move(waiting);
  });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), HandoverError::Kind::RecordIo);
  EXPECT_EQ(waited.error().to_string(), "background task failed: no thread left to read");
  EXPECT_EQ(stored().state, AbortRequested);
}

struct EventContext {
  rt::Channel<module::WsMessage> channel = rt::make_channel<module::WsMessage>(16);
  module::ModuleContextPtr ctx = std::make_shared<const module::ModuleContext>(
      module::ModuleContext{"node-7", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), {}});

  std::vector<std::pair<std::string, json::Value>> events() {
    std::vector<std::pair<std::string, json::Value>> out;
    while (auto m = channel.receiver.try_recv()) out.emplace_back(m->type, module::payload_of(*m));
    return out;
  }
};

void finalize(const fs::path& dir, std::optional<ProcessIdentity> replacement, const module::ModuleContextPtr& ctx,
              rt::Duration limit = 10s) {
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto finalizing = finalize_handover_abort(dir, "gen-1", replacement, ctx, 3, limit);
    co_await std::move(finalizing);
  });
}

TEST_F(ReplacementSide, AbortFinalizationWaitsForTheReplacementThenRemovesTheRecord) {
  EventContext events;
  HandoverRecord r = prepared();
  r.state = AbortFinalized;
  put(r);
  // A replacement that is still running keeps the record until the limit.
  const ProcessIdentity self{static_cast<std::uint32_t>(::getpid()), *read_process_start_ticks(::getpid())};
  finalize(dir_.path(), self, events.ctx, 300ms);
  EXPECT_EQ(stored().state, AbortFinalized);
  EXPECT_TRUE(events.events().empty());

  // Gone (a reused pid counts as gone), or never known: aborted and removed.
  for (const std::optional<ProcessIdentity>& gone :
       {std::optional<ProcessIdentity>(ProcessIdentity{self.pid, self.start_ticks + 1}),
        std::optional<ProcessIdentity>(ProcessIdentity{self.pid, 0}), std::optional<ProcessIdentity>()}) {
    put(r);
    finalize(dir_.path(), gone, events.ctx);
    EXPECT_FALSE(fs::exists(record_path()));
    const auto sent = events.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "worker:handover_complete");
    EXPECT_EQ(sent[0].second.dump(),
              R"({"nodeId":"node-7","generation":"gen-1","aborted":true,"systemdBarrierFailures":3})");
  }
  // Already removed: nothing to clean, reported all the same.
  finalize(dir_.path(), std::nullopt, events.ctx);
  EXPECT_EQ(events.events().size(), 1u);
  // Another generation's record is left alone.
  r.generation = "gen-2";
  put(r);
  finalize(dir_.path(), std::nullopt, events.ctx);
  EXPECT_EQ(stored().generation, "gen-2");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(ReplacementSide, MetricReportsRisingBarrierFailuresThenTheTakeover) {
  EventContext events;
  HandoverRecord r = prepared();
  r.state = Committing;
  r.systemd_barrier_failures = 2;
  put(r);
  std::thread old_generation([&] {
    std::this_thread::sleep_for(250ms);
    HandoverRecord lower = r;
    lower.systemd_barrier_failures = 1;
    EXPECT_TRUE(persist_handover_record(record_path(), lower));
    std::this_thread::sleep_for(250ms);
    set_replacement_handover_completed();
  });
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto reporting = emit_handover_metric("gen-1", events.ctx);
    co_await std::move(reporting);
  });
  old_generation.join();
  const auto sent = events.events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "worker:handover_metric");
  EXPECT_EQ(sent[0].second.dump(), R"({"nodeId":"node-7","generation":"gen-1","systemdBarrierFailures":2})");
  EXPECT_EQ(sent[1].first, "worker:handover_complete");
  EXPECT_EQ(sent[1].second.dump(), R"({"nodeId":"node-7","generation":"gen-1","systemdBarrierFailures":1})");
  EXPECT_FALSE(active_handover_env());
}

TEST_F(ReplacementSide, TakeoverWaitsForTheOldGenerationsLockThenCompletesTheRecord) {
  const fs::path lock_path = dir_.path() / "node.lock";
  auto old_generation = node_lock::acquire_node_lock(lock_path);
  ASSERT_TRUE(old_generation) << old_generation.error().to_string();
  HandoverRecord r = prepared();
  r.state = DrainAuthorized;
  put(r);
  testing::write_text(claim_path().string(), "1\n");
  node_lock::NodeLock holder = node_lock::new_node_lock(std::nullopt);
  std::thread old_exit([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stored().state, DrainAuthorized);  // still polling
    old_generation->reset();
  });
  int exited = -1;
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto taking = complete_replacement_takeover(lock_path, holder, [&exited](int status) { exited = status; });
    co_await std::move(taking);
  });
  old_exit.join();
  EXPECT_EQ(exited, -1);
  EXPECT_TRUE(holder.has_file());
  const HandoverRecord done = stored();
  EXPECT_EQ(done.state, Complete);
  EXPECT_EQ(done.token, "");
  EXPECT_EQ(done.expires_at_ms, 0);
  EXPECT_FALSE(fs::exists(claim_path()));
}

TEST_F(ReplacementSide, TakeoverEndsTheProcessWhenTheLockCannotBeTaken) {
  const fs::path lock_path = dir_.path() / "not-a-file";
  fs::create_directories(lock_path);
  int exited = -1;
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto taking = complete_replacement_takeover(lock_path, node_lock::new_node_lock(std::nullopt),
                                                [&exited](int status) { exited = status; });
    co_await std::move(taking);
  });
  EXPECT_EQ(exited, 70);
}

}  // namespace
}  // namespace mrvn::handover
