/*
 * Runs the benchmark program once. It writes the job file, stages the verified program and spawns
 * it as the leader of its own process group, with stdout and stderr on pipes. Helper tasks then
 * feed one bounded event channel with output lines, the exit, cancellation and the engine's stop.
 * The loop in execute_bench_run consumes these events until output has ended and the process has
 * exited, and kills the group on cancellation or an engine stop. ProgramHandle kills and reaps the
 * child if it was never seen to exit; AER totals are read before and after the run.
 */
#include "modules/bench/pipeline/run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <system_error>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/io_error.hpp"
#include "lib/spawn.hpp"
#include "lib/unique_fd.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/process_exit.hpp"
#include "runtime/task.hpp"

namespace mrvn::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Each helper waits at most this long to queue an event; the (void) casts discard whether the send
// got through.
constexpr rt::Duration kEventSendLimit = std::chrono::hours(24);
// At most this many events wait unread before the senders have to wait.
constexpr std::size_t kEventCapacity = 64;

/// What the helpers of a running program tell the reading loop.
struct RunEvent {
  // Only the field matching the kind is meaningful: output for Output, wait_status for Exited,
  // stop for EngineStopped.
  enum class Kind : std::uint8_t { Output, OutputEnd, Exited, Cancelled, EngineStopped, EngineUnwatched };
  Kind kind = Kind::OutputEnd;
  BenchOutputEvent output;
  int wait_status = 0;
  EngineStopEvent stop;
};

RunEvent event_of(RunEvent::Kind kind) {
  RunEvent e;
  e.kind = kind;
  return e;
}

/// The started program: killed with its group, and collected, unless it
/// was seen to end.
struct ProgramHandle {
  // Stays -1 when spawning fails, which makes the destructor do nothing.
  pid_t pid = -1;
  // Shared with wait_program_exit, which sets it once the child has been collected, so the
  // destructor never signals a pid that may already be reused.
  std::shared_ptr<std::atomic<bool>> reaped = std::make_shared<std::atomic<bool>>(false);

  ProgramHandle() = default;
  ProgramHandle(const ProgramHandle&) = delete;
  ProgramHandle& operator=(const ProgramHandle&) = delete;
  ~ProgramHandle() {
    if (pid <= 0 || reaped->load()) return;
    kill_bench_process_group(pid);
    int status = 0;
    // WNOHANG collects a child that is already dead without blocking; a nonzero return means
    // nothing is left to wait for.
    if (::waitpid(pid, &status, WNOHANG) != 0) return;
    const pid_t child = pid;
    // Otherwise the blocking wait moves to the pool so the destructor never stalls the executor;
    // the lambda copies the pid because the handle is gone by then.
    rt::blocking_pool().submit([child] {
      int s = 0;
      // The wait is retried only on EINTR; any other error ends it.
      while (::waitpid(child, &s, 0) < 0 && errno == EINTR) {
      }
    });
  }
};

void remove_quietly(fs::path path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Takes both by value so it can run on the blocking pool independently of the caller.
void remove_both(StagedProgram program, fs::path job_file) {
  program.remove();
  remove_quietly(std::move(job_file));
}

/// Writes the run's job file (the setup and the run stay alive with the
/// call, whatever becomes of its caller).
std::expected<void, std::string> write_run_job_file(fs::path path, std::shared_ptr<const BenchRunSetup> setup,
                                                    std::shared_ptr<const PreparedRun> prepared) {
  // content holds the payload and the run by raw pointer; the shared_ptr parameters keep both
  // alive until write_job_file returns.
  JobFileContent content;
  content.engine_host = setup->session.engine_host;
  content.api_port = setup->session.api_port;
  content.payload = setup->payload.get();
  content.run = &prepared->run;
  content.gpu_ids = setup->gpu_ids;
  content.params = setup->params;
  content.corpus_dir = prepared->corpus_dir;
  return write_job_file(path, content);
}

/// Reads the program's standard output, line by line, into events.
asio::awaitable<void> read_program_output(asio::posix::stream_descriptor pipe, rt::Sender<RunEvent> events,
                                          rt::ClockPtr clock) {
  // OutputLines holds a partial line across reads. keep only collects finished lines because the
  // callback cannot co_await; they are sent after feed returns.
  OutputLines lines;
  std::array<char, 8192> buffer{};
  std::vector<std::string> complete;
  const std::function<void(std::string_view)> keep = [&complete](std::string_view line) {
    complete.emplace_back(line);
  };
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) lines.feed(std::string_view(buffer.data(), n), keep);
    // Any error, end of file included, flushes a final line that had no newline.
    if (ec) lines.finish(keep);
    for (const std::string& line : complete) {
      BenchOutputEvent parsed = parse_bench_output_line(line);
      // Lines the parser does not recognise come back as monostate and are dropped.
      if (std::holds_alternative<std::monostate>(parsed)) continue;
      RunEvent e = event_of(RunEvent::Kind::Output);
      e.output = std::move(parsed);
      (void)co_await events.send_within(clock, std::move(e), kEventSendLimit);
    }
    complete.clear();
    if (ec) break;
  }
  // Sent after every line, so OutputEnd reaches the loop only behind all output events.
  RunEvent end = event_of(RunEvent::Kind::OutputEnd);
  (void)co_await events.send_within(clock, std::move(end), kEventSendLimit);
}

/// Reads the program's standard error to its end; its tail.
asio::awaitable<std::string> read_program_tail(asio::posix::stream_descriptor pipe) {
  // Reads to end of file but keeps only what OutputTail retains; draining stderr stops the child
  // from blocking on a full pipe.
  OutputTail tail;
  std::array<char, 8192> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) tail.feed(std::string_view(buffer.data(), n));
    if (ec) break;
  }
  co_return tail.finish();
}

/// Waits for the program's end (woken by its pidfd) and reports it.
asio::awaitable<void> wait_program_exit(pid_t pid, std::shared_ptr<std::atomic<bool>> reaped,
                                        rt::Sender<RunEvent> events, rt::ClockPtr clock) {
  // wait_process_exit collects the child, so reaped is set right after to keep ProgramHandle from
  // killing or waiting on it.
  auto waiting = rt::wait_process_exit(pid);
  const auto ended = co_await std::move(waiting);
  reaped->store(true);
  RunEvent e = event_of(RunEvent::Kind::Exited);
  // -1 marks an unknown status, and exit_of then reports neither a code nor a signal.
  e.wait_status = ended ? *ended : -1;
  (void)co_await events.send_within(clock, std::move(e), kEventSendLimit);
}

/// Tells the loop once the run is cancelled. The predicate is tested at
/// once and after every wake-up, so a cancellation before the wait began
/// is not missed.
asio::awaitable<void> watch_run_cancel(BenchCancelStatePtr cancel, std::int64_t result_id,
                                       rt::Sender<RunEvent> events, rt::ClockPtr clock) {
  const std::function<bool()> cancelled = [cancel, result_id] { return is_run_cancelled(*cancel, result_id); };
  co_await cancel->notifier.wait_until(cancelled);
  RunEvent e = event_of(RunEvent::Kind::Cancelled);
  (void)co_await events.send_within(clock, std::move(e), kEventSendLimit);
}

asio::awaitable<void> watch_engine(BenchEngineControlPtr engine, std::string id, rt::Sender<RunEvent> events,
                                   rt::ClockPtr clock) {
  // An empty result becomes EngineUnwatched, which the loop ignores.
  std::optional<EngineStopEvent> stop = co_await engine->wait_stopped(std::move(id));
  RunEvent e = event_of(stop ? RunEvent::Kind::EngineStopped : RunEvent::Kind::EngineUnwatched);
  if (stop) e.stop = *stop;
  (void)co_await events.send_within(clock, std::move(e), kEventSendLimit);
}

// An unknown status leaves both fields empty. exit(3) gives code 3; death by SIGKILL gives signal
// 9.
ProgramExit exit_of(int wait_status, bool known) {
  ProgramExit exit;
  if (!known) return exit;
  if (WIFEXITED(wait_status)) exit.code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) exit.signal = WTERMSIG(wait_status);
  return exit;
}

std::optional<pcie::AerTotals> read_aer(const BenchRunSetup& setup) {
  // GPU ids that gpu_index_of cannot map are skipped; with no reader or no indices there are no
  // totals.
  if (!setup.read_aer) return std::nullopt;
  std::vector<std::uint32_t> indices;
  for (const std::int64_t id : setup.gpu_ids) {
    if (auto index = gpu_index_of(id)) indices.push_back(*index);
  }
  if (indices.empty()) return std::nullopt;
  return setup.read_aer(indices);
}

// The setup is taken by shared pointer so it stays alive while the read runs on the blocking pool.
std::optional<pcie::AerTotals> read_aer_blocking(std::shared_ptr<const BenchRunSetup> setup) { return read_aer(*setup); }

}  // namespace

void kill_bench_process_group(pid_t pid) {
  // Non-positive pids, such as the -1 of a handle that never spawned, are ignored.
  if (pid > 0) staging::runtime::signal_process_group(pid, SIGKILL);
}

asio::awaitable<std::variant<RunFacts, RunOutcome>> execute_bench_run(std::shared_ptr<const BenchRunSetup> setup,
                                                                     std::shared_ptr<const PreparedRun> prepared) {
  const auto& ctx = setup->ctx;
  const BenchRun& run = prepared->run;

  // 1. The job file.
  const fs::path job_file = job_file_path(ctx->runtime_dir, run.resultId);
  // The write is offloaded because it blocks; if it fails, nothing else exists yet that needs
  // cleaning up.
  auto written = co_await rt::offload(&write_run_job_file, job_file, setup, prepared);
  if (!written) {
    co_return bench_failure(error_reports::Tag::StorageDisk, "BenchJobFileError",
                            "cannot write job file: " + written.error());
  }

  // 2. The verified program.
  std::optional<std::string> key = setup->signing_key;
  // The key is copied because the setup is shared by every run of the job.
  auto staged = co_await setup->prepare_executable(std::move(key), ctx);
  if (!staged) {
    co_await rt::offload(&remove_quietly, job_file);
    co_return record_bench_artifact_error(staged.error());
  }
  StagedProgram program = std::move(*staged);

  // 3. AER before.
  std::optional<pcie::AerTotals> aer_before = co_await rt::offload(read_aer_blocking, setup);

  // 4. Start it, leader of its own group, output on two pipes.
  int out_pipe[2];
  int err_pipe[2];
  std::optional<int> pipe_error;
  // O_CLOEXEC keeps these ends out of other programs; the spawn places the write ends as the
  // child's stdout and stderr.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) pipe_error = errno;
  // After an error every fd is wrapped as -1, so the later resets and releases touch nothing.
  UniqueFd out_read(pipe_error ? -1 : out_pipe[0]);
  UniqueFd out_write(pipe_error ? -1 : out_pipe[1]);
  if (!pipe_error && ::pipe2(err_pipe, O_CLOEXEC) != 0) pipe_error = errno;
  UniqueFd err_read(pipe_error ? -1 : err_pipe[0]);
  UniqueFd err_write(pipe_error ? -1 : err_pipe[1]);
  ProgramHandle child;
  if (!pipe_error) {
    // The verified file itself runs, whatever its name has become.
    SpawnRequest request;
    request.program = program.path().string();
    request.program_fd = program.fd();
    request.argv = std::vector<std::string>{program.path().string(), "--job", job_file.string()};
    request.stdout_fd = out_write.get();
    request.stderr_fd = err_write.get();
    request.new_process_group = true;
    // SIGPIPE is reset to its default in the child, so a write to a closed pipe ends it as usual.
    request.default_signals = std::vector<int>{SIGPIPE};
    auto pid = spawn_program(request);
    if (pid) {
      child.pid = *pid;
    } else {
      pipe_error = pid.error();
    }
  }
  // The parent's write ends must close, or the readers would never see end of file after the child
  // exits.
  out_write.reset();
  err_write.reset();
  if (pipe_error) {
    co_await rt::offload(&remove_both, std::move(program), job_file);
    co_return record_bench_artifact_error("cannot spawn bench: " + IoError::from_errno(*pipe_error).to_string());
  }

  // 5. The helpers: output readers, exit, cancellation, engine.
  const auto ex = co_await asio::this_coro::executor;
  auto channel = rt::make_channel<RunEvent>(kEventCapacity);
  asio::posix::stream_descriptor out_stream(ex, out_read.release());
  asio::posix::stream_descriptor err_stream(ex, err_read.release());
  const rt::ClockPtr clock = ctx->clock;
  auto stdout_task =
      rt::spawn(ex, read_program_output(std::move(out_stream), channel.sender, clock), "bench output");
  auto stderr_task = rt::spawn(ex, read_program_tail(std::move(err_stream)), "bench stderr");
  // The shared reaped flag lets the handle's destructor skip a child already collected.
  auto exit_task = rt::spawn(ex, wait_program_exit(child.pid, child.reaped, channel.sender, clock), "bench exit");
  auto cancel_task =
      rt::spawn(ex, watch_run_cancel(setup->cancel, run.resultId, channel.sender, clock), "bench cancel");
  std::string container = setup->session.container_id;
  auto engine_task =
      rt::spawn(ex, watch_engine(setup->engine, std::move(container), channel.sender, clock), "bench engine");

  // 6 and 7. Read until the output ended and the program exited; the
  // cancellation and the engine are listened to all the while.
  RunFacts facts;
  bool output_ended = false;
  bool exited = false;
  int wait_status = 0;
  // Both conditions are needed, because the exit can arrive before the last output lines and
  // output can end while the program still runs.
  while (!(output_ended && exited)) {
    std::optional<RunEvent> event = co_await channel.receiver.recv();
    // An empty receive means the channel is closed; the loop stops with the facts gathered so far.
    if (!event) break;
    switch (event->kind) {
      case RunEvent::Kind::Output:
        if (auto* update = std::get_if<PhaseUpdate>(&event->output)) {
          set_bench_progress(*ctx, *setup->progress, update->phase, update->concurrency);
        } else if (auto* result = std::get_if<ResultEvent>(&event->output)) {
          // A later result record replaces an earlier one.
          facts.result = std::move(result->record);
        }
        break;
      case RunEvent::Kind::OutputEnd: output_ended = true; break;
      case RunEvent::Kind::Exited:
        exited = true;
        wait_status = event->wait_status;
        break;
      case RunEvent::Kind::Cancelled:
        facts.cancelled = true;
        // Killing the group ends output and process alike, which then delivers the OutputEnd and
        // Exited events that finish the loop.
        kill_bench_process_group(child.pid);
        break;
      case RunEvent::Kind::EngineStopped:
        // Only the first stop event is kept.
        if (!facts.engine_stop) facts.engine_stop = event->stop;
        kill_bench_process_group(child.pid);
        break;
      case RunEvent::Kind::EngineUnwatched: break;
    }
  }
  // The cancellation and engine watchers may still be waiting, so they are aborted once the loop
  // is done.
  cancel_task.abort();
  engine_task.abort();
  // What the program left running dies with the run, so that no stray
  // holds its standard error open.
  if (output_ended) kill_bench_process_group(child.pid);
  // A status of -1 from a failed wait, or no exit seen at all, gives an empty exit.
  facts.exit = exit_of(wait_status, exited && wait_status >= 0);
  // Joining waits for stderr's end of file; if the task yields no value, stderr_text stays empty.
  auto tail = co_await std::move(stderr_task).join();
  if (tail) facts.stderr_text = std::move(*tail);

  // 8 and 9. AER after; the files go.
  facts.aer_before = aer_before;
  facts.aer_after = co_await rt::offload(read_aer_blocking, setup);
  // The program and the job file are removed only after the loop and the second AER read.
  co_await rt::offload(&remove_both, std::move(program), job_file);
  co_return facts;
}

}  // namespace mrvn::bench
