// Driving the gpu_reintegration module from tests: a context whose
// outbound channel the test reads, and helpers to wait for events.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "module/ws_message.hpp"
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"
#include "runtime/channel.hpp"
#include "support/module_command.hpp"

namespace mrvn::gpu_reintegration::testing {

struct Connection {
  module::ModuleContextPtr ctx;
  rt::Receiver<module::WsMessage> receiver;
};

inline Connection connect() {
  auto channel = rt::make_channel<module::WsMessage>(4096);
  auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
      "node", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), {}, rt::process_clock()});
  return {std::move(ctx), std::move(channel.receiver)};
}

/// The next event of `type` (others are skipped), waiting at most
/// `limit` of real time.
inline std::optional<module::WsMessage> next_event(Connection& c, std::string_view type,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto m = c.receiver.try_recv()) {
      if (m->type == type) return m;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

/// Threads of this process whose name is `name`.
inline int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  ::closedir(dir);
  return count;
}

inline module::ModuleResult command(module::WorkerModule& m, const Connection& c, const std::string& type,
                                    const json::Value& payload) {
  return test::handle_command(m, type, payload, c.ctx);
}

inline boost::asio::awaitable<void> shut_down(module::WorkerModule& m) { co_await m.on_shutdown(); }

}  // namespace mrvn::gpu_reintegration::testing
