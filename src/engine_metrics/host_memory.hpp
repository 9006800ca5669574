// The host's memory figures reported with the GPU telemetry.
#pragma once

#include <string_view>

namespace mrvn::engine_metrics {

/// In GiB, each rounded to one decimal (halves away from zero).
struct HostMemory {
  double total = 0;
  double used = 0;
  double free = 0;

  friend bool operator==(const HostMemory&, const HostMemory&) = default;
};

/// From /proc/meminfo; all zero when it cannot be read.
HostMemory read_host_memory_gib();

/// From the text of /proc/meminfo (values in kB): total = MemTotal, free =
/// MemAvailable when above 0 else MemFree, used = total - free. A missing
/// or unparsable value counts 0; a key given twice keeps its last value.
HostMemory host_memory_from_meminfo(std::string_view text);

}  // namespace mrvn::engine_metrics
