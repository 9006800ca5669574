// Supervision of engines run as host process groups: spawning, the exit
// watcher, stop, restart, the reap of an earlier worker's groups and the
// census of live workloads.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/staging/runtime/process_workloads.hpp"

namespace mrvn::staging::runtime {

/// Sends `signal` to the process group `pgid` when it is greater than 1 and
/// not the worker's own group; otherwise does nothing.
void signal_process_group(pid_t pgid, int signal);

struct SpawnedEngine {
  ProcessChild child;
  ProcessLogRingPtr log_ring;
  /// The leader's start ticks, when they could be read.
  std::optional<std::uint64_t> start_ticks;
};

/// The engine's environment: PATH, HOME, LD_LIBRARY_PATH and the worker's
/// CUDA_/NVIDIA_/NCCL_/HF_/TRANSFORMERS_ variables, then the spawn request's entries
/// (none named MRVN_...), then CUDA_VISIBLE_DEVICES = the GPU list.
std::vector<std::pair<std::string, std::string>> build_engine_environment(const ProcessSpawnSpec& spec,
                                                                          const char* const* worker_env);

/// Starts the engine held (ProcessChild::held): the leader of a new
/// process group, its output read into a new log ring by tasks on `ex`,
/// that runs the program only once released. Record it durably, then
/// `release_process_engine`. Errors: Spawn.
[[nodiscard]] ProcessResult<SpawnedEngine> spawn_process_engine(const ProcessSpawnSpec& spec,
                                                                const boost::asio::any_io_executor& ex);

/// Lets a held engine run its program. Errors: Spawn (the exec failed; the
/// child then ends with status 127).
[[nodiscard]] ProcessResult<void> release_process_engine(ProcessChild& child);

/// Polls the workload's end every 250 ms; on it kills the group, marks the
/// record ended, forgets the engine, releases its claim, rewrites the state
/// file and sends "died".
[[nodiscard]] boost::asio::awaitable<void> watch_process_exit(ProcessEnginesPtr engines, std::string workload_id,
                                                             module::ModuleContextPtr ctx);
void spawn_process_exit_watcher(const boost::asio::any_io_executor& ex, ProcessEnginesPtr engines,
                                std::string workload_id, module::ModuleContextPtr ctx);

/// SIGTERM to the group, up to 30 s for the leader, SIGKILL, and the
/// group killed once more; the claim released, the engine forgotten. With
/// `keep` the ended record stays in the table. Unknown ids: nothing.
[[nodiscard]] boost::asio::awaitable<void> stop_process_workload(ProcessEnginesPtr engines, std::string workload_id,
                                                                bool keep);

/// Stops the workload when destroyed armed (forgets it, or with `keep`
/// leaves its ended record): a command dropped while it sets an engine up
/// (cancelled, its connection lost) leaves no engine behind.
class ProcessStopGuard {
 public:
  ProcessStopGuard(boost::asio::any_io_executor ex, ProcessEnginesPtr engines, std::string workload_id,
                   bool keep = false)
      : ex_(std::move(ex)), engines_(std::move(engines)), id_(std::move(workload_id)), keep_(keep) {}
  ProcessStopGuard(const ProcessStopGuard&) = delete;
  ProcessStopGuard& operator=(const ProcessStopGuard&) = delete;
  ~ProcessStopGuard();
  void disarm() { armed_ = false; }

 private:
  boost::asio::any_io_executor ex_;
  ProcessEnginesPtr engines_;
  std::string id_;
  bool keep_;
  bool armed_ = true;
};

/// Starts an ended workload again under its id (held until its record is
/// written) and enters its metrics target again; a running one is left
/// alone. Errors: "process workload not found", "process workload was
/// removed" (the new process then ends having run nothing), or a Coded
/// process error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, module::ModuleError>> restart_process_workload(
    ProcessEnginesPtr engines, std::string workload_id, boost::asio::any_io_executor ex);

/// Removes the leftover temporaries of `state_file`, kills the groups
/// recorded in it by another worker process and clears the file (through a
/// temporary, under the state lock).
[[nodiscard]] boost::asio::awaitable<ProcessResult<void>> reap_previous_process_workloads(
    ProcessEnginesPtr engines, std::filesystem::path state_file);

/// One text per running workload: program, args and NAME=value entries.
[[nodiscard]] boost::asio::awaitable<std::vector<std::string>> describe_live_process_workloads(
    ProcessEnginesPtr engines);

}  // namespace mrvn::staging::runtime
