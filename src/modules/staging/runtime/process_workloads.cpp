/*
 * Implements the records of engines run as host process groups: a bounded log ring under a mutex,
 * a shared handle of a leader process that may wait at a gate until released, wait-status
 * decoding, GPU-list and /proc start-tick parsing, and the JSON state file. The state file is
 * written by `persist_process_workloads`, which takes the state lock. It then calls
 * `persist_process_workloads_locked`, which snapshots the table under the table mutex, stamps the
 * worker's pid and instance token, and writes atomically. The token pairs the pid with the process
 * start ticks, or with wall-clock nanoseconds when /proc cannot be read.
 */
#include "modules/staging/runtime/process_workloads.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::staging::runtime {

// ---- log ring ----------------------------------------------------------------

ProcessLogRing::ProcessLogRing() { buffer_.reserve(kProcessLogRingBytes); }

// A chunk at least as large as the ring replaces it with the chunk's last kProcessLogRingBytes
// bytes. For example, a 300 KiB write keeps only its final 256 KiB and resets the oldest index to
// 0.
void ProcessLogRing::append(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (bytes.size() >= kProcessLogRingBytes) {
    buffer_.assign(bytes.substr(bytes.size() - kProcessLogRingBytes));
    start_ = 0;
    return;
  }
  // Bytes fill the buffer until it is full, then overwrite the oldest byte at start_ and advance
  // start_ modulo the size, so start_ always indexes the oldest byte.
  for (char c : bytes) {
    if (buffer_.size() < kProcessLogRingBytes) {
      buffer_.push_back(c);
    } else {
      buffer_[start_] = c;
      start_ = (start_ + 1) % kProcessLogRingBytes;
    }
  }
}

// The copy is taken under the lock and the UTF-8 repair runs after it is released. Overwriting can
// cut a multibyte character at the oldest end, which the repair replaces.
std::string ProcessLogRing::tail() const {
  std::string ordered;
  {
    std::lock_guard lock(mutex_);
    ordered.reserve(buffer_.size());
    // Oldest part first: start_..end, then 0..start_. Until the ring has wrapped, start_ is 0 and
    // the second append adds nothing.
    ordered.append(buffer_, start_, std::string::npos);
    ordered.append(buffer_, 0, start_);
  }
  return text::to_valid_utf8(ordered);
}

// ---- child -------------------------------------------------------------------

struct ProcessChild::State {
  explicit State(pid_t p) : pid(p) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Runs when the last copy of the handle is dropped. An invalid gate means the child was released
  // or never held, and then it is left alone.
  ~State() {
    std::lock_guard lock(mutex);
    if (!gate.valid()) return;
    // Never released: the child still waits at its gate and has run
    // nothing. Closing the gate ends it; kill it too and collect it.
    gate.reset();
    // A collected child is not signalled, since its pid may already belong to another process.
    if (collected || pid <= 0) return;
    (void)::kill(pid, SIGKILL);
    int status = 0;
    // The blocking wait is retried on EINTR so the killed child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  const pid_t pid;
  std::mutex mutex;
  UniqueFd gate;
  UniqueFd exec_status;
  bool collected = false;
};

ProcessChild::ProcessChild(pid_t pid) : state_(std::make_shared<State>(pid)) {}

ProcessChild ProcessChild::held(pid_t pid, UniqueFd gate, UniqueFd exec_status) {
  auto state = std::make_shared<State>(pid);
  state->gate = std::move(gate);
  state->exec_status = std::move(exec_status);
  return ProcessChild(std::move(state));
}

pid_t ProcessChild::pid() const { return state_->pid; }

// The raw wait status is returned when the child has ended, and an empty optional while it still
// runs. EINTR retries; any other errno, such as ECHILD after another waiter collected it, is
// returned as the error.
std::expected<std::optional<int>, int> ProcessChild::try_wait() {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(state_->pid, &status, WNOHANG);
    if (r == state_->pid) {
      // The flag is set under the mutex because the State destructor reads it to decide whether to
      // kill.
      std::lock_guard lock(state_->mutex);
      state_->collected = true;
      return status;
    }
    if (r == 0) return std::optional<int>{};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<int, int> ProcessChild::wait_blocking() {
  int status = 0;
  for (;;) {
    if (::waitpid(state_->pid, &status, 0) == state_->pid) {
      std::lock_guard lock(state_->mutex);
      state_->collected = true;
      return status;
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// The mutex keeps a concurrent release or the destructor from using the gate at the same time. A
// second release finds the gate closed and reports success.
std::expected<void, int> ProcessChild::release() {
  std::lock_guard lock(state_->mutex);
  if (!state_->gate.valid()) return {};
  const char go = 1;
  ssize_t sent = 0;
  do {
    // MSG_NOSIGNAL keeps a child that already died from raising SIGPIPE in the worker. The send
    // result is not checked and the gate is closed either way.
    sent = ::send(state_->gate.get(), &go, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  state_->gate.reset();
  if (!state_->exec_status.valid()) return {};
  // The child's end of this pipe closes on a successful exec; a failed one
  // writes its errno first.
  int err = 0;
  std::size_t got = 0;
  // Reads until a whole int arrives, end of file (exec succeeded) or an error.
  while (got < sizeof err) {
    const ssize_t n = ::read(state_->exec_status.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  state_->exec_status.reset();
  // Only a complete errno counts as a failed exec; a short or empty read is taken as success.
  if (got == sizeof err) return std::unexpected(err);
  return {};
}

ProcessExitStatus exit_status_of(int wait_status) {
  // The low 7 bits are zero for a normal exit, and the code is bits 8–15. For example, status 768
  // gives {true, 3}, while status 9 (killed by SIGKILL) gives {false, 0}.
  return ProcessExitStatus{(wait_status & 0x7f) == 0, static_cast<std::uint8_t>((wait_status >> 8) & 0xff), wait_status};
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number. For
    // example, 9 gives "signal: 9 (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(sig);
    std::string out = "signal: " + std::to_string(sig) + " (SIG" + (abbrev ? abbrev : "UNKNOWN") + ")";
    if (WCOREDUMP(wait_status)) out += " (core dumped)";
    return out;
  }
  return "unrecognized wait status: " + std::to_string(wait_status);
}

// ---- state -------------------------------------------------------------------------

ProcessEnginesPtr new_process_engines(Required<gpu::GpuClaimRegistry> claims, rt::ClockPtr clock) {
  return std::make_shared<ProcessEngines>(claims.shared(), std::move(clock));
}

module::FailureKind ProcessRuntimeError::kind_code() const {
  switch (kind) {
    case Kind::StateFile:
      return module::FailureKind::Storage;
    case Kind::Serialize:
      return module::FailureKind::TaskFailed;
    case Kind::Spawn:
      return module::FailureKind::EngineRuntime;
  }
  // Reached only for a value outside the enumerators.
  return module::FailureKind::TaskFailed;
}

module::ModuleError process_error_to_command_error(const ProcessRuntimeError& error) {
  return module::failure_with_kind(error.message, error.kind_code());
}

std::filesystem::path process_workloads_file(const std::filesystem::path& dir) {
  return dir / kProcessWorkloadsFileName;
}

// Pieces that do not parse or exceed 0xFFFFFFFF are dropped without failing the whole list; for
// example, "0, 2,x" gives [0, 2].
std::vector<std::uint32_t> parse_gpu_id_list(std::string_view text) {
  std::vector<std::uint32_t> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text::trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (auto v = env::parse_decimal_u64(piece); v && *v <= 0xFFFFFFFFull) out.push_back(static_cast<std::uint32_t>(*v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::uint64_t> read_process_start_ticks(pid_t pid) {
  auto text = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The last ") " is searched because the command name in parentheses may itself contain ") ".
  const auto close = text->rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 2);
  // The start time is the 20th word after the name.
  for (int word = 1;; ++word) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    // The last word may end the text without a separator, so npos is clamped to the size.
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    if (word == 20) return env::parse_decimal_u64(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

const std::string& current_supervisor_token() {
  // Computed once, on first use, through thread-safe static initialisation.
  static const std::string token = [] {
    const pid_t pid = ::getpid();
    std::uint64_t start = 0;
    if (auto ticks = read_process_start_ticks(pid)) {
      start = *ticks;
    } else {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      // A clock before the epoch gives 0 instead of a wrapped huge value.
      start = since.count() < 0 ? 0 : static_cast<std::uint64_t>(
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    }
    return std::to_string(pid) + ":" + std::to_string(start);
  }();
  return token;
}

// ---- state file ------------------------------------------------------------------

json::Result<PersistedProcess> decode_json(const json::Node& node, json::Tag<PersistedProcess>) {
  PersistedProcess p;
  json::ObjectReader r("struct PersistedProcess");
  // The optional members keep their defaults when absent: an empty GPU list, no start ticks and,
  // in the state, no token.
  r.required("workload_id", p.workload_id)
      .required("pgid", p.pgid)
      .required("host", p.host)
      .required("port", p.port)
      .required("engine", p.engine)
      .required("engine_image", p.engine_image)
      .optional("gpu_ids", p.gpu_ids)
      .optional("leader_start_ticks", p.leader_start_ticks);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

json::Result<PersistedProcessState> decode_json(const json::Node& node, json::Tag<PersistedProcessState>) {
  PersistedProcessState s;
  json::ObjectReader r("struct PersistedProcessState");
  r.required("supervisor_pid", s.supervisor_pid)
      .optional("supervisor_instance_token", s.supervisor_instance_token)
      .required("workloads", s.workloads);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return s;
}

ProcessResult<std::string> serialize_process_state(const PersistedProcessState& state) {
  json::Value root = json::Value::object();
  root["supervisor_pid"] = state.supervisor_pid;
  // Optional members are written only when set, so parsing the text back yields the same state.
  if (state.supervisor_instance_token) root["supervisor_instance_token"] = *state.supervisor_instance_token;
  json::Value list = json::Value::array();
  for (const auto& w : state.workloads) {
    json::Value e = json::Value::object();
    e["workload_id"] = w.workload_id;
    e["pgid"] = w.pgid;
    e["host"] = w.host;
    e["port"] = w.port;
    e["engine"] = w.engine;
    e["engine_image"] = w.engine_image;
    e["gpu_ids"] = w.gpu_ids;
    if (w.leader_start_ticks) e["leader_start_ticks"] = *w.leader_start_ticks;
    list.push_back(std::move(e));
  }
  root["workloads"] = std::move(list);
  auto text = json::write_compact(root);
  if (!text) return std::unexpected(ProcessRuntimeError{ProcessRuntimeError::Kind::Serialize, text.error().message()});
  return std::move(*text);
}

json::Result<PersistedProcessState> parse_process_state(std::string_view text) {
  return json::decode_text<PersistedProcessState>(text);
}

std::vector<PersistedProcess> snapshot_persisted_processes(const ProcessWorkloads& table,
                                                           const std::filesystem::path& state_file) {
  std::vector<PersistedProcess> out;
  for (const auto& [id, w] : table) {
    // Only workloads tied to this state file and holding a pgid are recorded. Host is left at its
    // default kProcessEngineHost.
    if (!w.state_file || *w.state_file != state_file || !w.pgid) continue;
    PersistedProcess p;
    p.workload_id = id;
    p.pgid = *w.pgid;
    p.port = w.port;
    p.engine = w.engine;
    p.engine_image = w.engine_image;
    // GPU ids are derived from the spawn spec's CUDA_VISIBLE_DEVICES text and are not stored
    // separately.
    p.gpu_ids = parse_gpu_id_list(w.spec.gpu_list);
    p.leader_start_ticks = w.leader_start_ticks;
    out.push_back(std::move(p));
  }
  return out;
}

// The caller must hold engines->state_lock.
boost::asio::awaitable<ProcessResult<void>> persist_process_workloads_locked(ProcessEnginesPtr engines,
                                                                            std::filesystem::path state_file,
                                                                            std::string write_error,
                                                                            std::string serialize_error) {
  PersistedProcessState state;
  {
    auto& table = engines->table;
    // The table mutex is held only for the snapshot and is released before any filesystem work.
    auto guard = co_await table.mutex.lock();
    state.workloads = snapshot_persisted_processes(table.workloads, state_file);
  }
  state.supervisor_pid = static_cast<std::uint32_t>(::getpid());
  state.supervisor_instance_token = current_supervisor_token();
  // A bare file name has no parent to create.
  if (state_file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(state_file.parent_path(), ec);
    if (ec) {
      co_return std::unexpected(ProcessRuntimeError{ProcessRuntimeError::Kind::StateFile,
                                                    "create process state directory: " + ec.message()});
    }
  }
  auto text = serialize_process_state(state);
  if (!text) {
    co_return std::unexpected(
        ProcessRuntimeError{ProcessRuntimeError::Kind::Serialize, serialize_error + ": " + text.error().message});
  }
  // A unique temporary beside the file, flushed and renamed over it: a
  // reader, or the next worker after a crash, sees the old or the new file.
  if (auto ok = files::write_private_file_atomically(state_file, *text); !ok) {
    co_return std::unexpected(
        ProcessRuntimeError{ProcessRuntimeError::Kind::StateFile, write_error + ": " + ok.error().to_string()});
  }
  co_return ProcessResult<void>{};
}

boost::asio::awaitable<ProcessResult<void>> persist_process_workloads(ProcessEnginesPtr engines,
                                                                   std::filesystem::path state_file) {
  // Snapshot and write happen under one lock, so the writes land in snapshot order and an older
  // snapshot never overwrites a newer one.
  auto guard = co_await engines->state_lock.lock();
  co_return co_await persist_process_workloads_locked(engines, std::move(state_file), "write process state",
                                                      "serialize process state");
}

}  // namespace mrvn::staging::runtime
