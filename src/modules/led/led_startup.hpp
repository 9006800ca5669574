// Durable LED effects replayed at start and the default preset.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "gpu/gpu_backend.hpp"

namespace mrvn::led {

/// Applies every durable LED effect to its card; the number replayed, or an
/// error when the durable state cannot be read. Blocking.
std::expected<std::size_t, std::string> replay_durable_led_effects(
    const std::vector<gpu::GpuInventoryEntry>& gpus);

/// Applies the default preset to cards without a durable effect. Blocking.
void run_led_startup(const std::vector<gpu::GpuInventoryEntry>& gpus);

}  // namespace mrvn::led
