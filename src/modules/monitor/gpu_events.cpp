/*
 * Turns GPU readings into change events. The tracker remembers the last library error announced,
 * plus each GPU's throttled flag and temperature band. It returns an event only when a reading
 * differs from that. Band changes use the hysteresis of next_temperature_band. gpu_event_payload
 * serializes an event, and emit_gpu_event stamps it with the current time and hands it to the
 * outbound channel.
 */
#include "modules/monitor/gpu_events.hpp"

#include <cmath>

#include "module/worker_events.hpp"

namespace mrvn::monitor {
namespace {

// Rising thresholds are met at equality. Falling ones need the reading strictly below them, 3 °C
// under the matching rising threshold.
constexpr double kHotFrom = 80.0;
constexpr double kCriticalFrom = 90.0;
constexpr double kCriticalUntil = 87.0;
constexpr double kHotUntil = 77.0;

}  // namespace

std::string_view band_text(TemperatureBand band) {
  switch (band) {
    case TemperatureBand::Normal: return "normal";
    case TemperatureBand::Hot: return "hot";
    case TemperatureBand::Critical: return "critical";
  }
  // Reached only for a value outside the enum.
  return "normal";
}

std::optional<TemperatureBand> next_temperature_band(std::optional<TemperatureBand> previous, double t) {
  if (std::isnan(t)) return std::nullopt;
  // A GPU with no band yet starts from Normal, so a first reading of 50 gives nothing while 85
  // gives Hot.
  switch (previous.value_or(TemperatureBand::Normal)) {
    case TemperatureBand::Normal:
      // Checked before Hot, so a jump from 50 to 95 goes straight to Critical.
      if (t >= kCriticalFrom) return TemperatureBand::Critical;
      if (t >= kHotFrom) return TemperatureBand::Hot;
      return std::nullopt;
    case TemperatureBand::Hot:
      if (t >= kCriticalFrom) return TemperatureBand::Critical;
      // Hot holds down to 77, so 78 stays Hot and 76.9 becomes Normal.
      if (t < kHotUntil) return TemperatureBand::Normal;
      return std::nullopt;
    case TemperatureBand::Critical:
      if (t >= kCriticalUntil) return std::nullopt;
      // From Critical, 85 falls to Hot and 70 falls straight to Normal.
      return t >= kHotUntil ? TemperatureBand::Hot : TemperatureBand::Normal;
  }
  return std::nullopt;
}

json::Value gpu_event_payload(const std::string& node_id, const GpuEvent& event, std::int64_t at_ms) {
  json::Value payload = json::Value::object();
  payload["nodeId"] = node_id;
  payload["gpuIndex"] = event.gpu_index ? json::Value(*event.gpu_index) : json::Value(nullptr);
  payload["kind"] = event.kind;
  if (event.reasons) payload["reasons"] = *event.reasons;
  if (event.band) payload["band"] = band_text(*event.band);
  if (event.temp) payload["temp"] = *event.temp;
  if (event.error) payload["error"] = *event.error;
  payload["at"] = at_ms;
  return payload;
}

void emit_gpu_event(const module::ModuleContext& ctx, const GpuEvent& event) {
  module::emit_worker_event(ctx.outbound, kGpuEvent, gpu_event_payload(ctx.node_id, event, module::unix_time_millis()));
}

std::optional<GpuEvent> GpuEventTracker::observe_library(const std::optional<std::string>& error) {
  // Two absent errors compare equal, so a first observation without an error emits nothing. A
  // changed error text emits another gpu_error.
  if (error == last_error_) return std::nullopt;
  last_error_ = error;
  if (!error) return GpuEvent{.kind = "gpu_error_cleared"};
  return GpuEvent{.kind = "gpu_error", .error = *error};
}

std::optional<GpuEvent> GpuEventTracker::observe_throttle(std::uint32_t index, const std::vector<std::string>& reasons) {
  const bool is_throttled = !reasons.empty();
  auto it = throttled_.find(index);
  // A GPU not yet seen counts as unthrottled, so its first reading emits only if it is throttled.
  const bool changed = it == throttled_.end() ? is_throttled : it->second != is_throttled;
  if (!changed) return std::nullopt;
  throttled_[index] = is_throttled;
  return GpuEvent{.gpu_index = index, .kind = is_throttled ? "throttle_start" : "throttle_end", .reasons = reasons};
}

std::optional<GpuEvent> GpuEventTracker::observe_temperature(std::uint32_t index, double temperature) {
  auto it = band_.find(index);
  std::optional<TemperatureBand> previous;
  if (it != band_.end()) previous = it->second;
  std::optional<TemperatureBand> next = next_temperature_band(previous, temperature);
  // A NaN reading or an unchanged band leaves the stored band as it was.
  if (!next) return std::nullopt;
  band_[index] = *next;
  return GpuEvent{.gpu_index = index, .kind = "temp_band", .band = *next, .temp = temperature};
}

}  // namespace mrvn::monitor
