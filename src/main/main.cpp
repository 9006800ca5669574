// gpu-morvane-worker: process entry.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/build_info.hpp"
#include "main/cli.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The runtime's threads are started only for the verbs that need them.
  if (auto done = mrvn::cli::run_cli_without_runtime(args)) return *done;
  // The daemon's first step logs the hash of the executable: it is computed
  // beside the runtime's start, the node lock and the rollback check
  // (joined before the process exits).
  std::jthread hashing;
  if (mrvn::cli::is_daemon_command(args)) {
    try {
      hashing = std::jthread(mrvn::hash_executable_ahead);
    } catch (const std::system_error&) {
      // No thread: the daemon's first step hashes.
    }
  }
  std::unique_ptr<mrvn::rt::Runtime> runtime;
  try {
    runtime = std::make_unique<mrvn::rt::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  const std::uint8_t code = runtime->block_on(mrvn::cli::run_cli(std::move(args)));
  runtime->shutdown();
  return code;
}
