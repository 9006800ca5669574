// What the app benchmarks share: the private dockerd's client, quiet child
// processes timed by hand, a module context over a fresh manifest, and the
// /health poll of a container.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "docker/docker_service.hpp"
#include "module/worker_module.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"
#include "support/health_probe.hpp"

extern char** environ;

namespace mrvn::bench_apps {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One GET of /health on 127.0.0.1; true on a 200 answer.
inline bool healthy(std::uint16_t port) { return mrvn::test::health_answers_ok(port); }

inline void wait_healthy(std::uint16_t port) {
  while (!healthy(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

/// The private dockerd's address (MRVN_TEST_DOCKER_HOST) and client; the
/// benchmark is skipped without one.
struct BenchDocker {
  std::string host;
  docker::DockerClient client;
};

inline std::optional<BenchDocker> bench_docker(benchmark::State& state) {
  auto endpoint = mrvn::testing::test_docker_endpoint();
  if (!endpoint) {
    state.SkipWithError(("no test Docker daemon: " + endpoint.error()).c_str());
    return std::nullopt;
  }
  return BenchDocker{std::getenv("MRVN_TEST_DOCKER_HOST"), docker::DockerClient(*endpoint)};
}

inline void remove_container(const docker::DockerClient& client, const std::string& name) {
  test::run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
    docker::RemoveContainerOptions force;
    force.force = true;
    std::string id = name;
    (void)co_await client.remove_container(std::move(id), force);
  }, test::AsyncOptions{.deadline = std::chrono::minutes(2)});
}

/// Child processes with their output sent to /dev/null, as an operator's
/// script that only looks at exit codes would run them.
class QuietChildren {
 public:
  QuietChildren() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ~QuietChildren() { posix_spawn_file_actions_destroy(&actions_); }
  QuietChildren(const QuietChildren&) = delete;
  QuietChildren& operator=(const QuietChildren&) = delete;

  /// Runs `words` (found through PATH) to its end; its exit code, or -1
  /// when it could not be started or did not exit.
  int run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, argv[0], &actions_, nullptr, argv.data(), environ) != 0) return -1;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  posix_spawn_file_actions_t actions_;
};

/// A module context over "manifest.json" (the given text) in `dir`, with
/// "run" beside it as the runtime directory.
struct BenchContext {
  explicit BenchContext(const fs::path& dir, const std::string& manifest_text)
      : events(rt::make_channel<module::WsMessage>(64)) {
    mrvn::testing::write_text((dir / "manifest.json").string(), manifest_text);
    ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "bench", .manifest_path = dir / "manifest.json", .runtime_dir = dir / "run",
        .outbound = events.sender, .reconnect = std::make_shared<rt::Notify>(), .clock = rt::process_clock()});
  }

  rt::Channel<module::WsMessage> events;
  module::ModuleContextPtr ctx;
};

}  // namespace mrvn::bench_apps
