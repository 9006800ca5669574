// The record of which GPUs the worker's workloads hold (one per process,
// owned by the composition root; engine launches, Docker containers, GPU
// tests and telemetry read and write it). A workload claims its GPU indices
// when it starts and releases them when it ends; a released claim still
// counts for 60 s, so that a GPU is not handed out while the driver tears the
// old workload down. Time is the clock the registry is built with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/poisonable_mutex.hpp"

namespace mrvn::gpu {

/// Who made a claim; the Docker reconciliation only releases Docker claims.
enum class GpuClaimKind : std::uint8_t { Docker, Process };

struct GpuClaim {
  /// As the holder gave them (not sorted, not de-duplicated).
  std::vector<std::uint32_t> gpu_indices;
  /// Absent while the workload runs.
  std::optional<rt::TimePoint> released_at;
  GpuClaimKind kind = GpuClaimKind::Docker;

  friend bool operator==(const GpuClaim&, const GpuClaim&) = default;
};

/// Claims by key: a container id, a process workload id, or a GPU
/// reintegration key (kReintegrationClaimPrefix...). Keys compare bytewise.
using GpuClaims = std::map<std::string, GpuClaim>;

/// How long a released claim still counts (a claim released exactly this
/// long ago still counts).
inline constexpr rt::Duration kGpuClaimLinger = std::chrono::seconds(60);
/// Keys of GPU reintegration's own claims begin with this.
inline constexpr std::string_view kReintegrationClaimPrefix = "mrvn-reintegration-";

/// Whether `claim` still holds its GPUs at `now`.
bool gpu_claim_counts(const GpuClaim& claim, rt::TimePoint now);

/// A registry's mutex, held. When an earlier holder failed while holding
/// it the registry is poisoned: callers then leave the claims alone. Hold it
/// only for the map work, never across a co_await.
class [[nodiscard]] GpuClaimRegistryGuard {
 public:
  GpuClaimRegistryGuard(GpuClaimRegistryGuard&&) noexcept = default;
  GpuClaimRegistryGuard& operator=(GpuClaimRegistryGuard&&) = delete;

  bool poisoned() const { return poisoned_; }
  GpuClaims& claims() const { return *guard_; }

 private:
  friend class GpuClaimRegistry;
  GpuClaimRegistryGuard(rt::PoisonableMutex<GpuClaims>::Guard guard, bool poisoned)
      : guard_(std::move(guard)), poisoned_(poisoned) {}

  rt::PoisonableMutex<GpuClaims>::Guard guard_;
  bool poisoned_;
};

class GpuClaimRegistry {
 public:
  explicit GpuClaimRegistry(rt::ClockPtr clock) : clock_(std::move(clock)) {}

  /// The registry's clock's now.
  rt::TimePoint now() const { return rt::now(clock_); }

  /// Takes the registry's mutex.
  GpuClaimRegistryGuard lock();

  /// Enters a running claim under `key`, replacing any earlier claim of
  /// that key (released or not). Nothing happens for an empty list or a
  /// poisoned registry.
  void claim(std::string key, GpuClaimKind kind, std::vector<std::uint32_t> gpu_indices);

  /// Stamps now as the release instant of the claim under `key` unless it
  /// is already released (releasing twice does not extend the 60 s).
  /// Nothing happens for an unknown key or a poisoned registry.
  void release(std::string_view key);

  /// The GPU indices of every claim that still counts; claims released
  /// more than 60 s ago are removed on the way. Empty for a poisoned
  /// registry.
  std::set<std::uint32_t> collect_claimed_indices();

  /// Whether a claim that still counts, other than GPU reintegration's
  /// own, lists `index`. Removes nothing; false for a poisoned registry.
  bool is_claimed(std::uint32_t index);

 private:
  rt::ClockPtr clock_;
  rt::PoisonableMutex<GpuClaims> claims_;
};

using GpuClaimRegistryPtr = std::shared_ptr<GpuClaimRegistry>;

}  // namespace mrvn::gpu
