/*
 * Handles three commands: start a torture test on one GPU, cancel it, or set the whole list of
 * GPUs under burn-in. Each test runs on its own named thread that owns a request object. The
 * shared ReintegrationState tracks them under separate locks: the reserved torture UUIDs, the
 * torture runs, the burn-in runs and the retired burn-in threads. A torture start reserves its
 * UUID first, waits for a burn-in on that GPU to let go, and refuses while a workload or another
 * process uses the GPU. Shutdown cancels every thread and joins them with a 10 s bound.
 */
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"

#include <pthread.h>

#include <array>
#include <chrono>

#include "lib/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using module::ModuleError;
using module::ModuleResult;

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::gpu_reintegration";
constexpr std::string_view kTortureStart = "cmd:gpu_torture_start";
constexpr std::string_view kTortureCancel = "cmd:gpu_torture_cancel";
constexpr std::string_view kBurnIn = "cmd:gpu_burn_in";
// commands() exposes exactly these three, and handle() dispatches on the same strings.
constexpr std::array<std::string_view, 3> kCommands{kTortureStart, kTortureCancel, kBurnIn};
constexpr std::size_t kMaxUuidBytes = 128;
constexpr std::size_t kMaxBurnIns = 64;
// Torture durations are whole seconds within 60..=3600.
constexpr std::uint64_t kMinDuration = 60;
constexpr std::uint64_t kMaxDuration = 3600;

ModuleError busy(std::string_view reason) { return ModuleError::failed("gpu_busy: " + std::string(reason)); }

// Rejects a non-object payload and any key outside `keys`; absent keys pass here and are checked
// by each caller, so an empty object passes.
std::expected<void, ModuleError> only_fields(const json::Value& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return std::unexpected(ModuleError::bad_payload("payload must be an object"));
  for (const auto& [key, value] : payload.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return std::unexpected(ModuleError::bad_payload("unexpected field " + key));
    }
  }
  return {};
}

// Accepts only a non-empty string of at most 128 bytes; its content is not checked against a UUID
// shape. A 129-byte string is rejected, with the error naming `field`.
std::expected<std::string, ModuleError> gpu_uuid(const json::Value* value, std::string_view field) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty() ||
      value->get_ref<const std::string&>().size() > kMaxUuidBytes) {
    return std::unexpected(ModuleError::bad_payload(std::string(field) + " must be a GPU UUID of 1..=" +
                                                    std::to_string(kMaxUuidBytes) + " characters"));
  }
  return value->get<std::string>();
}

// The returned pointer points into `payload`, so it is valid only while `payload` lives; it is
// null when the key is absent.
const json::Value* member(const json::Value& payload, const char* key) {
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Starts `body` on a named thread; the finished flag is set when it ends.
std::expected<TestThread, std::string> spawn_thread(const char* name, std::function<void()> body) {
  // The thread captures its own handle to the finished flag, so the flag stays readable after the
  // TestThread is moved into the state maps; the flag is set only once `body` returns.
  TestThread t;
  try {
    // `name` is captured as a raw pointer, so it must outlive the thread start; both callers pass
    // string literals.
    t.thread = std::thread([name, body = std::move(body), finished = t.finished] {
      ::pthread_setname_np(::pthread_self(), name);
      body();
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    // A thread that cannot be created surfaces as its system_error text instead of an exception.
    return std::unexpected(std::string(e.what()));
  }
  return t;
}

// Takes the vector by value so the blocking pool's task owns the threads while it joins them.
void join_all(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

// Removes the GPU from the torture set when the last holder lets go.
std::shared_ptr<void> reserve_torture(const ReintegrationStatePtr& state, const std::string& uuid) {
  // A null pointer with a custom deleter: the deleter still runs when the last copy is destroyed.
  // So any early return in start_torture, or the end of the torture request that carries this
  // handle, erases the UUID from the set.
  return std::shared_ptr<void>(nullptr, [state, uuid](void*) {
    std::lock_guard lock(state->torture_mutex);
    state->torture_set.erase(uuid);
  });
}

class GpuReintegrationModule final : public module::WorkerModule {
 public:
  GpuReintegrationModule(gpu::GpuBackendPtr gpu, ReintegrationStatePtr state)
      : gpu_(std::move(gpu)), state_(std::move(state)) {}

  std::string_view name() const override { return "gpu_reintegration"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  module::ModuleCapability capability(const module::ModuleContext&) const override {
    // Unavailable when there is no backend or the GPU count query fails; the latter reports the
    // backend's error text.
    if (!gpu_) return {"gpu_reintegration", false, "NVML unavailable"};
    if (auto count = gpu_->gpu_count(); !count) return {"gpu_reintegration", false, count.error()};
    return {"gpu_reintegration", true, "CUDA torture test and burn-in"};
  }

  boost::asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                              module::ModuleContextPtr ctx) override {
    // Only the torture start is a coroutine, because it may wait for a burn-in; cancel and burn-in
    // finish synchronously.
    if (command_type == kTortureStart) co_return co_await start_torture(std::move(payload), std::move(ctx));
    if (command_type == kTortureCancel) co_return cancel_torture(payload);
    if (command_type == kBurnIn) co_return burn_in(payload);
    co_return std::unexpected(ModuleError::unavailable("gpu_reintegration owns no command " + command_type));
  }

  boost::asio::awaitable<void> on_shutdown() override {
    std::vector<std::thread> threads;
    {
      // Cancel flags are set and threads moved out under the locks; the joining happens later,
      // outside every lock, so no run holds a lock while it winds down.
      std::lock_guard lock(state_->runs_mutex);
      for (auto& [uuid, run] : state_->torture_runs) {
        run.cancel->store(true);
        threads.push_back(std::move(run.thread.thread));
      }
      state_->torture_runs.clear();
    }
    {
      std::lock_guard lock(state_->burn_mutex);
      for (auto& [uuid, run] : state_->burn_ins) {
        run.cancel->store(true);
        threads.push_back(std::move(run.thread.thread));
      }
      state_->burn_ins.clear();
      // retired_mutex is taken inside burn_mutex, the same order burn_in uses.
      std::lock_guard retired(state_->retired_mutex);
      for (auto& t : state_->retired) threads.push_back(std::move(t.thread));
      state_->retired.clear();
    }
    // Moved-from and already joined threads are not joinable and are dropped before the offload.
    std::erase_if(threads, [](const std::thread& t) { return !t.joinable(); });
    if (threads.empty()) co_return;
    auto join = rt::offload(&join_all, std::move(threads));
    auto joined = co_await rt::with_timeout(state_->clock, std::chrono::seconds(10), std::move(join));
    if (!joined) log::warn(kTarget, "GPU test threads still running after 10 s; leaving them to finish");
  }

 private:
  boost::asio::awaitable<ModuleResult> start_torture(json::Value payload, module::ModuleContextPtr ctx) {
    if (auto r = only_fields(payload, {"gpuUuid", "durationSec"}); !r) co_return std::unexpected(r.error());
    auto uuid = gpu_uuid(member(payload, "gpuUuid"), "gpuUuid");
    if (!uuid) co_return std::unexpected(uuid.error());
    const json::Value* duration = member(payload, "durationSec");
    // Accepts unsigned integers or signed ones ≥ 0; floats and negatives fail. Short-circuiting
    // means get<uint64_t> runs only on such values; e.g. 30 fails the minimum and 3601 the
    // maximum.
    const bool whole = duration != nullptr && duration->is_number_integer() &&
                       (duration->is_number_unsigned() || duration->get<std::int64_t>() >= 0);
    if (!whole || duration->get<std::uint64_t>() < kMinDuration || duration->get<std::uint64_t>() > kMaxDuration) {
      co_return std::unexpected(ModuleError::bad_payload("durationSec must be an integer in " +
                                                         std::to_string(kMinDuration) + "..=" +
                                                         std::to_string(kMaxDuration)));
    }
    const auto duration_sec = static_cast<std::uint32_t>(duration->get<std::uint64_t>());
    ReintegrationHostPtr host = state_->host_for(gpu_);

    {
      std::lock_guard lock(state_->torture_mutex);
      // The reservation comes before any wait, so a second concurrent start for the same GPU fails
      // at once because insert reports a duplicate.
      if (!state_->torture_set.insert(*uuid).second) co_return std::unexpected(busy("a torture test already runs on this GPU"));
    }
    auto reservation = reserve_torture(state_, *uuid);

    // The flag is copied out under burn_mutex and then polled without the lock. The burn-in sees
    // the reservation through under_torture and is expected to clear its holding flag; the poll
    // runs every 50 ms on the state clock and gives up after 3 s.
    std::shared_ptr<std::atomic<bool>> holding;
    {
      std::lock_guard lock(state_->burn_mutex);
      const auto it = state_->burn_ins.find(*uuid);
      if (it != state_->burn_ins.end()) holding = it->second.holding;
    }
    if (holding) {
      const auto deadline = rt::now(state_->clock) + 3s;
      while (holding->load()) {
        if (rt::now(state_->clock) >= deadline) {
          co_return std::unexpected(busy("the burn-in did not release the GPU in time"));
        }
        co_await rt::sleep_for(state_->clock, 50ms);
      }
    }
    if (host->held_by_workload(*uuid)) co_return std::unexpected(busy("a GPU Morvane workload holds this GPU"));
    auto pids = host->compute_processes(*uuid);
    if (!pids) {
      co_return std::unexpected(ModuleError::failed("cannot list the compute processes of " + *uuid + ": " +
                                                    pids.error()));
    }
    std::vector<std::uint32_t> foreign;
    for (const auto p : *pids) {
      // This process's own PID is left out, so only other processes count as busy; e.g. foreign
      // PIDs 12 and 34 give "PID 12, 34".
      if (p != host->pid()) foreign.push_back(p);
    }
    if (!foreign.empty()) {
      std::string list;
      for (const auto p : foreign) list += (list.empty() ? "" : ", ") + std::to_string(p);
      co_return std::unexpected(busy("compute process(es) PID " + list + " on this GPU"));
    }

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The request takes over the reservation, so the UUID stays reserved for as long as the test
    // thread keeps the request.
    TortureRequest request{*uuid,  duration_sec, claim_name("torture", *uuid), host, cancel, ctx->outbound,
                           std::move(reservation)};
    auto thread = spawn_thread("gpu-torture", [request = std::move(request)]() mutable {
      run_torture_test(std::move(request));
    });
    if (!thread) co_return std::unexpected(ModuleError::failed("cannot spawn the test: " + thread.error()));

    // The slot may still hold the thread of an earlier run of this GPU; it is swapped out under
    // the lock and joined after the lock is released.
    std::thread previous;
    {
      std::lock_guard lock(state_->runs_mutex);
      auto& slot = state_->torture_runs[*uuid];
      previous = std::move(slot.thread.thread);
      slot = TortureRun{cancel, std::move(*thread)};
    }
    if (previous.joinable()) previous.join();  // a finished earlier run of this GPU
    json::Value reply = json::Value::object();
    reply["started"] = true;
    co_return reply;
  }

  ModuleResult cancel_torture(const json::Value& payload) {
    if (auto r = only_fields(payload, {"gpuUuid"}); !r) return std::unexpected(r.error());
    auto uuid = gpu_uuid(member(payload, "gpuUuid"), "gpuUuid");
    if (!uuid) return std::unexpected(uuid.error());
    bool cancelled = false;
    {
      std::lock_guard lock(state_->runs_mutex);
      const auto it = state_->torture_runs.find(*uuid);
      // Only a run that has not finished is cancelled and reported; a finished run stays in the
      // map and yields false.
      if (it != state_->torture_runs.end() && !it->second.thread.finished->load()) {
        it->second.cancel->store(true);
        cancelled = true;
      }
    }
    json::Value reply = json::Value::object();
    reply["cancelled"] = cancelled;
    return reply;
  }

  ModuleResult burn_in(const json::Value& payload) {
    if (auto r = only_fields(payload, {"gpuUuids"}); !r) return std::unexpected(r.error());
    const json::Value* list = member(payload, "gpuUuids");
    if (list == nullptr || !list->is_array()) return std::unexpected(ModuleError::bad_payload("gpuUuids must be an array"));
    // At most 64 entries; an empty array cancels every burn-in.
    if (list->size() > kMaxBurnIns) {
      return std::unexpected(ModuleError::bad_payload("gpuUuids holds at most " + std::to_string(kMaxBurnIns) +
                                                      " entries"));
    }
    // The set removes duplicates and sorts, so the reply lists each UUID once, in sorted order.
    std::set<std::string> wanted;
    for (const auto& element : *list) {
      auto uuid = gpu_uuid(&element, "gpuUuids[]");
      if (!uuid) return std::unexpected(uuid.error());
      wanted.insert(std::move(*uuid));
    }
    ReintegrationHostPtr host = state_->host_for(gpu_);
    // burn_mutex stays held for the whole reconciliation, so two burn_in calls cannot interleave
    // their cancels and spawns.
    std::lock_guard lock(state_->burn_mutex);
    {
      std::lock_guard retired(state_->retired_mutex);
      // Finished retired threads are joined and removed here; unfinished ones wait for a later
      // call or for shutdown.
      std::erase_if(state_->retired, [](TestThread& t) {
        if (!t.finished->load()) return false;
        if (t.thread.joinable()) t.thread.join();
        return true;
      });
      // Keeps runs that are both wanted and still running; everything else is cancelled and
      // retired. E.g. running {A,B}, wanted {B,C}: A is retired, B is kept and C is spawned below.
      // A finished but wanted B would be retired and respawned.
      for (auto it = state_->burn_ins.begin(); it != state_->burn_ins.end();) {
        if (wanted.contains(it->first) && !it->second.thread.finished->load()) {
          ++it;
          continue;
        }
        it->second.cancel->store(true);
        state_->retired.push_back(std::move(it->second.thread));
        it = state_->burn_ins.erase(it);
      }
    }
    for (const auto& uuid : wanted) {
      if (state_->burn_ins.contains(uuid)) continue;
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      auto holding = std::make_shared<std::atomic<bool>>(false);
      BurnInRequest request{uuid, claim_name("burn-in", uuid), host, cancel, holding,
                            [state = state_](const std::string& gpu) { return state->under_torture(gpu); }};
      auto thread = spawn_thread("gpu-burn-in", [request = std::move(request)]() mutable {
        run_burn_in(std::move(request));
      });
      // On a spawn failure, runs spawned earlier in this loop stay in burn_ins.
      if (!thread) return std::unexpected(ModuleError::failed("cannot spawn the burn-in: " + thread.error()));
      state_->burn_ins.emplace(uuid, BurnInRun{cancel, holding, std::move(*thread)});
    }
    json::Value reply = json::Value::object();
    reply["gpuUuids"] = json::Value::array();
    for (const auto& uuid : wanted) reply["gpuUuids"].push_back(uuid);
    return reply;
  }

  // The shared counter keeps names unique across runs, e.g. prefix + "torture-" + uuid + "-7".
  std::string claim_name(std::string_view kind, const std::string& uuid) {
    return std::string(kClaimPrefix) + std::string(kind) + "-" + uuid + "-" +
           std::to_string(state_->claim_counter.fetch_add(1));
  }

  gpu::GpuBackendPtr gpu_;
  ReintegrationStatePtr state_;
};

}  // namespace

ReintegrationHostPtr ReintegrationState::host_for(const gpu::GpuBackendPtr& backend) {
  std::lock_guard lock(host_mutex);
  // The host is built once, from the first backend passed; later calls return it unchanged.
  if (!host) host = make_host(backend);
  return host;
}

bool ReintegrationState::under_torture(const std::string& uuid) {
  std::lock_guard lock(torture_mutex);
  return torture_set.contains(uuid);
}

ReintegrationStatePtr new_reintegration_state(xid_journal::XidJournalPtr journal,
                                              gpu::GpuClaimRegistryPtr gpu_claims, rt::ClockPtr clock) {
  auto state = std::make_shared<ReintegrationState>();
  state->clock = clock;
  // The journal, claim registry and clock live in this closure until host_for first needs a host.
  state->make_host = [journal = std::move(journal), gpu_claims = std::move(gpu_claims),
                      clock = std::move(clock)](gpu::GpuBackendPtr backend) {
    return new_backend_reintegration_host(std::move(backend), journal, gpu_claims, clock);
  };
  return state;
}

module::WorkerModulePtr new_gpu_reintegration_module(gpu::GpuBackendPtr gpu, ReintegrationStatePtr state) {
  return std::make_shared<GpuReintegrationModule>(std::move(gpu), std::move(state));
}

}  // namespace mrvn::gpu_reintegration
