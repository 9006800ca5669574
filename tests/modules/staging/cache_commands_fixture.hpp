// The staging module over a temporary primary cache, with a controller
// that answers eviction advice and records every other event.
#pragma once

#include <gtest/gtest.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "modules/cache/eviction.hpp"
#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/staging/staging_module.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"

namespace mrvn::staging::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using cache::test::make_repo;
using cache::test::revision_of;

using AdviceAnswer = std::function<std::optional<std::vector<cache::EvictionAllowedModel>>(const json::Value&)>;

// Wall-clock seconds since the epoch, the reference point for the mtimes the tests plant to make
// repositories look old or fresh.
inline std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets both the access and the modification time of path to secs. A failing utime records a fatal
// failure that names the path and returns from this helper only, not from the calling test.
inline void set_mtime(const fs::path& path, std::int64_t secs) {
  struct utimbuf times{static_cast<time_t>(secs), static_cast<time_t>(secs)};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// Base is the gtest fixture being extended, either plain ::testing::Test or a fixture that adds
// its own setup, so one commands harness serves both the local and the NFS tests.
template <class Base>
class CacheCommandsT : public Base {
 protected:
  // The order matters. The engine runtime variable is set, and the hub directory and a manifest
  // naming root_ as the only cache disk exist, before the services are built. advice_ is handed to
  // the services so that answer_advice can deliver controller answers to the same waiters the
  // module is blocked on.
  CacheCommandsT() {
    env_.set("MRVN_ENGINE_RUNTIME", "process");
    fs::create_directories(cache::join_hub_dir(root_));
    write_manifest("");
    const auto clock = std::make_shared<rt::RealClock>();
    auto gate = std::make_shared<traffic::TrafficGate>(std::make_shared<gateway::EngineRouteTable>(),
                                                       std::make_shared<gateway::EngineRelayCounter>(), clock);
    services_ = new_staging_services(
        clock, std::move(gate), runtime::new_process_engines(std::make_shared<gpu::GpuClaimRegistry>(clock), clock),
        {}, advice_);
    module_ = new_staging_module(services_);
  }

  // Rewrites manifest.json with an image, a data root and a single cache disk at root_. extra is
  // spliced in raw before the closing brace, so it must begin with a comma and hold complete JSON
  // members, as the sharedOrigin strings the tests pass do.
  void write_manifest(std::string_view extra) {
    testing::write_text(dir_.file("manifest.json"), R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" +
                                                        root_.string() + R"("}])" + std::string(extra) + "}");
  }

  // Creates repo at the revision built from rev under the primary root, with files given as (name,
  // size). It then writes an ownership marker for node-1 so the commands treat the repository as
  // owned. A failing marker write is only a non-fatal expectation; the directory is returned
  // either way.
  fs::path owned(std::string repo, char rev, std::vector<std::pair<std::string, std::size_t>> files = {{"w.gguf", 100}}) {
    const fs::path dir = make_repo(root_, repo, revision_of(rev), files);
    EXPECT_TRUE(cache::write_ownership_marker(dir, repo, revision_of(rev), "node-1", "hub"));
    return dir;
  }

  // Built fresh on each call. Outbound messages go into channel_, which is how answer_advice sees
  // every event the module sends during a command.
  module::ModuleContextPtr context(asio::any_io_executor ex) {
    return std::make_shared<const module::ModuleContext>(module::ModuleContext{.node_id = "node-1",
                                                                               .manifest_path = dir_.file("manifest.json"),
                                                                               .runtime_dir = dir_.path() / "run",
                                                                               .outbound = channel_.sender,
                                                                               .executor = ex,
                                                                               .clock = rt::process_clock()});
  }

  /// Runs one command; the controller answers advice requests with `answer`
  /// and every other event is recorded as "type:reason".
  module::ModuleResult command(std::string type, json::Value payload, AdviceAnswer answer = {}) {
    // The controller runs alongside the handler on the same executor. It is aborted once the
    // handler's result is in, because its receive loop would otherwise wait on the channel
    // indefinitely. answer is captured by reference and copied into answer_advice.
    return mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<module::ModuleResult> {
      auto controller = rt::spawn(ex, answer_advice(answer), "controller");
      auto handling = module_->handle(type, payload, context(ex));
      module::ModuleResult result = co_await std::move(handling);
      controller.abort();
      co_return result;
    });
  }

  // Loops until recv yields nothing. Events other than advice requests are stored as
  // "type:reason", with an empty reason when the payload has none. Every advice request is stored.
  // Only when answer is set and returns a list is that list delivered under the request's
  // requestId; an empty function or nullopt leaves the request unanswered.
  asio::awaitable<void> answer_advice(AdviceAnswer answer) {
    while (auto event = co_await channel_.receiver.recv()) {
      const json::Value payload = module::payload_of(*event);
      if (event->type != cache::kEvictionAdviceRequestEvent) {
        events_.push_back(event->type + ":" + payload.value("reason", ""));
        continue;
      }
      advice_requests_.push_back(payload);
      if (!answer) continue;
      if (auto allowed = answer(payload)) advice_->deliver(payload["requestId"].get<std::string>(), *allowed);
    }
  }

  // Checks the hub directory of repo under the primary root, not its markers.
  bool present(std::string_view repo) { return fs::exists(cache::join_hub_repo_dir(root_, repo)); }

  mrvn::test::ScopedEnv env_;
  testing::TempDir dir_;
  // Relies on dir_ being declared above it, because members initialise in declaration order.
  fs::path root_ = dir_.path() / "primary";
  // Buffers up to 256 outbound messages.
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(256);
  std::shared_ptr<cache::EvictionAdviceWaiters> advice_ = std::make_shared<cache::EvictionAdviceWaiters>();
  StagingServicesPtr services_;
  module::WorkerModulePtr module_;
  std::vector<json::Value> advice_requests_;
  std::vector<std::string> events_;
};

// Gives an empty string on success and the error's text otherwise, so tests can compare failures
// against exact messages with EXPECT_EQ.
inline std::string error_of(const module::ModuleResult& r) { return r ? std::string() : r.error().to_string(); }

}  // namespace mrvn::staging::test
