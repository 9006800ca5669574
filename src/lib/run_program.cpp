/*
 * Runs a program to its end and collects both of its outputs. Two close-on-exec pipes are made,
 * and spawn_program hands their write ends to the child. poll then drives reads on both read ends
 * until each reader has been reset. waitpid reaps the child only after that, so the child never
 * blocks on a full pipe that nobody drains.
 */
#include "lib/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "lib/spawn.hpp"
#include "lib/unique_fd.hpp"

extern char** environ;

namespace mrvn {
namespace {

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The worker's environment with `extra` added, each replacing its name.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    // An inherited entry is dropped when any extra entry has the same name, meaning the text
    // before '='. For example, an extra "TOKEN=x" removes an inherited "TOKEN=old", and the extras
    // are then appended at the end.
    for (const auto& e : extra) replaced = replaced || env_name(e) == env_name(text);
    if (!replaced) env.emplace_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

bool ProgramOutput::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::optional<int> ProgramOutput::exit_code() const {
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::expected<ProgramOutput, IoError> run_program(const std::string& program, const std::vector<std::string>& args,
                                                  const std::vector<std::string>& extra_env) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnRequest request;
  request.program = program;
  request.search_path = true;
  request.argv.push_back(program);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  if (!extra_env.empty()) request.env = merged_environment(extra_env);
  request.stdin_null = true;
  request.stdout_fd = out_write.get();
  request.stderr_fd = err_write.get();
  const auto started = spawn_program(request);
  if (!started) return std::unexpected(IoError::from_errno(started.error()));
  const pid_t pid = *started;
  // The parent's copies of the write ends must close here. While they stay open, the read ends
  // never reach end of file and the loop below would not finish.
  out_write.reset();
  err_write.reset();

  ProgramOutput result;
  std::array<UniqueFd*, 2> readers = {&out_read, &err_read};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  std::array<char, 8192> buf;
  while (out_read || err_read) {
    std::array<pollfd, 2> fds = {pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Closing the pipes lets a child still writing end (EPIPE) instead
      // of blocking the wait below.
      out_read.reset();
      err_read.reset();
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        readers[i]->reset();
      }
    }
  }
  // The wait is retried only on EINTR; the child's wait status is stored in result.status.
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace mrvn
