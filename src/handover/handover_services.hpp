// What the self-update and the handover commands share with the rest of the
// process: the handover flags, the data gateway's relayed streams, the port
// the gateway listens on and the tasks an update leaves running. The
// composition root hands in the process's own; tests make their own.
#pragma once

#include <atomic>
#include <memory>

#include "gateway/gateway_stream_counter.hpp"
#include "gateway/serve.hpp"
#include "handover/handover_flags.hpp"
#include "handover/update_tasks.hpp"

namespace mrvn::handover {

struct HandoverServices {
  HandoverFlagsPtr flags = std::make_shared<HandoverFlags>();
  gateway::GatewayStreamCounterPtr streams = std::make_shared<gateway::GatewayStreamCounter>();
  std::shared_ptr<gateway::DataGatewayBoundPort> gateway_port = std::make_shared<gateway::DataGatewayBoundPort>();
  /// The handover drive, the exit after a restart reply and an abort's
  /// finalisation; the daemon's shutdown ends them.
  UpdateTasksPtr tasks = std::make_shared<UpdateTasks>();
  /// Held while a self-update is prepared: one at a time per process.
  std::shared_ptr<std::atomic<bool>> update_preparing = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace mrvn::handover
