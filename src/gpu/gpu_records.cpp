/*
 * Implements the unit conversions and table lookups declared with the GPU records.
 */
#include "gpu/gpu_records.hpp"

#include <cmath>

namespace mrvn::gpu {

double vram_gb(std::uint64_t total_bytes) {
  // 0x1p-30 is 2 to the minus 30, so 25769803776 bytes become 24.0.
  const double gib = static_cast<double>(total_bytes) * 0x1p-30;
  return std::round(gib * 10.0) / 10.0;
}

double milliwatts_to_tenths(std::uint64_t milliwatts) {
  // For 250450 mW: divided by 100 is 2504.5, which rounds to 2505, then divided by 10 gives 250.5
  // W.
  return std::round(static_cast<double>(milliwatts) / 100.0) / 10.0;
}

double nominal_memory_gib(std::uint64_t total_mib) {
  const double x = static_cast<double>(total_mib) / 1024.0;
  double best = 2.0;
  double best_distance = std::abs(x - 2.0);
  for (const auto size : kNominalMemorySizesGib) {
    const double distance = std::abs(x - static_cast<double>(size));
    // Strict less-than keeps the earlier, smaller size on a tie: 14336 MiB is 14, which is 2 from
    // both 12 and 16, so the result is 12.
    if (distance < best_distance) {
      best = size;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
  std::vector<std::string> names;
  for (const auto& reason : kThrottleReasons) {
    if ((mask & reason.bit) != 0) names.emplace_back(reason.name);
  }
  return names;
}

}  // namespace mrvn::gpu
