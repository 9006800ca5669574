/*
 * Tests the GPU claim registry, where claims keyed by a string name hold GPU indices. A released
 * claim still counts for a linger time on the clock, and only collecting removes expired claims.
 * The fixture resets the shared registry before and after each test and installs a manual clock,
 * so time moves only through advance.
 */
#include "modules/staging/runtime/gpu_claims.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace mrvn::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Indices = std::set<std::uint32_t>;

class GpuClaimRegistryTest : public ::testing::Test {
 protected:
  // The reset runs in both the constructor and the destructor, so no claim carries over between
  // tests through the shared registry.
  GpuClaimRegistryTest() { reset_gpu_claim_registry_ForTest(); }
  ~GpuClaimRegistryTest() override { reset_gpu_claim_registry_ForTest(); }

  static std::size_t stored() { return lock_gpu_claim_registry().claims().size(); }

  // Members initialise in declaration order, so clock_ exists before scope_ installs it as the
  // clock for the test's duration.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rt::ClockScope scope_ = rt::set_clock_for_test(clock_);
};

TEST_F(GpuClaimRegistryTest, ReleasedClaimCountsForSixtySecondsThenGoes) {
  claim_gpus("a", GpuClaimKind::Docker, {0, 1});
  EXPECT_EQ(collect_claimed_gpu_indices(), (Indices{0, 1}));
  release_gpu_claim("a");

  clock_->advance(seconds(59));
  EXPECT_EQ(collect_claimed_gpu_indices(), (Indices{0, 1}));
  clock_->advance(seconds(1));  // exactly 60 s: still held
  EXPECT_EQ(collect_claimed_gpu_indices(), (Indices{0, 1}));
  EXPECT_TRUE(is_gpu_claimed(1));
  // One millisecond past the 60 s boundary the claim stops counting.
  clock_->advance(milliseconds(1));
  EXPECT_FALSE(is_gpu_claimed(1));
  EXPECT_EQ(stored(), 1u);  // only collecting removes
  EXPECT_EQ(collect_claimed_gpu_indices(), Indices{});
  EXPECT_EQ(stored(), 0u);
}

TEST_F(GpuClaimRegistryTest, ReleasingAgainDoesNotRestartTheLinger) {
  claim_gpus("a", GpuClaimKind::Process, {3});
  release_gpu_claim("a");
  clock_->advance(seconds(30));
  // A second release keeps the first release time, so 30 + 31 = 61 s after the first release the
  // claim has expired.
  release_gpu_claim("a");
  clock_->advance(seconds(31));
  EXPECT_EQ(collect_claimed_gpu_indices(), Indices{});
}

TEST_F(GpuClaimRegistryTest, ClaimingAgainReplacesAReleasedClaim) {
  claim_gpus("a", GpuClaimKind::Docker, {0});
  release_gpu_claim("a");
  // The claim keeps its index list as given, duplicates and order included, while collecting
  // reports the set {1, 2}. The new claim is unreleased, so it still counts 61 s later.
  claim_gpus("a", GpuClaimKind::Process, {2, 2, 1});
  clock_->advance(seconds(61));
  EXPECT_EQ(collect_claimed_gpu_indices(), (Indices{1, 2}));
  const GpuClaim expected{{2, 2, 1}, std::nullopt, GpuClaimKind::Process};
  EXPECT_EQ(lock_gpu_claim_registry().claims().at("a"), expected);
}

TEST_F(GpuClaimRegistryTest, EmptyListsAndUnknownKeysChangeNothing) {
  // Claiming an empty list stores nothing, and releasing an unknown key is a no-op.
  claim_gpus("empty", GpuClaimKind::Docker, {});
  release_gpu_claim("nobody");
  EXPECT_EQ(stored(), 0u);
}

TEST_F(GpuClaimRegistryTest, ReintegrationClaimsAreHeldButNotSeenByIsGpuClaimed) {
  // A claim whose key starts with the reintegration prefix counts for collection but not for
  // is_gpu_claimed. A regular claim on the same GPU makes the GPU visible.
  std::string reintegration(kReintegrationClaimPrefix);
  reintegration += "GPU-1";
  claim_gpus(reintegration, GpuClaimKind::Process, {4});
  EXPECT_FALSE(is_gpu_claimed(4));
  EXPECT_EQ(collect_claimed_gpu_indices(), Indices{4});
  claim_gpus("c1", GpuClaimKind::Docker, {4});
  EXPECT_TRUE(is_gpu_claimed(4));
  EXPECT_FALSE(is_gpu_claimed(5));
}

TEST_F(GpuClaimRegistryTest, PoisonedRegistryIsSkippedAndHoldsNothing) {
  claim_gpus("a", GpuClaimKind::Docker, {0});
  // After poisoning, later claims and releases are ignored and collection reports nothing. The
  // earlier claim still stays stored, unreleased.
  poison_gpu_claim_registry_ForTest();
  claim_gpus("b", GpuClaimKind::Docker, {1});
  release_gpu_claim("a");
  EXPECT_EQ(collect_claimed_gpu_indices(), Indices{});
  EXPECT_FALSE(is_gpu_claimed(0));
  GpuClaimRegistryGuard registry = lock_gpu_claim_registry();
  EXPECT_TRUE(registry.poisoned());
  EXPECT_EQ(registry.claims().size(), 1u);
  EXPECT_FALSE(registry.claims().at("a").released_at);
}

}  // namespace
}  // namespace mrvn::engine
