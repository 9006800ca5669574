// The CPUs this process may use and the machine's physical cores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrvn::cpu {

struct CpuTopology {
  std::string model_name;
  std::uint32_t physical_cores = 0;

  friend bool operator==(const CpuTopology&, const CpuTopology&) = default;
};

/// The CPUs of the scheduling affinity mask, limited by the cgroup CPU
/// quota (v2 cpu.max or v1 cfs quota) when one applies; 1 when unknown.
std::uint32_t count_logical_cpus();

/// The whole CPUs a quota of `quota` per `period` allows, at least 1; none
/// when there is no quota (negative, or a period that is not positive).
std::optional<std::uint32_t> cpus_allowed_by_quota(std::int64_t quota, std::int64_t period);

/// The model name and physical core count of /proc/cpuinfo; `logical` is
/// the physical count when it cannot be determined.
CpuTopology read_cpu_topology(std::uint32_t logical);

/// read_cpu_topology over the given text of /proc/cpuinfo.
CpuTopology cpu_topology_from_cpuinfo(std::string_view cpuinfo, std::uint32_t logical);

}  // namespace mrvn::cpu
