// Where the worker keeps its own state on the host.
#pragma once

#include <string_view>

namespace mrvn {

/// The worker's state directory: the update marker and the key of the
/// verification markers live here, outside every container bind.
inline constexpr std::string_view kWorkerStateDir = "/var/lib/gpu-morvane";
/// The key of the verification markers, in the state directory.
inline constexpr std::string_view kWeightsMarkerKeyName = "weights-marker.key";

}  // namespace mrvn
