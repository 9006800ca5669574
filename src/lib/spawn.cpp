#include "lib/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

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

}  // namespace

std::expected<pid_t, int> spawn_program(const SpawnRequest& request) {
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

  std::vector<std::string> argv_text = request.argv;
  std::vector<char*> argv = pointers(argv_text);
  std::vector<std::string> env_text = request.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(env_text);
  char* const* env = request.env ? envp.data() : environ;

  pid_t pid = 0;
  rc = request.search_path
           ? ::posix_spawnp(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
           : ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace mrvn
