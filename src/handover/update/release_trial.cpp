#include "handover/update/release_trial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/io_error.hpp"
#include "lib/quote.hpp"
#include "lib/spawn.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/sleep_blocking.hpp"

namespace mrvn::handover {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefused = "new binary refused: ";
// What is kept of each output; the rest is read and dropped.
constexpr std::size_t kOutputCap = 4096;
// A file just written may still be open for writing in a child that
// another thread is starting (until its exec closes it): ETXTBSY passes.
constexpr int kTextBusyTries = 50;
constexpr auto kTextBusyPause = std::chrono::milliseconds(20);

std::unexpected<std::string> refused(const std::string& why) { return std::unexpected(std::string(kRefused) + why); }

// Leaves the calling thread's network namespace for a new one and starts
// the program there.
std::expected<pid_t, std::string> spawn_in_new_network_namespace(const SpawnRequest& request,
                                                                 const rt::ClockPtr& clock) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::unexpected("cannot give it a network namespace of its own: " + IoError::last_os_error().to_string());
  }
  for (int attempt = 1;; ++attempt) {
    const auto started = spawn_program(request);
    if (started) return *started;
    if (started.error() != ETXTBSY || attempt == kTextBusyTries) {
      return std::unexpected("cannot start it: " + IoError::from_errno(started.error()).to_string());
    }
    rt::sleep_blocking(clock, kTextBusyPause);
  }
}

// Starts the program from a thread of its own: the child is born in the
// thread's new network namespace, and the thread, and with it the change,
// ends right after.
std::expected<pid_t, std::string> spawn_without_network(const SpawnRequest& request, const rt::ClockPtr& clock) {
  std::expected<pid_t, std::string> result = std::unexpected(std::string());
  try {
    std::thread starter([&request, &clock, &result] { result = spawn_in_new_network_namespace(request, clock); });
    starter.join();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start a thread to start it: ") + e.what());
  }
  return result;
}

struct Output {
  UniqueFd fd;
  std::string text;
};

// Reads what is there without blocking; closes the pipe at its end.
void drain(Output& output) {
  std::array<char, 8192> buf;
  while (output.fd) {
    const ssize_t n = ::read(output.fd.get(), buf.data(), buf.size());
    if (n > 0) {
      const std::size_t keep = std::min(static_cast<std::size_t>(n), kOutputCap - output.text.size());
      output.text.append(buf.data(), keep);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    output.fd.reset();
  }
}

// Whether the program ended (it stays a zombie until reaped).
bool leader_exited(pid_t pid) {
  siginfo_t info{};
  int rc = 0;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  return rc != 0 || info.si_pid == pid;
}

std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  return std::string(text.substr(0, 200));
}

}  // namespace

std::expected<void, std::string> run_release_trial(const rt::ClockPtr& clock, const fs::path& staged, const fs::path& as,
                                                   std::string_view build_id, std::chrono::milliseconds limit) {
  std::array<Output, 2> outputs;  // standard output, standard error
  std::array<UniqueFd, 2> write_ends;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return refused("cannot make a pipe: " + IoError::last_os_error().to_string());
    outputs[i].fd.reset(ends[0]);
    write_ends[i].reset(ends[1]);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  }

  SpawnRequest request;
  request.program = staged.string();
  request.argv = {as.string(), "--version"};
  request.stdin_null = true;
  request.stdout_fd = write_ends[0].get();
  request.stderr_fd = write_ends[1].get();
  request.new_process_group = true;
  request.default_signals = {SIGTERM, SIGINT, SIGPIPE, SIGCHLD};
  const auto started = spawn_without_network(request, clock);
  if (!started) return refused(started.error());
  const pid_t pid = *started;
  write_ends = {};

  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  while (!leader_exited(pid)) {
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i] = pollfd{outputs[i].fd.get(), POLLIN, 0};
    const auto wait =
        std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(20));
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0) {
      for (Output& output : outputs) drain(output);
    }
  }
  // The whole group goes, also what the program left running; its leader
  // is not reaped before, so the group's id cannot have been reused.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (Output& output : outputs) drain(output);

  if (timed_out) {
    return refused("\"--version\" did not end within " + std::to_string(limit.count()) + " ms");
  }
  const std::string err = first_line(outputs[1].text);
  const std::string detail = err.empty() ? std::string() : " (" + text::quote_text(err) + ")";
  if (WIFSIGNALED(status)) {
    return refused("\"--version\" was ended by signal " + std::to_string(WTERMSIG(status)) + detail);
  }
  if (WEXITSTATUS(status) != 0) {
    return refused("\"--version\" exited with status " + std::to_string(WEXITSTATUS(status)) + detail);
  }
  const std::string expected = "gpu-morvane-worker " + std::string(build_id);
  std::string_view printed = outputs[0].text;
  if (printed.ends_with('\n')) printed.remove_suffix(1);
  if (printed != expected) {
    return refused("\"--version\" printed " + text::quote_text(printed) + ", not the signed " +
                   text::quote_text(expected));
  }
  return {};
}

}  // namespace mrvn::handover
