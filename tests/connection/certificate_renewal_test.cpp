/*
 * Tests certificate renewal: parsing of expiry text, the wait before renewing, which failures are
 * retried, the JSON of the renew answer, and the watchdog coroutine run against a TestController
 * that demands client certificates. The fixture writes an identity directory (identity.json,
 * key.pem, cert.pem, ca.pem) whose certificate the controller's CA signed. It then spawns the
 * watchdog on the test's executor with a ManualClock, a wall clock fixed at kNow, and an exit hook
 * that records the code instead of ending the process. Each test advances the manual clock to wake
 * the watchdog, waits for a renew request or its next sleep, and stops it through a cancellation
 * signal.
 */
#include "connection/certificate_renewal.hpp"

#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "identity/identity_store.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"
#include "support/test_controller/test_pki.hpp"
#include "tls/csr.hpp"

namespace mrvn::connection {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::HttpAnswer;
using testing::RecordedRequest;
using testing::TestController;

// Only YYYY-MM-DDTHH:MM:SSZ is accepted, optionally with exactly three fraction digits that are
// dropped; calendar dates are checked, so a century year has a leap day only when divisible by
// 400, as 2000 but not 1900.
TEST(CertificateExpiry, ParsesTheTwoShapesAndRejectsEverythingElse) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"epoch", "1970-01-01T00:00:00Z", 0},
      {"plain", "2030-01-01T00:00:00Z", 1893456000},
      {"fraction ignored", "2030-01-01T00:00:00.999Z", 1893456000},
      {"last second of a day", "2024-02-29T23:59:59Z", 1709251199},
      {"leap day of a 400 year", "2000-02-29T00:00:00Z", 951782400},
      {"before the epoch", "1969-12-31T23:59:59Z", -1},
      {"leap day of a common year", "2023-02-29T00:00:00Z", std::nullopt},
      {"leap day of a century", "1900-02-29T00:00:00Z", std::nullopt},
      {"hour 24", "2030-01-01T24:00:00Z", std::nullopt},
      {"minute 60", "2030-01-01T00:60:00Z", std::nullopt},
      {"second 60", "2030-01-01T00:00:60Z", std::nullopt},
      {"month 13", "2030-13-01T00:00:00Z", std::nullopt},
      {"month 0", "2030-00-01T00:00:00Z", std::nullopt},
      {"day 0", "2030-01-00T00:00:00Z", std::nullopt},
      {"April 31", "2030-04-31T00:00:00Z", std::nullopt},
      {"one fraction digit", "2030-01-01T00:00:00.1Z", std::nullopt},
      {"two fraction digits", "2030-01-01T00:00:00.12Z", std::nullopt},
      {"four fraction digits", "2030-01-01T00:00:00.1234Z", std::nullopt},
      {"comma before fraction", "2030-01-01T00:00:00,123Z", std::nullopt},
      {"no zone", "2030-01-01T00:00:00", std::nullopt},
      {"offset zone", "2030-01-01T00:00:00+00:00", std::nullopt},
      {"space for T", "2030-01-01 00:00:00Z", std::nullopt},
      {"letter in a digit field", "2O30-01-01T00:00:00Z", std::nullopt},
      {"sign in a digit field", "2030-+1-01T00:00:00Z", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_certificate_expiry(c.text), c.expected);
  }
}

// The wait is two thirds of the remaining seconds, rounded down, with a floor of 1: 3 s gives 2, 2
// s gives 1 (4/3), and 90 days gives 60 days.
TEST(RenewalWait, IsTwoThirdsOfWhatRemainsAndAtLeastOneSecond) {
  struct Case {
    const char* name;
    std::int64_t remaining;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"90 days", 90 * 86400, 60 * 86400},
      {"3 s", 3, 2},
      {"2 s rounds down", 2, 1},
      {"1 s", 1, 1},
      {"expiring now", 0, 1},
      {"expired", -3600, 1},
  };
  const std::int64_t now = 1893456000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renewal_wait_seconds(now + c.remaining, now), c.expected);
  }
  // Far-apart times do not overflow.
  EXPECT_EQ(renewal_wait_seconds(INT64_MAX, INT64_MIN), UINT64_MAX / 3 * 2);
}

// Transport failures and HTTP 5xx, 3xx, 429 and 408 are retried; other 4xx statuses and local
// failures (JSON, identity store, key generation, config, not enrolled) are final.
TEST(RenewalErrors, TransportFailuresAndServerSideStatusesAreRetried) {
  struct Case {
    const char* name;
    WorkerError error;
    bool transient;
  };
  const Case cases[] = {
      {"io", WorkerError::io(IoError::from_errno(ECONNREFUSED)), true},
      {"tls", WorkerError::tls("handshake failed"), true},
      {"websocket", WorkerError::websocket("stream truncated"), true},
      {"503", WorkerError::enroll_http(503, ""), true},
      {"500", WorkerError::enroll_http(500, ""), true},
      {"302", WorkerError::enroll_http(302, ""), true},
      {"429", WorkerError::enroll_http(429, ""), true},
      {"408", WorkerError::enroll_http(408, ""), true},
      {"400", WorkerError::enroll_http(400, ""), false},
      {"401", WorkerError::enroll_http(401, ""), false},
      {"403", WorkerError::enroll_http(403, ""), false},
      {"404", WorkerError::enroll_http(404, ""), false},
      {"499", WorkerError::enroll_http(499, ""), false},
      {"json", WorkerError::json("bad"), false},
      {"identity store", WorkerError::identity_store("renew response: x"), false},
      {"key generation", WorkerError::cert_key_generation("csr sign: x"), false},
      {"config", WorkerError::config("no host in x"), false},
      {"not enrolled", WorkerError::not_enrolled(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient_renewal_error(c.error), c.transient);
  }
}

TEST(RenewResponseJson, NeedsBothTextsOnceAndIgnoresOtherMembers) {
  // Member order does not matter and unknown members such as "extra" are ignored.
  auto ok = parse_renew_response(R"({"certificate":"PEM","extra":1,"not_after":"2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (RenewResponse{"PEM", "2030-01-01T00:00:00Z"}));

  // Each is refused: a missing not_after, a repeated certificate even with not_after present, a
  // non-string value, an array, and text that is not JSON.
  for (const char* bad : {R"({"certificate":"PEM"})", R"({"certificate":"A","certificate":"B","not_after":"x"})",
                          R"({"certificate":1,"not_after":"x"})", R"(["PEM","x"])", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_renew_response(bad).has_value());
  }
}

// The worker's wall clock in these tests.
constexpr std::int64_t kNow = 1893456000;  // 2030-01-01T00:00:00Z

// Formats kNow plus the offset as UTC in the exact shape parse_certificate_expiry accepts; the
// 20-character text fits the 32-byte buffer.
std::string expiry_text(std::int64_t seconds_from_now) {
  const std::time_t t = static_cast<std::time_t>(kNow + seconds_from_now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Only the permission bits, for comparing with 0600.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// What the watchdog did: the code it ended the process with, and whether
// it has ended.
struct WatchdogRun {
  std::optional<int> exit_code;
  bool ended = false;
  // The exception the coroutine ended with, if any; the refusal cases expect none, since the end
  // goes through exit_process.
  std::exception_ptr error;
  // Bound to the spawned watchdog, so stop() can cancel it from the test body.
  asio::cancellation_signal cancel;
};

class CertificateRenewalTest : public ::testing::Test {
 protected:
  CertificateRenewalTest() {
    // Each test gets a new key whose CSR the controller's CA signs, so the controller accepts
    // cert.pem as a client certificate.
    auto generated = tls::generate_key_and_csr();
    EXPECT_TRUE(generated.has_value());
    key_pem_ = generated->key_pem;
    cert_pem_ = *testing::sign_csr(controller_.ca(), generated->csr_pem);
  }

  std::filesystem::path dir() const { return dir_.path(); }
  std::string read(const char* name) const { return testing::read_text(dir_.file(name)); }

  void write_identity(const std::string& not_after) {
    // The pin and URL point at the test controller's loopback port, so the watchdog renews against
    // it.
    meta_ = identity::IdentityMeta{
        .worker_id = "w-1",
        .org_id = "org-1",
        .role = "worker",
        .not_after = not_after,
        .spki_pin = controller_.pin(),
        .controller_url = identity::format_controller_ws_url("127.0.0.1", controller_.port()),
    };
    testing::write_text(dir_.file("identity.json"), *identity::serialize_identity_meta(meta_));
    testing::write_text(dir_.file("key.pem"), key_pem_);
    testing::write_text(dir_.file("cert.pem"), cert_pem_);
    testing::write_text(dir_.file("ca.pem"), controller_.ca().cert_pem());
  }

  std::size_t renew_requests() const {
    std::size_t n = 0;
    // Counts requests to /renew only.
    for (const auto& r : controller_.requests()) n += r.target == "/renew" ? 1 : 0;
    return n;
  }

  // Starts the watchdog beside the test body, on its strand.
  asio::awaitable<std::shared_ptr<WatchdogRun>> start_watchdog() {
    auto run = std::make_shared<WatchdogRun>();
    // The exit hook records the code instead of ending the test process, the fixed wall clock
    // makes expiry_text offsets map straight to waits, and sleeps go through the manual clock the
    // tests advance.
    CertificateRenewalOptions options{.exit_process = [run](int code) { run->exit_code = code; },
                                      .wall_clock_seconds = [] { return kNow; },
                                      .clock = clock_};
    auto ex = co_await asio::this_coro::executor;
    // Completion handler of the spawn: it marks the run ended and keeps any exception for the
    // checks.
    auto on_end = [run](std::exception_ptr e) {
      run->ended = true;
      run->error = e;
    };
    asio::co_spawn(ex, run_certificate_renewal_watchdog(dir(), std::move(options)),
                   asio::bind_cancellation_slot(run->cancel.slot(), on_end));
    // Both lambdas share ownership of the record, so it outlives the watchdog's coroutine and this
    // one.
    co_return run;
  }

  // Waits for the watchdog's next sleep.
  asio::awaitable<void> until_sleeping() {
    auto& clock = *clock_;
    // A sleeper on the manual clock means the watchdog is blocked in a sleep; the tests advance
    // time only after this holds.
    auto sleeping = [&clock] { return clock.sleeper_count() >= 1; };
    co_await test::eventually(sleeping);
  }

  asio::awaitable<void> until_requests(std::size_t count) {
    auto* self = this;
    // Re-reads the controller's request list on each poll.
    auto seen = [self, count] { return self->renew_requests() >= count; };
    co_await test::eventually(seen);
  }

  static asio::awaitable<void> until_ended(std::shared_ptr<WatchdogRun> run) {
    // The coroutine's own copy of run keeps the record alive while the predicate uses the raw
    // pointer.
    auto* raw = run.get();
    auto ended = [raw] { return raw->ended; };
    co_await test::eventually(ended);
  }

  static void stop(WatchdogRun& run) { run.cancel.emit(asio::cancellation_type::terminal); }

  // The controller demands a client certificate, so every renew request must present cert.pem and
  // key.pem.
  TestController controller_{TestController::Options{.require_client_certificate = true}};
  testing::TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::string key_pem_;
  std::string cert_pem_;
  identity::IdentityMeta meta_;
};

TEST_F(CertificateRenewalTest, RenewsAtTwoThirdsAndStoresTheNewCertificateAndExpiry) {
  write_identity(expiry_text(90 * 86400));
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto run = co_await start_watchdog();
    co_await until_sleeping();
    // The 90-day certificate is renewed after 60 days; one second short of that, no request is
    // sent.
    clock_->advance(60 * 24h - 1s);
    co_await test::settle();
    EXPECT_EQ(renew_requests(), 0u);

    clock_->advance(1s);
    co_await until_requests(1);
    // Stored, and asleep until the new certificate's renewal.
    co_await until_sleeping();
    stop(*run);
    co_await until_ended(run);
    EXPECT_FALSE(run->exit_code.has_value());
  });

  const auto requests = controller_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].client_certificate);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");

  const std::string renewed = read("cert.pem");
  EXPECT_NE(renewed, cert_pem_);
  EXPECT_NE(renewed.find("BEGIN CERTIFICATE"), std::string::npos);
  auto meta = identity::parse_identity_meta(read("identity.json"));
  ASSERT_TRUE(meta.has_value()) << meta.error();
  auto expected = meta_;
  // Only not_after changes, to the expiry the test controller issues; every other field stays as
  // written.
  expected.not_after = "2099-01-01T00:00:00Z";
  EXPECT_EQ(*meta, expected);
  EXPECT_EQ(file_mode(dir() / "cert.pem"), 0600u);
  EXPECT_EQ(file_mode(dir() / "identity.json"), 0600u);
  // The key is kept; only the certificate and its expiry are replaced.
  EXPECT_EQ(read("key.pem"), key_pem_);
}

TEST_F(CertificateRenewalTest, MalformedExpiryRenewsAfterOneSecond) {
  // 2030 is not a leap year, so the expiry fails to parse and the one-second floor applies.
  write_identity("2030-02-29T00:00:00Z");
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto run = co_await start_watchdog();
    co_await until_sleeping();
    clock_->advance(999ms);
    co_await test::settle();
    EXPECT_EQ(renew_requests(), 0u);
    clock_->advance(1ms);
    co_await until_requests(1);
    co_await until_sleeping();
    stop(*run);
    co_await until_ended(run);
  });
  EXPECT_EQ(identity::parse_identity_meta(read("identity.json"))->not_after, "2099-01-01T00:00:00Z");
}

TEST_F(CertificateRenewalTest, TransientFailuresAreRetriedOnTheLadderUntilOneSucceeds) {
  // Three seconds left gives a two-second wait; the first three answers fail with retried
  // statuses.
  write_identity(expiry_text(3));
  controller_.push_answer("/renew", HttpAnswer{.status = 503, .body = "busy"});
  controller_.push_answer("/renew", HttpAnswer{.status = 429, .body = "slow down"});
  controller_.push_answer("/renew", HttpAnswer{.status = 408, .body = "timeout"});
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto run = co_await start_watchdog();
    co_await until_sleeping();
    clock_->advance(2s);
    co_await until_requests(1);
    std::size_t seen = 1;
    // After each failure the next try waits longer (30, 60, then 120 s): one second early nothing
    // is sent, and at the full delay the next request goes out.
    for (auto delay : {30s, 60s, 120s}) {
      SCOPED_TRACE(delay.count());
      co_await until_sleeping();
      clock_->advance(delay - 1s);
      co_await test::settle();
      EXPECT_EQ(renew_requests(), seen);
      clock_->advance(1s);
      co_await until_requests(++seen);
    }
    co_await until_sleeping();
    stop(*run);
    co_await until_ended(run);
    EXPECT_FALSE(run->exit_code.has_value());
  });
  // The first request plus three retries, the last of which succeeds.
  EXPECT_EQ(renew_requests(), 4u);
  EXPECT_NE(read("cert.pem"), cert_pem_);
  EXPECT_EQ(identity::parse_identity_meta(read("identity.json"))->not_after, "2099-01-01T00:00:00Z");
}

TEST_F(CertificateRenewalTest, RefusalEndsTheProcessWithCodeOneAndLeavesTheIdentityAlone) {
  // A valid certificate from the controller's CA, but for another key.
  const auto other = tls::generate_key_and_csr();
  ASSERT_TRUE(other.has_value());
  const std::string foreign_cert = *testing::sign_csr(controller_.ca(), other->csr_pem);
  const std::string foreign_body =
      R"({"certificate":)" + nlohmann::json(foreign_cert).dump() + R"(,"not_after":"2099-01-01T00:00:00Z"})";

  struct Case {
    const char* name;
    HttpAnswer answer;
  };
  // Final statuses, and 200 answers whose certificate belongs to another key, does not parse, or
  // comes without an expiry: each ends the watchdog with code 1 and leaves every file as it was.
  const Case cases[] = {
      {"401", HttpAnswer{.status = 401, .body = "unknown worker"}},
      {"403", HttpAnswer{.status = 403, .body = "revoked"}},
      {"404", HttpAnswer{.status = 404, .body = "gone"}},
      {"certificate for another key", HttpAnswer{.status = 200, .body = foreign_body}},
      {"certificate that does not parse",
       HttpAnswer{.status = 200, .body = R"({"certificate":"garbage","not_after":"2099-01-01T00:00:00Z"})"}},
      {"answer without an expiry", HttpAnswer{.status = 200, .body = R"({"certificate":"x"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Expiring now means the one-second floor; the identity is rewritten before each case.
    write_identity(expiry_text(0));
    const std::string identity_json = read("identity.json");
    const std::size_t before = renew_requests();
    controller_.push_answer("/renew", c.answer);
    test::run_async([&](auto) -> asio::awaitable<void> {
      auto run = co_await start_watchdog();
      co_await until_sleeping();
      clock_->advance(1s);
      co_await until_ended(run);
      EXPECT_EQ(run->exit_code, 1);
      EXPECT_FALSE(run->error);
    });
    EXPECT_EQ(renew_requests(), before + 1);
    EXPECT_EQ(read("cert.pem"), cert_pem_);
    EXPECT_EQ(read("identity.json"), identity_json);
  }
}

// No identity was written, so the watchdog ends with code 1 before sleeping or sending anything.
TEST_F(CertificateRenewalTest, IdentityThatCannotBeLoadedEndsTheProcessAtOnce) {
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto run = co_await start_watchdog();
    co_await until_ended(run);
    EXPECT_EQ(run->exit_code, 1);
  });
  EXPECT_EQ(renew_requests(), 0u);
}

TEST_F(CertificateRenewalTest, FailedStoreOfTheExpiryEndsTheProcessAndKeepsTheNewCertificate) {
  write_identity(expiry_text(0));
  // The identity disappears while the controller issues.
  const std::filesystem::path meta_path = dir() / "identity.json";
  // The responder deletes identity.json before issuing, so storing the certificate works but
  // updating the expiry fails.
  controller_.set_responder("/renew", [this, meta_path](const RecordedRequest& request) {
    std::filesystem::remove(meta_path);
    return controller_.issue_for(request);
  });
  test::run_async([&](auto) -> asio::awaitable<void> {
    auto run = co_await start_watchdog();
    co_await until_sleeping();
    clock_->advance(1s);
    co_await until_ended(run);
    EXPECT_EQ(run->exit_code, 1);
  });
  const std::string renewed = read("cert.pem");
  EXPECT_NE(renewed, cert_pem_);
  EXPECT_NE(renewed.find("BEGIN CERTIFICATE"), std::string::npos);
  // The new certificate written before the failure stays, and the metadata is not recreated.
  EXPECT_FALSE(std::filesystem::exists(meta_path));
}

}  // namespace
}  // namespace mrvn::connection
