/*
 * Answers every command with an Unavailable error carrying the not-in-this-build detail, and
 * reports that same detail as an unavailable capability, ignoring the context.
 */
#include "module/placeholder_module.hpp"

namespace mrvn::module {

boost::asio::awaitable<ModuleResult> PlaceholderModule::handle(std::string command_type, json::Value payload,
                                                               ModuleContextPtr ctx) {
  (void)command_type;
  (void)payload;
  (void)ctx;
  co_return std::unexpected(ModuleError::unavailable(std::string(kNotInThisBuild)));
}

ModuleCapability PlaceholderModule::capability(const ModuleContext& ctx) const {
  (void)ctx;
  return {.name = name_, .available = false, .detail = std::string(kNotInThisBuild)};
}

}  // namespace mrvn::module
