/*
 * Gathers the facts this worker reports about its host, each with a fallback. The host name comes
 * from a three-source chain, the OS text from the kernel release, and the architecture is fixed at
 * compile time. CPU counts and model, memory figures and the GPU vendor and driver complete the
 * record. collect_server_info assembles a ServerInfo from these readers, and
 * enrollment_host_metadata uses it only for the host name when it builds LAN enrollment metadata.
 */
#include "connection/host_facts.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "engine_metrics/host_memory.hpp"
#include "lib/cpu_topology.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::connection {

namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "unsupported target architecture"
#endif

// An unreadable file and content that is not valid UTF-8 both give none, so callers fall through
// to their next source.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto content = files::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// Trims Unicode whitespace; a value that is blank after trimming counts as none, e.g. "  \n" gives
// none and " node1\n" gives "node1".
std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string host_name_from(const std::optional<std::string>& host_hostname_env,
                           const std::optional<std::string>& kernel_hostname_file,
                           const std::optional<std::string>& hostname_env) {
  // Candidates are tried in this order; the first one that is non-blank after trimming wins.
  for (const auto* candidate : {&host_hostname_env, &kernel_hostname_file, &hostname_env}) {
    if (auto name = non_blank_trimmed(*candidate)) return std::move(*name);
  }
  return "unknown";
}

std::string resolve_host_name() {
  // Each source is read only when the ones before it gave nothing.
  if (auto name = non_blank_trimmed(env::read_env_nonempty("HOST_HOSTNAME"))) return std::move(*name);
  if (auto name = non_blank_trimmed(read_text_file("/proc/sys/kernel/hostname"))) return std::move(*name);
  // The first two slots are passed empty because those sources were already found blank; this
  // reuses the chain for HOSTNAME and the "unknown" fallback.
  return host_name_from(std::nullopt, std::nullopt, env::read_env_nonempty("HOSTNAME"));
}

std::string os_description(const std::optional<std::string>& osrelease) {
  // With no release the text is "Linux " and the final trim drops the trailing space, giving
  // "Linux".
  const std::string_view release = osrelease ? text::trim_unicode(*osrelease) : std::string_view();
  const std::string whole = "Linux " + std::string(release);
  return std::string(text::trim_unicode(whole));
}

ServerInfo collect_server_info(std::optional<std::string> vendor, std::optional<std::string> driver) {
  ServerInfo info;
  info.hostname = resolve_host_name();
  info.os = os_description(read_text_file("/proc/sys/kernel/osrelease"));
  info.arch = std::string(kArch);
  // The logical count is read first because the topology reader takes it as input.
  info.cpu_cores_logical = cpu::count_logical_cpus();
  cpu::CpuTopology topology = cpu::read_cpu_topology(info.cpu_cores_logical);
  info.cpu_model = std::move(topology.model_name);
  info.cpu_cores_physical = topology.physical_cores;
  const auto memory = engine_metrics::read_host_memory_gib();
  info.ram_total_gb = memory.total;
  info.ram_used_gb = memory.used;
  info.ram_free_gb = memory.free;
  // A vendor without a known driver is discarded; the driver is kept whether or not a vendor was
  // given.
  if (driver) info.gpu_vendor = std::move(vendor);
  info.gpu_driver = std::move(driver);
  return info;
}

enroll::HostMetadata enrollment_host_metadata(const config::WorkerConfig& config, std::uint32_t gpu_count,
                                              const gpu::GpuBackendPtr& backend) {
  std::optional<std::string> gpu_vendor;
  std::optional<std::string> gpu_driver;
  if (backend) {
    // The vendor is named only when at least one GPU exists; the driver version is asked of any
    // backend.
    if (gpu_count > 0) gpu_vendor = std::string(backend->name());
    gpu_driver = backend->driver_version();
  }
  enroll::HostMetadata metadata;
  // All host facts are collected, but only the host name is kept.
  metadata.hostname = collect_server_info(std::move(gpu_vendor), std::move(gpu_driver)).hostname;
  // Falls back to the host name when no display name is configured.
  metadata.display_name = config.display_name.value_or(metadata.hostname);
  metadata.gpu_summary = std::to_string(gpu_count) + " GPU(s)";
  return metadata;
}

}  // namespace mrvn::connection
