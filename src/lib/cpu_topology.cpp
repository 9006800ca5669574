/*
 * Works out how many CPUs the worker may use, plus the processor's model name and physical core
 * count. count_logical_cpus starts from the scheduler affinity mask and lowers it to the CPU quota
 * of the process's cgroup. The cgroup comes from /proc/self/cgroup; its quota comes from cgroup v2
 * cpu.max or, failing that, from the v1 cfs files, trying the cgroup's own directory before the
 * mount root. cpu_topology_from_cpuinfo counts distinct package and core id pairs and falls back
 * to the logical count when it finds none. Unreadable or malformed files give no limit instead of
 * an error.
 */
#include "lib/cpu_topology.hpp"

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"

namespace mrvn::cpu {

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// A file that cannot be read and one that is not valid UTF-8 are both treated as absent.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto content = files::read_file(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// Trims ASCII blanks, accepts one leading minus and rejects magnitudes above INT64_MAX. Example: "
// -1\n" gives -1, which cpus_allowed_by_quota then turns into no limit.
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

// A final newline adds no empty last line because the loop stops once text is empty, but empty
// lines in the middle are kept: "a\n\nb\n" gives a, an empty line and b.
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

// Each line reads id:controllers:path, and the path is everything after the second colon, so any
// colons inside it are kept.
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
    // The v2 line is the one with id 0 and an empty controller list.
    if (line.substr(0, first) == "0" && controllers.empty()) {
      paths.unified = path;
      continue;
    }
    // Controllers are split on commas and matched exactly, so "cpuacct" alone does not match; a
    // later matching line overwrites an earlier one.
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
  // A missing, empty or "/" path adds nothing, since the mount root is appended anyway. Example:
  // own path /a/b gives /sys/fs/cgroup/a/b, then /sys/fs/cgroup.
  if (own && *own != "/" && !own->empty()) dirs.push_back(mount / std::filesystem::path(*own).relative_path());
  dirs.push_back(mount);
  return dirs;
}

// The first readable cpu.max decides: "max" or malformed content gives no limit without trying the
// next directory. Example: "150000 100000" floors to 1 CPU.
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
  // Each mount name is tried in turn, and within each the own directory before the mount root.
  for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
    for (const auto& dir : candidate_dirs(root / mount, own)) {
      const auto quota_text = read_text_file(dir / "cpu.cfs_quota_us");
      const auto period_text = read_text_file(dir / "cpu.cfs_period_us");
      // Both files must be readable from the same directory or the next candidate is tried; once
      // they are read, a parse failure ends the search.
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

// Floors quota/period and clamps it to at least 1, so a quota smaller than one period still allows
// one CPU. Example: 250000/100000 gives 2, 50000/100000 gives 1.
std::optional<std::uint32_t> cpus_allowed_by_quota(std::int64_t quota, std::int64_t period) {
  if (quota < 0 || period <= 0) return std::nullopt;
  const std::int64_t whole = quota / period;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(whole, 1, UINT32_MAX));
}

std::uint32_t count_logical_cpus() {
  std::uint32_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity call fails, count stays 0 and the function returns 1 without reading the
  // cgroup files.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<std::uint32_t>(CPU_COUNT(&set));
  if (count == 0) return 1;
  const CgroupPaths own = read_own_cgroups();
  auto limit = cgroup_v2_limit(own.unified);
  // v1 is read only when v2 gave no limit, and a limit can only lower the affinity count, never
  // raise it.
  if (!limit) limit = cgroup_v1_limit(own.cpu_v1);
  if (limit) count = std::min(count, *limit);
  return std::max<std::uint32_t>(count, 1);
}

CpuTopology cpu_topology_from_cpuinfo(std::string_view cpuinfo, std::uint32_t logical) {
  CpuTopology topology;
  std::optional<std::string> package;
  // Cores are keyed by package and core id together, since core ids repeat across packages: two
  // packages with cores 0 and 1 each give 4.
  std::set<std::pair<std::string, std::string>> cores;
  for (const std::string_view line : split_lines(cpuinfo)) {
    const auto colon = line.find(':');
    if (line.starts_with("model name")) {
      // Only the first model name is kept.
      if (topology.model_name.empty() && colon != std::string_view::npos) {
        topology.model_name = std::string(after_colon_trimmed(line, colon));
      }
    } else if (line.starts_with("physical id")) {
      package = colon == std::string_view::npos ? std::nullopt
                                                : std::optional<std::string>(after_colon_trimmed(line, colon));
    } else if (line.starts_with("core id")) {
      // A core id counts only once a physical id line has set the package, which holds until the
      // next physical id line.
      if (colon != std::string_view::npos && package) {
        cores.emplace(*package, std::string(after_colon_trimmed(line, colon)));
      }
    }
  }
  // Without any core ids, the physical count falls back to the logical count passed in.
  topology.physical_cores = cores.empty() ? logical : static_cast<std::uint32_t>(cores.size());
  return topology;
}

CpuTopology read_cpu_topology(std::uint32_t logical) {
  const auto content = files::read_file("/proc/cpuinfo");
  // An unreadable /proc/cpuinfo gives an empty model name and the logical count as the physical
  // core count.
  if (!content) return CpuTopology{{}, logical};
  // Invalid UTF-8 is converted here rather than rejected, unlike the cgroup files.
  return cpu_topology_from_cpuinfo(text::to_valid_utf8(*content), logical);
}

}  // namespace mrvn::cpu
