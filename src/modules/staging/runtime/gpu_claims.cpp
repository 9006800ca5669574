/*
 * Tracks which GPU indices are claimed, per string key, in one process-wide map behind a
 * poisonable mutex. A released claim stays in the map and keeps counting for `kGpuClaimLinger`.
 * After that it is pruned, but only when `collect_claimed_gpu_indices` runs. Once the mutex is
 * poisoned, every operation gives up: writes do nothing, and queries report no claims.
 */
#include "modules/staging/runtime/gpu_claims.hpp"

#include <memory>
#include <stdexcept>

namespace mrvn::engine {

namespace {

using RegistryCell = rt::PoisonableMutex<GpuClaims>;

// Replaced only by reset_gpu_claim_registry_ForTest, which tests call while
// nothing else uses the registry.
std::unique_ptr<RegistryCell>& cell() {
  // Created on first use. Each call goes through this pointer, so a test reset swaps the map for
  // all later callers.
  static std::unique_ptr<RegistryCell> registry = std::make_unique<RegistryCell>();
  return registry;
}

}  // namespace

bool gpu_claim_counts(const GpuClaim& claim, rt::TimePoint now) {
  // The limit is inclusive. A claim released exactly `kGpuClaimLinger` ago still counts, and a
  // claim never released always counts.
  return !claim.released_at || now - *claim.released_at <= kGpuClaimLinger;
}

GpuClaimRegistryGuard lock_gpu_claim_registry() {
  RegistryCell& registry = *cell();
  auto guard = registry.lock_ignoring_poison();
  // The poison flag travels with the guard so each caller can refuse to read or change a map whose
  // last holder failed.
  return GpuClaimRegistryGuard(std::move(guard), registry.is_poisoned());
}

void claim_gpus(std::string key, GpuClaimKind kind, std::vector<std::uint32_t> gpu_indices) {
  // An empty list creates no entry, so a later release of this key finds nothing to mark.
  if (gpu_indices.empty()) return;
  GpuClaimRegistryGuard registry = lock_gpu_claim_registry();
  if (registry.poisoned()) return;
  // A second claim under the same key replaces the first and clears its release time, so the claim
  // counts again with no lingering.
  registry.claims().insert_or_assign(std::move(key), GpuClaim{std::move(gpu_indices), std::nullopt, kind});
}

void release_gpu_claim(std::string_view key) {
  GpuClaimRegistryGuard registry = lock_gpu_claim_registry();
  if (registry.poisoned()) return;
  const auto it = registry.claims().find(std::string(key));
  // Only the first release sets the time. A repeated release does not push the linger window out.
  if (it == registry.claims().end() || it->second.released_at) return;
  it->second.released_at = rt::now();
}

std::set<std::uint32_t> collect_claimed_gpu_indices() {
  std::set<std::uint32_t> held;
  GpuClaimRegistryGuard registry = lock_gpu_claim_registry();
  if (registry.poisoned()) return held;
  const rt::TimePoint now = rt::now();
  GpuClaims& claims = registry.claims();
  for (auto it = claims.begin(); it != claims.end();) {
    if (!gpu_claim_counts(it->second, now)) {
      // Expired claims are erased here and nowhere else in this code.
      it = claims.erase(it);
      continue;
    }
    held.insert(it->second.gpu_indices.begin(), it->second.gpu_indices.end());
    ++it;
  }
  return held;
}

bool is_gpu_claimed(std::uint32_t index) {
  GpuClaimRegistryGuard registry = lock_gpu_claim_registry();
  if (registry.poisoned()) return false;
  const rt::TimePoint now = rt::now();
  for (const auto& [key, claim] : registry.claims()) {
    // Keys with the reintegration prefix are skipped here, but they still count in
    // `collect_claimed_gpu_indices`.
    if (key.starts_with(kReintegrationClaimPrefix) || !gpu_claim_counts(claim, now)) continue;
    for (const std::uint32_t held : claim.gpu_indices) {
      if (held == index) return true;
    }
  }
  return false;
}

void poison_gpu_claim_registry_ForTest() {
  try {
    GpuClaimRegistryGuard registry = lock_gpu_claim_registry();
    // Throws while the guard is still held, so the lock is given up by unwinding rather than by a
    // normal return.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

void reset_gpu_claim_registry_ForTest() { cell() = std::make_unique<RegistryCell>(); }

}  // namespace mrvn::engine
