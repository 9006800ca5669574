// What the self-update and the handover commands share with the rest of the
// process: the handover flags, the data gateway's relayed streams, the port
// the gateway listens on and the tasks an update leaves running. The
// composition root hands in the process's own; tests make a standalone set.
#pragma once

#include <atomic>
#include <memory>

#include "gateway/gateway_stream_counter.hpp"
#include "gateway/serve.hpp"
#include "handover/handover_flags.hpp"
#include "handover/update_tasks.hpp"
#include "lib/required.hpp"

namespace mrvn::handover {

struct HandoverServices {
  Required<HandoverFlags> flags;
  Required<gateway::GatewayStreamCounter> streams;
  Required<gateway::DataGatewayBoundPort> gateway_port;
  /// The handover drive, the exit after a restart reply and an abort's
  /// finalisation; the daemon's shutdown ends them.
  Required<UpdateTasks> tasks;
  /// Held while a self-update is prepared: one at a time per process.
  Required<std::atomic<bool>> update_preparing;
};

/// A whole set of fresh objects, for a self-update or handover that runs
/// without the composition root (tests).
inline HandoverServices new_standalone_handover_services() {
  return HandoverServices{.flags = std::make_shared<HandoverFlags>(),
                          .streams = std::make_shared<gateway::GatewayStreamCounter>(),
                          .gateway_port = std::make_shared<gateway::DataGatewayBoundPort>(),
                          .tasks = std::make_shared<UpdateTasks>(),
                          .update_preparing = std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace mrvn::handover
