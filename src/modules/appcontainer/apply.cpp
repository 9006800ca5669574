#include "modules/appcontainer/apply.hpp"

namespace mrvn::appcontainer {

// The app container manager is not part of this build yet.
std::expected<nlohmann::json, std::string> apply_app_container(const manifest::Manifest&,
                                                               const std::filesystem::path&) {
  return std::unexpected(std::string("app container management is not available in this build"));
}

}  // namespace mrvn::appcontainer
