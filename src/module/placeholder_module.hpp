// A module that owns its command types but serves none of them in this
// build.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::module {

/// Every command answers Unavailable with `kNotInThisBuild`, and so does
/// its capability. A module with background work derives from it and
/// overrides `start`.
class PlaceholderModule : public WorkerModule {
 public:
  PlaceholderModule(std::string_view name, std::span<const std::string_view> commands)
      : name_(name), commands_(commands) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }
  boost::asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                              ModuleContextPtr ctx) override;
  ModuleCapability capability(const ModuleContext& ctx) const override;

 private:
  std::string_view name_;
  std::span<const std::string_view> commands_;
};

}  // namespace mrvn::module
