// A GpuBackend held in memory for tests: GPUs, throttle and health records
// and per-operation errors that a test changes between calls. Thread-safe
// (backend calls run on the blocking pool). Operations it does not model
// fail with `State::unsupported_error`.
//
//   auto gpu = std::make_shared<testing::FakeGpuBackend>();
//   gpu->edit([](auto& s) { s.samples = {testing::FakeGpuBackend::sample(0, 85.0)}; });
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_backend.hpp"

namespace mrvn::testing {

// Every override that reads or counts state takes `mutex_`. Only `gpu_count`, `sample_gpus`,
// `inventory`, `throttle_state` and `memory_health` add to `calls_`.
class FakeGpuBackend final : public gpu::GpuBackend {
 public:
  // Tests change this only through `edit`, which holds the lock while the change runs.
  struct State {
    /// None: `gpu_count` gives `count`, else the number of samples.
    std::optional<std::string> count_error;
    // `gpu_count` checks `count_error` first, then `count`, then `samples`: with neither error nor
    // count set and three samples it returns 3.
    std::optional<std::uint32_t> count;
    std::optional<std::string> driver = "550.54.15";
    // May hold an error; `sample_gpus` then returns that error while `gpu_count` reports 0
    // instead.
    gpu::GpuResult<std::vector<gpu::GpuSample>> samples = std::vector<gpu::GpuSample>{};
    // Serves HTTP/1.1 on a loopback listener: an acceptor thread hands each accepted socket to its
    // own thread, which wraps it in a `Connection` (plain, or TLS after a handshake) and loops in
    // `serve_connection` reading request heads. For each head it records the request, calls a copy
    // of the handler taken under `mutex_`, and writes the reply, with cuts, stalls, silence or
    // chunking. `mutex_` guards the handler, recorded requests, open descriptors and connection
    // threads shared by these threads. The destructor sets `stopping_`, shuts down the listener
    // and joins the acceptor, then shuts down the open sockets and joins every connection thread.
    gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory = std::vector<gpu::GpuInventoryEntry>{};
    /// Answered per requested index (indices without one are left out);
    /// `throttle_error` / `health_error` fail the whole call.
    std::map<std::uint32_t, gpu::ThrottleSample> throttle;
    std::optional<std::string> throttle_error;
    std::map<std::uint32_t, gpu::GpuHealthSample> health;
    std::optional<std::string> health_error;
    // The error text every unmodelled operation returns through `fail`.
    std::string unsupported_error = "not supported by the fake";
  };

  /// A GPU sample with plausible figures.
  static gpu::GpuSample sample(std::uint32_t index, double temperature = 50.0) {
    gpu::GpuSample s;
    s.index = index;
    s.name = "NVIDIA H100";
    // `vram_free` equals `vram_total` minus `vram_used`: 81920 - 1000 = 80920.
    s.vram_total = 81920;
    s.vram_used = 1000;
    s.vram_free = 80920;
    s.utilization = 40.0;
    s.utilization_memory = 10.0;
    s.temperature = temperature;
    s.power_draw = 123.5;
    s.power_limit = 700.0;
    s.clock_sm_mhz = 1980;
    return s;
  }

  /// A physical GPU's inventory entry with UUID "GPU-{index}".
  static gpu::GpuInventoryEntry physical(std::uint32_t index) {
    gpu::GpuInventoryEntry e;
    e.index = index;
    e.name = "NVIDIA H100";
    e.gpu_uuid = "GPU-" + std::to_string(index);
    e.gpu_uuid_kind = "physical";
    e.vendor = "nvidia";
    return e;
  }

  // `change` runs under `mutex_`, which is not recursive, so it must not call any of this fake's
  // locking methods or it deadlocks.
  void edit(const std::function<void(State&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

  /// How many times each operation was called.
  std::map<std::string, int> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string_view name() const override { return "nvidia"; }

  gpu::GpuResult<std::uint32_t> gpu_count() const override {
    std::lock_guard lock(mutex_);
    ++calls_["gpu_count"];
    if (state_.count_error) return std::unexpected(*state_.count_error);
    if (state_.count) return *state_.count;
    if (!state_.samples) return std::uint32_t{0};
    return static_cast<std::uint32_t>(state_.samples->size());
  }
  std::optional<std::string> driver_version() const override {
    std::lock_guard lock(mutex_);
    return state_.driver;
  }
  gpu::GpuResult<std::vector<gpu::GpuSample>> sample_gpus() const override {
    std::lock_guard lock(mutex_);
    ++calls_["sample_gpus"];
    return state_.samples;
  }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory() const override {
    std::lock_guard lock(mutex_);
    ++calls_["inventory"];
    return state_.inventory;
  }
  gpu::GpuResult<std::vector<gpu::ThrottleSample>> throttle_state(
      const std::vector<std::uint32_t>& indices) const override {
    std::lock_guard lock(mutex_);
    ++calls_["throttle_state"];
    // The error is checked first, so the whole call fails whatever `throttle` holds.
    if (state_.throttle_error) return std::unexpected(*state_.throttle_error);
    return pick(state_.throttle, indices);
  }
  gpu::GpuResult<std::vector<gpu::GpuHealthSample>> memory_health(
      const std::vector<std::uint32_t>& indices) const override {
    std::lock_guard lock(mutex_);
    ++calls_["memory_health"];
    // Recorded before the error check, so a failing call still updates `last_health_request`.
    last_health_request_ = indices;
    if (state_.health_error) return std::unexpected(*state_.health_error);
    return pick(state_.health, indices);
  }
  /// The indices of the last `memory_health` call.
  std::vector<std::uint32_t> last_health_request() const {
    std::lock_guard lock(mutex_);
    return last_health_request_;
  }

  // These return `State::unsupported_error`; `clock_power_profile` and `pcie_link` answer with no
  // value instead.
  gpu::GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view) const override { return fail(); }
  gpu::GpuResult<gpu::ThermalSample> thermal_sample(std::string_view) const override { return fail(); }
  gpu::GpuResult<std::vector<gpu::GpuDetails>> gpu_details() const override { return fail(); }
  std::optional<gpu::ClockPowerProfile> clock_power_profile(std::uint32_t) const override { return std::nullopt; }
  std::optional<gpu::PcieLinkState> pcie_link(std::uint32_t) const override { return std::nullopt; }
  gpu::GpuResult<void> set_persistence_mode(std::uint32_t, bool) const override { return fail(); }
  gpu::GpuResult<void> lock_gpu_clocks(std::uint32_t, std::uint32_t, std::uint32_t) const override { return fail(); }
  gpu::GpuResult<void> reset_gpu_clocks(std::uint32_t) const override { return fail(); }
  gpu::GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) const override { return fail(); }

 private:
  // Output follows the order of `indices`, repeats included, and skips indices without a record:
  // records {0, 2} with indices {2, 1, 2} give [record 2, record 2].
  template <class T>
  static std::vector<T> pick(const std::map<std::uint32_t, T>& records, const std::vector<std::uint32_t>& indices) {
    std::vector<T> out;
    for (auto i : indices) {
      if (auto it = records.find(i); it != records.end()) out.push_back(it->second);
    }
    return out;
  }
  // Called without the lock held, so it takes `mutex_` itself; the `std::unexpected` converts to
  // any `GpuResult` type.
  std::unexpected<std::string> fail() const {
    std::lock_guard lock(mutex_);
    return std::unexpected(state_.unsupported_error);
  }

  mutable std::mutex mutex_;
  State state_;
  // Mutable because the const overrides update the counters and the last health request.
  mutable std::map<std::string, int> calls_;
  mutable std::vector<std::uint32_t> last_health_request_;
};

}  // namespace mrvn::testing
