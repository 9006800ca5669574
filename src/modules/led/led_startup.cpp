#include "modules/led/led_startup.hpp"

namespace mrvn::led {

// No RGB controller is driven yet: nothing to replay and no preset.
std::expected<std::size_t, std::string> replay_durable_led_effects(const std::vector<gpu::GpuInventoryEntry>&) {
  return 0;
}

void run_led_startup(const std::vector<gpu::GpuInventoryEntry>&) {}

}  // namespace mrvn::led
