// The GPU stress kernels (PTX text, compiled by the driver for the card at
// load time) and the test session that runs them on one GPU.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/cuda_driver.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::gpu_reintegration {

/// The three kernels: mrvn_fill, mrvn_check and mrvn_burn.
extern const char kStressKernelsPtx[];

inline constexpr unsigned int kThreadsPerBlock = 256;
inline constexpr unsigned int kPatternBlocksPerSm = 16;
inline constexpr unsigned int kBurnBlocksPerSm = 8;
inline constexpr std::uint32_t kInitialBurnIters = 256;
inline constexpr std::uint32_t kMaxBurnIters = 4'194'304;
inline constexpr std::uint64_t kReservedVram = 536'870'912;  // left free
inline constexpr std::uint64_t kMinChunk = 67'108'864;
inline constexpr std::uint64_t kMaxChunk = 1'073'741'824;

/// The burn count after a launch of `seconds`: scaled towards 50 ms per
/// launch by at most ×4 or ÷4, kept within 1..=4194304.
std::uint32_t adapt_burn_iters(std::uint32_t iters, double seconds);

/// "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" from 16 UUID bytes.
std::string format_cuda_uuid(const CUuuid& uuid);

/// What the torture run and the burn-in do with an opened GPU.
class GpuTestSession {
 public:
  virtual ~GpuTestSession() = default;
  /// Bytes under test (0 in burn mode).
  virtual std::uint64_t tested_bytes() const = 0;
  /// Fills and checks every chunk; the mismatching 32-bit words.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode,
                                                                            std::uint32_t pattern) = 0;
  /// Runs burn launches for `duration`, adapting each launch towards 50 ms.
  [[nodiscard]] virtual std::expected<void, std::string> burn(std::chrono::nanoseconds duration) = 0;
};

using GpuTestSessionPtr = std::unique_ptr<GpuTestSession>;

/// One GPU opened through the CUDA driver table; used only by the thread
/// that opened it; frees everything when dropped.
class CudaTestSession final : public GpuTestSession {
 public:
  ~CudaTestSession() override;
  CudaTestSession(const CudaTestSession&) = delete;
  CudaTestSession& operator=(const CudaTestSession&) = delete;

  std::uint64_t tested_bytes() const override;
  std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode, std::uint32_t pattern) override;
  std::expected<void, std::string> burn(std::chrono::nanoseconds duration) override;

  unsigned int sm_count() const { return sm_count_; }
  std::uint32_t burn_iters() const { return burn_iters_; }
  const std::vector<std::pair<CUdeviceptr, std::uint64_t>>& chunks() const { return chunks_; }

 private:
  friend std::expected<std::unique_ptr<CudaTestSession>, std::string> open_cuda_test_session(
      gpu::CudaDriverPtr driver, std::string_view gpu_uuid, bool burn_mode, rt::ClockPtr clock);
  CudaTestSession(gpu::CudaDriverPtr driver, rt::ClockPtr clock) : driver_(std::move(driver)), clock_(std::move(clock)) {}
  std::expected<void, std::string> check(CUresult rc, std::string_view label) const;
  std::expected<void, std::string> launch(CUfunction fn, unsigned int blocks, void** params) const;

  gpu::CudaDriverPtr driver_;
  rt::ClockPtr clock_;
  CUdevice device_ = 0;
  bool retained_ = false;
  CUmodule module_ = nullptr;
  CUfunction fill_ = nullptr;
  CUfunction check_ = nullptr;
  CUfunction burn_ = nullptr;
  unsigned int sm_count_ = 1;
  unsigned int burn_blocks_ = kBurnBlocksPerSm;
  std::uint32_t burn_iters_ = kInitialBurnIters;
  CUdeviceptr burn_out_ = 0;
  CUdeviceptr counter_ = 0;
  std::vector<std::pair<CUdeviceptr, std::uint64_t>> chunks_;
};

/// Opens `gpu_uuid` (compared without regard to ASCII case) with the given
/// driver table; memory mode allocates all free memory but 512 MiB in
/// chunks of at most 1 GiB. Burns are timed on `clock`.
[[nodiscard]] std::expected<std::unique_ptr<CudaTestSession>, std::string> open_cuda_test_session(
    gpu::CudaDriverPtr driver, std::string_view gpu_uuid, bool burn_mode, rt::ClockPtr clock);

/// The same with the process-wide driver (its stored failure text when it
/// cannot be loaded).
[[nodiscard]] std::expected<GpuTestSessionPtr, std::string> open_gpu_test_session(
    std::string_view gpu_uuid, bool burn_mode, rt::ClockPtr clock);

}  // namespace mrvn::gpu_reintegration
