// LED effect requests as command payloads carry them.
#pragma once

#include <expected>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "rgb/rgb_controller.hpp"

namespace mrvn::led {

using rgb::LedDirection;
using rgb::LedEffectRequest;

/// Reads "effect", "colors", "direction", "speed" and "brightness" of a
/// payload, in that order; the first failure is a bad-payload error.
[[nodiscard]] std::expected<LedEffectRequest, module::ModuleError> parse_led_effect(const json::Value& payload);

}  // namespace mrvn::led
