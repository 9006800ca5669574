#include "connection/session_preparation.hpp"

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "enroll/controller_address.hpp"
#include "handover/handover_env.hpp"
#include "identity/identity_store.hpp"
#include "identity/installation_id.hpp"
#include "json/parse.hpp"
#include "lib/build_info.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "modules/staging/engine/docker_connect.hpp"
#include "modules/staging/runtime/engine_runtime_kind.hpp"
#include "tls/csr.hpp"
#include "tls/openssl_error.hpp"
#include "tls/openssl_ptr.hpp"

namespace mrvn::connection {

namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::connection";
constexpr std::string_view kHandoverRecordFile = "worker-handover.json";
constexpr std::string_view kOldResumedState = "old_resumed";
constexpr int kDataGatewayKeyBits = 2048;

// The length in bytes of the UTF-8 sequence starting at `s[i]` and the
// number of UTF-16 units of its character; an invalid byte counts as one
// character of one unit.
std::pair<std::size_t, std::size_t> next_character(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2;
  }
  if (length > 1) {
    if (i + length > s.size()) return {1, 1};
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return {1, 1};
    }
  }
  return {length, length == 4 ? 2 : 1};
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto [bytes, u] = next_character(s, i);
    i += bytes;
    units += u;
  }
  return units;
}

std::string cut(std::string_view s, std::size_t limit) { return std::string(truncate_utf16_units(s, limit)); }

// --- the handover record, read for the registration's handover facts ---

// The members of "worker-handover.json" the registration reports; each is
// none when missing. A member of the wrong type makes the record unreadable.
struct HandoverRecordFacts {
  std::optional<std::string> state;
  std::optional<std::string> generation;
  std::optional<std::string> token;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::uint32_t> old_pid;
  std::optional<std::uint64_t> old_start_ticks;
  std::optional<std::uint16_t> gateway_port;
  std::optional<std::uint16_t> old_gateway_port;
};

template <class T>
bool read_unsigned(const json::Value& record, const char* key, std::optional<T>& out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

bool read_text(const json::Value& record, const char* key, std::optional<std::string>& out) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<HandoverRecordFacts> read_handover_record_facts() {
  const auto content = files::read_file(handover::resolve_runtime_dir() / kHandoverRecordFile);
  if (!content) return std::nullopt;
  auto parsed = json::parse(*content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& record = *parsed;
  HandoverRecordFacts facts;
  std::optional<std::uint64_t> created;
  const bool ok = read_text(record, "state", facts.state) && read_text(record, "generation", facts.generation) &&
                  read_text(record, "token", facts.token) && read_unsigned(record, "createdAtMs", created) &&
                  read_unsigned(record, "oldPid", facts.old_pid) &&
                  read_unsigned(record, "oldStartTicks", facts.old_start_ticks) &&
                  read_unsigned(record, "gatewayPort", facts.gateway_port) &&
                  read_unsigned(record, "oldGatewayPort", facts.old_gateway_port);
  if (!ok) return std::nullopt;
  if (created) {
    if (*created > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    facts.created_at_ms = static_cast<std::int64_t>(*created);
  }
  return facts;
}

// Step 5: an old process that resumed from an aborted handover reports it.
void add_handover_abort_facts(WorkerRegistration& r) {
  const auto record = read_handover_record_facts();
  if (!record) return;
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  if (record->old_pid != own_pid || !record->old_start_ticks) return;
  if (!process_identity_matches(own_pid, *record->old_start_ticks)) return;
  if (record->state != kOldResumedState) return;
  r.handoverAbortGeneration = record->generation;
  r.handoverReplacementGatewayPort = record->gateway_port;
  r.handoverStartedAtMs = record->created_at_ms;
}

// Step 12: a replacement reports the old process's gateway port while a
// record of its own handover exists.
void add_replacement_handover_facts(WorkerRegistration& r, const handover::HandoverEnv& env) {
  const auto record = read_handover_record_facts();
  if (!record) return;
  if (record->generation != env.generation || record->token != env.token) return;
  r.handoverPreviousGatewayPort = record->old_gateway_port;
  r.handoverStartedAtMs = record->created_at_ms;
}

// --- the data-gateway key ---

WorkerResult<std::string> generate_data_gateway_key_pem() {
  tls::clear_openssl_errors();
  const auto fail = [] {
    return std::unexpected(WorkerError::cert_key_generation("data-gateway keypair: " + tls::take_openssl_errors()));
  };
  tls::EvpPkeyPtr key(EVP_RSA_gen(kDataGatewayKeyBits));
  if (!key) return fail();
  tls::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail();
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return fail();
  return std::string(data, static_cast<std::size_t>(size));
}

WorkerResult<void> persist_data_gateway_key(const std::filesystem::path& identity_dir, std::string_view pem) {
  if (!identity_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(identity_dir, ec);
    if (ec) return std::unexpected(WorkerError::io(IoError::from_errno(ec.value())));
  }
  return files::write_private_file_atomically(identity_dir / kDataGatewayKeyFile, pem);
}

std::optional<std::string> csr_from_key(std::string_view key_pem) {
  auto csr = tls::build_csr_from_key_pem(key_pem);
  if (!csr) {
    log::error(kTarget, "data-gateway CSR build failed", {{"error", csr.error()}});
    return std::nullopt;
  }
  return std::move(*csr);
}

}  // namespace

std::string_view truncate_utf16_units(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [bytes, u] = next_character(text, i);
    if (units + u > limit) break;
    units += u;
    i += bytes;
  }
  return text.substr(0, i);
}

std::map<std::string, std::string> sanitize_registration_labels(const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : labels) {
    if (key.empty() || utf16_length(key) >= kLabelKeyLimit) continue;
    out.emplace(key, cut(value, kRegistrationNameLimit));
  }
  return out;
}

std::optional<std::string> read_env_non_blank(const char* name) {
  auto value = env::read_env_nonempty(name);
  if (!value || text::trim_unicode(*value).empty()) return std::nullopt;
  return value;
}

boost::asio::awaitable<DockerProbe> probe_docker() {
  DockerProbe probe;
  probe.process_runtime = engine_runtime::engine_runtime_kind() == engine_runtime::EngineRuntimeKind::Process;
  auto client = engine::connect_docker();
  if (!client) {
    // connect_docker's error already reads "docker socket unavailable: {}".
    probe.detail = probe.process_runtime ? std::string(kProcessRuntimeDetail) : std::move(client.error());
    co_return probe;
  }
  docker::DockerClient ping_client = *client;
  auto ping = engine::ping_docker(std::move(ping_client));
  auto answered = co_await std::move(ping);
  if (answered) {
    probe.client = std::move(*client);
    probe.detail = probe.process_runtime ? kProcessRuntimeDetail : kDockerReachableDetail;
  } else {
    probe.detail = probe.process_runtime ? std::string(kProcessRuntimeDetail)
                                         : "docker ping failed: " + answered.error().to_string();
  }
  co_return probe;
}

bool data_gateway_disabled() {
  const auto value = env::read_env_nonempty("MRVN_DATA_GATEWAY");
  return value && text::equals_ignore_ascii_case(*value, "off");
}

std::optional<std::string> read_data_gateway_key(const std::filesystem::path& identity_dir) {
  auto content = files::read_file(identity_dir / kDataGatewayKeyFile);
  if (!content || !text::is_valid_utf8(*content) || text::trim_unicode(*content).empty()) return std::nullopt;
  return std::move(*content);
}

std::uint16_t resolve_data_gateway_port() {
  if (const auto env = handover::read_handover_env()) return env->gateway_port;
  const std::uint16_t port = env::read_env_u16("MRVN_DATA_PORT", 0);
  return port != 0 ? port : kDefaultDataGatewayPort;
}

std::uint16_t read_model_transfer_port() {
  const std::uint16_t port = env::read_env_u16("MRVN_MODEL_TRANSFER_PORT", 0);
  return port != 0 ? port : kDefaultModelTransferPort;
}

std::optional<std::string> prepare_data_gateway_csr(const std::filesystem::path& identity_dir) {
  if (data_gateway_disabled()) return std::nullopt;
  if (const auto key = read_data_gateway_key(identity_dir)) return csr_from_key(*key);

  auto pem = generate_data_gateway_key_pem();
  if (!pem) {
    log::error(kTarget, "data-gateway keygen failed", {{"error", pem.error()}});
    return std::nullopt;
  }
  if (auto written = persist_data_gateway_key(identity_dir, *pem); !written) {
    log::error(kTarget, "data-gateway key persist failed", {{"error", written.error()}});
    return std::nullopt;
  }
  return csr_from_key(*pem);
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  const auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: fields are counted
  // from the last ")". The state is field 3, the start time field 22.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  constexpr int kFieldsAfterState = 19;
  for (int field = 0; field <= kFieldsAfterState; ++field) {
    rest = text::trim_ascii(rest);
    const auto space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (value.empty()) return std::nullopt;
    if (field == kFieldsAfterState) return env::parse_decimal_u64(value);
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  return std::nullopt;
}

bool process_identity_matches(std::uint32_t pid, std::uint64_t start_ticks) {
  const auto ticks = process_start_ticks(pid);
  return ticks && *ticks == start_ticks;
}

WorkerResult<WorkerRegistration> prepare_controller_session(std::string node_id, const config::WorkerConfig& config,
                                                            const gpu::GpuBackend& gpu,
                                                            std::string_view controller_url, SessionProbes probes) {
  WorkerRegistration r;

  // 1. GPU facts.
  const auto count = gpu.gpu_count();
  r.gpuCount = count ? *count : 0;
  const std::optional<std::string> driver = gpu.driver_version();
  std::optional<std::string> vendor;
  if (r.gpuCount > 0) vendor = std::string(gpu.name());

  // 2. Host facts.
  r.serverInfo = collect_server_info(std::move(vendor), driver);

  // 3. Controller address.
  if (auto address = enroll::parse_controller_host_port(controller_url)) {
    r.controllerHost = std::move(address->host);
    r.controllerPort = address->port;
  }

  // 4. Data-gateway key and CSR.
  r.dataGatewayCsr = prepare_data_gateway_csr(identity::resolve_identity_dir());
  if (r.dataGatewayCsr) r.dataGateway = true;

  // 5. Handover abort facts (an old process only).
  const auto handover_env = handover::read_handover_env();
  if (!handover_env) add_handover_abort_facts(r);

  // 6. Node id and installation id.
  r.nodeId = std::move(node_id);
  auto installation_id = identity::load_or_create_installation_id();
  if (!installation_id) return std::unexpected(std::move(installation_id.error()));
  r.installationId = std::move(*installation_id);

  // 7. Names.
  r.hostname = r.serverInfo.hostname;
  r.displayName = config.display_name && !config.display_name->empty() ? *config.display_name : r.hostname;

  // 8. Build identity.
  auto build_info = get_build_info();
  if (!build_info) return std::unexpected(std::move(build_info.error()));
  r.buildInfo = std::move(*build_info);
  r.version = r.buildInfo.buildId;

  // 9. Engine runtime.
  if (engine_runtime::engine_runtime_kind() == engine_runtime::EngineRuntimeKind::Process) {
    if (read_env_non_blank("MRVN_PROCESS_ENGINE_COMMAND")) r.engineRuntime = "process";
  } else if (probes.docker_available) {
    r.engineRuntime = "docker";
  }

  // 10. Image digests.
  r.fatImageDigest = read_env_non_blank("MRVN_FAT_IMAGE_DIGEST");
  r.engineImageDigest = read_env_non_blank("MRVN_ENGINE_IMAGE_DIGEST");

  // 11. Ports and the containerd flag. No data gateway listens in this
  // process yet (its published port is 0), so the port it will take is
  // reported.
  r.docker = probes.docker_available;
  if (r.dataGateway) r.dataGatewayPort = resolve_data_gateway_port();
  r.modelTransferPort = read_model_transfer_port();
  if (probes.containerd_image_store) r.containerdImageStore = true;

  // 12. Labels, data host, handover facts of a replacement.
  r.labels = config.labels;
  r.dataHost = read_env_non_blank("MRVN_DATA_HOST");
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
