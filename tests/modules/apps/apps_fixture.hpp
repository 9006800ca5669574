// What the apps tests share: a module context over a manifest of a chosen
// dataRoot, and running one command of the module.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "module/worker_module.hpp"
#include "module/ws_message.hpp"
#include "modules/apps/apps_module.hpp"
#include "runtime/channel.hpp"
#include "support/module_command.hpp"
#include "support/subprocess.hpp"

namespace mrvn::apps::harness {

class AppsHarness {
 public:
  explicit AppsHarness(AppsModuleOptions options = {}) : module_(new_apps_module(options)) {
    set_data_root((dir_.path() / "data").string());
  }

  /// Writes the manifest with this dataRoot (text as given).
  void set_data_root(const std::string& data_root) {
    json::Value manifest = json::Value::object();
    manifest["image"] = "";
    manifest["dataRoot"] = data_root;
    testing::write_text(manifest_path().string(), manifest.dump());
  }

  std::filesystem::path manifest_path() const { return dir_.path() / "manifest.json"; }
  std::filesystem::path data_root() const { return dir_.path() / "data"; }
  std::filesystem::path apps_root() const { return data_root() / "apps"; }
  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  module::ModuleResult run(const std::string& command, const json::Value& payload) {
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-a",
        .manifest_path = manifest_path(),
        .runtime_dir = runtime_dir(),
        .outbound = channel_.sender,
        .reconnect = std::make_shared<rt::Notify>(), .clock = rt::process_clock()});
    return mrvn::test::handle_command(*module_, command, payload, ctx);
  }

  /// The types of the events sent since the last call.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (auto message = channel_.receiver.try_recv()) out.push_back(message->type);
    return out;
  }

  module::WorkerModule& module() { return *module_; }

 private:
  testing::TempDir dir_;
  module::WorkerModulePtr module_;
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(64);
};

}  // namespace mrvn::apps::harness
