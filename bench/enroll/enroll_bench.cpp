// Token enrollment against the test controller on loopback: one full TLS
// handshake (SPKI-pinned) plus the /enroll round trip, key generation and
// the crash-safe identity write included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "enroll/token_enrollment.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"

namespace {

void BM_TokenEnrollmentRoundTrip(benchmark::State& state) {
  mrvn::testing::TestController controller;
  mrvn::testing::TempDir dir;
  const auto identity = dir.path() / "identity";
  ::setenv("MRVN_IDENTITY_DIR", identity.c_str(), 1);
  ::setenv("MRVN_MACHINE_ID_FILE", (dir.path() / "machine-id").c_str(), 1);
  const std::string url = controller.url();
  const std::string token = controller.token();
  for (auto _ : state) {
    auto enrolled = mrvn::enroll::enroll_with_token(url, token);
    if (!enrolled) {
      state.SkipWithError(enrolled.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove_all(identity);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TokenEnrollmentRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
