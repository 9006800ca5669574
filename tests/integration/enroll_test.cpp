// `gpu-morvane-worker enroll` against the test controller: the identity it
// stores, the identity it keeps, and the exact line of every failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "integration/worker_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture for the enroll command against a local TestController; each test runs the worker through
// the base fixture's helpers and checks its output, exit code and identity directory.
class EnrollTest : public WorkerTest {
 protected:
  // With --token-stdin the token is read from standard input, so every run passes it as stdin data
  // rather than as an argument.
  std::vector<std::string> enroll_args() const {
    return {"enroll", "--controller", controller_.url(), "--token-stdin"};
  }
  // Returns true if even one of the four identity files exists, so a failure that leaves a partial
  // identity behind still fails the check.
  bool identity_written() const {
    for (const char* f : {"identity.json", "key.pem", "cert.pem", "ca.pem"}) {
      if (fs::exists(dir_.file(std::string("identity/") + f))) return true;
    }
    return false;
  }
  // The https form on loopback, used to build expected error lines; the stored identity holds a
  // wss URL instead (see the check on identity.json below).
  std::string url_prefix() const { return "https://127.0.0.1:" + std::to_string(controller_.port()); }

  TestController controller_;
};

TEST_F(EnrollTest, StoresTheIdentityAndKeepsItOnTheNextRun) {
  env_["MRVN_LOG"] = "trace";
  // The token is padded with two leading spaces and a trailing newline, so this success expects
  // the worker to trim what it reads.
  const auto r = run(enroll_args(), "  " + controller_.token() + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[worker] enrolling against " + controller_.url() +
                       " ...\n[worker] enrolled. Identity persisted under " + dir_.file("identity") +
                       ". Start the daemon with `gpu-morvane-worker`.\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("identity/key.pem").c_str(), &st), 0);
  // Masking with 07777 keeps the permission and set-id bits, so the key must be exactly owner
  // read-write, 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir_.file("identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(read_text(dir_.file("identity/identity.json"))
                .find("\"controller_url\": \"wss://127.0.0.1:" + std::to_string(controller_.port()) + "/ws/worker\""),
            std::string::npos);
  EXPECT_EQ(read_text(dir_.file("identity/ca.pem")), controller_.ca().cert_pem());
  // Neither the token nor key material reaches the log.
  EXPECT_EQ(r.err.find(controller_.token().substr(10, 43)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos) << r.err;

  const std::string key = read_text(dir_.file("identity/key.pem"));
  const std::string meta = read_text(dir_.file("identity/identity.json"));
  // The second run passes the bare token; the persisted key, metadata and a single controller
  // request prove it did not enroll again.
  const auto again = run(enroll_args(), controller_.token());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("already enrolled; keeping the persisted identity"), std::string::npos) << again.err;
  EXPECT_EQ(read_text(dir_.file("identity/key.pem")), key);
  EXPECT_EQ(read_text(dir_.file("identity/identity.json")), meta);
  EXPECT_EQ(controller_.requests().size(), 1u);
}

TEST_F(EnrollTest, EveryFailureLeavesNoIdentityAndPrintsItsText) {
  env_["MRVN_LOG"] = "warn";
  const TestCert stranger = make_ca("stranger");
  struct Case {
    std::string name;
    std::function<void()> script;
    std::function<std::string()> token;
    std::string line;
  };
  // Each case scripts the controller, then supplies the token for that run and the exact stderr
  // line expected.
  const std::vector<Case> cases = {
      {"refusal",
       [&] { controller_.push_answer("/enroll", HttpAnswer{.status = 403, .body = "enrollment token expired"}); },
       [&] { return controller_.token(); }, "[worker] enroll HTTP 403: enrollment token expired\n"},
      {"token naming another CA", [] {}, [&] { return make_enrollment_token(stranger.pin()); },
       "[worker] tls: request to " + url_prefix() +
           "/enroll failed: TLS handshake: SPKI pin not found in server chain\n"},
      {"body over 1 MiB",
       [&] {
         // 2u << 20 is 2,097,152 bytes, twice the 1 MiB limit, sent without a length so the worker
         // must stop by counting.
         controller_.push_answer("/enroll", HttpAnswer{.status = 200,
                                                       .body = std::string(2u << 20, 'x'),
                                                       .framing = HttpAnswer::Framing::CloseDelimited});
       },
       [&] { return controller_.token(); }, "[worker] io: enrollment HTTPS response exceeds 1 MiB\n"},
      {"answer naming another CA",
       [&] {
         // The returned CA is the stranger's while the pin is the controller's, so the hash check
         // must reject it.
         controller_.push_answer(
             "/enroll",
             HttpAnswer{.status = 200, .body = enroll_response_json("CERT", stranger.cert_pem(), controller_.pin())});
       },
       [&] { return controller_.token(); },
       "[worker] pin verification failed: returned CA PEM does not hash to the enrollment pin\n"},
      {"controller CA rotated",
       [&] {
         // The server now presents a chain built on the stranger CA, so the token's pin is absent
         // from the handshake.
         controller_.present_chain({make_server_cert(stranger), stranger});
       },
       [&] { return controller_.token(); },
       "[worker] tls: request to " + url_prefix() +
           "/enroll failed: TLS handshake: SPKI pin not found in server chain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    const auto r = run(enroll_args(), c.token());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_FALSE(identity_written());
  }
}

TEST_F(EnrollTest, TimeLimitOfThirtySeconds) {
  env_["MRVN_LOG"] = "warn";
  // The 45 s delay exceeds the worker's 30 s limit, and run_process allows 60 s, so only the
  // worker's timeout can end the run early.
  controller_.push_answer("/enroll", HttpAnswer{.status = 200, .delay = 45s});
  auto spec = this->spec(enroll_args());
  spec.stdin_data = controller_.token();
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_process(spec, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[worker] io: request to " + url_prefix() +
                       "/enroll failed: reading the response head: timed out after 30 s\n");
  // 29 s allows slack just under the limit; below 44 s proves the worker gave up before the
  // delayed answer.
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 44s);  // before the controller would have answered
  EXPECT_FALSE(identity_written());
}

}  // namespace
}  // namespace mrvn::testing
