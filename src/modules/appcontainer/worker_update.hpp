// The worker's update of itself, asked for by "cmd:host_update" on a node
// without an app container.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/selfupdate/handover_services.hpp"

namespace mrvn::appcontainer {

/// The worker replaces its own executable by a signed release (see
/// selfupdate::run_worker_update).
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_worker_update(json::Value payload,
                                                                           module::ModuleContextPtr ctx,
                                                                           selfupdate::HandoverServices handover);

}  // namespace mrvn::appcontainer
