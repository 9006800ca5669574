/*
 * Tests the replacement generation's side of a handover: claiming the authorization from the
 * record, waiting for and finalizing an aborted handover, reporting barrier-failure metrics, and
 * taking the node lock once the old generation releases it. The fixture points MRVN_RUNTIME_DIR at
 * a temporary directory and fills the handover variables to match the record from
 * old_generation_record, with this test process as the old pid. Timed code runs as tasks on a
 * ManualClock. The test body advances the clock step by step and, between steps, lets the task run
 * until it sleeps or ends, so each check falls just before or exactly at a deadline.
 */
#include "handover/replacement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <optional>
#include <type_traits>

#include "handover/abort_finalization.hpp"
#include "handover/process_identity.hpp"
#include "handover/record_builder.hpp"
#include "module/ws_message.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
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
  // The variables mirror old_generation_record (gen-1, tok-1, port 8302, this pid), so an
  // unchanged record passes every match in the claim checks.
  void SetUp() override {
    env_.set("MRVN_RUNTIME_DIR", dir_.path().string());
    env_.set("MRVN_HANDOVER_GENERATION", "gen-1");
    env_.set("MRVN_HANDOVER_TOKEN", "tok-1");
    env_.set("MRVN_HANDOVER_GATEWAY_PORT", "8302");
    env_.set("MRVN_HANDOVER_OLD_PID", std::to_string(::getpid()));
    // Removed so that results do not depend on the environment the tests run in.
    env_.unset("NOTIFY_SOCKET");
    env_.unset("INVOCATION_ID");
    auto read = read_handover_env();
    ASSERT_TRUE(read);
    handover_env_ = *read;
  }

  fs::path record_path() const { return dir_.path() / kHandoverRecordFile; }
  fs::path claim_path() const { return dir_.path() / kHandoverClaimFile; }

  // A record that can be claimed for digest ab12 until its expires_at_ms of 601000.
  HandoverRecord prepared() const {
    return test::old_generation_record(Prepared, "ab12", 8300);
  }

  // Fails the test at once if the record cannot be written.
  void put(const HandoverRecord& r) { ASSERT_TRUE(persist_handover_record(record_path(), r)); }
  // A failed read records a test failure and yields a default record.
  HandoverRecord stored() const {
    auto r = read_handover_record(record_path());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : HandoverRecord{};
  }

  test::ScopedEnv env_;
  testing::TempDir dir_;
  HandoverEnv handover_env_;
  // Shared with the tasks. Time moves only when a test calls advance.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
};

TEST_F(ReplacementSide, ClaimRecordsTheReplacementAndWritesTheClaim) {
  put(prepared());
  // 601000 is the expiry itself and still counts as valid. A case below shows that one millisecond
  // later is refused.
  const auto claimed = claim_handover_authorization(dir_.path(), handover_env_, "ab12", 601000);
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  const HandoverRecord r = stored();
  EXPECT_EQ(r.state, Claimed);
  EXPECT_EQ(r.replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(r.replacement_start_ticks, read_process_start_ticks(::getpid()));
  EXPECT_EQ(r.token, "tok-1");
  // The claim file holds the claiming pid followed by a newline.
  EXPECT_EQ(testing::read_text(claim_path().string()), std::to_string(::getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(claim_path().c_str(), &st), 0);
  // Only the owner may read or write the claim file.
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
  // Each case breaks one match. The record must be left exactly as written, and no claim file may
  // be created.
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
  // An existing claim file refuses even a matching record, and the record stays Prepared.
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

// The code under test runs as a task on the fixture's manual clock; the
// test body moves the clock and looks at what happened at each point.

// Lets `task` run until it sleeps on `clock` or ends.
template <class T>
asio::awaitable<void> until_idle(rt::ManualClock& clock, const rt::TaskHandle<T>& task) {
  // A sleeper on the clock is taken to mean the task is parked at its next deadline. A finished
  // task also counts as idle.
  auto idle = [&clock, &task] { return task.is_finished() || clock.sleeper_count() >= 1; };
  co_await test::eventually(idle);
}

// Joins `task`, which the last clock step ended.
template <class T>
asio::awaitable<T> joined(rt::TaskHandle<T> task) {
  auto result = co_await std::move(task).join();
  // A missing result becomes an exception that carries its error text, which fails the run.
  if (!result) throw std::runtime_error("task ended without a result: " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

// Runs `task` to its end, which must come without the clock moving.
template <class T>
asio::awaitable<T> ends_at_once(rt::ManualClock& clock, rt::TaskHandle<T> task) {
  co_await until_idle(clock, task);
  // A task that is still sleeping here means the code waited for time it should not need.
  EXPECT_TRUE(task.is_finished()) << "waits for the clock";
  task.abort();
  if constexpr (std::is_void_v<T>) {
    co_await joined(std::move(task));
  } else {
    co_return co_await joined(std::move(task));
  }
}

// Returns nullopt when the record cannot be read, for example after it has been removed.
std::optional<HandoverState> state_in(fs::path record_path) {
  auto r = read_handover_record(record_path);
  if (!r) return std::nullopt;
  return r->state;
}

// Both helpers take their arguments by value and are called through rt::offload from inside the
// task coroutines.
bool put_record(fs::path record_path, HandoverRecord record) {
  return persist_handover_record(record_path, record).has_value();
}

TEST_F(ReplacementSide, WaitForTheAbortFinalization) {
  HandoverRecord r = prepared();
  struct Case {
    HandoverState state;
    std::string generation;
    std::string error;
  };
  // Decided by the first read.
  const Case cases[] = {
      {AbortFinalized, "gen-1", ""},
      {Complete, "gen-1", "handover state complete cannot wait for abort finalization"},
      {AbortFinalized, "gen-2", "handover record was replaced by another generation"},
  };
  for (const Case& c : cases) {
    r.state = c.state;
    r.generation = c.generation;
    put(r);
    const auto waited = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<HandoverResult<void>> {
      // A 200 ms limit with 20 ms polling. The first read settles every case, so no clock step is
      // needed.
      auto waiting = rt::spawn(ex, wait_abort_finalized(clock_, dir_.path(), "gen-1", 200ms, 20ms), "abort-wait");
      co_return co_await ends_at_once(*clock_, std::move(waiting));
    });
    // An empty string stands for success, so each case compares a single string.
    EXPECT_EQ(waited ? std::string() : waited.error().to_string(), c.error) << handover_state_text(c.state);
  }
  // Still resuming at the limit: waits for it, then times out.
  r.generation = "gen-1";
  // OldResumed is neither done nor refused, so the wait polls until the 200 ms limit, which the
  // message reports as 0.2s together with the last state seen.
  r.state = OldResumed;
  put(r);
  const auto timed_out = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<HandoverResult<void>> {
    auto waiting = rt::spawn(ex, wait_abort_finalized(clock_, dir_.path(), "gen-1", 200ms, 20ms), "abort-wait");
    co_await until_idle(*clock_, waiting);
    // After 199 ms the polls have run, but the limit has not been reached.
    clock_->advance(199ms);
    co_await until_idle(*clock_, waiting);
    EXPECT_FALSE(waiting.is_finished()) << "a millisecond before the limit";
    clock_->advance(1ms);
    co_return co_await joined(std::move(waiting));
  });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(),
            "timed out after 0.2s waiting for the old generation to finalize the abort in handover generation gen-1 "
            "(last state: old_resumed); keep the replacement gateway active and retry finalization from the "
            "controller");
  // Finalised while the replacement waits: seen at the next poll.
  r.state = AbortRequested;
  put(r);
  const auto waited = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<HandoverResult<void>> {
    // A 10 s limit, so only the poll timing can end this wait.
    auto waiting = rt::spawn(ex, wait_abort_finalized(clock_, dir_.path(), "gen-1", 10s, 20ms), "abort-wait");
    co_await until_idle(*clock_, waiting);
    EXPECT_FALSE(waiting.is_finished());
    HandoverRecord finalized = r;
    finalized.state = AbortFinalized;
    const fs::path path = record_path();
    // The record is rewritten while the task sleeps. The change is seen only at the poll 20 ms
    // after the first read.
    const bool written = co_await rt::offload(put_record, path, finalized);
    EXPECT_TRUE(written);
    clock_->advance(19ms);
    co_await until_idle(*clock_, waiting);
    EXPECT_FALSE(waiting.is_finished()) << "a millisecond before the next poll";
    clock_->advance(1ms);
    co_return co_await joined(std::move(waiting));
  });
  EXPECT_TRUE(waited) << waited.error().to_string();
  // With the record gone, the first read fails and the wait ends at once.
  fs::remove(record_path());
  const auto missing = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<HandoverResult<void>> {
    auto waiting = rt::spawn(ex, wait_abort_finalized(clock_, dir_.path(), "gen-1", 200ms, 20ms), "abort-wait");
    co_return co_await ends_at_once(*clock_, std::move(waiting));
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("read handover record: ")) << missing.error().to_string();
}

// Injected in place of the record reader and throws instead of returning.
HandoverResult<HandoverRecord> failing_read(const fs::path&) { throw std::runtime_error("no thread left to read"); }

TEST_F(ReplacementSide, AFailingRecordReadEndsTheAbortWaitAsABackgroundTaskFailure) {
  HandoverRecord r = prepared();
  r.state = AbortRequested;
  put(r);
  const auto waited = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<HandoverResult<void>> {
    auto waiting =
        rt::spawn(ex, wait_abort_finalized(clock_, dir_.path(), "gen-1", 10s, 20ms, failing_read), "abort-wait");
    co_return co_await ends_at_once(*clock_, std::move(waiting));
  });
  ASSERT_FALSE(waited);
  // The thrown exception is reported as a RecordIo error rather than escaping the task, and the
  // record is left unchanged.
  EXPECT_EQ(waited.error().kind(), HandoverError::Kind::RecordIo);
  EXPECT_EQ(waited.error().to_string(), "background task failed: no thread left to read");
  EXPECT_EQ(stored().state, AbortRequested);
}

// A module context for node-7 whose sender feeds this channel, so emitted events can be read back.
struct EventContext {
  explicit EventContext(rt::ClockPtr clock)
      : ctx(std::make_shared<const module::ModuleContext>(module::ModuleContext{
            "node-7", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), {}, std::move(clock)})) {}

  // Must stay declared before ctx, because ctx's initializer reads channel.sender and members are
  // initialized in declaration order.
  rt::Channel<module::WsMessage> channel = rt::make_channel<module::WsMessage>(16);
  module::ModuleContextPtr ctx;

  // Drains whatever is queued without waiting and returns each message as a pair of type and
  // payload.
  std::vector<std::pair<std::string, json::Value>> events() {
    std::vector<std::pair<std::string, json::Value>> out;
    while (auto m = channel.receiver.try_recv()) out.emplace_back(m->type, module::payload_of(*m));
    return out;
  }
};

TEST_F(ReplacementSide, AbortFinalizationWaitsForTheReplacementThenRemovesTheRecord) {
  EventContext events(clock_);
  HandoverRecord r = prepared();
  r.state = AbortFinalized;
  put(r);
  // A replacement that is still running keeps the record until the limit.
  const ProcessIdentity self{static_cast<std::uint32_t>(::getpid()), *read_process_start_ticks(::getpid())};
  // The replacement is this live process, so finalization waits the whole 300 ms limit and then
  // ends without removing the record or sending an event.
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto finalizing = rt::spawn(ex, finalize_handover_abort(dir_.path(), "gen-1", self, events.ctx, 3, 300ms),
                                "abort-finalization");
    co_await until_idle(*clock_, finalizing);
    clock_->advance(299ms);
    co_await until_idle(*clock_, finalizing);
    EXPECT_FALSE(finalizing.is_finished()) << "a millisecond before the limit";
    const fs::path path = record_path();
    const std::optional<HandoverState> kept = co_await rt::offload(state_in, path);
    // Just before the limit the record is still in place.
    EXPECT_EQ(kept, AbortFinalized);
    clock_->advance(1ms);
    co_await joined(std::move(finalizing));
  });
  EXPECT_EQ(stored().state, AbortFinalized);
  EXPECT_TRUE(events.events().empty());

  const auto finalize = [&](std::optional<ProcessIdentity> replacement) {
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto finalizing = rt::spawn(ex, finalize_handover_abort(dir_.path(), "gen-1", replacement, events.ctx, 3, 10s),
                                  "abort-finalization");
      co_await ends_at_once(*clock_, std::move(finalizing));
    });
  };
  // Gone (a reused pid counts as gone), or never known: aborted and removed.
  for (const std::optional<ProcessIdentity>& gone :
       {std::optional<ProcessIdentity>(ProcessIdentity{self.pid, self.start_ticks + 1}),
        std::optional<ProcessIdentity>(ProcessIdentity{self.pid, 0}), std::optional<ProcessIdentity>()}) {
    put(r);
    finalize(gone);
    EXPECT_FALSE(fs::exists(record_path()));
    const auto sent = events.events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "worker:handover_complete");
    // systemdBarrierFailures carries the 3 passed to finalize_handover_abort.
    EXPECT_EQ(sent[0].second.dump(),
              R"({"nodeId":"node-7","generation":"gen-1","aborted":true,"systemdBarrierFailures":3})");
  }
  // Already removed: nothing to clean, reported all the same.
  finalize(std::nullopt);
  // The event is still sent once, although there was no record to remove.
  EXPECT_EQ(events.events().size(), 1u);
  // Another generation's record is left alone.
  r.generation = "gen-2";
  put(r);
  // When the record belongs to gen-2, it is neither removed nor reported.
  finalize(std::nullopt);
  EXPECT_EQ(stored().generation, "gen-2");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(ReplacementSide, MetricReportsRisingBarrierFailuresThenTheTakeover) {
  EventContext events(clock_);
  HandoverRecord r = prepared();
  r.state = Committing;
  r.systemd_barrier_failures = 2;
  put(r);
  std::vector<std::pair<std::string, json::Value>> sent;
  // Accumulates the drained events across looks and returns the total so far.
  const auto collect = [&] {
    for (auto& e : events.events()) sent.push_back(std::move(e));
    return sent.size();
  };
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Looks at the record every 100 ms and sends the barrier-failure count once at the first look.
    // A count lower than the one last sent is not sent.
    auto reporting = rt::spawn(ex, emit_handover_metric("gen-1", events.ctx), "handover-metric");
    co_await until_idle(*clock_, reporting);
    EXPECT_EQ(collect(), 1u) << "the first look reports the count";
    // A lower count is not reported.
    HandoverRecord lower = r;
    lower.systemd_barrier_failures = 1;
    const fs::path path = record_path();
    const bool written = co_await rt::offload(put_record, path, lower);
    EXPECT_TRUE(written);
    // One look interval. The count of 1 written before it stays unsent.
    clock_->advance(100ms);
    co_await until_idle(*clock_, reporting);
    EXPECT_FALSE(reporting.is_finished());
    EXPECT_EQ(collect(), 1u);
    // The takeover is reported at the next look.
    set_replacement_handover_completed();
    clock_->advance(99ms);
    co_await until_idle(*clock_, reporting);
    EXPECT_FALSE(reporting.is_finished()) << "a millisecond before the next look";
    EXPECT_EQ(collect(), 1u);
    clock_->advance(1ms);
    co_await joined(std::move(reporting));
  });
  collect();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "worker:handover_metric");
  EXPECT_EQ(sent[0].second.dump(), R"({"nodeId":"node-7","generation":"gen-1","systemdBarrierFailures":2})");
  EXPECT_EQ(sent[1].first, "worker:handover_complete");
  EXPECT_EQ(sent[1].second.dump(), R"({"nodeId":"node-7","generation":"gen-1","systemdBarrierFailures":1})");
  // Once completion is reported, no active handover environment remains.
  EXPECT_FALSE(active_handover_env());
}

TEST_F(ReplacementSide, TakeoverWaitsForTheOldGenerationsLockThenCompletesTheRecord) {
  const fs::path lock_path = dir_.path() / "node.lock";
  // Holds the node lock as the old generation would, until it is reset below.
  auto old_generation = node_lock::acquire_node_lock(lock_path);
  ASSERT_TRUE(old_generation) << old_generation.error().to_string();
  HandoverRecord r = prepared();
  r.state = DrainAuthorized;
  put(r);
  // A claim file that the takeover must remove on completion.
  testing::write_text(claim_path().string(), "1\n");
  // An empty lock holder that the takeover fills once it gets the lock.
  node_lock::NodeLock holder = node_lock::new_node_lock(std::nullopt);
  int exited = -1;
  // Records the exit status instead of ending the test process. In this test it must stay unused.
  const TakeoverExit record_exit = [&exited](int status) { exited = status; };
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto taking =
        rt::spawn(ex, complete_replacement_takeover(clock_, lock_path, holder, record_exit), "replacement-takeover");
    co_await until_idle(*clock_, taking);
    // Taking the lock is retried every 100 ms, and the record keeps its state while the lock is
    // held.
    clock_->advance(100ms);
    co_await until_idle(*clock_, taking);
    EXPECT_FALSE(taking.is_finished()) << "the old generation still holds the lock";
    const fs::path path = record_path();
    const std::optional<HandoverState> polling = co_await rt::offload(state_in, path);
    EXPECT_EQ(polling, DrainAuthorized);
    // The old generation exits; the next retry takes the lock.
    old_generation->reset();
    // The retry falls 100 ms after the previous one, so 99 ms is too early.
    clock_->advance(99ms);
    co_await until_idle(*clock_, taking);
    EXPECT_FALSE(taking.is_finished()) << "a millisecond before the next retry";
    const std::optional<HandoverState> released = co_await rt::offload(state_in, path);
    EXPECT_EQ(released, DrainAuthorized);
    clock_->advance(1ms);
    co_await joined(std::move(taking));
  });
  // The lock was taken, so the exit hook never ran and holder now owns the lock file.
  EXPECT_EQ(exited, -1);
  EXPECT_TRUE(holder.has_file());
  const HandoverRecord done = stored();
  // Completion marks the record Complete, clears the token and expiry, and removes the claim file.
  EXPECT_EQ(done.state, Complete);
  EXPECT_EQ(done.token, "");
  EXPECT_EQ(done.expires_at_ms, 0);
  EXPECT_FALSE(fs::exists(claim_path()));
}

TEST_F(ReplacementSide, TakeoverEndsTheProcessWhenTheLockCannotBeTaken) {
  const fs::path lock_path = dir_.path() / "not-a-file";
  // A directory at the lock path makes taking the lock fail outright instead of waiting.
  fs::create_directories(lock_path);
  int exited = -1;
  const TakeoverExit record_exit = [&exited](int status) { exited = status; };
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto taking = rt::spawn(ex,
                            complete_replacement_takeover(clock_, lock_path, node_lock::new_node_lock(std::nullopt),
                                                          record_exit),
                            "replacement-takeover");
    co_await ends_at_once(*clock_, std::move(taking));
  });
  // The failure reaches the exit hook with status 70 at once, with no retry on the clock.
  EXPECT_EQ(exited, 70);
}

}  // namespace
}  // namespace mrvn::handover
