#include "modules/selfupdate/selfupdate_module.hpp"

#include <memory>
#include <span>
#include <utility>

#include "config/engine_runtime_kind.hpp"
#include "handover/release_key.hpp"
#include "modules/selfupdate/update_marker.hpp"

namespace mrvn::selfupdate {

namespace {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

/// The handover itself (record, replacement process, systemd) is not part
/// of this build: every handover command ends here.
ModuleError handover_command_unavailable() {
  return ModuleError::unavailable(std::string(kHandoverCommandsNotInThisBuild));
}

class SelfupdateModule final : public module::WorkerModule {
 public:
  explicit SelfupdateModule(SelfupdateModuleOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "selfupdate"; }
  std::span<const std::string_view> commands() const override { return kSelfupdateCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    (void)ctx;
    if (command_type != "cmd:handover_status") {
      const bool has_generation = payload.is_object() && payload.contains("generation") &&
                                  payload["generation"].is_string();
      if (!has_generation) co_return std::unexpected(ModuleError::bad_payload("handover command requires generation"));
    }
    for (const std::string_view owned : kSelfupdateCommands) {
      if (command_type == owned) co_return std::unexpected(handover_command_unavailable());
    }
    co_return std::unexpected(ModuleError::unavailable("selfupdate owns no command " + command_type));
  }

  module::ModuleCapability capability(const module::ModuleContext& ctx) const override {
    (void)ctx;
    return selfupdate_capability(options_);
  }

 private:
  SelfupdateModuleOptions options_;
};

}  // namespace

SelfupdateModuleOptions default_selfupdate_module_options() {
  return {.public_key = handover::embedded_update_public_key(), .marker_path = update_marker_path(kUpdateStateDir)};
}

module::ModuleCapability selfupdate_capability(const SelfupdateModuleOptions& options) {
  if (engine_runtime::engine_runtime_kind() == engine_runtime::EngineRuntimeKind::Process) {
    return {.name = "selfupdate", .available = false, .detail = "self-update unavailable in immutable process runtime"};
  }
  if (!options.public_key) {
    return {.name = "selfupdate", .available = false, .detail = "not configured (no MRVN_UPDATE_PUBKEY embedded)"};
  }
  std::string detail = "signing key present";
  if (const auto marker = decode_update_marker(options.marker_path)) {
    if (marker->state == kMarkerRolledBack) {
      detail = "rolled back after crash loop: " + marker->rollback_reason.value_or("");
    } else if (marker->state == kMarkerFresh) {
      detail = "signing key present; update pending confirmation";
    }
  }
  return {.name = "selfupdate", .available = true, .detail = std::move(detail)};
}

module::WorkerModulePtr new_selfupdate_module(SelfupdateModuleOptions options) {
  return std::make_shared<SelfupdateModule>(std::move(options));
}

}  // namespace mrvn::selfupdate
