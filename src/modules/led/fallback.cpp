#include "modules/led/fallback.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/io_error.hpp"
#include "lib/spawn.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/manifest/manifest_store.hpp"

namespace mrvn::led {
namespace {

using module::ModuleError;

bool allowed_argument(std::string_view arg) {
  if (arg.empty() || arg.size() > 64) return false;
  for (const char c : arg) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' ||
                    c == ',' || c == '-' || c == '.' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct Output {
  std::string out;
  std::string err;
  int status = 0;
};

ModuleError exec_failed(int err) {
  return ModuleError::failed("failed to exec led binary: " + IoError::from_errno(err).to_string());
}

std::expected<Output, ModuleError> run_program(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(exec_failed(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(exec_failed(errno));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnRequest request;
  request.program = program;
  request.search_path = true;
  request.argv.push_back(program);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.stdin_null = true;
  request.stdout_fd = out_write.get();
  request.stderr_fd = err_write.get();
  const auto started = spawn_program(request);
  if (!started) return std::unexpected(exec_failed(started.error()));
  const pid_t pid = *started;
  out_write.reset();
  err_write.reset();

  Output result;
  std::array<pollfd, 2> fds = {pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  int open = 2;
  std::array<char, 8192> buf;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

module::ModuleResult run_led_binary(const std::filesystem::path& manifest_path, const json::Value& payload) {
  auto manifest = manifest::load_manifest(manifest_path);
  if (!manifest) return std::unexpected(ModuleError::failed(manifest.error()));
  std::vector<std::string> args;
  if (auto it = payload.find("args"); it != payload.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  const auto& program = manifest->ledBinary;
  if (!program || text::trim_unicode(*program).empty()) {
    return std::unexpected(ModuleError::unavailable("no ledBinary configured in the manifest"));
  }
  for (const auto& a : args) {
    if (!allowed_argument(a)) {
      return std::unexpected(ModuleError::bad_payload("led argument contains characters that are not allowed"));
    }
  }
  auto ran = run_program(*program, args);
  if (!ran) return std::unexpected(std::move(ran.error()));
  json::Value reply = json::Value::object();
  const bool exited = WIFEXITED(ran->status);
  reply["ok"] = exited && WEXITSTATUS(ran->status) == 0;
  reply["code"] = exited ? json::Value(WEXITSTATUS(ran->status)) : json::Value(nullptr);
  reply["stdout"] = text::to_valid_utf8(ran->out);
  reply["stderr"] = text::to_valid_utf8(ran->err);
  return reply;
}

}  // namespace mrvn::led
