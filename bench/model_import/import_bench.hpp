// What the model-import benchmarks share: a scratch directory on disk, timing
// and shell steps, and the model-import module driven one command at a time.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "json/value.hpp"
#include "module/ws_message.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::import_bench {

/// A new directory named `prefix`-XXXXXX under MRVN_BENCH_DIR (default
/// /var/tmp, on disk), removed with everything in it at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    const char* dir = std::getenv("MRVN_BENCH_DIR");
    const std::filesystem::path base = dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/var/tmp";
    std::string templ = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  std::filesystem::path path;
};

inline double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

/// The ids of every unit of a probe's reply, in order.
inline json::Value all_unit_ids(const json::Value& expected) {
  json::Value ids = json::Value::array();
  for (const auto& unit : expected["units"]) ids.push_back(unit["id"]);
  return ids;
}

/// The id of the first unit of a probe's reply.
inline json::Value first_unit_id(const json::Value& expected) {
  json::Value ids = json::Value::array();
  ids.push_back(expected["units"][0]["id"]);
  return ids;
}

/// The module over a primary cache folder, one command at a time on a fresh
/// io_context.
class Importer {
 public:
  explicit Importer(const std::filesystem::path& primary) {
    env_.set("MRVN_CACHE_HOST_PATH", primary.string());
    env_.unset("HF_HOME");
    std::filesystem::create_directories(primary / "hub");
  }

  json::Value command(const std::string& type, const json::Value& payload) {
    return test::run_async(
        [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<json::Value> {
          auto channel = rt::make_channel<module::WsMessage>(1 << 16);
          auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
              "node", {}, "/nonexistent/manifest.json", {}, {}, channel.sender, std::make_shared<rt::Notify>(), ex});
          std::string name = type;
          json::Value body = payload;
          auto op = module_->handle(std::move(name), std::move(body), std::move(ctx));
          auto result = co_await std::move(op);
          if (!result) throw std::runtime_error(type + ": " + result.error().to_string());
          co_return std::move(*result);
        },
        test::AsyncOptions{.deadline = std::chrono::minutes(30), .threads = 1});
  }

  json::Value probe(const std::filesystem::path& path) {
    json::Value payload = json::Value::object();
    payload["path"] = path.string();
    return command("cmd:probe_model_folder", payload);
  }

  /// Imports the `selected` units of the probed folder `path` (with `slug`
  /// when given); throws unless the import completed and published.
  void import(const std::filesystem::path& path, std::string_view mode, const json::Value& expected,
              json::Value selected, const std::string& slug = {}) {
    json::Value payload = json::Value::object();
    payload["operationId"] = "bench-" + std::to_string(++operations_);
    payload["path"] = path.string();
    payload["mode"] = std::string(mode);
    if (!slug.empty()) payload["slug"] = slug;
    payload["expected"] = expected;
    payload["selectedUnitIds"] = std::move(selected);
    const json::Value reply = command("cmd:import_model_folder", payload);
    if (reply["status"] != "completed" || !reply["failed"].empty() || reply["published"].empty() ||
        reply["published"][0]["outcome"] != "published") {
      throw std::runtime_error("import did not publish");
    }
  }

 private:
  test::ScopedEnv env_;
  module::WorkerModulePtr module_ = model_import::new_model_import_module(model_import::ModelImportServices{
      .target_locks = std::make_shared<model_target::ModelTargetLockRegistry>(),
      .cache = std::make_shared<cache::CacheTables>(),
      .manifest = std::make_shared<manifest::ManifestSummaryCache>(),
      .engine = {}});
  int operations_ = 0;
};

}  // namespace mrvn::import_bench
