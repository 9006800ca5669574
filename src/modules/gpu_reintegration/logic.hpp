// The GPU tests' logic: the host interface through which the test threads
// reach the rest of the worker, the torture run with its events, and the
// burn-in loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/gpu_reintegration/cuda.hpp"
#include "gpu/gpu_claims.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::gpu_reintegration {

/// Aggregate ECC counts and the retirement flag; absent when unknown.
struct EccSnapshot {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retiredPending;
  friend bool operator==(const EccSnapshot&, const EccSnapshot&) = default;
};

/// Everything time-, GPU- or registry-dependent the test threads use.
class ReintegrationHost {
 public:
  virtual ~ReintegrationHost() = default;
  [[nodiscard]] virtual std::expected<std::vector<std::uint32_t>, std::string> compute_processes(
      std::string_view uuid) = 0;
  [[nodiscard]] virtual std::expected<gpu::ThermalSample, std::string> thermal_sample(std::string_view uuid) = 0;
  virtual EccSnapshot memory_health(std::string_view uuid) = 0;
  virtual std::optional<std::string> driver_version() = 0;
  virtual std::string boot_id() = 0;
  virtual std::vector<std::uint32_t> xid_codes(std::string_view uuid, std::int64_t since, std::int64_t until) = 0;
  virtual bool held_by_workload(std::string_view uuid) = 0;
  virtual void set_claim(std::string_view uuid, const std::string& name, bool claim) = 0;
  [[nodiscard]] virtual std::expected<GpuTestSessionPtr, std::string> open_test_session(std::string_view uuid,
                                                                                      bool burn_mode) = 0;
  virtual std::uint32_t pid() = 0;
  /// Unix milliseconds (0 before the epoch).
  virtual std::int64_t now_ms() = 0;
  /// Time since a fixed base.
  virtual std::chrono::nanoseconds monotonic_now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

using ReintegrationHostPtr = std::shared_ptr<ReintegrationHost>;

/// The host over the worker's GPU backend, its Xid journal, the GPU claim
/// registry and `clock`.
ReintegrationHostPtr new_backend_reintegration_host(gpu::GpuBackendPtr backend, xid_journal::XidJournalPtr journal,
                                                    gpu::GpuClaimRegistryPtr gpu_claims, rt::ClockPtr clock);

/// The claim name prefix that never counts as a workload.
inline constexpr std::string_view kClaimPrefix = "mrvn-reintegration-";

/// What a torture run needs; the reservation is released (the GPU leaves
/// the torture set) when the run ends, after its result was sent.
struct TortureRequest {
  std::string uuid;
  std::uint32_t duration_sec = 60;
  std::string claim_name;
  ReintegrationHostPtr host;
  std::shared_ptr<std::atomic<bool>> cancel;
  module::OutboundSender outbound;
  std::shared_ptr<void> reservation;
};

/// Runs one torture test to its single "worker:gpu_torture_result".
void run_torture_test(TortureRequest request);

/// What one burn-in thread needs.
struct BurnInRequest {
  std::string uuid;
  std::string claim_name;
  ReintegrationHostPtr host;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> holding;
  /// Whether a torture test owns the GPU now.
  std::function<bool(const std::string&)> under_torture;
};

/// Keeps the GPU busy with compute until cancelled, stepping aside for a
/// torture test, a workload claim or a foreign process.
void run_burn_in(BurnInRequest request);

/// "…" cut of a result detail longer than 500 characters.
std::string cut_detail(std::string detail);

}  // namespace mrvn::gpu_reintegration
