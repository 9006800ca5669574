// Running a program to its end and capturing what it prints: no shell,
// standard input on /dev/null, both outputs read as they come (a child that
// fills one pipe never blocks on it), the child reaped. Blocks the thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/io_error.hpp"

namespace mrvn {

struct ProgramOutput {
  std::string out;
  std::string err;
  /// The wait status of the child.
  int status = 0;

  /// Exited with status 0.
  bool succeeded() const;
  /// The exit status; none when a signal ended the child.
  std::optional<int> exit_code() const;
};

/// Runs `program` (looked up in PATH) with `args` and the worker's
/// environment, to which `extra_env` ("NAME=value", e.g. secrets that must
/// not appear on the command line) is added, each replacing a variable of
/// the same name. Fails only when the program cannot be started.
std::expected<ProgramOutput, IoError> run_program(const std::string& program, const std::vector<std::string>& args,
                                                  const std::vector<std::string>& extra_env = {});

}  // namespace mrvn
