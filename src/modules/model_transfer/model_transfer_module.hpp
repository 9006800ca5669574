// The model_transfer module: the model transfer listener's status and a
// reachability probe of another worker's listener.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/model_transfer_listener.hpp"
#include "json/decode.hpp"
#include "json/value.hpp"
#include "lib/required.hpp"
#include "module/worker_module.hpp"

namespace mrvn::model_transfer {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 2> kModelTransferCommands = {
    "cmd:model_transfer_status",
    "cmd:probe_model_transfer",
};

/// The payload of cmd:probe_model_transfer (an object, or an array of the
/// three values in this order).
struct ProbeRequest {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t timeoutMs = 0;
};

json::Result<ProbeRequest> decode_json(const json::Node& node, json::Tag<ProbeRequest>);

/// The listener's status reply.
json::Value model_transfer_status_reply(const gateway::ModelTransferStatus& status,
                                        const gateway::ListenerConnectionLimit* limit);

/// Probes "/__mrvn_model_transfer_probe__" of a peer's listener:
/// {code, detail, latencyMs, httpStatus}; gives up after the request's
/// limit on `clock`. Never fails.
boost::asio::awaitable<json::Value> probe_model_transfer_listener(ProbeRequest request, rt::ClockPtr clock);

/// The listener's record and connection limit, shared with the listener.
struct ModelTransferServices {
  Required<gateway::ModelTransferStatus> status;
  /// None: the controller link makes one when it starts the listener.
  gateway::ListenerConnectionLimitPtr limit;
};

module::WorkerModulePtr new_model_transfer_module(ModelTransferServices services);

}  // namespace mrvn::model_transfer
