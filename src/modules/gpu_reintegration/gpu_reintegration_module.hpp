// The gpu_reintegration module: a time-boxed torture test of one GPU and an
// open-ended burn-in of idle GPUs, each on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "module/worker_module.hpp"
#include "modules/gpu_reintegration/logic.hpp"

namespace mrvn::gpu_reintegration {

/// A test thread and whether it has finished.
struct TestThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

struct TortureRun {
  std::shared_ptr<std::atomic<bool>> cancel;
  TestThread thread;
};

struct BurnInRun {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> holding;
  TestThread thread;
};

/// The tests' state, shared by every connection's module and by the test
/// threads; one per process (tests build their own).
struct ReintegrationState {
  /// The clock of the tests' durations and of the module's waits
  /// (required).
  rt::ClockPtr clock;
  /// Makes the host from the first connection's GPU backend.
  std::function<ReintegrationHostPtr(gpu::GpuBackendPtr)> make_host;

  std::mutex host_mutex;
  ReintegrationHostPtr host;
  /// GPUs a torture test owns, from its start command until its result.
  std::mutex torture_mutex;
  std::set<std::string> torture_set;
  std::mutex runs_mutex;
  std::map<std::string, TortureRun> torture_runs;
  /// Lock order: burn-ins, then retired.
  std::mutex burn_mutex;
  std::map<std::string, BurnInRun> burn_ins;
  std::mutex retired_mutex;
  std::vector<TestThread> retired;
  std::atomic<std::uint64_t> claim_counter{0};

  ReintegrationHostPtr host_for(const gpu::GpuBackendPtr& backend);
  bool under_torture(const std::string& uuid);
};

using ReintegrationStatePtr = std::shared_ptr<ReintegrationState>;

/// A state whose host is the backend's, with `journal`'s Xid events and
/// the workloads' GPU claims in `gpu_claims`, timed on `clock`.
ReintegrationStatePtr new_reintegration_state(xid_journal::XidJournalPtr journal,
                                              gpu::GpuClaimRegistryPtr gpu_claims, rt::ClockPtr clock);

/// A new module over the process's GPU backend and the GPU tests' state.
module::WorkerModulePtr new_gpu_reintegration_module(gpu::GpuBackendPtr gpu, ReintegrationStatePtr state);

}  // namespace mrvn::gpu_reintegration
