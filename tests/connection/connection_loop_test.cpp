/*
 * Tests the controller connection loop and its reconnect policy: backoff arithmetic, wall-clock
 * jitter, URL choice, and the loop itself driven by a scripted run_session in place of real
 * sessions. InstantClock returns from every sleep at once and records its length, so a test reads
 * the exact sequence of waits the loop chose. Each fixture run feeds a deque of SessionResults;
 * once the last is handed out the identity file is removed, and the loop is expected to end with
 * NotEnrolled. Further tests check health modes, the systemd status line, enrollment recovery,
 * parking when a token is required, and the pause during a handover.
 */
#include "connection/connection_loop.hpp"

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection/registration_fixtures.hpp"
#include "connection/scripted_enrollment.hpp"
#include "health/health_state.hpp"
#include "lib/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/notify_socket.hpp"
#include "support/subprocess.hpp"

namespace mrvn::connection {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every sleep ends at once and moves time to its deadline; the lengths are
// recorded.
class InstantClock final : public rt::Clock {
 public:
  // Time moves only through sleeps, starting from a zero time point.
  rt::TimePoint now() const override { return now_; }
  boost::asio::awaitable<void> sleep_until(rt::TimePoint deadline) override {
    sleeps.push_back(deadline - now_);
    // A deadline already past is still recorded, as a zero or negative length, but leaves time
    // where it is.
    if (deadline > now_) now_ = deadline;
    co_return;
  }

  std::vector<rt::Duration> sleeps;

 private:
  rt::TimePoint now_{};
};

// The next backoff is twice the current one plus the jitter, capped at 30 s: 14 s gives 28999 ms
// with 999 ms jitter, while 16 s gives 32001 ms and is cut to 30 s.
TEST(ReconnectPolicy, BackoffDoublesAddsJitterAndIsCappedAt30Seconds) {
  struct Case {
    const char* name;
    rt::Duration backoff;
    std::chrono::milliseconds jitter;
    rt::Duration expected;
  };
  const Case cases[] = {
      {"first doubling", 1s, 0ms, 2s},
      {"jitter added", 2s, 999ms, 4999ms},
      {"just under the cap", 14s, 999ms, 28999ms},
      {"over the cap", 16s, 1ms, 30s},
      {"at the cap", 30s, 0ms, 30s},
      {"after a protocol mismatch", 900s, 0ms, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_backoff(c.backoff, c.jitter), c.expected);
  }
}

TEST(ReconnectPolicy, JitterIsTheWallClockMillisecondsModulo1000) {
  using std::chrono::system_clock;
  // The milliseconds within the second: 1700000123456 ms gives 456 ms.
  EXPECT_EQ(wall_clock_jitter(system_clock::time_point(1'700'000'123'456ms)), 456ms);
  EXPECT_EQ(wall_clock_jitter(system_clock::time_point(0ms)), 0ms);
  // A negative time gives 0 rather than a negative remainder.
  EXPECT_EQ(wall_clock_jitter(system_clock::time_point(-1500ms)), 0ms) << "before the epoch";
}

// A pending redirect wins and is used once; then a configured entry chosen by controller_index;
// then the identity's stored URL.
TEST(ReconnectPolicy, UrlChoiceRedirectThenConfiguredThenStored) {
  config::WorkerConfig config;
  identity::WorkerIdentity identity;
  identity.meta.controller_url = "wss://stored.example:9443/ws/worker";
  ReconnectState state;

  EXPECT_EQ(choose_known_url(state, config, identity), "wss://stored.example:9443/ws/worker");
  config.controller_urls = {"a.example", "https://b.example:7443/x"};
  state.controller_index = 3;
  // Index 3 over two entries lands on the second, and the configured entry's scheme and path give
  // way to wss and /ws/worker.
  EXPECT_EQ(choose_known_url(state, config, identity), "wss://b.example:7443/ws/worker");
  state.pending_redirect = "wss://leader:8443/ws/worker";
  EXPECT_EQ(choose_known_url(state, config, identity), "wss://leader:8443/ws/worker");
  EXPECT_FALSE(state.pending_redirect) << "a redirect is used once";
  config.controller_urls = {"bad:port:x:99999"};
  // An entry that cannot be parsed still yields a URL, the placeholder for that entry, rather than
  // an error.
  EXPECT_EQ(choose_known_url(state, config, identity), placeholder_controller_url("bad:port:x:99999"));
  config.controller_urls.clear();
  identity.meta.controller_url.clear();
  EXPECT_FALSE(choose_known_url(state, config, identity)) << "nothing known: the LAN is asked";
}

// Runs the loop against scripted session results and records every attempt.
class ConnectionLoopTest : public ::testing::Test {
 protected:
  // The key, certificate and CA texts are placeholders, since the scripted sessions never read
  // them; identity.json must parse, and its empty controller_url leaves URL choice to the config.
  ConnectionLoopTest() {
    log::init_logging();
    write("key.pem", "key");
    write("cert.pem", "cert");
    write("ca.pem", "ca");
    write_identity();
  }

  void write(const std::string& name, const std::string& text) { testing::write_text(temp_.file(name), text); }
  void write_identity() {
    write("identity.json",
          R"({"worker_id":"w1","org_id":"o","role":"worker","not_after":"x","spki_pin":"p","controller_url":""})");
  }

  struct Attempt {
    std::string url;
    rt::Duration since_start;
  };

  // Runs until the script is used up; the identity then disappears, which
  // ends the loop.
  std::vector<Attempt> run(std::deque<SessionResult> script, config::WorkerConfig config,
                           std::optional<enroll::EnrollmentCalls> recovery_calls = std::nullopt,
                           std::chrono::milliseconds jitter = 0ms) {
    // A new clock per run, so sleeps_ holds only this run's waits.
    auto clock = std::make_shared<InstantClock>();
    SessionServices services = services_;
    services.clock = clock;
    const rt::TimePoint start = clock->now();
    auto attempts = std::make_shared<std::vector<Attempt>>();
    auto results = std::make_shared<std::deque<SessionResult>>(std::move(script));
    ConnectionLoopOptions options;
    options.identity_dir = dir_;
    // The renewal watchdog stays out of these runs.
    options.start_renewal = false;
    // A fixed jitter makes the expected waits exact.
    options.jitter = [jitter] { return jitter; };
    if (recovery_calls) options.recovery_calls = std::move(*recovery_calls);
    const fs::path identity_file = dir_ / "identity.json";
    options.run_session = [attempts, results, start, identity_file, clock](
                              std::shared_ptr<const SessionSettings> s) -> boost::asio::awaitable<SessionResult> {
      // Records the URL and the virtual time since start for each attempt.
      attempts->push_back({s->url, clock->now() - start});
      EXPECT_EQ(s->connect_limit, 10s);
      EXPECT_EQ(s->keepalive, 10s);
      SessionResult result = std::move(results->front());
      results->pop_front();
      // Removing identity.json after the last scripted result makes the loop's next identity load
      // fail, ending it with NotEnrolled.
      if (results->empty()) fs::remove(identity_file);
      co_return result;
    };
    rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
    auto shared = std::make_shared<const config::WorkerConfig>(std::move(config));
    WorkerError ended = runtime.block_on(run_controller_connection_loop(shared, services, std::move(options)));
    EXPECT_EQ(ended.kind(), WorkerError::Kind::NotEnrolled) << ended.to_string();
    sleeps_ = clock->sleeps;
    return *attempts;
  }

  // Services are shared across runs and tests read the health state from them afterwards; each run
  // swaps in its own clock.
  SessionServices services_ = new_standalone_session_services(rt::process_clock());

  static SessionResult failed() { return std::unexpected(WorkerError::websocket("refused")); }
  static SessionResult pin_not_found() {
    return std::unexpected(WorkerError::tls("SPKI pin not found in server chain"));
  }

  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  std::vector<rt::Duration> sleeps_;
};

TEST_F(ConnectionLoopTest, ConnectionErrorsBackOffExponentiallyUpTo30Seconds) {
  config::WorkerConfig config;
  config.discovery_enabled = false;
  // With discovery off and no URLs, every attempt goes to the placeholder URL. Each failure is
  // followed by a sleep: 1, 2, 4, 8 and 16 s, then 32 s capped to 30 s.
  std::deque<SessionResult> script(8, failed());
  auto attempts = run(std::move(script), config);
  ASSERT_EQ(attempts.size(), 8u);
  for (const auto& a : attempts) EXPECT_EQ(a.url, kPlaceholderControllerUrl);
  const std::vector<rt::Duration> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(sleeps_, expected);
}

TEST_F(ConnectionLoopTest, JitterIsAddedAtEveryDoublingButNotToAFixedDelay) {
  config::WorkerConfig config;
  config.discovery_enabled = false;
  std::deque<SessionResult> script(6, failed());
  // The rejection comes fourth, after three failures.
  script.insert(script.begin() + 3, SessionOutcome{RegistrationRejected{}});
  auto attempts = run(std::move(script), config, std::nullopt, 250ms);
  ASSERT_EQ(attempts.size(), 7u);
  // 1 s to start, then 2·1 + 0.25 = 2.25 s and 2·2.25 + 0.25 = 4.75 s; the rejection's fixed 30 s
  // gets no jitter, and every doubling after it stays at the cap.
  const std::vector<rt::Duration> expected = {1s, 2250ms, 4750ms, 30s, 30s, 30s, 30s};
  EXPECT_EQ(sleeps_, expected);
}

TEST_F(ConnectionLoopTest, OutcomesSetTheirFixedDelaysAndDisconnectResetsTheBackoff) {
  // systemd's notification socket, to see the mismatch status.
  const std::string notify_path = (dir_ / "notify.sock").string();
  testing::NotifySocket notify(notify_path);
  testing::ScopedEnv env;
  env.set("NOTIFY_SOCKET", notify_path);

  config::WorkerConfig config;
  config.controller_urls = {"ctl.example:9443"};
  std::deque<SessionResult> script;
  script.push_back(failed());
  script.push_back(failed());
  script.push_back(failed());                                                  // backoff now 8 s
  script.push_back(SessionOutcome{Disconnected{}});                             // 1 s
  script.push_back(SessionOutcome{RegistrationRejected{}});                     // 30 s
  script.push_back(SessionOutcome{ConnectionRefused{"revoked"}});               // 30 s
  script.push_back(SessionOutcome{ProtocolMismatchOutcome{"aaa", "bbb"}});      // 900 s
  script.push_back(failed());                                                  // 30 s after the mismatch
  auto attempts = run(std::move(script), config);
  ASSERT_EQ(attempts.size(), 8u);
  const std::vector<rt::Duration> expected = {1s, 2s, 4s, 1s, 30s, 30s, 900s, 30s};
  EXPECT_EQ(sleeps_, expected);
  for (const auto& a : attempts) EXPECT_EQ(a.url, "wss://ctl.example:9443/ws/worker") << "one entry: no rotation";
  // The mismatch is kept in the health state with both revisions and also reported as a STATUS
  // line on the notification socket.
  const auto mismatch = services_.health->protocol_mismatch();
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->expected_revision, "aaa");
  EXPECT_EQ(mismatch->received_revision, "bbb");
  EXPECT_EQ(notify.next(0ms), "STATUS=Protocol mismatch: controller aaa, worker bbb; rebuild worker");
}

TEST_F(ConnectionLoopTest, RotatesThroughControllersAndFollowsRedirectsAfter250ms) {
  config::WorkerConfig config;
  config.controller_urls = {"a.example", "b.example:1", "c.example:2"};
  std::deque<SessionResult> script;
  script.push_back(failed());                                                           // A
  script.push_back(SessionOutcome{LeaderRedirect{"wss://leader.example:8443/ws/worker"}});  // B
  script.push_back(failed());                                                           // leader
  script.push_back(SessionOutcome{Disconnected{}});                                     // C
  script.push_back(failed());                                                           // A
  auto attempts = run(std::move(script), config);
  std::vector<std::string> urls;
  for (const auto& a : attempts) urls.push_back(a.url);
  // "a.example" gets the default port 8443 and every entry gets wss and /ws/worker; after the
  // redirect target, rotation picks up at C, not B again.
  const std::vector<std::string> expected_urls = {
      "wss://a.example:8443/ws/worker", "wss://b.example:1/ws/worker", "wss://leader.example:8443/ws/worker",
      "wss://c.example:2/ws/worker", "wss://a.example:8443/ws/worker"};
  EXPECT_EQ(urls, expected_urls);
  // The redirect pauses 250 ms and leaves the backoff as it was (2 s).
  const std::vector<rt::Duration> expected_sleeps = {1s, 250ms, 2s, 1s, 2s};
  EXPECT_EQ(sleeps_, expected_sleeps);
}

TEST_F(ConnectionLoopTest, AMissingIdentityEndsTheLoopBeforeAnyAttempt) {
  // Without identity.json the loop returns NotEnrolled before calling run_session at all.
  fs::remove(dir_ / "identity.json");
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  ConnectionLoopOptions options;
  options.identity_dir = dir_;
  bool ran = false;
  options.run_session = [&ran](std::shared_ptr<const SessionSettings>) -> boost::asio::awaitable<SessionResult> {
    ran = true;
    co_return SessionOutcome{Disconnected{}};
  };
  auto config = std::make_shared<const config::WorkerConfig>();
  WorkerError ended = runtime.block_on(
      run_controller_connection_loop(config, new_standalone_session_services(rt::process_clock()), std::move(options)));
  EXPECT_EQ(ended.kind(), WorkerError::Kind::NotEnrolled);
  EXPECT_FALSE(ran);
}

TEST_F(ConnectionLoopTest, RecoveryVerdictsReconnectAtOnceOrWait30Seconds) {
  write("enroll-token", "published-token\n");
  config::WorkerConfig config;
  config.controller_urls = {"ctl.example:9443"};
  config.self_enroll_file = (dir_ / "enroll-token").string();
  auto recovery = std::make_shared<testing::ScriptedEnrollment>();
  // Token enrollment results, used up in order by the three recoveries in the script below.
  recovery->token_results = {WorkerResult<void>{}, std::unexpected(WorkerError::enroll_http(401, "no")),
                             WorkerResult<void>{}};
  std::deque<SessionResult> script;
  script.push_back(failed());                                       // 1 s
  script.push_back(failed());                                       // 2 s
  script.push_back(pin_not_found());                                // re-enrolled: at once
  script.push_back(failed());                                       // 1 s
  script.push_back(SessionOutcome{ConnectionRefused{"revoked"}});   // still dead: 30 s
  script.push_back(SessionOutcome{ConnectionRefused{"revoked"}});   // re-enrolled: at once
  script.push_back(failed());                                       // 1 s
  auto attempts = run(std::move(script), config, testing::scripted_calls(recovery));
  EXPECT_EQ(attempts.size(), 7u);
  // The two failures wait 1 and 2 s; a successful recovery reconnects with no sleep and restarts
  // the backoff at 1 s, while the 401 refusal leaves the trust anchor dead and waits 30 s.
  const std::vector<rt::Duration> expected = {1s, 2s, 1s, 30s, 1s};
  EXPECT_EQ(sleeps_, expected);
  EXPECT_EQ(recovery->token_calls.size(), 3u);
  // After the last successful recovery the health mode is back to Worker.
  EXPECT_EQ(services_.health->mode(), health::HealthMode::Worker);
}

TEST_F(ConnectionLoopTest, AStillDeadTrustAnchorWaits30SecondsAndAnExplicitTokenRequirementParksTheLoop) {
  config::WorkerConfig config;
  config.controller_urls = {"ctl.example:9443"};
  auto recovery = std::make_shared<testing::ScriptedEnrollment>();
  discovery::DiscoveredController announce;
  announce.host = "127.0.0.1";
  announce.spki_pin = "new-pin";
  announce.mtls_port = 9443;
  announce.enrollment_mode = discovery::EnrollmentMode::Automatic;
  // With no token file configured, recovery goes through the controller found on the LAN, whose
  // automatic enrollment answers 503 here.
  recovery->discovered = announce;
  recovery->lan_result = std::unexpected(WorkerError::enroll_http(503, "busy"));
  std::deque<SessionResult> script;
  script.push_back(pin_not_found());  // still dead: 30 s
  script.push_back(failed());         // 30 s, doubled and capped
  auto attempts = run(std::move(script), config, testing::scripted_calls(recovery));
  EXPECT_EQ(attempts.size(), 2u);
  // The 503 leaves the trust anchor dead, so the loop waits 30 s; the failure after it doubles
  // that and is capped at 30 s.
  EXPECT_EQ(sleeps_, (std::vector<rt::Duration>{30s, 30s}));
  EXPECT_EQ(services_.health->mode(), health::HealthMode::AwaitingEnrollment);

  // Tokenless enrollment refused: no further attempt, ever.
  write_identity();
  // A refused tokenless enrollment should park the loop: one session, then no sleep and no further
  // attempt.
  recovery->lan_result = std::unexpected(WorkerError::tokenless_refused("source blocked"));
  auto clock = std::make_shared<InstantClock>();
  SessionServices services = services_;
  services.clock = clock;
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  auto sessions = std::make_shared<std::atomic<int>>(0);
  ConnectionLoopOptions options;
  options.identity_dir = dir_;
  options.start_renewal = false;
  options.recovery_calls = testing::scripted_calls(recovery);
  options.run_session = [sessions](std::shared_ptr<const SessionSettings>) -> boost::asio::awaitable<SessionResult> {
    ++*sessions;
    co_return pin_not_found();
  };
  auto shared = std::make_shared<const config::WorkerConfig>(config);
  // Spawned rather than run with block_on, because a parked loop is expected never to return by
  // itself.
  auto loop = rt::spawn(runtime.executor(), run_controller_connection_loop(shared, services, std::move(options)),
                        "loop");
  // The test thread polls for the mode change for up to 5 s.
  const auto until = std::chrono::steady_clock::now() + 5s;
  const auto parked = [this] { return services_.health->mode() == health::HealthMode::ExplicitTokenRequired; };
  while (!parked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // 200 ms more lets any extra session or sleep show up before checking there were none.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sessions->load(), 1);
  EXPECT_FALSE(loop.is_finished());
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_EQ(services_.health->mode(), health::HealthMode::ExplicitTokenRequired);
  // Aborting stops the parked loop, and its join then gives no value.
  loop.abort();
  EXPECT_FALSE(runtime.block_on(std::move(loop).join()).has_value());
}

TEST_F(ConnectionLoopTest, TheOldGenerationOfAHandoverPausesUntilTheHandoverIsAborted) {
  config::WorkerConfig config;
  config.discovery_enabled = false;
  const auto flags = services_.modules.handover.flags;
  // Set before the loop starts, so its first session ends in the pause.
  flags->set_handover_in_progress(true);
  // The abort restores the old generation once it has yielded its ports.
  std::thread restore([flags] {
    // Polls up to 2000 times at 5 ms, about 10 s, for the loop to ask the health server to yield,
    // then waits 50 ms before clearing both flags.
    for (int i = 0; i < 2000 && !flags->health_yield_requested(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(flags->health_yield_requested());
    std::this_thread::sleep_for(50ms);
    flags->set_health_yield_requested(false);
    flags->set_handover_in_progress(false);
  });
  // The first failure meets the handover and pauses; the other two fail normally.
  std::deque<SessionResult> script{failed(), failed(), failed()};
  auto attempts = run(std::move(script), config);
  restore.join();
  ASSERT_EQ(attempts.size(), 3u);
  // No wait after the paused session; the backoff starts again at 1 s.
  const std::vector<rt::Duration> expected = {1s, 2s};
  EXPECT_EQ(sleeps_, expected);
}

}  // namespace
}  // namespace mrvn::connection
