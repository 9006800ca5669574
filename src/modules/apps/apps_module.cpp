/*
 * Routes the five apps command types to their runners. Each branch decodes its payload first,
 * turning a decode failure into `bad_payload`, and then passes the payload, the configured Docker
 * timeout and usually the context to the runner. The module holds only its options, so commands
 * share no state. Only preflight connects to Docker here, and it checks the data subdirectory
 * before connecting.
 */
#include "modules/apps/apps_module.hpp"

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "json/decode.hpp"
#include "modules/apps/app_commands.hpp"
#include "modules/apps/app_launch.hpp"
#include "modules/apps/app_preflight.hpp"
#include "modules/apps/apps_docker.hpp"
#include "modules/apps/apps_payloads.hpp"

namespace mrvn::apps {

namespace {

namespace asio = boost::asio;

// Wraps `json::decode` so that a decoding error becomes `ModuleError::bad_payload` carrying the
// decoder's text.
template <class T>
std::expected<T, module::ModuleError> decode_payload(const json::Value& payload) {
  auto decoded = json::decode<T>(payload);
  if (!decoded) return std::unexpected(module::ModuleError::bad_payload(decoded.error().to_string()));
  return std::move(*decoded);
}

class AppsModule final : public module::WorkerModule {
 public:
  explicit AppsModule(AppsModuleOptions options) : options_(options) {}

  std::string_view name() const override { return "apps"; }
  std::span<const std::string_view> commands() const override { return kAppsCommands; }

  asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value payload,
                                               module::ModuleContextPtr ctx) override {
    // Read once per command; the same optional limit goes to the pull, launch and network runners,
    // and `run_purge` gets none.
    const auto timeout = options_.docker_timeout;
    if (command_type == "cmd:app_preflight") {
      auto decoded = decode_payload<PreflightPayload>(payload);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      // The subdirectory is checked before connecting, so a bad path is reported as `bad_payload`
      // even when Docker is down.
      if (auto ok = check_app_data_subdir(decoded->dataSubdir); !ok) {
        co_return std::unexpected(module::ModuleError::bad_payload(std::move(ok.error())));
      }
      // A failed connection is not returned here: `run_preflight` receives the expected value,
      // error included.
      AppsDocker docker = connect_apps_docker(timeout);
      co_return co_await run_preflight(std::move(*decoded), std::move(docker), std::move(ctx));
    }
    if (command_type == "cmd:app_pull") {
      auto decoded = decode_payload<PullPayload>(payload);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      co_return co_await run_pull(std::move(*decoded), timeout, std::move(ctx));
    }
    if (command_type == "cmd:app_launch") {
      auto decoded = decode_payload<AppLaunchPayload>(payload);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      co_return co_await run_launch(std::move(*decoded), timeout, std::move(ctx));
    }
    if (command_type == "cmd:app_network_remove") {
      auto decoded = decode_payload<NetworkPayload>(payload);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      co_return co_await run_network_remove(std::move(*decoded), timeout);
    }
    if (command_type == "cmd:app_purge_data") {
      auto decoded = decode_payload<PurgePayload>(payload);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));
      co_return co_await run_purge(std::move(*decoded), std::move(ctx));
    }
    // Any other command type yields `unavailable` rather than `bad_payload`.
    co_return std::unexpected(module::ModuleError::unavailable("apps owns no command " + command_type));
  }

  module::ModuleCapability capability(const module::ModuleContext& ctx) const override {
    (void)ctx;
    return {.name = "apps", .available = true, .detail = std::string(kAppsDetail)};
  }

 private:
  AppsModuleOptions options_;
};

}  // namespace

// Each call copies the options into a new shared instance.
module::WorkerModulePtr new_apps_module(AppsModuleOptions options) { return std::make_shared<AppsModule>(options); }

}  // namespace mrvn::apps
