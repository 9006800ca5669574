// GPU events: library errors, clock throttling and temperature bands,
// announced when they change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu_records.hpp"
#include "module/worker_module.hpp"

namespace mrvn::monitor {

inline constexpr std::string_view kGpuEvent = "worker:gpu_event";

enum class TemperatureBand : std::uint8_t { Normal = 0, Hot = 1, Critical = 2 };

/// "normal", "hot" or "critical".
std::string_view band_text(TemperatureBand band);

/// The band to announce for temperature `t` (°C) when `previous` was the
/// last one announced (none: never), or none when nothing changes. Bands
/// rise at 80 (hot) and 90 (critical) and fall below 87 and 77, so a GPU
/// hovering at a threshold is not announced on every reading; a reading
/// that is not a number changes nothing.
std::optional<TemperatureBand> next_temperature_band(std::optional<TemperatureBand> previous, double t);

/// One "worker:gpu_event": members nodeId, gpuIndex (null without a GPU),
/// kind, then reasons, band, temp and error when given, and at.
struct GpuEvent {
  std::optional<std::uint32_t> gpu_index;
  std::string_view kind;
  std::optional<std::vector<std::string>> reasons;
  std::optional<TemperatureBand> band;
  std::optional<double> temp;
  std::optional<std::string> error;
};

json::Value gpu_event_payload(const std::string& node_id, const GpuEvent& event, std::int64_t at_ms);

/// Builds the event stamped with the current time and offers it without
/// waiting.
void emit_gpu_event(const module::ModuleContext& ctx, const GpuEvent& event);

/// What was last announced per GPU and for the GPU library; decides which
/// readings are news.
class GpuEventTracker {
 public:
  /// The `gpu_count` outcome: "gpu_error" when the error text changed,
  /// "gpu_error_cleared" when it went away.
  std::optional<GpuEvent> observe_library(const std::optional<std::string>& error);
  /// One GPU's throttle reasons: "throttle_start" when it becomes throttled,
  /// "throttle_end" when it stops.
  std::optional<GpuEvent> observe_throttle(std::uint32_t index, const std::vector<std::string>& reasons);
  /// One GPU's temperature: "temp_band" when its band changes.
  std::optional<GpuEvent> observe_temperature(std::uint32_t index, double temperature);

 private:
  std::optional<std::string> last_error_;
  std::map<std::uint32_t, bool> throttled_;
  std::map<std::uint32_t, TemperatureBand> band_;
};

}  // namespace mrvn::monitor
