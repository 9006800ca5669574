#include "modules/staging/runtime/process_supervision.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_metrics/engine_sample.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/unique_fd.hpp"
#include "module/worker_events.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

extern char** environ;

namespace mrvn::staging::runtime {

namespace {

constexpr std::string_view kLogTarget = "gpu_morvane_worker::engine_runtime";
constexpr auto kExitPoll = std::chrono::milliseconds(250);
constexpr auto kStopGrace = std::chrono::seconds(30);
constexpr auto kWaitPoll = std::chrono::milliseconds(20);
constexpr auto kReapPause = std::chrono::milliseconds(500);

std::string errno_text(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }

bool copied_from_worker(std::string_view name) {
  if (name == "PATH" || name == "HOME" || name == "LD_LIBRARY_PATH") return true;
  for (std::string_view prefix : {"CUDA_", "NVIDIA_", "NCCL_", "HF_", "TRANSFORMERS_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The program's path: as given when it holds "/", else the first
// executable regular file of that name in the engine's PATH.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::vector<std::pair<std::string, std::string>>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& [k, v] : env) {
    if (k == "PATH") path = v;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

// 0 when `path` names an executable regular file, else the errno an exec
// of it would give.
int runnable_error(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

struct HeldChild {
  const char* program;
  char* const* argv;
  char* const* envp;
  int out;
  int err;
  int gate;
  int exec_status;
};

void close_fds_from(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd) (void)::close(static_cast<int>(fd));
}

// The child between fork and exec: async-signal-safe calls only. It leads
// a new process group, gets default signal handling and an empty mask,
// writes to the two pipes, keeps no other descriptor of the worker and
// waits at its gate: one byte runs the program, end of file (the worker
// gave it up or died) ends the child having run nothing.
[[noreturn]] void run_held_child(const HeldChild& c) {
  (void)::setpgid(0, 0);
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current{};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool always = sig == SIGPIPE || sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT ||
                        sig == SIGCHLD || sig == SIGUSR1 || sig == SIGUSR2;
    if (always || current.sa_handler != SIG_IGN) (void)::sigaction(sig, &fallback, nullptr);
  }
  if (::dup2(c.out, 1) < 0 || ::dup2(c.err, 2) < 0) ::_exit(127);
  if (c.out == 1) (void)::fcntl(1, F_SETFD, 0);
  if (c.err == 2) (void)::fcntl(2, F_SETFD, 0);
  const unsigned low = static_cast<unsigned>(std::min(c.gate, c.exec_status));
  const unsigned high = static_cast<unsigned>(std::max(c.gate, c.exec_status));
  close_fds_from(3, low - 1);
  close_fds_from(low + 1, high - 1);
  close_fds_from(high + 1, ~0U);
  sigset_t empty;
  sigemptyset(&empty);
  (void)::sigprocmask(SIG_SETMASK, &empty, nullptr);
  char go = 0;
  ssize_t n = 0;
  do {
    n = ::read(c.gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  (void)::close(c.gate);
  ::execve(c.program, c.argv, c.envp);
  const int err = errno;
  (void)::write(c.exec_status, &err, sizeof err);
  ::_exit(127);
}

boost::asio::awaitable<void> read_process_output(boost::asio::posix::stream_descriptor pipe, ProcessLogRingPtr ring) {
  std::array<char, 4096> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (n > 0) ring->append(std::string_view(buffer.data(), n));
    if (ec) co_return;
  }
}

// Kills the group of a process whose end was seen and waits for its end.
boost::asio::awaitable<std::optional<int>> wait_for_end(const rt::ClockPtr& clock, ProcessChild& child,
                                                        rt::Duration limit) {
  const auto deadline = rt::now(clock) + limit;
  for (;;) {
    auto r = child.try_wait();
    if (!r) co_return std::nullopt;
    if (*r) co_return **r;
    if (rt::now(clock) >= deadline) co_return std::nullopt;
    co_await rt::sleep_for(clock, kWaitPoll);
  }
}

// Waits without a limit for a process already sent SIGKILL.
boost::asio::awaitable<std::optional<int>> wait_for_killed(ProcessChild& child) {
  for (;;) {
    auto r = child.try_wait();
    if (!r) co_return std::nullopt;
    if (*r) co_return **r;
    // Real time: a killed process ends whatever the handed clock says.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kWaitPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

void emit_died(const module::ModuleContextPtr& ctx, const std::string& id, const std::string& name) {
  if (!ctx) return;
  module::emit_container_event(ctx->outbound, module::ContainerEvent{ctx->node_id, "died", id, name});
}

}  // namespace

void signal_process_group(pid_t pgid, int signal) {
  // kill(-1) would reach every process; group 1 is init's; our own group
  // holds the worker.
  if (pgid <= 1 || pgid == ::getpgrp() || pgid == ::getpid()) return;
  (void)::kill(-pgid, signal);
}

std::vector<std::pair<std::string, std::string>> build_engine_environment(const ProcessSpawnSpec& spec,
                                                                          const char* const* worker_env) {
  std::vector<std::pair<std::string, std::string>> env;
  const auto set = [&env](std::string name, std::string value) {
    for (auto& [k, v] : env) {
      if (k == name) {
        v = std::move(value);
        return;
      }
    }
    env.emplace_back(std::move(name), std::move(value));
  };
  for (const char* const* e = worker_env; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (copied_from_worker(name)) set(std::string(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.starts_with("MRVN_") || name.find('=') != std::string::npos) continue;
    set(name, value);
  }
  set("CUDA_VISIBLE_DEVICES", spec.gpu_list);
  return env;
}

ProcessResult<SpawnedEngine> spawn_process_engine(const ProcessSpawnSpec& spec, const boost::asio::any_io_executor& ex) {
  const auto spawn_error = [](int err) {
    return std::unexpected(ProcessRuntimeError{ProcessRuntimeError::Kind::Spawn, "spawn engine process: " + errno_text(err)});
  };
  const auto env = build_engine_environment(spec, environ);
  const auto program = resolve_program(spec.program, env);
  if (!program) return spawn_error(ENOENT);
  if (const int err = runnable_error(*program); err != 0) return spawn_error(err);

  // Everything the child touches is made before the fork: between fork
  // and exec it only makes system calls.
  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text;
  argv_text.push_back(spec.program);
  for (const auto& a : spec.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  int status_pipe[2];
  int gate_pair[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return spawn_error(errno);
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return spawn_error(errno);
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return spawn_error(errno);
  UniqueFd status_read(status_pipe[0]), status_write(status_pipe[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate_pair) != 0) return spawn_error(errno);
  UniqueFd gate_write(gate_pair[0]), gate_wait(gate_pair[1]);

  // No handler of the worker may run in the child before it has reset them.
  sigset_t all;
  sigfillset(&all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    run_held_child(HeldChild{program->c_str(), argv.data(), envp.data(), out_write.get(), err_write.get(),
                             gate_wait.get(), status_write.get()});
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return spawn_error(fork_errno);
  // Leader of a new group from the start, whichever of the two runs first.
  (void)::setpgid(pid, pid);
  out_write.reset();
  err_write.reset();
  gate_wait.reset();
  status_write.reset();

  auto ring = std::make_shared<ProcessLogRing>();
  for (UniqueFd* fd : {&out_read, &err_read}) {
    boost::asio::posix::stream_descriptor pipe(ex, fd->release());
    // Owned by its pipe: the reader ends at end of file, once the engine's group has closed the write end.
    rt::spawn(ex, read_process_output(std::move(pipe), ring), "engine output").detach();
  }
  return SpawnedEngine{ProcessChild::held(pid, std::move(gate_write), std::move(status_read)), std::move(ring),
                       read_process_start_ticks(pid)};
}

ProcessResult<void> release_process_engine(ProcessChild& child) {
  if (auto run = child.release(); !run) {
    return std::unexpected(
        ProcessRuntimeError{ProcessRuntimeError::Kind::Spawn, "spawn engine process: " + errno_text(run.error())});
  }
  return {};
}

boost::asio::awaitable<void> watch_process_exit(ProcessEnginesPtr engines, std::string workload_id,
                                                module::ModuleContextPtr ctx) {
  auto& table = engines->table;
  std::string name;
  std::optional<std::filesystem::path> state_file;
  for (;;) {
    co_await rt::sleep_for(engines->clock, kExitPoll);
    auto guard = co_await table.mutex.lock();
    auto it = table.workloads.find(workload_id);
    if (it == table.workloads.end()) co_return;
    ProcessWorkload& w = it->second;
    if (w.child) {
      auto r = w.child->try_wait();
      if (!r || !*r) continue;
      w.exit_status = exit_status_of(**r);
    } else if (w.exited) {
      co_return;
    }
    if (w.pgid) signal_process_group(*w.pgid, SIGKILL);
    w.child.reset();
    w.pgid.reset();
    w.exited = true;
    name = w.workload_name;
    state_file = w.state_file;
    if (!ctx) ctx = w.context;
    break;
  }
  engines->forget_ended_engine(workload_id);
  engines->gpu_claims->release(workload_id);
  if (state_file) {
    if (auto ok = co_await persist_process_workloads(engines, *state_file); !ok) {
      log::warn(kLogTarget, "could not persist exited process workload",
                {{"error", ok.error().message}, {"workload_id", workload_id}});
    }
  }
  emit_died(ctx, workload_id, name);
}

void spawn_process_exit_watcher(const boost::asio::any_io_executor& ex, ProcessEnginesPtr engines,
                                std::string workload_id, module::ModuleContextPtr ctx) {
  // Bound to the workload's table entry: the watcher ends once the entry is gone or its exit is recorded.
  rt::spawn(ex, watch_process_exit(std::move(engines), std::move(workload_id), std::move(ctx)), "process exit watcher")
      .detach();
}

boost::asio::awaitable<void> stop_process_workload(ProcessEnginesPtr engines, std::string workload_id, bool keep) {
  auto& table = engines->table;
  std::optional<ProcessWorkload> entry;
  {
    auto guard = co_await table.mutex.lock();
    auto it = table.workloads.find(workload_id);
    if (it == table.workloads.end()) co_return;
    entry = std::move(it->second);
    table.workloads.erase(it);
  }
  ProcessWorkload& w = *entry;
  engines->gpu_claims->release(workload_id);
  if (w.pgid) signal_process_group(*w.pgid, SIGTERM);
  if (w.child) {
    auto status = co_await wait_for_end(engines->clock, *w.child, kStopGrace);
    if (!status) {
      if (w.pgid) signal_process_group(*w.pgid, SIGKILL);
      status = co_await wait_for_killed(*w.child);
    }
    if (status) w.exit_status = exit_status_of(*status);
  }
  // Members of the group that outlived the leader.
  if (w.pgid) signal_process_group(*w.pgid, SIGKILL);
  w.child.reset();
  w.pgid.reset();
  engines->forget_ended_engine(workload_id);
  const auto state_file = w.state_file;
  if (keep) {
    w.exited = true;
    auto guard = co_await table.mutex.lock();
    table.workloads.insert_or_assign(workload_id, std::move(w));
  }
  entry.reset();
  if (state_file) {
    if (auto ok = co_await persist_process_workloads(engines, *state_file); !ok) {
      log::warn(kLogTarget, "could not persist stopped process workload",
                {{"error", ok.error().message}, {"workload_id", workload_id}});
    }
  }
}

ProcessStopGuard::~ProcessStopGuard() {
  // No owner but the executor: the stop holds its share of the engines and runs to its end.
  if (armed_) rt::spawn(ex_, stop_process_workload(engines_, id_, keep_), "stop dropped engine").detach();
}

boost::asio::awaitable<std::expected<void, module::ModuleError>> restart_process_workload(
    ProcessEnginesPtr engines, std::string workload_id, boost::asio::any_io_executor ex) {
  auto& table = engines->table;
  ProcessSpawnSpec spec;
  module::ModuleContextPtr ctx;
  std::optional<std::filesystem::path> state_file;
  std::string engine;
  std::string engine_image;
  std::uint16_t port = 0;
  {
    auto guard = co_await table.mutex.lock();
    auto it = table.workloads.find(workload_id);
    if (it == table.workloads.end()) co_return std::unexpected(module::ModuleError::failed("process workload not found"));
    ProcessWorkload& w = it->second;
    if (w.child) {
      auto r = w.child->try_wait();
      if (!r || !*r) co_return std::expected<void, module::ModuleError>{};
      w.exit_status = exit_status_of(**r);
      w.child.reset();
    }
    spec = w.spec;
    ctx = w.context;
    state_file = w.state_file;
    engine = w.engine;
    engine_image = w.engine_image;
    port = w.port;
  }
  auto spawned = spawn_process_engine(spec, ex);
  if (!spawned) co_return std::unexpected(process_error_to_command_error(spawned.error()));
  const pid_t pid = spawned->child.pid();
  // Until its record holds the new group, the engine waits at its gate; a
  // restart dropped before it is in the table ends it with `spawned`.
  bool removed = false;
  {
    auto guard = co_await table.mutex.lock();
    auto it = table.workloads.find(workload_id);
    if (it == table.workloads.end()) {
      removed = true;
    } else {
      ProcessWorkload& w = it->second;
      w.child = spawned->child;
      w.pgid = pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
      w.leader_start_ticks = spawned->start_ticks;
      w.log_ring = spawned->log_ring;
      w.exit_status = {};
      w.exited = false;
    }
  }
  if (removed) {
    // Nobody holds the new process any more: it ends having run nothing.
    co_return std::unexpected(module::ModuleError::failed("process workload was removed"));
  }
  engines->gpu_claims->claim(workload_id, gpu::GpuClaimKind::Process, parse_gpu_id_list(spec.gpu_list));
  ProcessStopGuard stop_if_dropped(ex, engines, workload_id, true);
  std::optional<module::ModuleError> failure;
  if (state_file) {
    if (auto ok = co_await persist_process_workloads(engines, *state_file); !ok) {
      // The restarted engine still runs (and stays in the table).
      failure = process_error_to_command_error(ok.error());
    }
  }
  if (auto run = release_process_engine(spawned->child); !run) {
    stop_if_dropped.disarm();
    co_await stop_process_workload(engines, workload_id, true);
    co_return std::unexpected(process_error_to_command_error(run.error()));
  }
  stop_if_dropped.disarm();
  if (failure) co_return std::unexpected(std::move(*failure));
  if (engines->engine_metrics) {
    // The engine's end removed its metrics target; enter it again.
    if (const auto profile = engine_metrics::classify_engine_metrics_profile(engine, engine_image)) {
      auto registry = engines->engine_metrics->lock();
      registry->insert_or_assign(workload_id, engine_metrics::EngineMetricsEntry{
                                                  workload_id, std::string(kProcessEngineHost),
                                                  parse_gpu_id_list(spec.gpu_list), port, profile});
    } else {
      engines->engine_metrics->remove(workload_id);
    }
  }
  spawn_process_exit_watcher(ex, engines, workload_id, ctx);
  co_return std::expected<void, module::ModuleError>{};
}

boost::asio::awaitable<ProcessResult<void>> reap_previous_process_workloads(ProcessEnginesPtr engines,
                                                                          std::filesystem::path state_file) {
  const auto state_error = [](std::string text) {
    return std::unexpected(ProcessRuntimeError{ProcessRuntimeError::Kind::StateFile, std::move(text)});
  };
  // The lock also keeps a launch of this process from recording its engine
  // between our read and our write (which would then drop that record).
  auto lock = co_await engines->state_lock.lock();
  // A worker killed while it wrote the file leaves its temporary behind.
  (void)files::remove_stale_temporaries(state_file);
  auto text = files::read_file(state_file, files::FollowLinks::No);
  if (!text) {
    if (text.error().raw_os_error() == ENOENT) co_return ProcessResult<void>{};
    co_return state_error("read process state: " + text.error().to_string());
  }
  auto state = parse_process_state(*text);
  if (!state) co_return state_error("parse process state: " + state.error().message());
  if (state->supervisor_instance_token && *state->supervisor_instance_token == current_supervisor_token()) {
    co_return ProcessResult<void>{};
  }
  // Groups that are safe to signal: not every process, not init, not ours,
  // and not a process that took the leader's id after the leader ended.
  std::vector<const PersistedProcess*> groups;
  for (const auto& w : state->workloads) {
    if (w.pgid <= 1 || w.pgid == ::getpgrp() || w.pgid == ::getpid()) {
      log::warn(kLogTarget, "refusing to signal a recorded process group",
                {{"workload_id", w.workload_id}, {"pgid", w.pgid}});
      continue;
    }
    if (w.leader_start_ticks) {
      const auto now_ticks = read_process_start_ticks(w.pgid);
      if (now_ticks && *now_ticks != *w.leader_start_ticks) {
        log::info(kLogTarget, "recorded engine group leader was replaced; not signalled",
                  {{"workload_id", w.workload_id}, {"pgid", w.pgid}});
        continue;
      }
    }
    groups.push_back(&w);
  }
  for (const auto* w : groups) signal_process_group(w->pgid, SIGTERM);
  if (!groups.empty()) co_await rt::sleep_for(engines->clock, kReapPause);
  for (const auto* w : groups) signal_process_group(w->pgid, SIGKILL);
  for (const auto& w : state->workloads) {
    if (!w.gpu_ids.empty()) engines->gpu_claims->claim(w.workload_id, gpu::GpuClaimKind::Process, w.gpu_ids);
    engines->gpu_claims->release(w.workload_id);
  }
  // The cleared file keeps whatever this process itself recorded there.
  co_return co_await persist_process_workloads_locked(engines, std::move(state_file), "clear process state",
                                                      "serialize cleared process state");
}

boost::asio::awaitable<std::vector<std::string>> describe_live_process_workloads(ProcessEnginesPtr engines) {
  auto& table = engines->table;
  std::vector<std::string> out;
  auto guard = co_await table.mutex.lock();
  for (auto& [id, w] : table.workloads) {
    if (!w.child) continue;
    auto r = w.child->try_wait();
    if (r && *r) {
      w.exit_status = exit_status_of(**r);
      // The end is collected here; the exit watcher handles it from the
      // recorded status (no child, `exited` not set).
      w.child.reset();
      continue;
    }
    std::string text = w.spec.program;
    for (const auto& a : w.spec.args) text += " " + a;
    for (const auto& [k, v] : w.spec.env) text += " " + k + "=" + v;
    out.push_back(std::move(text));
  }
  co_return out;
}

}  // namespace mrvn::staging::runtime
