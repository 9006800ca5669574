// The bind-mount source policy as the engine launch's step.
#pragma once

#include <optional>
#include <string>

#include "modules/staging/launch/launch_recipe.hpp"

namespace mrvn::appcontainer {

/// None when the engine's model cache root may be bind-mounted; otherwise
/// the refusal's text and, when it has one, its failure kind code.
std::optional<staging::launch::StepError> check_engine_bind_mount(const std::string& host_root);

}  // namespace mrvn::appcontainer
