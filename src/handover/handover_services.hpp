// What the self-update and the handover commands share with the rest of the
// process: the handover flags, the data gateway's relayed streams and the
// port the gateway listens on. The composition root hands in the process's
// own; tests make their own.
#pragma once

#include <memory>

#include "gateway/gateway_stream_counter.hpp"
#include "gateway/serve.hpp"
#include "handover/handover_flags.hpp"

namespace mrvn::handover {

struct HandoverServices {
  HandoverFlagsPtr flags = std::make_shared<HandoverFlags>();
  gateway::GatewayStreamCounterPtr streams = std::make_shared<gateway::GatewayStreamCounter>();
  std::shared_ptr<gateway::DataGatewayBoundPort> gateway_port = std::make_shared<gateway::DataGatewayBoundPort>();
};

}  // namespace mrvn::handover
