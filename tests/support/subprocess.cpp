/*
 * Runs test programs as child processes. `spawn` forks with pipes for the three standard streams
 * and execs `argv[0]` with an environment built from the spec; a detached thread feeds stdin.
 * Child gathers stdout and stderr in `pump`, which polls the non-blocking pipes. `wait` and
 * `wait_for_stderr` call `pump` in 20 ms steps until exit, a match or the deadline, and the cached
 * `result_` marks a reaped child. The same file provides temporary directories, text file helpers,
 * once-per-process private mount namespace setup, and a loopback port finder.
 */
#include "support/subprocess.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/state_dir.hpp"

extern char** environ;

namespace mrvn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The parent's environment is the base unless `clear_env` is set. In `spec.env`, a value sets a
// variable and nullopt removes it. The map drops inherited entries without '=', keeps the last
// value per name, and sorts the output by name.
std::vector<std::string> build_env(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  if (!spec.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : spec.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const ProcessSpec& spec, int& out_fd, int& err_fd) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Every end is close-on-exec. dup2 clears that flag on 0, 1 and 2, so the exec'd child keeps
  // only its standard streams.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // argv and envp are built before the fork so the child only calls dup2, chdir, execve and _exit.
  const auto env_strings = build_env(spec);
  std::vector<char*> envp;
  for (const auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (spec.stdin_data) {
    const std::string data = *spec.stdin_data;
    const int fd = in_pipe[1];
    // Feed standard input from a thread so large inputs cannot deadlock.
    std::thread([fd, data] {
      std::size_t off = 0;
      while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }).detach();
  } else {
    ::close(in_pipe[1]);
  }
  ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  return pid;
}

// Reads until the pipe would block or reports an error, which just returns, or until EOF. On EOF
// the fd is closed and set to -1, which `pump` then skips.
void drain(int& fd, std::string& sink) {
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      ::close(fd);
      fd = -1;
    }
    return;
  }
}

}  // namespace

Child::Child(const ProcessSpec& spec) { pid_ = spawn(spec, out_fd_, err_fd_); }

Child::~Child() {
  // A child that was never reaped is killed and reaped here, so it does not outlive the Child
  // object.
  if (!result_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::signal(int sig) {
  // Once the child is reaped its pid may be reused, so no signal is sent.
  if (!result_) ::kill(pid_, sig);
}

void Child::pump(std::chrono::milliseconds max_wait) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  // The poll result is ignored because `drain` copes with both a ready pipe and an empty one.
  if (n > 0) ::poll(fds, n, static_cast<int>(max_wait.count()));
  drain(out_fd_, out_);
  drain(err_fd_, err_);
}

bool Child::wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pump(std::chrono::milliseconds(20));
    if (err_.find(needle) != std::string::npos) return true;
    // Returns early once the child is reaped or both pipes are closed, since no further stderr can
    // arrive.
    if (result_ || (out_fd_ < 0 && err_fd_ < 0)) return err_.find(needle) != std::string::npos;
  }
  return false;
}

std::optional<ProcessResult> Child::wait(std::chrono::milliseconds limit) {
  if (result_) return result_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pump(std::chrono::milliseconds(20));
    int status = 0;
    // WNOHANG keeps the loop draining the pipes, so a child blocked on a full pipe can still
    // finish.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Collect what is still buffered in the pipes.
      for (int i = 0; i < 50 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(std::chrono::milliseconds(10));
      ProcessResult res;
      // Only one of these holds for a reaped child; the other field keeps its ProcessResult
      // default.
      if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
      res.out = out_;
      res.err = err_;
      result_ = res;
      return result_;
    }
    // The deadline is checked after one pump and waitpid, so even a zero limit reaps a child that
    // has already exited.
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

std::string Child::err_so_far() {
  pump(std::chrono::milliseconds(0));
  return err_;
}

std::string Child::out_so_far() {
  pump(std::chrono::milliseconds(0));
  return out_;
}

ProcessResult run_process(const ProcessSpec& spec, std::chrono::milliseconds limit) {
  Child child(spec);
  // On timeout the child is killed and given 10 s more. If even that passes, a default result is
  // returned, still marked `timed_out`.
  if (auto r = child.wait(limit)) return *r;
  child.signal(SIGKILL);
  auto r = child.wait(std::chrono::seconds(10)).value_or(ProcessResult{});
  r.timed_out = true;
  return r;
}

std::string worker_binary() {
  const char* bin = std::getenv("MRVN_WORKER_BIN");
  if (bin == nullptr) throw std::runtime_error("MRVN_WORKER_BIN is not set");
  return bin;
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in place, and the string now names the created directory.
  std::string templ = (std::filesystem::temp_directory_path() / "mrvn-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// Reads errno when called, so it must come straight after the call that failed.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Mounts a tmpfs on the directory `dir` in this process's private mount
// namespace without creating anything on the host. A missing `dir` is made
// inside a tmpfs first mounted on its parent (which must exist), where
// every entry of the parent stands again, bound from the original.
std::string mount_private_tmpfs_dir(const std::filesystem::path& dir, const char* options) {
  // lstat does not follow symlinks, so anything already at `dir`, even a dangling link, skips the
  // parent remount.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const std::filesystem::path parent = dir.parent_path();
    // The parent is opened before the tmpfs covers it, so this fd still reaches the original
    // directory beneath.
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return errno_text("open " + parent.string());
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(parent.c_str())) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(listing);
    }
    struct stat parent_st {};
    std::string error;
    if (::fstat(parent_fd, &parent_st) != 0) error = errno_text("stat " + parent.string());
    char mode[32];
    // The tmpfs copies the parent's permission bits, e.g. 0755 gives "mode=755".
    std::snprintf(mode, sizeof mode, "mode=%o", parent_st.st_mode & 07777);
    if (error.empty() && ::mount("tmpfs", parent.c_str(), "tmpfs", 0, mode) != 0) {
      error = errno_text("mount " + parent.string());
    }
    for (const auto& name : names) {
      if (!error.empty()) break;
      const std::filesystem::path at = parent / name;
      // This path goes through the kept fd, so it names the original entry now hidden under the
      // tmpfs.
      const std::string original = "/proc/self/fd/" + std::to_string(parent_fd) + "/" + name;
      struct stat entry_st {};
      // Entries that vanished since the listing are skipped.
      if (::fstatat(parent_fd, name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Symlinks are recreated with the same target instead of being bind-mounted.
      if (S_ISLNK(entry_st.st_mode)) {
        std::vector<char> target(PATH_MAX);
        const ssize_t len = ::readlinkat(parent_fd, name.c_str(), target.data(), target.size() - 1);
        if (len < 0 || ::symlink(std::string(target.data(), static_cast<std::size_t>(len)).c_str(), at.c_str()) != 0) {
          error = errno_text("link " + at.string());
        }
        continue;
      }
      // A bind mount needs a mount point of the same kind: an empty directory for a directory, an
      // empty file for anything else.
      const bool made = S_ISDIR(entry_st.st_mode) ? ::mkdir(at.c_str(), 0755) == 0
                                                   : ::close(::open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
      // MS_REC brings along mounts that lie below the original entry.
      if (!made || ::mount(original.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        error = errno_text("bind " + at.string());
      }
    }
    ::close(parent_fd);
    if (!error.empty()) return error;
    // `dir` is created only after every parent entry stands again on the new tmpfs.
    if (::mkdir(dir.c_str(), 0755) != 0) return errno_text("mkdir " + dir.string());
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) return errno_text("mount " + dir.string());
  return std::string();
}

}  // namespace

std::string enter_private_lock_namespace() {
  // The function-local static runs the setup once per process, and later calls return the same
  // text without unsharing again.
  static const std::string error = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    // Making / recursively private keeps the mounts that follow from propagating to the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return mount_private_tmpfs_dir("/run/lock", "mode=1777");
  }();
  return error;
}

std::string mount_private_worker_state_dir() {
  // This also runs once per process. As in the test, it is called after
  // `enter_private_lock_namespace`, so its mounts land in the private namespace.
  static const std::string error = mount_private_tmpfs_dir(std::string(kWorkerStateDir), "mode=0755");
  return error;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// then closed, so the port is only known to be free at the moment of return.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace mrvn::testing
