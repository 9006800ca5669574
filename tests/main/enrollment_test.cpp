// The enrollment step of the daemon: the choice of road, the waits of both
// loops on a manual clock, the messages and the health state; then the real
// discovery and enrollment against a test controller and discovery peer on
// loopback (the binary runs in a private network namespace).
#include "main/enrollment.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "gpu/nvml_gpu_backend.hpp"
#include "health/health_state.hpp"
#include "identity/identity_store.hpp"
#include "lib/log_filter.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/discovery_peer/discovery_peer.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using discovery::DiscoveredController;
using discovery::EnrollmentMode;
using Json = nlohmann::json;

// Builds a discovered controller on mTLS port 8443 with the given host, enrollment mode and pin.
// The tests compare these whole values, for example against the controller a LAN call received.
DiscoveredController controller(std::string host, EnrollmentMode mode, std::string pin = "pin-a") {
  DiscoveredController c;
  c.host = std::move(host);
  c.spki_pin = std::move(pin);
  c.mtls_port = 8443;
  c.enrollment_mode = mode;
  return c;
}

// Scripted stand-ins for the operations of the step; every call is
// recorded. An exhausted script answers "nothing found" or an error.
struct Fake {
  // Each operation has a queue of scripted results, used front first, and a log of the arguments
  // of every call, in call order.
  std::deque<WorkerResult<void>> token_results;
  std::vector<std::pair<std::string, std::string>> token_calls;

  std::deque<std::optional<DiscoveredController>> directed_results;
  struct DirectedCall {
    rt::Duration window;
    std::string cluster;
    std::vector<std::string> urls;
    std::uint16_t port;
  };
  std::vector<DirectedCall> directed_calls;

  std::deque<BroadcastOutcome> broadcast_results;
  std::vector<std::pair<std::string, std::uint16_t>> broadcast_calls;

  std::deque<WorkerResult<void>> lan_results;
  struct LanCall {
    enroll::HostMetadata metadata;
    DiscoveredController controller;
    std::string cluster;
  };
  std::vector<LanCall> lan_calls;

  // The health mode seen each time the step began waiting for shutdown, which shows the state the
  // step left before it blocked.
  std::vector<health::HealthMode> modes_at_shutdown_wait;
  health::HealthStatePtr health = std::make_shared<health::HealthState>();
};

// Takes the next scripted result off the front of the queue, or calls fallback once the script has
// run out, so a test scripts only the calls it expects.
template <class T, class Fallback>
T pop_or(std::deque<T>& script, Fallback fallback) {
  if (script.empty()) return fallback();
  T value = std::move(script.front());
  script.pop_front();
  return value;
}

// Fallback for the token and LAN operations: an unscripted call becomes a config error, so a loop
// that runs further than the test planned cannot enroll.
WorkerResult<void> unscripted() { return std::unexpected(WorkerError::config("unscripted call")); }

// Each fake records its arguments before answering, so the call logs stay complete even for calls
// past the end of the script.
asio::awaitable<WorkerResult<void>> fake_token(std::shared_ptr<Fake> f, std::string url, std::string token) {
  f->token_calls.emplace_back(std::move(url), std::move(token));
  co_return pop_or(f->token_results, &unscripted);
}

asio::awaitable<std::optional<DiscoveredController>> fake_directed(std::shared_ptr<Fake> f, rt::Duration window,
                                                                   std::string cluster, std::vector<std::string> urls,
                                                                   std::uint16_t port) {
  f->directed_calls.push_back({window, std::move(cluster), std::move(urls), port});
  // An exhausted directed script answers that no controller was found.
  co_return pop_or(f->directed_results, [] { return std::optional<DiscoveredController>(); });
}

asio::awaitable<BroadcastOutcome> fake_broadcast(std::shared_ptr<Fake> f, std::string cluster, std::uint16_t port) {
  f->broadcast_calls.emplace_back(std::move(cluster), port);
  co_return pop_or(f->broadcast_results, [] { return BroadcastOutcome(); });
}

asio::awaitable<WorkerResult<void>> fake_lan(std::shared_ptr<Fake> f, enroll::HostMetadata metadata,
                                             DiscoveredController c, std::string cluster) {
  f->lan_calls.push_back({std::move(metadata), std::move(c), std::move(cluster)});
  co_return pop_or(f->lan_results, &unscripted);
}

// Records the health mode at the moment the step starts waiting for shutdown, then returns at
// once, so the step ends right away.
asio::awaitable<void> fake_shutdown(std::shared_ptr<Fake> f) {
  f->modes_at_shutdown_wait.push_back(f->health->mode());
  co_return;
}

// Wires every operation of EnrollmentServices to the shared fake. Each lambda captures the
// shared_ptr, so the fake stays alive for as long as any coroutine it starts.
EnrollmentServices fake_services(const std::shared_ptr<Fake>& f, rt::ClockPtr clock) {
  EnrollmentServices s(f->health);
  s.clock = std::move(clock);
  s.enroll_with_token = [f](std::string url, std::string token) { return fake_token(f, url, token); };
  s.discover_directed = [f](rt::Duration window, std::string cluster, std::vector<std::string> urls,
                            std::uint16_t port) { return fake_directed(f, window, cluster, urls, port); };
  s.discover_by_broadcast = [f](std::string cluster, std::uint16_t port, rt::Duration window) {
    // Every broadcast pass must listen for the standard discovery window; this is checked on each
    // call.
    EXPECT_EQ(window, kDiscoveryWindow);
    return fake_broadcast(f, cluster, port);
  };
  s.enroll_via_lan = [f](enroll::HostMetadata m, DiscoveredController c, std::string cluster) {
    return fake_lan(f, m, c, cluster);
  };
  s.wait_for_shutdown = [f] { return fake_shutdown(f); };
  return s;
}

class EnrollmentTest : public ::testing::Test {
 public:
  // Points the identity store and the machine-id file into the temporary directory through the
  // environment. The host name carries spaces and a newline so that the tests can see it trimmed
  // to node-7.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("identity"));
    ::setenv("MRVN_IDENTITY_DIR", dir_.file("identity").c_str(), 1);
    ::setenv("MRVN_MACHINE_ID_FILE", dir_.file("machine-id").c_str(), 1);
    ::setenv("HOST_HOSTNAME", "  node-7\n", 1);
    // Captures JSON log lines at info level and keeps only records whose target is the enrollment
    // module; lines that do not parse are dropped. logs_ is shared between this sink and the
    // accessors below, all of which take mutex_.
    log::set_output_for_test("info", true, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      auto record = Json::parse(line, nullptr, false);
      if (!record.is_discarded() && record["target"] == "gpu_morvane_worker::enrollment") {
        logs_.push_back(std::move(record));
      }
    });
  }
  void TearDown() override {
    // Turns logging off and clears the sink, which captures this, before the fixture is destroyed,
    // then removes the environment variables set in SetUp.
    log::set_output_for_test("off", false, {});
    ::unsetenv("MRVN_IDENTITY_DIR");
    ::unsetenv("MRVN_MACHINE_ID_FILE");
    ::unsetenv("HOST_HOSTNAME");
  }

  std::size_t log_count() {
    std::lock_guard lock(mutex_);
    return logs_.size();
  }
  Json log_at(std::size_t i) {
    std::lock_guard lock(mutex_);
    // An index out of range returns a null Json, so a missing record fails the comparison instead
    // of reading past the end.
    return i < logs_.size() ? logs_[i] : Json();
  }
  // The messages logged so far, in order.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : logs_) out.push_back(r["fields"]["message"]);
    return out;
  }

  // Replaces the clock handed to the step. It must be called before fake_services or start
  // receives clock_, or the step sleeps on the real clock.
  std::shared_ptr<rt::ManualClock> use_manual_clock() {
    auto clock = std::make_shared<rt::ManualClock>();
    clock_ = clock;
    return clock;
  }

  // Holds the identity, machine-id and token files of one test.
  testing::TempDir dir_;
  std::mutex mutex_;
  std::vector<Json> logs_;
  // The clock the step under test is handed.
  rt::ClockPtr clock_ = std::make_shared<rt::RealClock>();
};

// For each wait in turn: once the step sleeps, checks that the sleep lasts
// exactly that long (still asleep 1 ms before, a new attempt logged at the
// end).
asio::awaitable<void> pass_waits(std::shared_ptr<rt::ManualClock> clock, EnrollmentTest* t,
                                 std::vector<rt::Duration> waits) {
  for (const auto wait : waits) {
    auto sleeping = [&clock] { return clock->sleeper_count() == 1; };
    // Exactly one sleeper on the manual clock means the step has begun its wait.
    co_await test::eventually(sleeping);
    const auto before = t->log_count();
    // At 1 ms short of the wait the step must still be asleep with no new log line; the last 1 ms
    // must wake it. The next attempt must log a line, or the check that follows is never met.
    clock->advance(wait - 1ms);
    co_await test::settle();
    EXPECT_EQ(clock->sleeper_count(), 1u) << "woke early from a wait of " << wait.count();
    EXPECT_EQ(t->log_count(), before);
    clock->advance(1ms);
    auto logged = [t, before] { return t->log_count() > before; };
    co_await test::eventually(logged);
  }
}

using EnrollTask = rt::TaskHandle<WorkerResult<EnrollmentEnd>>;

// The GPU backend is always unavailable here, and the tests expect a metadata summary that matches
// the gpus argument, such as 3 giving '3 GPU(s)'.
EnrollTask start(asio::any_io_executor ex, config::WorkerConfig config, std::uint32_t gpus, EnrollmentServices s) {
  auto backend = gpu::new_unavailable_gpu_backend("no GPU in tests");
  return rt::spawn(ex, ensure_enrolled(std::move(config), gpus, std::move(backend), std::move(s)), "enrollment");
}

asio::awaitable<WorkerResult<EnrollmentEnd>> finish(EnrollTask task) {
  auto joined = co_await std::move(task).join();
  // A failed join means the task itself died rather than returning an enrollment error. It is
  // thrown so that the test aborts instead of comparing a result.
  if (!joined) throw std::runtime_error("enrollment task failed");
  co_return std::move(*joined);
}

// Runs the step to its end with `services`.
asio::awaitable<WorkerResult<EnrollmentEnd>> run_to_end(config::WorkerConfig config, std::uint32_t gpus,
                                                        EnrollmentServices services) {
  // The step is started and joined on the executor of the test's own coroutine.
  auto ex = co_await asio::this_coro::executor;
  auto task = start(ex, std::move(config), gpus, std::move(services));
  auto done = finish(std::move(task));
  co_return co_await std::move(done);
}

// Writes a stored identity valid until 2099, with one-character key, certificate and CA files.
// That is enough for the step to treat the node as enrolled without calling any operation.
void write_identity(const testing::TempDir& dir) {
  testing::write_text(dir.file("identity/identity.json"),
                      R"({"controller_url":"wss://127.0.0.1:9","worker_id":"w-1","org_id":"o","role":"worker",)"
                      R"("not_after":"2099-01-01T00:00:00Z","spki_pin":"AAAA"})");
  for (const char* f : {"key.pem", "cert.pem", "ca.pem"}) {
    testing::write_text(dir.file(std::string("identity/") + f), "x");
  }
}

// Approval and automatic controllers are open. A lone automatic answer is taken. An automatic
// answer beside any other answer is ambiguous, and disabled answers count too, so {disabled_a,
// automatic_b} gives 2. An approval answer is taken even when an automatic one follows it.
TEST(ChooseBroadcastAnswer, PicksTheFirstOpenControllerOrReportsAmbiguity) {
  const auto disabled_a = controller("a", EnrollmentMode::Disabled, "pin-a");
  const auto approval_b = controller("b", EnrollmentMode::Approval, "pin-b");
  const auto automatic_b = controller("b", EnrollmentMode::Automatic, "pin-b");
  const auto automatic_c = controller("c", EnrollmentMode::Automatic, "pin-c");
  struct Case {
    const char* name;
    std::vector<DiscoveredController> answers;
    BroadcastOutcome expected;
  };
  const Case cases[] = {
      {"no answer", {}, std::monostate{}},
      {"only a disabled controller", {disabled_a}, std::monostate{}},
      {"one automatic controller", {automatic_b}, automatic_b},
      {"disabled first, then approval", {disabled_a, approval_b}, approval_b},
      {"disabled first, then automatic: disabled ones count", {disabled_a, automatic_b}, AmbiguousControllers{2}},
      {"approval chosen before an automatic one", {approval_b, automatic_c}, approval_b},
      {"three automatic", {automatic_b, automatic_c, controller("d", EnrollmentMode::Automatic, "pin-d")},
       AmbiguousControllers{3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_broadcast_answer(c.answers), c.expected);
  }
}

// With a stored identity the step ends Enrolled and health is in Worker mode. It logs nothing and
// makes no token or directed discovery call.
TEST_F(EnrollmentTest, EnrolledNodeTouchesNothing) {
  write_identity(dir_);
  auto fake = std::make_shared<Fake>();
  config::WorkerConfig config;
  config.self_enroll_file = dir_.file("token");
  config.controller_urls = {"wss://127.0.0.1:9"};
  auto result = test::run_async([&](auto) -> asio::awaitable<WorkerResult<EnrollmentEnd>> {
    auto run = run_to_end(config, 0, fake_services(fake, clock_));
    co_return co_await std::move(run);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, EnrollmentEnd::Enrolled);
  EXPECT_EQ(fake->health->mode(), health::HealthMode::Worker);
  EXPECT_TRUE(fake->token_calls.empty());
  EXPECT_TRUE(fake->directed_calls.empty());
  EXPECT_EQ(log_count(), 0u);
}

// A damaged identity is an identity-store error, not a reason to enroll again, and health stays in
// Worker mode. The two config refusals set AwaitingEnrollment. An empty text means only the error
// kind is checked.
TEST_F(EnrollmentTest, RefusesWithoutARoadOrWithADamagedIdentity) {
  struct Case {
    const char* name;
    bool damaged_identity;
    std::optional<std::string> self_enroll_file;
    std::vector<std::string> urls;
    bool discovery_enabled;
    WorkerError::Kind kind;
    std::string text;
    health::HealthMode mode;
  };
  const Case cases[] = {
      {"damaged identity", true, std::nullopt, {"wss://127.0.0.1:9"}, true, WorkerError::Kind::IdentityStore, "",
       health::HealthMode::Worker},
      {"self-enroll file without a controller URL", false, "/nonexistent", {}, true, WorkerError::Kind::Config,
       "MRVN_SELF_ENROLL_FILE requires a controller URL in MRVN_CONTROLLER_URLS",
       health::HealthMode::AwaitingEnrollment},
      {"no controller URL and discovery disabled", false, std::nullopt, {}, false, WorkerError::Kind::Config,
       "worker is not enrolled and LAN discovery is disabled", health::HealthMode::AwaitingEnrollment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity directory is recreated empty for each case, so a file written in one case
    // cannot leak into the next.
    std::filesystem::remove_all(dir_.file("identity"));
    std::filesystem::create_directories(dir_.file("identity"));
    if (c.damaged_identity) testing::write_text(dir_.file("identity/identity.json"), "{");
    config::WorkerConfig config;
    config.self_enroll_file = c.self_enroll_file;
    config.controller_urls = c.urls;
    config.discovery_enabled = c.discovery_enabled;
    auto fake = std::make_shared<Fake>();
    auto result = test::run_async([&](auto) -> asio::awaitable<WorkerResult<EnrollmentEnd>> {
      auto run = run_to_end(config, 0, fake_services(fake, clock_));
      co_return co_await std::move(run);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text(), c.text);
    }
    EXPECT_EQ(fake->health->mode(), c.mode);
    EXPECT_TRUE(fake->directed_calls.empty());
    EXPECT_TRUE(fake->broadcast_calls.empty());
  }
}

TEST_F(EnrollmentTest, SelfEnrollWaitsDoubleUpTo30sAndUsesTheFirstControllerOnly) {
  auto clock = use_manual_clock();
  const auto path = dir_.file("enroll-token");
  auto fake = std::make_shared<Fake>();
  // The first token attempt is refused with HTTP 403 and the second succeeds.
  fake->token_results.push_back(std::unexpected(WorkerError::enroll_http(403, "token revoked")));
  fake->token_results.push_back({});
  config::WorkerConfig config;
  config.self_enroll_file = path;
  // Only the first URL ever receives token calls; the second is ignored.
  config.controller_urls = {"wss://first.example:8443", "wss://second.example:8443"};
  // With discovery off, directed discovery must not be called either, as checked at the end.
  config.discovery_enabled = false;

  auto result = test::run_async([&](auto ex) -> asio::awaitable<WorkerResult<EnrollmentEnd>> {
    auto task = start(ex, config, 0, fake_services(fake, clock_));
    // The first look is immediate.
    auto first = [this] { return log_count() == 1; };
    co_await test::eventually(first);
    EXPECT_EQ(fake->health->mode(), health::HealthMode::AwaitingEnrollment);
    // While the file is absent the waits double from 2 s and stop at 30 s: 2, 4, 8, 16, 30, 30.
    // The first look plus these six give the seven 'waiting' lines.
    auto absent = pass_waits(clock, this, {2s, 4s, 8s, 16s, 30s, 30s});
    co_await std::move(absent);
    // Each change is made while the step sleeps, so the next attempt sees it. The wait stays at
    // the 30 s cap for a blank, a directory, non-text content and a refused token: none of them
    // resets the backoff.
    testing::write_text(path, " \n\t");
    auto blank = pass_waits(clock, this, {30s});
    co_await std::move(blank);
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);  // unreadable as a file
    auto directory = pass_waits(clock, this, {30s});
    co_await std::move(directory);
    std::filesystem::remove(path);
    // Content that is not valid text gives the same read-failure message as the directory, with a
    // different error field.
    testing::write_text(path, "\xff\xfe");
    auto not_text = pass_waits(clock, this, {30s});
    co_await std::move(not_text);
    // Whitespace around the token is trimmed before use, as the recorded calls show.
    testing::write_text(path, "  mrvn_enr1_token \r\n");
    // The refused attempt is not fatal. It logs a warning, waits the capped 30 s for the token to
    // rotate, and then the same token succeeds.
    auto refused_then_accepted = pass_waits(clock, this, {30s, 30s});
    co_await std::move(refused_then_accepted);
    auto done = finish(std::move(task));
    co_return co_await std::move(done);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, EnrollmentEnd::Enrolled);
  EXPECT_EQ(fake->health->mode(), health::HealthMode::Worker);

  const std::string waiting = "waiting for the controller to publish local enrollment";
  const std::vector<std::string> expected = {waiting,
                                             waiting,
                                             waiting,
                                             waiting,
                                             waiting,
                                             waiting,
                                             waiting,
                                             "local enrollment file is empty; waiting",
                                             "cannot read local enrollment file",
                                             "cannot read local enrollment file",
                                             "local enrollment attempt ended; waiting for token rotation",
                                             "local enrollment accepted and persisted"};
  EXPECT_EQ(messages(), expected);
  // The path field is checked on the first waiting line, the empty-file line, the directory read
  // failure and the success line.
  for (std::size_t i : {0u, 7u, 8u, 11u}) EXPECT_EQ(log_at(i)["fields"]["path"], path) << i;
  EXPECT_EQ(log_at(0)["level"], "INFO");
  EXPECT_EQ(log_at(8)["level"], "WARN");
  EXPECT_EQ(log_at(8)["fields"]["error"], "Is a directory (os error 21)");
  EXPECT_EQ(log_at(9)["fields"]["error"], "stream did not contain valid UTF-8");
  EXPECT_EQ(log_at(10)["level"], "WARN");
  EXPECT_EQ(log_at(10)["fields"]["error"], "enroll HTTP 403: token revoked");
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"wss://first.example:8443", "mrvn_enr1_token"}, {"wss://first.example:8443", "mrvn_enr1_token"}};
  EXPECT_EQ(fake->token_calls, calls);
  EXPECT_TRUE(fake->directed_calls.empty());
}

TEST_F(EnrollmentTest, DirectedLanLoopBacksOffAndResetsAfterAFoundController) {
  auto clock = use_manual_clock();
  auto fake = std::make_shared<Fake>();
  const auto closed = controller("10.0.0.5", EnrollmentMode::Disabled);
  const auto open = controller("10.0.0.5", EnrollmentMode::Automatic);
  // The directed passes answer in turn: nothing, nothing, a closed controller, an open one whose
  // enrollment fails, nothing, and an open one that enrolls.
  fake->directed_results = {std::nullopt, std::nullopt, closed, open, std::nullopt, open};
  fake->lan_results.push_back(std::unexpected(WorkerError::enroll_http(500, "boom")));
  fake->lan_results.push_back({});
  config::WorkerConfig config;
  config.controller_urls = {"wss://10.0.0.5:8443", "wss://10.0.0.6:8443"};
  config.discovery_enabled = false;  // directed discovery runs regardless
  config.cluster = "lab";
  config.discovery_port = 48777;
  config.display_name = "Rack 7";

  auto result = test::run_async([&](auto ex) -> asio::awaitable<WorkerResult<EnrollmentEnd>> {
    // The GPU count of 3 reappears as the '3 GPU(s)' summary in the LAN metadata.
    auto task = start(ex, config, 3, fake_services(fake, clock_));
    // none: 2 s; none: 4 s; closed: 8 s; failed enrollment: back to 2 s; none: 4 s.
    auto waits = pass_waits(clock, this, {2s, 4s, 8s, 2s, 4s});
    co_await std::move(waits);
    auto done = finish(std::move(task));
    co_return co_await std::move(done);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, EnrollmentEnd::Enrolled);
  EXPECT_EQ(fake->health->mode(), health::HealthMode::Worker);

  const std::vector<std::string> expected = {"not enrolled; querying configured controller address(es)",
                                             "awaiting LAN enrollment",
                                             "awaiting LAN enrollment",
                                             "controller found; LAN enrollment is closed",
                                             "LAN enrollment attempt ended; retrying discovery",
                                             "awaiting LAN enrollment",
                                             "LAN enrollment accepted and persisted"};
  ASSERT_EQ(messages(), expected);
  // The start line counts the configured URLs and reports broadcast as off, since
  // discovery_enabled is false.
  EXPECT_EQ(log_at(0)["fields"], (Json{{"message", expected[0]},
                                       {"cluster", "lab"},
                                       {"controller_count", 2},
                                       {"broadcast", false}}));
  EXPECT_EQ(log_at(1)["fields"], (Json{{"message", "awaiting LAN enrollment"},
                                       {"cluster", "lab"},
                                       {"directed", true},
                                       {"discovery_backoff", "2s"}}));
  // discovery_backoff is the wait that follows its line. After the failure reset the wait to 2 s,
  // the next empty pass logs 4s.
  EXPECT_EQ(log_at(2)["fields"]["discovery_backoff"], "4s");
  EXPECT_EQ(log_at(3)["fields"]["host"], "10.0.0.5");
  EXPECT_EQ(log_at(4)["level"], "WARN");
  EXPECT_EQ(log_at(4)["fields"]["error"], "enroll HTTP 500: boom");
  EXPECT_EQ(log_at(5)["fields"]["discovery_backoff"], "4s");
  EXPECT_EQ(log_at(6)["fields"]["host"], "10.0.0.5");

  // Every pass is directed at the configured URLs on the configured port, within the standard
  // window; broadcast is never tried.
  ASSERT_EQ(fake->directed_calls.size(), 6u);
  EXPECT_EQ(fake->directed_calls[0].window, kDiscoveryWindow);
  EXPECT_EQ(fake->directed_calls[0].cluster, "lab");
  EXPECT_EQ(fake->directed_calls[0].urls, config.controller_urls);
  EXPECT_EQ(fake->directed_calls[0].port, 48777);
  EXPECT_TRUE(fake->broadcast_calls.empty());
  ASSERT_EQ(fake->lan_calls.size(), 2u);
  EXPECT_EQ(fake->lan_calls[1].controller, open);
  EXPECT_EQ(fake->lan_calls[1].cluster, "lab");
  // The host name comes from HOST_HOSTNAME with its surrounding whitespace trimmed.
  EXPECT_EQ(fake->lan_calls[1].metadata.hostname, "node-7");
  EXPECT_EQ(fake->lan_calls[1].metadata.display_name, "Rack 7");
  EXPECT_EQ(fake->lan_calls[1].metadata.gpu_summary, "3 GPU(s)");
}

TEST_F(EnrollmentTest, BroadcastAmbiguityStaysOnTheHealthStateUntilAControllerIsChosen) {
  auto clock = use_manual_clock();
  auto fake = std::make_shared<Fake>();
  const auto approval = controller("192.168.1.20", EnrollmentMode::Approval);
  // The broadcast passes answer in turn: two automatic controllers (ambiguous), nothing, then one
  // approval controller.
  fake->broadcast_results = {AmbiguousControllers{2}, std::monostate{}, approval};
  fake->lan_results.push_back({});
  config::WorkerConfig config;  // no controller URLs, discovery enabled

  auto result = test::run_async([&](auto ex) -> asio::awaitable<WorkerResult<EnrollmentEnd>> {
    auto task = start(ex, config, 0, fake_services(fake, clock_));
    // The ambiguous pass waits 2 s and the empty pass after it waits 4 s, so ambiguity advances
    // the backoff like an empty pass.
    auto ambiguous = pass_waits(clock, this, {2s});
    co_await std::move(ambiguous);
    // The pass that found nothing left the count as it was.
    EXPECT_EQ(fake->health->ambiguous_controller_count(), 2u);
    EXPECT_EQ(fake->health->mode(), health::HealthMode::AwaitingEnrollment);
    auto nothing = pass_waits(clock, this, {4s});
    co_await std::move(nothing);
    auto done = finish(std::move(task));
    co_return co_await std::move(done);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, EnrollmentEnd::Enrolled);
  // Choosing a controller and enrolling clears the ambiguity count.
  EXPECT_EQ(fake->health->ambiguous_controller_count(), 0u);
  EXPECT_EQ(fake->health->mode(), health::HealthMode::Worker);

  const std::vector<std::string> expected = {
      "not enrolled; searching for a controller on the LAN",
      "automatic LAN enrollment is ambiguous; choose a cluster or controller address", "awaiting LAN enrollment",
      "LAN enrollment accepted and persisted"};
  ASSERT_EQ(messages(), expected);
  // An unconfigured worker uses the cluster name 'default', and the broadcast call shows the
  // default discovery port 48700.
  EXPECT_EQ(log_at(0)["fields"], (Json{{"message", expected[0]}, {"cluster", "default"}, {"broadcast", true}}));
  EXPECT_EQ(log_at(1)["level"], "WARN");
  EXPECT_EQ(log_at(1)["fields"], (Json{{"message", expected[1]},
                                       {"cluster", "default"},
                                       {"controller_count", 2},
                                       {"discovery_backoff", "2s"}}));
  // The pass is marked as not directed because it was a broadcast.
  EXPECT_EQ(log_at(2)["fields"]["directed"], false);
  EXPECT_EQ(log_at(2)["fields"]["discovery_backoff"], "4s");
  ASSERT_EQ(fake->broadcast_calls.size(), 3u);
  EXPECT_EQ(fake->broadcast_calls[0], (std::pair<std::string, std::uint16_t>{"default", 48700}));
  ASSERT_EQ(fake->lan_calls.size(), 1u);
  EXPECT_EQ(fake->lan_calls[0].controller, approval);
  // Without a display name the host name stands in.
  EXPECT_EQ(fake->lan_calls[0].metadata.display_name, "node-7");
  EXPECT_EQ(fake->lan_calls[0].metadata.gpu_summary, "0 GPU(s)");
}

TEST_F(EnrollmentTest, TokenlessRefusalWaitsForShutdownWithoutRetrying) {
  auto fake = std::make_shared<Fake>();
  // No clock is replaced: the run never waits on a backoff, because a tokenless refusal leads
  // straight to waiting for shutdown.
  fake->directed_results = {controller("10.0.0.5", EnrollmentMode::Automatic)};
  fake->lan_results.push_back(std::unexpected(WorkerError::tokenless_refused("source blocked")));
  config::WorkerConfig config;
  config.controller_urls = {"wss://10.0.0.5:8443"};

  auto result = test::run_async([&](auto) -> asio::awaitable<WorkerResult<EnrollmentEnd>> {
    auto run = run_to_end(config, 0, fake_services(fake, clock_));
    co_return co_await std::move(run);
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, EnrollmentEnd::ShutdownRequested);
  // Health shows ExplicitTokenRequired by the time the step waits for shutdown. Discovery and LAN
  // enrollment each ran exactly once, with no retry.
  EXPECT_EQ(fake->modes_at_shutdown_wait, std::vector{health::HealthMode::ExplicitTokenRequired});
  EXPECT_EQ(fake->directed_calls.size(), 1u);
  EXPECT_EQ(fake->lan_calls.size(), 1u);
  ASSERT_EQ(log_count(), 2u);
  EXPECT_EQ(log_at(1)["level"], "WARN");
  // The warning names the refusing host and the reason the controller gave.
  EXPECT_EQ(log_at(1)["fields"], (Json{{"message",
                                        "tokenless LAN enrollment was rejected; waiting for explicit token enrollment"},
                                       {"host", "10.0.0.5"},
                                       {"reason", "source blocked"}}));
}

// The real operations against a controller and its discovery side on
// loopback.
class EnrollmentNetworkTest : public EnrollmentTest {
 protected:
  // The discovery peer announces the test controller's real mTLS port and pin, so a discovered
  // controller leads to the live one.
  testing::DiscoveryPeer::Options peer_options() const {
    testing::DiscoveryPeer::Options o;
    o.mtls_port = controller_.port();
    o.spki_pin = controller_.pin();
    return o;
  }
  // Runs the step with the real default services, two GPUs and a 60 s deadline, on whatever clock
  // clock_ holds at the time of the call.
  WorkerResult<EnrollmentEnd> run_step(const config::WorkerConfig& config) {
    return test::run_async(
        [&](auto) -> asio::awaitable<WorkerResult<EnrollmentEnd>> {
          EnrollmentServices services = default_enrollment_services(clock_, health_);
          auto run = run_to_end(config, 2, std::move(services));
          co_return co_await std::move(run);
        },
        {.deadline = std::chrono::seconds(60)});
  }
  // The stored pin must equal the test controller's, which shows the identity came from this
  // enrollment.
  void expect_identity_stored() {
    auto identity = identity::load_worker_identity(dir_.file("identity"));
    ASSERT_TRUE(identity) << identity.error().to_string();
    EXPECT_EQ(identity->meta.spki_pin, controller_.pin());
    EXPECT_EQ(health_->mode(), health::HealthMode::Worker);
  }

  health::HealthStatePtr health_ = std::make_shared<health::HealthState>();
  testing::TestController controller_;
};

TEST_F(EnrollmentNetworkTest, SelfEnrollFileEnrollsWithTheTrimmedToken) {
  const auto path = dir_.file("enroll-token");
  // The token is written with a leading newline and trailing spaces and newline, which must be
  // trimmed away.
  testing::write_text(path, "\n" + controller_.token() + "  \n");
  config::WorkerConfig config;
  config.self_enroll_file = path;
  // The second URL points at an unused port; only the first URL is used for self-enrollment, so it
  // is never reached.
  config.controller_urls = {controller_.url(), "wss://127.0.0.1:9"};
  auto result = run_step(config);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, EnrollmentEnd::Enrolled);
  expect_identity_stored();
  // Exactly one enrollment request is expected, and its body must carry the token without the
  // padding.
  ASSERT_EQ(controller_.requests().size(), 1u);
  EXPECT_EQ(Json::parse(controller_.requests()[0].body)["token"], controller_.token());
}

TEST_F(EnrollmentNetworkTest, DirectedDiscoveryFindsTheConfiguredController) {
  auto options = peer_options();
  options.directed_names = {"127.0.0.1"};
  testing::DiscoveryPeer peer(options);
  config::WorkerConfig config;
  config.controller_urls = {controller_.url()};
  config.discovery_enabled = false;
  // Broadcast is off, so only the directed query to the configured address can find the peer.
  config.discovery_port = peer.port();
  auto result = run_step(config);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, EnrollmentEnd::Enrolled);
  expect_identity_stored();
  ASSERT_FALSE(peer.received().empty());
  // The first datagram the peer received names the address it was directed to.
  EXPECT_EQ(Json::parse(peer.received()[0])["directed_to"], "127.0.0.1");
  const auto requests = controller_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Enrollment after discovery posts to /enroll/discovery with host metadata; the summary reflects
  // the two GPUs that run_step passes.
  EXPECT_EQ(requests[0].target, "/enroll/discovery");
  const auto metadata = Json::parse(requests[0].body)["metadata"];
  EXPECT_EQ(metadata["hostname"], "node-7");
  EXPECT_EQ(metadata["gpu_summary"], "2 GPU(s)");
}

TEST_F(EnrollmentNetworkTest, BroadcastDiscoveryFindsTheOnlyController) {
  // The broadcast pass listens for its whole window: scale time down.
  clock_ = std::make_shared<rt::ScaledClock>(0.05);
  testing::DiscoveryPeer peer(peer_options());
  config::WorkerConfig config;
  // There are no controller URLs and discovery is on by default, so only broadcast can find the
  // peer.
  config.discovery_port = peer.port();
  auto result = run_step(config);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, EnrollmentEnd::Enrolled);
  expect_identity_stored();
  ASSERT_FALSE(peer.received().empty());
  // A broadcast query carries no directed_to field, which tells it apart from a directed one.
  EXPECT_FALSE(Json::parse(peer.received()[0]).contains("directed_to"));
}

}  // namespace
}  // namespace mrvn::daemon
