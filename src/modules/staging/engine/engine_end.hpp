// What the worker forgets of an engine that ended: its engine routes, its
// metrics registry entry and its latest metrics sample.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "gateway/engine_route_table.hpp"
#include "modules/staging/runtime/process_supervision.hpp"

namespace mrvn::staging::engine {

/// Removes every route of `workload_id` (a poisoned table is left alone).
void remove_workload_engine_routes(gateway::EngineRouteTable& routes, std::string_view workload_id);

/// The hook the runtimes call when an engine ends: routes, the entry in
/// `metrics`, then `forget_sample` (the telemetry's latest sample). Each may
/// be none.
staging::runtime::EngineEndHook make_engine_end_hook(gateway::EngineRouteTablePtr routes,
                                                   engine_metrics::EngineMetricsRegistryPtr metrics,
                                                   std::function<void(const std::string&)> forget_sample);

}  // namespace mrvn::staging::engine
