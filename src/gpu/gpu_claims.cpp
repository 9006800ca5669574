/*
 * Keeps the map of GPU claims behind a poisonable mutex and answers which GPU indices are held.
 * Each method takes the lock through lock(), leaves the map alone when it is poisoned, and reads
 * time from the registry's clock. claim and release write entries. collect_claimed_indices reads
 * and prunes expired entries, while is_claimed only reads.
 */
#include "gpu/gpu_claims.hpp"

#include <utility>

namespace mrvn::gpu {

bool gpu_claim_counts(const GpuClaim& claim, rt::TimePoint now) {
  // A running claim always counts. A claim released at t still counts at t+60 s but not after
  // that.
  return !claim.released_at || now - *claim.released_at <= kGpuClaimLinger;
}

GpuClaimRegistryGuard GpuClaimRegistry::lock() {
  // The lock is taken even when poisoned, and the flag is passed to the guard for the caller to
  // check.
  auto guard = claims_.lock_ignoring_poison();
  return GpuClaimRegistryGuard(std::move(guard), claims_.is_poisoned());
}

void GpuClaimRegistry::claim(std::string key, GpuClaimKind kind, std::vector<std::uint32_t> gpu_indices) {
  if (gpu_indices.empty()) return;
  GpuClaimRegistryGuard registry = lock();
  if (registry.poisoned()) return;
  // Replacing an entry also clears a released_at, so the claim is running again.
  registry.claims().insert_or_assign(std::move(key), GpuClaim{std::move(gpu_indices), std::nullopt, kind});
}

void GpuClaimRegistry::release(std::string_view key) {
  GpuClaimRegistryGuard registry = lock();
  if (registry.poisoned()) return;
  const auto it = registry.claims().find(std::string(key));
  if (it == registry.claims().end() || it->second.released_at) return;
  it->second.released_at = rt::now(clock_);
}

std::set<std::uint32_t> GpuClaimRegistry::collect_claimed_indices() {
  std::set<std::uint32_t> held;
  GpuClaimRegistryGuard registry = lock();
  if (registry.poisoned()) return held;
  const rt::TimePoint now = rt::now(clock_);
  GpuClaims& claims = registry.claims();
  for (auto it = claims.begin(); it != claims.end();) {
    if (!gpu_claim_counts(it->second, now)) {
      // erase returns the next iterator, which is why ++it happens only for kept entries.
      it = claims.erase(it);
      continue;
    }
    held.insert(it->second.gpu_indices.begin(), it->second.gpu_indices.end());
    ++it;
  }
  return held;
}

bool GpuClaimRegistry::is_claimed(std::uint32_t index) {
  GpuClaimRegistryGuard registry = lock();
  if (registry.poisoned()) return false;
  const rt::TimePoint now = rt::now(clock_);
  for (const auto& [key, claim] : registry.claims()) {
    // Reintegration's own claims are skipped, so they never make is_claimed true.
    if (key.starts_with(kReintegrationClaimPrefix) || !gpu_claim_counts(claim, now)) continue;
    for (const std::uint32_t held : claim.gpu_indices) {
      if (held == index) return true;
    }
  }
  return false;
}

}  // namespace mrvn::gpu
