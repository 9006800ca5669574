// Running the worker (or any program) as a child process in tests: argv,
// environment, standard input, captured output, signals and time limits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mrvn::testing {

struct ProcessSpec {
  std::vector<std::string> argv;
  /// Variables set (or with nullopt, removed) on top of the test's own
  /// environment, or on top of an empty one when `clear_env`.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;
  std::optional<std::string> stdin_data;  // none: /dev/null
  std::string cwd;
};

struct ProcessResult {
  int exit_code = -1;     // -1 when killed by a signal
  int term_signal = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// Runs to completion (killed with SIGKILL after `limit`).
ProcessResult run_process(const ProcessSpec& spec, std::chrono::milliseconds limit = std::chrono::seconds(30));

/// A running child whose output is collected in the background.
class Child {
 public:
  explicit Child(const ProcessSpec& spec);
  ~Child();  // SIGKILL and reap when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  /// Waits until standard error contains `needle`; false on time limit or
  /// exit.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Waits for the exit; nullopt on time limit.
  std::optional<ProcessResult> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string err_so_far();
  std::string out_so_far();

 private:
  void pump(std::chrono::milliseconds max_wait);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ProcessResult> result_;
};

/// Path of the built worker executable (from the test's environment
/// MRVN_WORKER_BIN, set by CMake).
std::string worker_binary();

/// A fresh temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

/// Writes `content` to `path` (creating or truncating).
void write_text(const std::string& path, const std::string& content);
std::string read_text(const std::string& path);

/// Moves this process into a private mount namespace with its own tmpfs on
/// /run/lock, so that the daemons it starts take their node lock there
/// (root only). Done once per process; the error text, empty on success.
std::string enter_private_lock_namespace();

/// Puts a tmpfs on the worker's state directory (the update marker, the key
/// of the verification markers) in this process's private mount namespace,
/// so that the daemons it starts never read or write the host's. A host
/// without that directory does not get it: it is made in a tmpfs over its
/// parent, where the parent's entries stand again. Done once per process,
/// after `enter_private_lock_namespace`; the error text, empty on success.
std::string mount_private_worker_state_dir();

}  // namespace mrvn::testing
