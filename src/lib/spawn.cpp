#include "lib/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "lib/unique_fd.hpp"

extern char** environ;

namespace mrvn {
namespace {

// Owns the spawn attributes and file actions of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The file open at `fd` begins with "#!".
bool is_script(int fd) {
  std::array<char, 2> head{};
  ssize_t n = 0;
  do {
    n = ::pread(fd, head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && head[0] == '#' && head[1] == '!';
}

// What follows runs in the child between fork and exec: system calls only,
// no allocation, no lock.

// Closes the descriptors `from` to `to`, both included.
void close_between(unsigned from, unsigned to) {
  if (from > to || ::close_range(from, to, 0) == 0) return;
  // A kernel without close_range: every number below the descriptor limit.
  rlimit limit{};
  unsigned last = std::min(to, 1U << 20);
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0) {
    last = static_cast<unsigned>(std::min<rlim_t>(last, limit.rlim_cur - 1));
  }
  for (unsigned fd = from; fd <= last && fd <= INT_MAX; ++fd) ::close(static_cast<int>(fd));
}

// `from` becomes the child's `to`, without close-on-exec.
bool place(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// Sets up the child as posix_spawn would for `request`, then executes the
// descriptor; on any failure the errno goes to `report_fd` and the child
// exits. `parent_mask` is the signal mask the parent had before it blocked
// every signal for the fork.
[[noreturn]] void exec_descriptor_child(const SpawnRequest& request, bool script, int report_fd,
                                        const sigset_t& parent_mask, char* const* argv, char* const* envp) {
  const int program_fd = *request.program_fd;
  const auto fail = [report_fd](int error) {
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (request.stdin_null) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || !place(null, 0)) fail(errno);
    if (null != 0) ::close(null);
  }
  if (request.stdout_fd && !place(*request.stdout_fd, 1)) fail(errno);
  if (request.stderr_fd && !place(*request.stderr_fd, 2)) fail(errno);
  // Nothing else is inherited but the program's descriptor, which is
  // closed by the exec itself unless a script's interpreter needs it.
  const auto low = static_cast<unsigned>(std::min(program_fd, report_fd));
  const auto high = static_cast<unsigned>(std::max(program_fd, report_fd));
  close_between(3, low - 1);
  close_between(low + 1, high - 1);
  close_between(high + 1, ~0U);
  if (script && ::fcntl(program_fd, F_SETFD, 0) != 0) fail(errno);
  if (request.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
  // Handlers of the worker's must not run in the child once signals are
  // unblocked; ignored signals stay ignored unless asked otherwise.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool asked = std::find(request.default_signals.begin(), request.default_signals.end(), sig) !=
                       request.default_signals.end();
    if (asked || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)) {
      struct sigaction to_default {};
      to_default.sa_handler = SIG_DFL;
      sigemptyset(&to_default.sa_mask);
      ::sigaction(sig, &to_default, nullptr);
    }
  }
  sigset_t mask = parent_mask;
  if (!request.default_signals.empty()) sigemptyset(&mask);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execveat(program_fd, "", argv, envp, AT_EMPTY_PATH);
  fail(errno);
  ::_exit(127);
}

// posix_spawn cannot execute a descriptor: a fork of our own (without the
// fork handlers, which may take locks), which reports a failure before the
// exec through a close-on-exec pipe.
std::expected<pid_t, int> spawn_descriptor(const SpawnRequest& request, char* const* argv, char* const* envp) {
  if (*request.program_fd < 3) return std::unexpected(EBADF);
  const bool script = is_script(*request.program_fd);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  sigset_t all;
  sigfillset(&all);
  sigset_t parent_mask;
  ::pthread_sigmask(SIG_SETMASK, &all, &parent_mask);
  const pid_t pid = ::_Fork();
  if (pid == 0) exec_descriptor_child(request, script, report_write.get(), parent_mask, argv, envp);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
  report_write.reset();
  if (pid < 0) return std::unexpected(fork_error);
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child_error)) return pid;  // the pipe closed at the exec
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(child_error);
}

}  // namespace

std::expected<pid_t, int> spawn_program(const SpawnRequest& request) {
  std::vector<std::string> argv_text = request.argv;
  std::vector<char*> argv = pointers(argv_text);
  std::vector<std::string> env_text = request.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(env_text);
  char* const* env = request.env ? envp.data() : environ;
  if (request.program_fd) return spawn_descriptor(request, argv.data(), env);

  SpawnSetup setup;
  int rc = 0;
  auto step = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  if (request.stdin_null) step(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  if (request.stdout_fd) step(posix_spawn_file_actions_adddup2(&setup.actions, *request.stdout_fd, 1));
  if (request.stderr_fd) step(posix_spawn_file_actions_adddup2(&setup.actions, *request.stderr_fd, 2));
  // After the standard descriptors are in place: nothing else is inherited,
  // also no descriptor that lacks close-on-exec (Asio's sockets).
  step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

  short flags = 0;
  if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    step(posix_spawnattr_setpgroup(&setup.attr, 0));
  }
  if (!request.default_signals.empty()) {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : request.default_signals) sigaddset(&defaults, sig);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    step(posix_spawnattr_setsigmask(&setup.attr, &empty));
    step(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
  }
  step(posix_spawnattr_setflags(&setup.attr, flags));
  if (rc != 0) return std::unexpected(rc);

  pid_t pid = 0;
  rc = request.search_path
           ? ::posix_spawnp(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
           : ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace mrvn
