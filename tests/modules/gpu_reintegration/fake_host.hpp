// A ReintegrationHost on virtual time: sleeps, memory passes and burns
// advance the clock instead of waiting, and every GPU reading is scripted.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/gpu_reintegration/logic.hpp"

namespace mrvn::gpu_reintegration::testing {

using namespace std::chrono_literals;

// FakeSession keeps a reference to the host, so the declaration comes first.
class FakeHost;

// Defaults: 4 GiB tested (4 << 30 bytes), and each memory pass advances virtual time by 3 s.
struct SessionScript {
  std::uint64_t tested_bytes = 4ull << 30;
  std::chrono::nanoseconds pass_time = 3s;
  /// Mismatches of pass k (0 after the list).
  std::vector<std::uint64_t> mismatches;
  /// The pass (counting from 1) that fails with `error`.
  std::optional<std::size_t> failing_pass;
  /// The first burn call (counting from 1) that fails with `error`; later ones fail too.
  std::optional<std::size_t> failing_burn;
  std::string error = "cuLaunchKernel failed (CUresult 719: unspecified launch failure)";
};

class FakeSession final : public GpuTestSession {
 public:
  // The script is copied at open, so changing host.session later does not affect sessions already
  // open.
  FakeSession(FakeHost& host, const SessionScript& script) : host_(host), script_(script) {}
  // Decrements host.open_sessions under the host mutex, so open_sessions counts live sessions.
  ~FakeSession() override;
  std::uint64_t tested_bytes() const override { return script_.tested_bytes; }
  std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t mode, std::uint32_t pattern) override;
  std::expected<void, std::string> burn(std::chrono::nanoseconds duration) override;

 private:
  FakeHost& host_;
  SessionScript script_;
};

class FakeHost final : public ReintegrationHost {
 public:
  // ---- script (set before the run, or under `mutex` while it runs) ----
  std::mutex mutex;
  // Returned by pid(); tests list it among the GPU's processes to model the burn-in's own process.
  std::uint32_t own_pid = 4242;
  /// Processes on the GPU as a function of virtual time.
  std::function<std::vector<std::uint32_t>(std::chrono::nanoseconds)> processes = [](auto) {
    return std::vector<std::uint32_t>{};
  };
  std::optional<std::string> processes_error;
  std::function<gpu::ThermalSample(std::chrono::nanoseconds)> thermal = [](auto) {
    return gpu::ThermalSample{65.0, 55.0, 300.0, 0};
  };
  std::deque<EccSnapshot> ecc;  // successive answers; the last one repeats
  std::function<std::vector<std::uint32_t>(std::chrono::nanoseconds)> xids = [](auto) {
    return std::vector<std::uint32_t>{};
  };
  // Read by held_by_workload; setting it under mutex models a workload taking the GPU.
  bool held = false;
  std::optional<std::string> open_error;
  SessionScript session;
  /// Called after every change of virtual time (tests act at moments).
  std::function<void(FakeHost&)> on_time;

  // ---- record ----
  std::vector<std::string> claims;  // "claim <name>" / "release <name>"
  std::vector<std::uint32_t> memory_modes;
  std::vector<std::uint32_t> patterns;
  std::vector<std::chrono::nanoseconds> burns;
  std::vector<std::chrono::nanoseconds> open_attempts;
  int open_sessions = 0;
  int sessions_opened = 0;

  std::chrono::nanoseconds now() {
    std::lock_guard lock(mutex);
    return now_;
  }
  // The hook is copied under the lock and called after unlocking, so it can call back into the
  // host without deadlocking on mutex.
  void advance(std::chrono::nanoseconds d) {
    std::function<void(FakeHost&)> hook;
    {
      std::lock_guard lock(mutex);
      now_ += d;
      hook = on_time;
    }
    if (hook) hook(*this);
  }
  // Replaces the time hook while runs may be advancing the clock.
  void set_on_time(std::function<void(FakeHost&)> hook) {
    std::lock_guard lock(mutex);
    on_time = std::move(hook);
  }

  // A set processes_error wins over the scripted processes.
  std::expected<std::vector<std::uint32_t>, std::string> compute_processes(std::string_view) override {
    std::lock_guard lock(mutex);
    if (processes_error) return std::unexpected(*processes_error);
    return processes(now_);
  }
  std::expected<gpu::ThermalSample, std::string> thermal_sample(std::string_view) override {
    std::lock_guard lock(mutex);
    return thermal(now_);
  }
  EccSnapshot memory_health(std::string_view) override {
    std::lock_guard lock(mutex);
    // No snapshots gives a default EccSnapshot. Otherwise the front is returned and dropped unless
    // it is the last, which then repeats.
    if (ecc.empty()) return {};
    EccSnapshot e = ecc.front();
    if (ecc.size() > 1) ecc.pop_front();
    return e;
  }
  std::optional<std::string> driver_version() override { return "550.54.15"; }
  std::string boot_id() override { return "boot-1"; }
  std::vector<std::uint32_t> xid_codes(std::string_view, std::int64_t, std::int64_t) override {
    std::lock_guard lock(mutex);
    return xids(now_);
  }
  bool held_by_workload(std::string_view) override {
    std::lock_guard lock(mutex);
    return held;
  }
  void set_claim(std::string_view, const std::string& name, bool claim) override {
    std::lock_guard lock(mutex);
    claims.push_back((claim ? "claim " : "release ") + name);
  }
  // The attempt time is recorded before open_error is checked, so failed opens appear in
  // open_attempts but not in the session counts.
  std::expected<GpuTestSessionPtr, std::string> open_test_session(std::string_view, bool) override {
    std::lock_guard lock(mutex);
    open_attempts.push_back(now_);
    if (open_error) return std::unexpected(*open_error);
    ++open_sessions;
    ++sessions_opened;
    return std::make_unique<FakeSession>(*this, session);
  }
  std::uint32_t pid() override { return own_pid; }
  std::int64_t now_ms() override {
    std::lock_guard lock(mutex);
    // A fixed base plus virtual milliseconds: at 2.5 s of virtual time this gives
    // 1'700'000'002'500.
    return 1'700'000'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(now_).count();
  }
  std::chrono::nanoseconds monotonic_now() override { return now(); }
  // Advances virtual time at once and never blocks.
  void sleep(std::chrono::nanoseconds d) override { advance(d); }

 private:
  std::chrono::nanoseconds now_{0};
  friend class FakeSession;
  // Pass and burn counters live on the host, so failing_pass and failing_burn count across every
  // session the host opened.
  std::size_t passes_ = 0;
  std::size_t burn_calls_ = 0;
};

inline FakeSession::~FakeSession() {
  std::lock_guard lock(host_.mutex);
  --host_.open_sessions;
}

inline std::expected<std::uint64_t, std::string> FakeSession::memory_pass(std::uint32_t mode, std::uint32_t pattern) {
  std::size_t pass = 0;
  {
    std::lock_guard lock(host_.mutex);
    pass = ++host_.passes_;
    host_.memory_modes.push_back(mode);
    host_.patterns.push_back(pattern);
  }
  host_.advance(script_.pass_time);
  if (script_.failing_pass == pass) return std::unexpected(script_.error);
  // Pass numbers start at 1. With mismatches {0, 5}, pass 2 returns 5 and pass 3 returns 0. The
  // time advances before a scripted failure is returned.
  return pass <= script_.mismatches.size() ? script_.mismatches[pass - 1] : 0;
}

inline std::expected<void, std::string> FakeSession::burn(std::chrono::nanoseconds duration) {
  std::size_t call = 0;
  {
    std::lock_guard lock(host_.mutex);
    call = ++host_.burn_calls_;
    host_.burns.push_back(duration);
  }
  host_.advance(duration);
  // With failing_burn 1, every burn fails, each after its duration has elapsed.
  if (script_.failing_burn && call >= *script_.failing_burn) return std::unexpected(script_.error);
  return {};
}

}  // namespace mrvn::gpu_reintegration::testing
