// Starting a program as a child process. The child gets only the standard
// descriptors it is handed: every other descriptor of the worker (sockets,
// listeners, files, whether close-on-exec or not) is closed before the
// program runs.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mrvn {

struct SpawnRequest {
  /// The program: a path, or a name looked up in PATH when `search_path`.
  std::string program;
  bool search_path = false;
  /// Executes the file open at this descriptor instead of `program`: what
  /// runs is that very file, whatever its name has become since. The
  /// descriptor is kept open in the child until the program starts and is
  /// not inherited by it, except by a "#!" script, whose interpreter reads
  /// the script through /dev/fd/N. Must be 3 or above.
  std::optional<int> program_fd;
  /// The whole argument vector, argv[0] included.
  std::vector<std::string> argv;
  /// "NAME=value" entries; none: the worker's own environment.
  std::optional<std::vector<std::string>> env;
  /// The worker's descriptors that become the child's 0, 1 and 2; none:
  /// the child keeps the worker's own. `stdin_null` gives /dev/null.
  bool stdin_null = false;
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
  /// Leader of a new process group.
  bool new_process_group = false;
  /// Clears the signal mask and resets these signals to their default
  /// handling (empty: the mask and dispositions are inherited).
  std::vector<int> default_signals;
};

/// Starts the program: its process id, or the errno of the failure
/// (including a program that cannot be executed).
std::expected<pid_t, int> spawn_program(const SpawnRequest& request);

}  // namespace mrvn
