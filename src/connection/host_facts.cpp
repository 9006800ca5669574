#include "connection/host_facts.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "engine_metrics/host_memory.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::connection {

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "unsupported target architecture"
#endif

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto content = files::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  s = text::trim_ascii(s);
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto value = env::parse_decimal_u64(s);
  if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto v = static_cast<std::int64_t>(*value);
  return negative ? -v : v;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// The cgroup of this process: for v2 the path of the "0::" line, for v1
// the path of the hierarchy that carries the "cpu" controller.
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> cpu_v1;
};

CgroupPaths read_own_cgroups() {
  CgroupPaths paths;
  const auto content = read_text_file("/proc/self/cgroup");
  if (!content) return paths;
  for (const std::string_view line : split_lines(*content)) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      paths.unified = path;
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") paths.cpu_v1 = path;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return paths;
}

// The cgroup directory itself first, then the root of the mount (inside a
// container the own path is often not visible under the mount).
std::vector<std::filesystem::path> candidate_dirs(const std::filesystem::path& mount,
                                                  const std::optional<std::string>& own) {
  std::vector<std::filesystem::path> dirs;
  if (own && *own != "/" && !own->empty()) dirs.push_back(mount / std::filesystem::path(*own).relative_path());
  dirs.push_back(mount);
  return dirs;
}

std::optional<std::uint32_t> cgroup_v2_limit(const std::optional<std::string>& own) {
  for (const auto& dir : candidate_dirs(kCgroupRoot, own)) {
    const auto content = read_text_file(dir / "cpu.max");
    if (!content) continue;
    const std::string_view line = text::trim_ascii(*content);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (line.substr(0, space) == "max") return std::nullopt;
    const auto quota = parse_i64(line.substr(0, space));
    const auto period = parse_i64(line.substr(space + 1));
    if (!quota || !period) return std::nullopt;
    return cpus_allowed_by_quota(*quota, *period);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> cgroup_v1_limit(const std::optional<std::string>& own) {
  const std::filesystem::path root(kCgroupRoot);
  for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
    for (const auto& dir : candidate_dirs(root / mount, own)) {
      const auto quota_text = read_text_file(dir / "cpu.cfs_quota_us");
      const auto period_text = read_text_file(dir / "cpu.cfs_period_us");
      if (!quota_text || !period_text) continue;
      const auto quota = parse_i64(*quota_text);
      const auto period = parse_i64(*period_text);
      if (!quota || !period) return std::nullopt;
      return cpus_allowed_by_quota(*quota, *period);
    }
  }
  return std::nullopt;
}

std::string_view after_colon_trimmed(std::string_view line, std::size_t colon) {
  return text::trim_unicode(line.substr(colon + 1));
}

}  // namespace

std::string host_name_from(const std::optional<std::string>& host_hostname_env,
                           const std::optional<std::string>& kernel_hostname_file,
                           const std::optional<std::string>& hostname_env) {
  for (const auto* candidate : {&host_hostname_env, &kernel_hostname_file, &hostname_env}) {
    if (auto name = non_blank_trimmed(*candidate)) return std::move(*name);
  }
  return "unknown";
}

std::string resolve_host_name() {
  // Each source is read only when the ones before it gave nothing.
  if (auto name = non_blank_trimmed(env::read_env_nonempty("HOST_HOSTNAME"))) return std::move(*name);
  if (auto name = non_blank_trimmed(read_text_file("/proc/sys/kernel/hostname"))) return std::move(*name);
  return host_name_from(std::nullopt, std::nullopt, env::read_env_nonempty("HOSTNAME"));
}

std::string os_description(const std::optional<std::string>& osrelease) {
  const std::string_view release = osrelease ? text::trim_unicode(*osrelease) : std::string_view();
  const std::string whole = "Linux " + std::string(release);
  return std::string(text::trim_unicode(whole));
}

std::optional<std::uint32_t> cpus_allowed_by_quota(std::int64_t quota, std::int64_t period) {
  if (quota < 0 || period <= 0) return std::nullopt;
  const std::int64_t whole = quota / period;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(whole, 1, UINT32_MAX));
}

std::uint32_t count_logical_cpus() {
  std::uint32_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<std::uint32_t>(CPU_COUNT(&set));
  if (count == 0) return 1;
  const CgroupPaths own = read_own_cgroups();
  auto limit = cgroup_v2_limit(own.unified);
  if (!limit) limit = cgroup_v1_limit(own.cpu_v1);
  if (limit) count = std::min(count, *limit);
  return std::max<std::uint32_t>(count, 1);
}

CpuTopology cpu_topology_from_cpuinfo(std::string_view cpuinfo, std::uint32_t logical) {
  CpuTopology topology;
  std::optional<std::string> package;
  std::set<std::pair<std::string, std::string>> cores;
  for (const std::string_view line : split_lines(cpuinfo)) {
    const auto colon = line.find(':');
    if (line.starts_with("model name")) {
      if (topology.model_name.empty() && colon != std::string_view::npos) {
        topology.model_name = std::string(after_colon_trimmed(line, colon));
      }
    } else if (line.starts_with("physical id")) {
      package = colon == std::string_view::npos ? std::nullopt
                                                : std::optional<std::string>(after_colon_trimmed(line, colon));
    } else if (line.starts_with("core id")) {
      if (colon != std::string_view::npos && package) {
        cores.emplace(*package, std::string(after_colon_trimmed(line, colon)));
      }
    }
  }
  topology.physical_cores = cores.empty() ? logical : static_cast<std::uint32_t>(cores.size());
  return topology;
}

CpuTopology read_cpu_topology(std::uint32_t logical) {
  const auto content = files::read_file("/proc/cpuinfo");
  if (!content) return CpuTopology{{}, logical};
  return cpu_topology_from_cpuinfo(text::to_valid_utf8(*content), logical);
}

ServerInfo collect_server_info(std::optional<std::string> vendor, std::optional<std::string> driver) {
  ServerInfo info;
  info.hostname = resolve_host_name();
  info.os = os_description(read_text_file("/proc/sys/kernel/osrelease"));
  info.arch = std::string(kArch);
  info.cpu_cores_logical = count_logical_cpus();
  CpuTopology topology = read_cpu_topology(info.cpu_cores_logical);
  info.cpu_model = std::move(topology.model_name);
  info.cpu_cores_physical = topology.physical_cores;
  const auto memory = engine_metrics::read_host_memory_gib();
  info.ram_total_gb = memory.total;
  info.ram_used_gb = memory.used;
  info.ram_free_gb = memory.free;
  if (driver) info.gpu_vendor = std::move(vendor);
  info.gpu_driver = std::move(driver);
  return info;
}

enroll::HostMetadata enrollment_host_metadata(const config::WorkerConfig& config, std::uint32_t gpu_count,
                                              const gpu::GpuBackendPtr& backend) {
  std::optional<std::string> gpu_vendor;
  std::optional<std::string> gpu_driver;
  if (backend) {
    if (gpu_count > 0) gpu_vendor = std::string(backend->name());
    gpu_driver = backend->driver_version();
  }
  enroll::HostMetadata metadata;
  metadata.hostname = collect_server_info(std::move(gpu_vendor), std::move(gpu_driver)).hostname;
  metadata.display_name = config.display_name.value_or(metadata.hostname);
  metadata.gpu_summary = std::to_string(gpu_count) + " GPU(s)";
  return metadata;
}

}  // namespace mrvn::connection
