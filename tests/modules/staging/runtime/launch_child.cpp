// A worker stand-in that launches one process engine and is killed by
// SIGKILL at a stage of its state file write:
// launch_child RUNTIME_DIR STAGE ENGINE_COMMAND PORT.
// Before it dies it prints "engine pid N" for each child it has.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/files.hpp"
#include "module/ws_message.hpp"
#include "runtime/channel.hpp"
#include "modules/staging/runtime/process_engine_runtime.hpp"

namespace {

// Stage name, taken from the command line, at which the write hook kills this process.
std::string g_stage;

void die_at_stage(std::string_view stage) {
  if (stage != g_stage) return;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) std::fprintf(stderr, "engine pid %s\n", pid.c_str());
  }
  // Flushed explicitly because SIGKILL gives stdio no chance to flush its buffers.
  std::fflush(stderr);
  ::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mrvn::staging::runtime;
  // Wrong arguments exit with 2, which is distinct from a failed launch (1).
  if (argc != 5) return 2;
  g_stage = argv[2];
  ::setenv("MRVN_ENGINE_IMAGE_DIGEST", "engine@sha256:abc", 1);
  // Installed before the launch starts, so the state-file write during launch reaches the hook.
  mrvn::files::set_write_stage_hook_for_test(&die_at_stage);
  boost::asio::io_context io;
  auto events = mrvn::rt::make_channel<mrvn::module::WsMessage>(16);
  auto ctx = std::make_shared<const mrvn::module::ModuleContext>(mrvn::module::ModuleContext{
      .runtime_dir = argv[1], .outbound = events.sender, .executor = io.get_executor(), .clock = mrvn::rt::process_clock()});
  EngineLaunchRequest request(mrvn::rt::process_clock());
  request.workload_name = "killed-worker";
  request.requested_image = "engine@sha256:abc";
  request.image = request.requested_image;
  request.host_port = static_cast<std::uint16_t>(std::stoul(argv[4]));
  // The engine writes env.json into the runtime dir, and the file's presence later shows that the
  // engine ran.
  request.args = {"--port", argv[4], "--env-out", (std::filesystem::path(argv[1]) / "env.json").string()};
  auto runtime =
      std::make_shared<ProcessEngineRuntime>(new_process_engines(std::make_shared<mrvn::gpu::GpuClaimRegistry>(mrvn::rt::process_clock()), mrvn::rt::process_clock()), argv[3]);
  // Set by the coroutine through a reference. It stays 1 if the launch never completes.
  int code = 1;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<ProcessEngineRuntime> r, EngineLaunchRequest q, mrvn::module::ModuleContextPtr c,
         int& out) -> boost::asio::awaitable<void> {
        auto launched = co_await r->launch(std::move(q), std::move(c));
        std::fprintf(stderr, "launch ended: %s\n", launched ? "ok" : launched.error().message.c_str());
        out = launched ? 0 : 1;
      }(runtime, request, ctx, code),
      boost::asio::detached);
  // Runs until the launch ends, or until the hook kills the process in the middle of the write.
  io.run();
  return code;
}
