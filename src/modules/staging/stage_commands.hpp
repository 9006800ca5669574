// The stage command and its control commands: stage, cancel (with the
// purge of what a stage left), list, limits, extra sources and inference
// pressure.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/arrival/activity.hpp"
#include "modules/staging/staging_module.hpp"

namespace mrvn::staging {

[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_stage_resources(StagingServicesPtr services,
                                                                             json::Value payload,
                                                                             module::ModuleContextPtr ctx);
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_cancel_stage_resources(StagingServicesPtr services,
                                                                                    json::Value payload,
                                                                                    module::ModuleContextPtr ctx);
module::ModuleResult list_stage_operations(StagingServices& services);
module::ModuleResult update_stage_limits(StagingServices& services, const json::Value& payload);
module::ModuleResult extend_stage_sources(StagingServices& services, const json::Value& payload);
module::ModuleResult update_inference_pressure(StagingServices& services, const json::Value& payload);

}  // namespace mrvn::staging
