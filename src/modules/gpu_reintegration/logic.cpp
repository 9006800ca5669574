/*
 * Runs the two GPU tests against a ReintegrationHost: a timed torture run that reports progress
 * and then one pass/fail result, and an open-ended burn-in loop that keeps an idle GPU computing.
 * Torture::run records a baseline of wall time, ECC counts and computing PIDs, then opens a test
 * session only when no other process computes on the GPU. It spends the first two fifths of the
 * duration on memory pattern passes and the rest on compute bursts, calling tick() between steps
 * to sample, report and decide whether to stop. verdict() ranks the collected state into the first
 * failure, and finish() emits it with the thermal, ECC and Xid figures. BackendHost implements the
 * host over the GPU backend, Xid journal, claim registry and clock, caching UUID-to-index lookups.
 */
#include "modules/gpu_reintegration/logic.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "module/worker_events.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock.hpp"
#include "runtime/sleep_blocking.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::gpu_reintegration";
// Bit of ThermalSample::throttle_reasons that sample() treats as hardware thermal slowdown; only
// the first sample with it set records the core temperature for the detail.
constexpr std::uint64_t kHwThermalSlowdown = 0x40;
// Cap on distinct Xid codes kept, which bounds the result payload and the failure detail; new
// codes seen after 32 are held are dropped.
constexpr std::size_t kMaxXidCodes = 32;
// Bytes per GiB for the one-decimal sizes in details: 2147483648 tested bytes prints as 2.0.
constexpr double kGib = 1073741824.0;

struct PatternRow {
  std::uint32_t mode;
  std::uint32_t pattern;
};
// Memory passes walk these (mode, pattern) rows in order and wrap, so the seventh pass uses the
// first row again.
constexpr std::array<PatternRow, 6> kPatterns{
    {{0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA}, {0, 0x55555555}, {1, 0x00000000}, {1, 0xFFFFFFFF}}};

// `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals) {
  char buffer[64];
  // snprintf truncates anything longer than the 64-byte buffer rather than overflowing it.
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Comma-separated decimals for failure details: {1, 2} gives "1, 2", and an empty list gives an
// empty string.
std::string join(const std::vector<std::uint32_t>& values) {
  std::string out;
  for (const auto v : values) {
    if (!out.empty()) out += ", ";
    out += std::to_string(v);
  }
  return out;
}

// An empty optional becomes JSON null instead of being left out, so unknown readings still appear
// as keys.
json::Value optional_json(const auto& value) { return value ? json::Value(*value) : json::Value(nullptr); }

// Always yields all three keys; a missing snapshot, as ecc_after_ is before finish(), makes every
// field null.
json::Value ecc_json(const std::optional<EccSnapshot>& ecc) {
  json::Value out = json::Value::object();
  out["corrected"] = ecc ? optional_json(ecc->corrected) : json::Value(nullptr);
  out["uncorrected"] = ecc ? optional_json(ecc->uncorrected) : json::Value(nullptr);
  out["retiredPending"] = ecc ? optional_json(ecc->retiredPending) : json::Value(nullptr);
  return out;
}

// One torture run's state, owned by its thread.
class Torture {
 public:
  // Keeps references to the request and its host, so the request must outlive this object;
  // run_torture_test holds it across run().
  explicit Torture(TortureRequest& request) : r_(request), h_(*request.host) {}

  void run() {
    // The wall start bounds the Xid window and the monotonic start is the origin of elapsed();
    // both are taken before any GPU query.
    started_at_ = h_.now_ms();
    start_ = h_.monotonic_now();
    // A duration_sec of 0 is raised to 1 second so the phase split and the progress ratio never
    // divide by zero.
    duration_ = std::chrono::seconds(std::max<std::uint32_t>(r_.duration_sec, 1));
    ecc_before_ = h_.memory_health(r_.uuid);
    pid_ = h_.pid();
    // A failed process query counts as no processes, so the test goes ahead.
    std::vector<std::uint32_t> initial = h_.compute_processes(r_.uuid).value_or(std::vector<std::uint32_t>{});
    for (const auto p : initial) {
      if (p != pid_) foreign_.push_back(p);
    }
    // A foreign PID at start skips the test and leads to a gpu_busy verdict; finish() runs on
    // every path, so run() emits one result.
    if (foreign_.empty()) test_gpu(initial);
    finish();
  }

 private:
  void test_gpu(const std::vector<std::uint32_t>& initial) {
    // On failure the error becomes cuda_error_ and no claim is made.
    auto opened = h_.open_test_session(r_.uuid, false);
    if (!opened) {
      cuda_error_ = std::move(opened.error());
      return;
    }
    GpuTestSessionPtr session = std::move(*opened);
    // The claim is set only once the session exists and cleared after the session is destroyed, so
    // the registry covers its whole life.
    h_.set_claim(r_.uuid, r_.claim_name, true);
    baseline_.insert(pid_);
    // PIDs that appeared after the initial list, that is, since the session opened, join baseline_
    // with this process so sample() does not count them as foreign.
    if (auto now = h_.compute_processes(r_.uuid)) {
      for (const auto p : *now) {
        if (std::ranges::find(initial, p) == initial.end()) baseline_.insert(p);
      }
    }
    tested_bytes_ = session->tested_bytes();
    run_phases(*session);
    session.reset();
    h_.set_claim(r_.uuid, r_.claim_name, false);
  }

  void run_phases(GpuTestSession& session) {
    // Memory passes stop at 40% of the duration: a 60 s run tests memory until 24 s, then burns
    // until 60 s. Time is checked before each pass, so the last pass may run past the mark.
    const nanoseconds memory_end = duration_ * 2 / 5;
    // The first tick samples at once and sends the first progress event before any pass.
    bool stop = tick("memory");
    std::size_t attempt = 0;
    while (!stop && elapsed() < memory_end) {
      const PatternRow row = kPatterns[attempt++ % kPatterns.size()];
      auto mismatches = session.memory_pass(row.mode, row.pattern);
      if (!mismatches) {
        cuda_error_ = std::move(mismatches.error());
        return;
      }
      pattern_errors_ += *mismatches;
      ++passes_;
      stop = tick("memory");
    }
    // The compute phase runs only if the memory loop ended on time, not on a stop.
    if (stop) return;
    progress("compute");
    while (elapsed() < duration_) {
      // Bursts last at most 1 s and never run past the end: with 0.3 s left the last burst is 0.3
      // s.
      const nanoseconds slice = std::min<nanoseconds>(duration_ - elapsed(), 1s);
      if (auto burned = session.burn(slice); !burned) {
        cuda_error_ = std::move(burned.error());
        return;
      }
      if (tick("compute")) return;
    }
  }

  nanoseconds elapsed() { return h_.monotonic_now() - start_; }

  // Samples the GPU at most once a second, reports progress at most every
  // 5 s; true when the run must stop.
  bool tick(std::string_view phase) {
    // Cancellation is checked first and sets cancelled_, the verdict with the highest priority.
    if (r_.cancel->load()) {
      cancelled_ = true;
      return true;
    }
    const nanoseconds now = h_.monotonic_now();
    // Sampling is limited to once a second; the first call always samples.
    if (!last_sample_ || now - *last_sample_ >= 1s) {
      last_sample_ = now;
      sample();
    }
    if (!last_progress_ || h_.monotonic_now() - *last_progress_ >= 5s) progress(phase);
    // Any verdict from the state so far stops the run early, including a foreign process, an Xid
    // or a thermal slowdown; the ECC verdicts cannot fire here because ecc_after_ is set only in
    // finish().
    return verdict().has_value();
  }

  void sample() {
    if (auto t = h_.thermal_sample(r_.uuid)) {
      // fmax against 0.0 turns a negative or NaN reading into 0, so the maxima never go below
      // zero.
      max_core_ = std::fmax(max_core_, std::fmax(t->core_temp_c, 0.0));
      max_power_ = std::fmax(max_power_, std::fmax(t->power_w, 0.0));
      // The memory maximum stays absent until a sample reports a memory temperature.
      if (t->memory_temp_c) max_memory_ = std::fmax(max_memory_.value_or(0.0), *t->memory_temp_c);
      if ((t->throttle_reasons & kHwThermalSlowdown) != 0 && !hw_slowdown_) {
        hw_slowdown_ = true;
        slowdown_temp_ = t->core_temp_c;
      }
    }
    // foreign_ is replaced only by a non-empty list, so a foreign PID once seen stays a failure
    // even after it exits.
    if (auto pids = h_.compute_processes(r_.uuid)) {
      std::vector<std::uint32_t> foreign;
      for (const auto p : *pids) {
        if (p != pid_ && !baseline_.contains(p)) foreign.push_back(p);
      }
      if (!foreign.empty()) foreign_ = std::move(foreign);
    }
    // Each sample queries the whole window since the start; merge_xids removes repeats.
    merge_xids(h_.xid_codes(r_.uuid, started_at_, h_.now_ms()));
  }

  // Keeps codes in first-seen order without duplicates and stops adding once kMaxXidCodes are
  // held.
  void merge_xids(const std::vector<std::uint32_t>& codes) {
    for (const auto code : codes) {
      if (xid_codes_.size() >= kMaxXidCodes) return;
      if (std::ranges::find(xid_codes_, code) == xid_codes_.end()) xid_codes_.push_back(code);
    }
  }

  void progress(std::string_view phase) {
    const nanoseconds e = elapsed();
    last_progress_ = h_.monotonic_now();
    json::Value payload = json::Value::object();
    payload["gpuUuid"] = r_.uuid;
    payload["phase"] = phase;
    // Clamped to 1.0 because a pass can overrun the duration: 30 s of 60 gives 0.5.
    payload["progress"] = std::min(1.0, std::chrono::duration<double>(e) / std::chrono::duration<double>(duration_));
    payload["elapsedSec"] = static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(e).count(), 0));
    payload["at"] = h_.now_ms();
    module::emit_worker_event(r_.outbound, "worker:gpu_torture_progress", std::move(payload));
  }

  // The first failure: (wire text, detail).
  std::optional<std::pair<std::string, std::string>> verdict() const {
    if (cancelled_) return std::pair{"cancelled", "cancelled"};
    if (!foreign_.empty()) {
      return std::pair{"gpu_busy", "another process started computing on the GPU (PID " + join(foreign_) + ")"};
    }
    if (cuda_error_) return std::pair{"cuda_error", *cuda_error_};
    if (!xid_codes_.empty()) return std::pair{"xid", "Xid " + join(xid_codes_) + " reported during the test"};
    if (pattern_errors_ > 0) {
      return std::pair{"pattern_mismatch", std::to_string(pattern_errors_) + " memory word(s) read back wrong over " +
                                           fixed(static_cast<double>(tested_bytes_) / kGib, 1) + " GiB"};
    }
    // Only a rise counts, and only when both counts are known: 3 before and 5 after fails, while a
    // missing count on either side is ignored.
    if (ecc_after_ && ecc_before_.uncorrected && ecc_after_->uncorrected &&
        *ecc_before_.uncorrected < *ecc_after_->uncorrected) {
      return std::pair{"ecc_uncorrected", "uncorrectable ECC errors rose from " + std::to_string(*ecc_before_.uncorrected) +
                                              " to " + std::to_string(*ecc_after_->uncorrected)};
    }
    if (ecc_after_ && ecc_after_->retiredPending.value_or(false)) {
      return std::pair{"retirement_pending", "memory pages are pending retirement: reboot the node before retrying"};
    }
    if (hw_slowdown_) return std::pair{"thermal_slowdown", "HW thermal slowdown asserted at " + fixed(slowdown_temp_, 0) + " °C"};
    return std::nullopt;
  }

  void finish() {
    // Clamped to the start so the Xid window and endedAt never run backwards if the wall clock
    // steps back.
    const std::int64_t ended_at = std::max(h_.now_ms(), started_at_);
    // Read before the final verdict, which is the only place the ECC checks can apply.
    ecc_after_ = h_.memory_health(r_.uuid);
    // The last merge covers Xids logged after the final sample.
    merge_xids(h_.xid_codes(r_.uuid, started_at_, ended_at));
    const auto failure = verdict();
    // A passing detail reads, for example, "2.0 GiB tested over 5 memory pass(es), then sustained
    // compute".
    std::string detail = failure ? failure->second
                                 : fixed(static_cast<double>(tested_bytes_) / kGib, 1) + " GiB tested over " +
                                       std::to_string(passes_) + " memory pass(es), then sustained compute";
    json::Value payload = json::Value::object();
    payload["gpuUuid"] = r_.uuid;
    payload["passed"] = !failure.has_value();
    payload["failure"] = failure ? json::Value(failure->first) : json::Value(nullptr);
    payload["detail"] = cut_detail(std::move(detail));
    payload["startedAt"] = started_at_;
    payload["endedAt"] = ended_at;
    payload["bootId"] = h_.boot_id();
    payload["driverVersion"] = optional_json(h_.driver_version());
    payload["eccBefore"] = ecc_json(ecc_before_);
    payload["eccAfter"] = ecc_json(ecc_after_);
    json::Value thermal = json::Value::object();
    thermal["maxCoreC"] = max_core_;
    thermal["maxMemoryC"] = optional_json(max_memory_);
    thermal["maxPowerW"] = max_power_;
    thermal["hwThermalSlowdown"] = hw_slowdown_;
    payload["thermal"] = std::move(thermal);
    payload["xidCodes"] = xid_codes_;
    payload["patternErrors"] = pattern_errors_;
    module::emit_worker_event(r_.outbound, "worker:gpu_torture_result", std::move(payload));
  }

  TortureRequest& r_;
  ReintegrationHost& h_;
  std::int64_t started_at_ = 0;
  nanoseconds start_{};
  nanoseconds duration_{};
  std::uint32_t pid_ = 0;
  EccSnapshot ecc_before_;
  std::optional<EccSnapshot> ecc_after_;
  double max_core_ = 0.0;
  std::optional<double> max_memory_;
  double max_power_ = 0.0;
  bool hw_slowdown_ = false;
  double slowdown_temp_ = 0.0;
  std::vector<std::uint32_t> xid_codes_;
  std::set<std::uint32_t> baseline_;
  std::vector<std::uint32_t> foreign_;
  std::uint64_t pattern_errors_ = 0;
  std::uint64_t passes_ = 0;
  std::uint64_t tested_bytes_ = 0;
  std::optional<std::string> cuda_error_;
  bool cancelled_ = false;
  std::optional<nanoseconds> last_sample_;
  std::optional<nanoseconds> last_progress_;
};

// The backend host.
class BackendHost final : public ReintegrationHost {
 public:
  // base_ is taken at construction, so monotonic_now() counts from the host's creation on the
  // handed clock.
  BackendHost(gpu::GpuBackendPtr backend, xid_journal::XidJournalPtr journal, gpu::GpuClaimRegistryPtr gpu_claims,
              rt::ClockPtr clock)
      : backend_(std::move(backend)),
        journal_(std::move(journal)),
        gpu_claims_(std::move(gpu_claims)),
        clock_(std::move(clock)),
        base_(rt::now(clock_)) {}

  std::expected<std::vector<std::uint32_t>, std::string> compute_processes(std::string_view uuid) override {
    return backend_->compute_processes(uuid);
  }
  std::expected<gpu::ThermalSample, std::string> thermal_sample(std::string_view uuid) override {
    return backend_->thermal_sample(uuid);
  }
  // An unresolved UUID or a failed or empty health read gives an all-absent snapshot; only the
  // first entry is used.
  EccSnapshot memory_health(std::string_view uuid) override {
    const auto index = resolve(uuid);
    if (!index) return {};
    const auto health = backend_->memory_health({*index});
    if (!health || health->empty()) return {};
    const auto& h = health->front();
    return {h.eccCorrectedAggregate, h.eccUncorrectedAggregate, h.retiredPagesPending};
  }
  std::optional<std::string> driver_version() override {
    auto v = backend_->driver_version();
    // An empty version string is reported as unknown, which shows as null in the result.
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  std::string boot_id() override { return journal_->boot_id().value_or(std::string()); }
  std::vector<std::uint32_t> xid_codes(std::string_view uuid, std::int64_t since, std::int64_t until) override {
    std::vector<std::uint32_t> out;
    for (const auto code : journal_->codes(std::string(uuid), since, until)) {
      // Codes above the 32-bit range saturate at UINT32_MAX rather than wrapping.
      out.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(code, UINT32_MAX)));
    }
    return out;
  }
  bool held_by_workload(std::string_view uuid) override {
    const auto index = resolve(uuid);
    // A UUID that cannot be resolved counts as not held, so burn-in does not step aside for it.
    if (!index) return false;
    return gpu_claims_->is_claimed(*index);
  }
  void set_claim(std::string_view uuid, const std::string& name, bool claim) override {
    if (!claim) {
      // Release goes by claim name alone; the UUID is used only when claiming, and a claim for an
      // unresolved UUID is skipped without error.
      gpu_claims_->release(name);
      return;
    }
    if (const auto index = resolve(uuid)) gpu_claims_->claim(name, gpu::GpuClaimKind::Process, {*index});
  }
  std::expected<GpuTestSessionPtr, std::string> open_test_session(std::string_view uuid, bool burn_mode) override {
    return open_gpu_test_session(uuid, burn_mode, clock_);
  }
  std::uint32_t pid() override { return static_cast<std::uint32_t>(::getpid()); }
  std::int64_t now_ms() override { return std::max<std::int64_t>(module::unix_time_millis(), 0); }
  nanoseconds monotonic_now() override {
    return std::chrono::duration_cast<nanoseconds>(rt::now(clock_) - base_);
  }
  // On the handed clock, which tests may scale or drive.
  void sleep(nanoseconds duration) override { rt::sleep_blocking(clock_, duration); }

 private:
  // Looks the UUID up case-insensitively, caching hits under the lowercased key; MIG entries and
  // entries without a UUID are skipped. Misses are not cached, so each one re-reads the inventory,
  // and the lock is not held during that read, so two threads may store the same entry.
  std::optional<std::uint32_t> resolve(std::string_view uuid) {
    {
      std::lock_guard lock(mutex_);
      const auto it = cache_.find(text::ascii_lower(uuid));
      if (it != cache_.end()) return it->second;
    }
    const auto inventory = backend_->inventory();
    if (!inventory) return std::nullopt;
    for (const auto& entry : *inventory) {
      if (entry.gpu_uuid_kind == "mig" || !entry.gpu_uuid) continue;
      if (text::equals_ignore_ascii_case(*entry.gpu_uuid, uuid)) {
        std::lock_guard lock(mutex_);
        cache_[text::ascii_lower(uuid)] = entry.index;
        return entry.index;
      }
    }
    return std::nullopt;
  }

  gpu::GpuBackendPtr backend_;
  xid_journal::XidJournalPtr journal_;
  gpu::GpuClaimRegistryPtr gpu_claims_;
  rt::ClockPtr clock_;
  rt::TimePoint base_;
  std::mutex mutex_;
  std::map<std::string, std::uint32_t> cache_;
};

}  // namespace

std::string cut_detail(std::string detail) {
  // Characters, not bytes: the detail may hold "°C" or text from the driver.
  if (text::truncate_chars(detail, 500).size() == detail.size()) return detail;
  return std::string(text::truncate_chars(detail, 499)) + "…";
}

ReintegrationHostPtr new_backend_reintegration_host(gpu::GpuBackendPtr backend, xid_journal::XidJournalPtr journal,
                                                    gpu::GpuClaimRegistryPtr gpu_claims, rt::ClockPtr clock) {
  return std::make_shared<BackendHost>(std::move(backend), std::move(journal), std::move(gpu_claims), std::move(clock));
}

void run_torture_test(TortureRequest request) {
  Torture(request).run();
  // The reservation is dropped only after run() has emitted the result.
  request.reservation.reset();
}

// Each loop pass re-checks cancellation, then steps aside for a torture test or a workload claim,
// then polls the GPU's processes. Without a session it opens one when no other process computes
// and no back-off is running; with a session it burns 500 ms unless an unknown PID appears. Every
// exit path ends in release().
void run_burn_in(BurnInRequest request) {
  ReintegrationHost& h = *request.host;
  const std::uint32_t own = h.pid();
  GpuTestSessionPtr session;
  std::set<std::uint32_t> baseline;
  std::optional<nanoseconds> backoff_until;
  // Callable at any time: the claim is cleared only while a session exists, and holding is always
  // reset.
  const auto release = [&] {
    if (session) {
      session.reset();
      h.set_claim(request.uuid, request.claim_name, false);
    }
    request.holding->store(false);
  };
  // After a failed open or burst, reopening waits 30 s on the host's monotonic clock.
  const auto back_off = [&] { backoff_until = h.monotonic_now() + 30s; };
  const auto burn = [&] {
    if (auto r = session->burn(500ms); !r) {
      log::warn(kTarget, "burn-in kernel failed", {{"gpu", request.uuid}, {"error", r.error()}});
      release();
      back_off();
    }
  };
  while (!request.cancel->load()) {
    // Polled every 250 ms while stepping aside, and any session is dropped first so the torture
    // test or workload gets the GPU.
    if (request.under_torture(request.uuid) || h.held_by_workload(request.uuid)) {
      release();
      h.sleep(250ms);
      continue;
    }
    auto pids = h.compute_processes(request.uuid);
    // A failed process query drops the session, since intruders cannot be checked.
    if (!pids) {
      release();
      h.sleep(1s);
      continue;
    }
    if (!session) {
      const bool foreign = std::ranges::any_of(*pids, [&](std::uint32_t p) { return p != own; });
      if (!foreign && (!backoff_until || h.monotonic_now() >= *backoff_until)) {
        auto opened = h.open_test_session(request.uuid, true);
        if (opened) {
          session = std::move(*opened);
          h.set_claim(request.uuid, request.claim_name, true);
          request.holding->store(true);
          // The baseline is rebuilt per session: this process plus PIDs that appeared since the
          // snapshot taken before opening.
          baseline = {own};
          if (auto after = h.compute_processes(request.uuid)) {
            for (const auto p : *after) {
              if (std::ranges::find(*pids, p) == pids->end()) baseline.insert(p);
            }
          }
          backoff_until.reset();
          burn();
        } else {
          log::warn(kTarget, "burn-in could not open the GPU", {{"gpu", request.uuid}, {"error", opened.error()}});
          back_off();
        }
      } else {
        // Waits while another process computes or the back-off runs.
        h.sleep(250ms);
      }
      // Each iteration goes back to the torture, claim and cancel checks before the next burst.
      continue;
    }
    // Any PID outside the baseline drops the session; reopening then waits until that process
    // stops computing.
    const bool intruder = std::ranges::any_of(*pids, [&](std::uint32_t p) { return !baseline.contains(p); });
    if (intruder) {
      release();
    } else {
      burn();
    }
  }
  release();
}

}  // namespace mrvn::gpu_reintegration
