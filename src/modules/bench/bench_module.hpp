// The bench module: signed benchmark jobs run against launched engines.
#pragma once

#include <array>
#include <string_view>

#include "module/worker_module.hpp"

namespace mrvn::bench {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 3> kBenchCommands = {
    "cmd:run_benchmark",
    "cmd:cancel_benchmark",
    "cmd:cancel_benchmark_session",
};

/// A new module; none of its commands is served in this build (every one
/// answers Unavailable, as does its capability).
module::WorkerModulePtr new_bench_module();

}  // namespace mrvn::bench
