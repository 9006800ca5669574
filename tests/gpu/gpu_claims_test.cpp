/*
 * Tests GpuClaimRegistry, which maps a claim key to a list of GPU indices, a kind and an optional
 * release time read from its clock. A released claim still counts for 60 s and is removed only
 * when collect_claimed_indices runs. is_claimed ignores reintegration claims, but collection
 * includes them. Once a holder throws while holding the lock guard, the registry is poisoned:
 * later claims and releases change nothing, and reads report no indices. A ManualClock drives
 * every expiry here.
 */
#include "gpu/gpu_claims.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "lib/panic.hpp"

namespace mrvn::gpu {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Indices = std::set<std::uint32_t>;

class GpuClaimRegistryTest : public ::testing::Test {
 protected:
  // Counts the stored claims, expired ones included, through the lock guard.
  std::size_t stored() { return registry_.lock().claims().size(); }

  // As a holder that failed while updating the claims leaves the registry.
  void poison() {
    try {
      GpuClaimRegistryGuard held = registry_.lock();
      // The exception unwinds while the guard is alive, which leaves the registry poisoned.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  GpuClaimRegistry registry_{clock_};
};

TEST_F(GpuClaimRegistryTest, ReleasedClaimCountsForSixtySecondsThenGoes) {
  registry_.claim("a", GpuClaimKind::Docker, {0, 1});
  EXPECT_EQ(registry_.collect_claimed_indices(), (Indices{0, 1}));
  registry_.release("a");

  clock_->advance(seconds(59));
  EXPECT_EQ(registry_.collect_claimed_indices(), (Indices{0, 1}));
  clock_->advance(seconds(1));  // exactly 60 s: still held
  EXPECT_EQ(registry_.collect_claimed_indices(), (Indices{0, 1}));
  EXPECT_TRUE(registry_.is_claimed(1));
  // The linger ends only once more than 60 s have passed.
  clock_->advance(milliseconds(1));
  EXPECT_FALSE(registry_.is_claimed(1));
  EXPECT_EQ(stored(), 1u);  // only collecting removes
  EXPECT_EQ(registry_.collect_claimed_indices(), Indices{});
  EXPECT_EQ(stored(), 0u);
}

TEST_F(GpuClaimRegistryTest, ReleasingAgainDoesNotRestartTheLinger) {
  registry_.claim("a", GpuClaimKind::Process, {3});
  registry_.release("a");
  clock_->advance(seconds(30));
  // The second release keeps the first release time, so after 30 + 31 = 61 s the claim has
  // expired.
  registry_.release("a");
  clock_->advance(seconds(31));
  EXPECT_EQ(registry_.collect_claimed_indices(), Indices{});
}

TEST_F(GpuClaimRegistryTest, ClaimingAgainReplacesAReleasedClaim) {
  registry_.claim("a", GpuClaimKind::Docker, {0});
  registry_.release("a");
  // The new claim clears the release time and keeps its index list as given, duplicates included;
  // collection merges them into a set.
  registry_.claim("a", GpuClaimKind::Process, {2, 2, 1});
  clock_->advance(seconds(61));
  EXPECT_EQ(registry_.collect_claimed_indices(), (Indices{1, 2}));
  const GpuClaim expected{{2, 2, 1}, std::nullopt, GpuClaimKind::Process};
  EXPECT_EQ(registry_.lock().claims().at("a"), expected);
}

TEST_F(GpuClaimRegistryTest, EmptyListsAndUnknownKeysChangeNothing) {
  // A claim with no indices is not stored, and releasing an unknown key stores nothing.
  registry_.claim("empty", GpuClaimKind::Docker, {});
  registry_.release("nobody");
  EXPECT_EQ(stored(), 0u);
}

TEST_F(GpuClaimRegistryTest, ReintegrationClaimsAreHeldButNotSeenByIsGpuClaimed) {
  // A key that starts with kReintegrationClaimPrefix marks a reintegration claim.
  std::string reintegration(kReintegrationClaimPrefix);
  reintegration += "GPU-1";
  registry_.claim(reintegration, GpuClaimKind::Process, {4});
  EXPECT_FALSE(registry_.is_claimed(4));
  EXPECT_EQ(registry_.collect_claimed_indices(), Indices{4});
  registry_.claim("c1", GpuClaimKind::Docker, {4});
  EXPECT_TRUE(registry_.is_claimed(4));
  EXPECT_FALSE(registry_.is_claimed(5));
}

TEST_F(GpuClaimRegistryTest, PoisonedRegistryIsSkippedAndHoldsNothing) {
  registry_.claim("a", GpuClaimKind::Docker, {0});
  poison();
  registry_.claim("b", GpuClaimKind::Docker, {1});
  registry_.release("a");
  EXPECT_EQ(registry_.collect_claimed_indices(), Indices{});
  EXPECT_FALSE(registry_.is_claimed(0));
  GpuClaimRegistryGuard registry = registry_.lock();
  EXPECT_TRUE(registry.poisoned());
  EXPECT_EQ(registry.claims().size(), 1u);
  // Claim "a" still has no release time: the release after poisoning never reached it.
  EXPECT_FALSE(registry.claims().at("a").released_at);
}

// A registry given no clock fails with a Panic where it reads the clock,
// not with a null dereference. (A Panic under the lock poisons the
// registry: one fresh registry per call.)
TEST(GpuClaimRegistryClock, NullClockIsRefusedWhereTheClockIsRead) {
  // Each entry reads the clock. claim is not among them, because claim on a registry with no clock
  // does not throw.
  const std::pair<const char*, std::function<void(GpuClaimRegistry&)>> reads[] = {
      {"release", [](GpuClaimRegistry& r) { r.release("a"); }},
      {"collect", [](GpuClaimRegistry& r) { (void)r.collect_claimed_indices(); }},
      {"is_claimed", [](GpuClaimRegistry& r) { (void)r.is_claimed(0); }},
      {"now", [](GpuClaimRegistry& r) { (void)r.now(); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    GpuClaimRegistry registry{rt::ClockPtr{}};
    registry.claim("a", GpuClaimKind::Docker, {0});
    EXPECT_THROW(read(registry), Panic);
  }
}

}  // namespace
}  // namespace mrvn::gpu
