// Carrying out one command: routing, the capability gate, the framework's
// own "cmd:host_status", and the one command response.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"
#include "module/worker_module.hpp"

namespace mrvn::module {

inline constexpr std::string_view kHostStatusCommand = "cmd:host_status";
inline constexpr std::string_view kCommandResponseEvent = "worker:command_response";

/// The summary of the node manifest at a path that "cmd:host_status"
/// reports: null when the manifest cannot be read. The process keeps one,
/// which reads the file again only when it changed.
using ManifestSummaryReader = std::function<json::Value(const std::filesystem::path&)>;
using ManifestSummaryReaderPtr = std::shared_ptr<const ManifestSummaryReader>;

/// What "cmd:host_status" reports of the process beside the modules, handed
/// to the dispatch by the session: the GPU backend (whether GPU writes can
/// work) and the node manifest's summary.
struct HostStatusSources {
  gpu::GpuBackendPtr gpu;
  ManifestSummaryReaderPtr manifest_summary;
};
using HostStatusSourcesPtr = std::shared_ptr<const HostStatusSources>;

/// Claims a command's one answer right before it is queued: false when the
/// command was answered otherwise (its response is then dropped).
using AnswerClaim = std::function<bool()>;

/// The body of one command task: routes the command, awaits the handler
/// and queues its `worker:command_response`. `text`: the command's text,
/// for a module whose payloads refuse repeated keys (`StrictPayloadModule`).
/// `host_status`: what "cmd:host_status" reports of the process.
/// `claim`: when set, taken before the response is queued.
boost::asio::awaitable<void> run_module_command(std::string command_type, std::string request_id,
                                                json::Value payload, ModuleRegistryPtr registry,
                                                ModuleContextPtr ctx, HostStatusSourcesPtr host_status,
                                                std::shared_ptr<const std::string> text = nullptr,
                                                AnswerClaim claim = nullptr);

/// Queues a terminal event, waiting at most 2 s for room; when it cannot be
/// queued, logs WARN "terminal worker event could not be queued —
/// reconnecting" and notifies the context's reconnect signal.
boost::asio::awaitable<void> send_terminal_event(ModuleContextPtr ctx, std::string type, json::Value payload);

/// The `data` of a successful "cmd:host_status".
json::Value build_host_status(const ModuleRegistry& registry, const ModuleContext& ctx,
                              const HostStatusSources& sources);

/// The command response payload {requestId, success, data | error}.
json::Value command_response(const std::string& request_id, const ModuleResult& outcome);

}  // namespace mrvn::module
