/*
 * Gathers everything worker:register reports, in thirteen numbered steps, and probes Docker before
 * a session. `prepare_controller_session` fills a WorkerRegistration from the GPU backend, the
 * host, the configuration, environment variables, the identity store and any saved handover
 * record. It fails only if the installation id or the build identity cannot be obtained. Length
 * limits are applied in a final step, so they cover every source, including the configured labels.
 */
#include "connection/session_preparation.hpp"

#include <unistd.h>

#include <utility>

#include "docker/docker_connect.hpp"
#include "config/controller_address.hpp"
#include "gateway/data_gateway_setup.hpp"
#include "handover/gateway_port.hpp"
#include "handover/handover_env.hpp"
#include "handover/process_identity.hpp"
#include "handover/store/handover_store.hpp"
#include "identity/identity_store.hpp"
#include "identity/installation_id.hpp"
#include "lib/build_info.hpp"
#include "lib/env.hpp"
#include "lib/text.hpp"
#include "config/engine_runtime_kind.hpp"

namespace mrvn::connection {

namespace {

// Truncates by UTF-16 code units, not bytes, with the helper `text::truncate_utf16_units`.
std::string cut(std::string_view s, std::size_t limit) { return std::string(text::truncate_utf16_units(s, limit)); }

// Step 5: an old process that resumed from an aborted handover reports it.
void add_handover_abort_facts(WorkerRegistration& r) {
  const auto record = handover::load_current_handover_record();
  if (!record) return;
  // The record counts only if it names this very process. A matching pid alone is not enough,
  // because a pid can be reused, so the start ticks must match too, and the record must be in
  // state OldResumed.
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  if (record->old_pid != own_pid) return;
  if (!handover::process_identity_matches(own_pid, record->old_start_ticks)) return;
  if (record->state != handover::HandoverState::OldResumed) return;
  r.handoverAbortGeneration = record->generation;
  r.handoverReplacementGatewayPort = record->gateway_port;
  r.handoverStartedAtMs = record->created_at_ms;
}

// Step 12: a replacement reports the old process's gateway port while a
// record of its own handover exists.
void add_replacement_handover_facts(WorkerRegistration& r, const handover::HandoverEnv& env) {
  const auto record = handover::load_current_handover_record();
  if (!record) return;
  // Both generation and token must match this process's handover environment, so a record left
  // behind by a different handover is ignored.
  if (record->generation != env.generation || record->token != env.token) return;
  r.handoverPreviousGatewayPort = record->old_gateway_port;
  r.handoverStartedAtMs = record->created_at_ms;
}

}  // namespace

std::map<std::string, std::string> sanitize_registration_labels(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : labels) {
    // Over-long keys are dropped, not truncated. A key exactly `kLabelKeyLimit` units long is
    // already dropped, while an over-long value is only cut to `kRegistrationNameLimit`.
    if (key.empty() || text::utf16_length(key) >= kLabelKeyLimit) continue;
    out.emplace(key, cut(value, kRegistrationNameLimit));
  }
  return out;
}

boost::asio::awaitable<DockerProbe> probe_docker(docker::DockerConnection connection) {
  DockerProbe probe;
  // The daemon is probed even under the process runtime, so the client is still kept, but its
  // detail is replaced with the fixed process-runtime text.
  probe.process_runtime = config::engine_runtime_kind() == config::EngineRuntimeKind::Process;
  auto probing = docker::probe_docker_daemon(std::move(connection));
  docker::DaemonProbe daemon = co_await std::move(probing);
  probe.client = std::move(daemon.client);
  probe.detail = probe.process_runtime ? std::string(kProcessRuntimeDetail) : std::move(daemon.detail);
  co_return probe;
}

WorkerResult<WorkerRegistration> prepare_controller_session(std::string node_id, const config::WorkerConfig& config,
                                                            const gpu::GpuBackend& gpu,
                                                            std::string_view controller_url, SessionProbes probes) {
  WorkerRegistration r;

  // 1. GPU facts.
  const auto count = gpu.gpu_count();
  // A failed count is reported as 0 GPUs, and then the vendor stays unset.
  r.gpuCount = count ? *count : 0;
  const std::optional<std::string> driver = gpu.driver_version();
  std::optional<std::string> vendor;
  if (r.gpuCount > 0) vendor = std::string(gpu.name());

  // 2. Host facts.
  r.serverInfo = collect_server_info(std::move(vendor), driver);

  // 3. Controller address.
  if (auto address = config::parse_controller_host_port(controller_url)) {
    r.controllerHost = std::move(address->host);
    r.controllerPort = address->port;
  }

  // 4. Data-gateway key and CSR.
  r.dataGatewayCsr = gateway::prepare_data_gateway_csr(identity::resolve_identity_dir());
  if (r.dataGatewayCsr) r.dataGateway = true;

  // 5. Handover abort facts (an old process only).
  const auto handover_env = handover::read_handover_env();
  // A process that has a handover environment is a replacement, so only a process without one can
  // report an abort.
  if (!handover_env) add_handover_abort_facts(r);

  // 6. Node id and installation id.
  r.nodeId = std::move(node_id);
  auto installation_id = identity::load_or_create_installation_id();
  if (!installation_id) return std::unexpected(std::move(installation_id.error()));
  r.installationId = std::move(*installation_id);

  // 7. Names.
  r.hostname = r.serverInfo.hostname;
  // An unset or empty display name falls back to the host name, which is still untruncated at this
  // point.
  r.displayName = config.display_name && !config.display_name->empty() ? *config.display_name : r.hostname;

  // 8. Build identity.
  auto build_info = get_build_info();
  if (!build_info) return std::unexpected(std::move(build_info.error()));
  r.buildInfo = std::move(*build_info);
  r.version = r.buildInfo.buildId;

  // 9. Engine runtime.
  if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
    // Under the process runtime, engineRuntime is reported only when an engine command is
    // configured. Under Docker it depends on the probe alone.
    if (env::read_env_non_blank("MRVN_PROCESS_ENGINE_COMMAND")) r.engineRuntime = "process";
  } else if (probes.docker_available) {
    r.engineRuntime = "docker";
  }

  // 10. Image digests.
  r.fatImageDigest = env::read_env_non_blank("MRVN_FAT_IMAGE_DIGEST");
  r.engineImageDigest = env::read_env_non_blank("MRVN_ENGINE_IMAGE_DIGEST");

  // 11. Ports and the containerd flag. No data gateway listens in this
  // process yet (its published port is 0), so the port it will take is
  // reported.
  r.docker = probes.docker_available;
  // Reported only alongside a prepared CSR, since dataGateway is set from it in step 4.
  if (r.dataGateway) r.dataGatewayPort = handover::resolve_data_gateway_port();
  r.modelTransferPort = gateway::read_model_transfer_port();
  if (probes.containerd_image_store) r.containerdImageStore = true;

  // 12. Labels, data host, handover facts of a replacement.
  r.labels = config.labels;
  r.dataHost = env::read_env_non_blank("MRVN_DATA_HOST");
  if (const auto active = handover::active_handover_env()) r.handoverGeneration = active->generation;
  if (handover_env) add_replacement_handover_facts(r, *handover_env);

  // 13. Limits.
  r.hostname = cut(r.hostname, kRegistrationNameLimit);
  r.displayName = cut(r.displayName, kRegistrationNameLimit);
  r.labels = sanitize_registration_labels(r.labels);
  ServerInfo& info = r.serverInfo;
  for (std::string* field : {&info.hostname, &info.os, &info.arch, &info.cpu_model}) {
    *field = cut(*field, kServerInfoTextLimit);
  }
  for (std::optional<std::string>* field : {&info.gpu_vendor, &info.gpu_driver}) {
    if (*field) **field = cut(**field, kServerInfoTextLimit);
  }
  return r;
}

}  // namespace mrvn::connection
