// The records of engines run as host process groups: the process runtime's
// table, the state file "process-workloads.json" that lets a later worker
// kill the groups an earlier one left behind, and the failure type of the
// process runtime's own steps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module/failure_kind.hpp"
#include "engine_metrics/engine_metrics_registry.hpp"
#include "json/decode.hpp"
#include "json/value.hpp"
#include "lib/required.hpp"
#include "lib/unique_fd.hpp"
#include "module/worker_module.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/async_mutex.hpp"

namespace mrvn::staging::runtime {

inline constexpr std::string_view kProcessWorkloadsFileName = "process-workloads.json";
inline constexpr std::string_view kProcessEngineHost = "127.0.0.1";
inline constexpr std::size_t kProcessLogRingBytes = 256 * 1024;

/// How an engine is (re)started.
struct ProcessSpawnSpec {
  std::string program;
  std::vector<std::string> args;
  /// Entries for the engine before filtering, in order.
  std::vector<std::pair<std::string, std::string>> env;
  /// CUDA_VISIBLE_DEVICES: the GPU indices joined with ",".
  std::string gpu_list;
  friend bool operator==(const ProcessSpawnSpec&, const ProcessSpawnSpec&) = default;
};

/// The last 256 KiB an engine wrote to its standard output and error.
/// Thread-safe.
class ProcessLogRing {
 public:
  ProcessLogRing();
  void append(std::string_view bytes);
  /// The ring, oldest byte first, invalid UTF-8 replaced.
  std::string tail() const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
  std::size_t start_ = 0;  // index of the oldest byte once the ring is full
};

using ProcessLogRingPtr = std::shared_ptr<ProcessLogRing>;

/// The worker's handle of an engine's leader process; copies share it.
/// A child spawned held waits, before it runs its program, until
/// `release`: its record can be made durable first. When the last copy of
/// a held child that was never released is dropped, the child is killed
/// and collected without having run anything. Dropping a released (or
/// never held) child neither kills nor collects it.
class ProcessChild {
 public:
  explicit ProcessChild(pid_t pid);
  /// A child waiting at `gate` (one byte lets it run, end of file ends it);
  /// `exec_status` carries the errno of a failed exec, or closes on exec.
  static ProcessChild held(pid_t pid, UniqueFd gate, UniqueFd exec_status);

  pid_t pid() const;
  /// The wait status once the process ended (collected then), none while
  /// it runs; an error when its state cannot be read.
  [[nodiscard]] std::expected<std::optional<int>, int> try_wait();
  /// Waits for the end (blocking); the wait status or errno.
  [[nodiscard]] std::expected<int, int> wait_blocking();
  /// Lets a held child run its program and waits for its exec: the errno
  /// of a failed exec. Nothing for a child that is not held any more.
  [[nodiscard]] std::expected<void, int> release();

 private:
  struct State;
  explicit ProcessChild(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct ProcessExitStatus {
  bool exited_normally = false;
  std::uint8_t code = 0;
  /// The wait status as collected.
  int wait_status = 0;
  friend bool operator==(const ProcessExitStatus&, const ProcessExitStatus&) = default;
};

ProcessExitStatus exit_status_of(int wait_status);
/// "exit status: N" or "signal: N (SIGNAME)" with " (core dumped)".
std::string describe_wait_status(int wait_status);

struct ProcessWorkload {
  std::optional<ProcessChild> child;
  ProcessSpawnSpec spec;
  std::string workload_name;
  std::string engine;
  std::string engine_image;
  std::optional<std::filesystem::path> state_file;
  std::optional<pid_t> pgid;
  /// The leader's start time (clock ticks since boot), when known.
  std::optional<std::uint64_t> leader_start_ticks;
  ProcessExitStatus exit_status;
  ProcessLogRingPtr log_ring;
  module::ModuleContextPtr context;
  std::uint16_t port = 0;
  bool exited = false;
};

using ProcessWorkloads = std::map<std::string, ProcessWorkload>;

/// Hold its lock for single look-ups and updates only.
struct ProcessWorkloadTable {
  rt::AsyncMutex mutex;
  ProcessWorkloads workloads;
};

/// Undoes what the rest of the worker holds of an engine that ended: its
/// engine routes, metrics entry and latest metrics sample.
using EngineEndHook = std::function<void(const std::string& workload_id)>;

/// The process runtime's state, one per worker process (the composition
/// root's; tests build their own): the workloads, the state file lock,
/// the GPU claims the workloads make and what an engine's end undoes.
struct ProcessEngines {
  explicit ProcessEngines(gpu::GpuClaimRegistryPtr claims, rt::ClockPtr clock)
      : gpu_claims(std::move(claims)), clock(std::move(clock)) {}

  ProcessWorkloadTable table;
  /// Held for the whole of every write of a state file.
  rt::AsyncMutex state_lock;
  gpu::GpuClaimRegistryPtr gpu_claims;
  /// The clock of the stop grace, the exit polls and the reap pause.
  rt::ClockPtr clock;
  /// Set once before the first engine runs; none: nothing to undo.
  EngineEndHook engine_end;
  /// Where a restarted engine's metrics target is entered again (set once
  /// before the first engine runs; none: not entered).
  engine_metrics::EngineMetricsRegistryPtr engine_metrics;

  /// Runs `engine_end` (if any) for `workload_id`.
  void forget_ended_engine(const std::string& workload_id) const {
    if (engine_end) engine_end(workload_id);
  }
};

using ProcessEnginesPtr = std::shared_ptr<ProcessEngines>;

/// A fresh state claiming GPUs in `claims`, waiting on `clock`.
ProcessEnginesPtr new_process_engines(Required<gpu::GpuClaimRegistry> claims, rt::ClockPtr clock);

struct ProcessRuntimeError {
  enum class Kind : std::uint8_t { StateFile, Serialize, Spawn };
  Kind kind = Kind::StateFile;
  std::string message;
  std::string to_string() const { return message; }
  /// 10 for state-file failures, 0 for serialisation, 6 for spawning.
  module::FailureKind kind_code() const;
};

template <class T>
using ProcessResult = std::expected<T, ProcessRuntimeError>;

/// A `Coded` command error with the error's text and kind code.
module::ModuleError process_error_to_command_error(const ProcessRuntimeError& error);

std::filesystem::path process_workloads_file(const std::filesystem::path& dir);

/// Pieces between "," that read as u32 decimals after trimming, in order.
std::vector<std::uint32_t> parse_gpu_id_list(std::string_view text);

/// The 22nd field of /proc/{pid}/stat (start time in clock ticks).
std::optional<std::uint64_t> read_process_start_ticks(pid_t pid);

/// "{pid}:{start ticks}" of this process, computed once.
const std::string& current_supervisor_token();

struct PersistedProcess {
  std::string workload_id;
  std::int32_t pgid = 0;
  std::string host = std::string(kProcessEngineHost);
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::vector<std::uint32_t> gpu_ids;
  /// The group leader's start ticks; a later reap skips the group when
  /// the process now holding that id started at another time.
  std::optional<std::uint64_t> leader_start_ticks;
  friend bool operator==(const PersistedProcess&, const PersistedProcess&) = default;
};

struct PersistedProcessState {
  std::uint32_t supervisor_pid = 0;
  std::optional<std::string> supervisor_instance_token;
  std::vector<PersistedProcess> workloads;
  friend bool operator==(const PersistedProcessState&, const PersistedProcessState&) = default;
};

json::Result<PersistedProcess> decode_json(const json::Node& node, json::Tag<PersistedProcess>);
json::Result<PersistedProcessState> decode_json(const json::Node& node, json::Tag<PersistedProcessState>);

/// Compact JSON, members in their fixed order.
[[nodiscard]] ProcessResult<std::string> serialize_process_state(const PersistedProcessState& state);
/// Strict about listed members (kind, range, duplicates); others ignored.
[[nodiscard]] json::Result<PersistedProcessState> parse_process_state(std::string_view text);

/// The table's entries recorded in `state_file` whose group may still run.
std::vector<PersistedProcess> snapshot_persisted_processes(const ProcessWorkloads& table,
                                                           const std::filesystem::path& state_file);

/// Rewrites `state_file` from the table (old or new content after a crash).
[[nodiscard]] boost::asio::awaitable<ProcessResult<void>> persist_process_workloads(ProcessEnginesPtr engines,
                                                                                 std::filesystem::path state_file);

/// The same with the state lock already held; `write_error` prefixes a
/// failed write ("write process state", "clear process state").
[[nodiscard]] boost::asio::awaitable<ProcessResult<void>> persist_process_workloads_locked(
    ProcessEnginesPtr engines, std::filesystem::path state_file, std::string write_error, std::string serialize_error);

}  // namespace mrvn::staging::runtime
