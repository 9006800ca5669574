/*
 * Reads GPU state from, and applies settings to, NVIDIA GPUs through an NVML library loaded at run
 * time. NvmlGpuBackend owns either an initialised library or none plus the reason it failed, and
 * every public method first returns that reason when there is no library. Otherwise a method
 * builds a short-lived Nvml view over the library and the lazily loaded memory-query library.
 * Fleet-wide reads go through read_each_device, which counts devices, resolves each handle and its
 * memory, and passes them to a per-method lambda. Clock locks set through lock_gpu_clocks are
 * recorded in a guarded table that reset_gpu_clocks clears and clock_power_profile consults.
 */
#include "gpu/nvml_gpu_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "gpu/nvml_library.hpp"
#include "lib/log.hpp"

namespace mrvn::gpu {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::gpu";
// Returned by name() whenever the device-name read fails, so a name is always present.
constexpr std::string_view kFallbackName = "NVIDIA GPU";

using Fn = NvmlFunctions;
using BusIdMap = std::unordered_map<std::string, std::uint32_t>;

// Flattens an NVML error into the string error carried by GpuResult, using its text form.
std::unexpected<std::string> fail(const NvmlError& error) { return std::unexpected(error.to_string()); }

// Wall-clock milliseconds since the epoch; throttle_state and memory_health take it once per call,
// so every sample in one result shares the same timestamp.
std::uint64_t unix_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Appends an out pointer to the given arguments, so the entry point must take its result as a
// trailing unsigned int*. Any failure becomes nullopt, leaving callers to treat the value as
// unknown.
template <class F, class... A>
std::optional<unsigned int> read_uint(const NvmlEntry<F>& entry, A... args) {
  unsigned int value = 0;
  if (!NvmlLibrary::call(entry, args..., &value)) return std::nullopt;
  return value;
}

// The per-call view of an initialised instance.
class Nvml {
 public:
  // All three members are references, so an Nvml must not outlive the backend and library it was
  // built from; each backend method makes one on its own stack.
  Nvml(const NvmlLibrary& lib, const MemoryQueryNvml& memory_query)
      : lib_(lib), memory_query_(memory_query), f_(lib.fn()) {}

  NvmlResult<std::uint32_t> count() const {
    unsigned int n = 0;
    if (auto r = NvmlLibrary::call(f_.device_get_count_v2, &n); !r) return std::unexpected(r.error());
    return n;
  }

  NvmlResult<nvmlDevice_t> handle(std::uint32_t index) const {
    nvmlDevice_t device = nullptr;
    if (auto r = NvmlLibrary::call(f_.device_get_handle_by_index_v2, index, &device); !r) {
      return std::unexpected(r.error());
    }
    return device;
  }

  NvmlResult<nvmlDevice_t> handle_by_uuid(std::string_view uuid) const {
    // The lookup takes a C string, and a string_view need not be null-terminated, hence the copy.
    const std::string text(uuid);
    nvmlDevice_t device = nullptr;
    if (auto r = NvmlLibrary::call(f_.device_get_handle_by_uuid, text.c_str(), &device); !r) {
      return std::unexpected(r.error());
    }
    return device;
  }

  NvmlResult<GpuMemoryInfo> memory(nvmlDevice_t device) const;

  std::string name(nvmlDevice_t device) const {
    return read_nvml_text(f_.device_get_name, NVML_DEVICE_NAME_V2_BUFFER_SIZE, device)
        .value_or(std::string(kFallbackName));
  }

  std::optional<std::string> uuid(nvmlDevice_t device) const {
    return read_nvml_text(f_.device_get_uuid, NVML_DEVICE_UUID_V2_BUFFER_SIZE, device);
  }

  // Uses the 32-byte busId field rather than busIdLegacy; the same text form is what bus_id_map
  // keys on and what nvlink_peers looks up.
  std::optional<std::string> bus_id(nvmlDevice_t device) const {
    nvmlPciInfo_t pci{};
    if (!NvmlLibrary::call(f_.device_get_pci_info_v3, device, &pci)) return std::nullopt;
    return nvml_buffer_text(pci.busId, sizeof pci.busId);
  }

  std::optional<std::string> driver_version() const {
    return read_nvml_text(f_.system_get_driver_version, NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE);
  }

  std::optional<unsigned int> clock(nvmlDevice_t device, nvmlClockType_t type) const {
    return read_uint(f_.device_get_clock_info, device, type);
  }
  std::optional<unsigned int> max_clock(nvmlDevice_t device, nvmlClockType_t type) const {
    return read_uint(f_.device_get_max_clock_info, device, type);
  }

  // Enforced limit, else the management limit; the error is the latter's.
  NvmlResult<unsigned int> power_limit_mw(nvmlDevice_t device) const {
    unsigned int mw = 0;
    // mw is reused: if the enforced-limit call fails, the management-limit call overwrites it, and
    // only that second call's failure is reported.
    if (NvmlLibrary::call(f_.device_get_enforced_power_limit, device, &mw)) return mw;
    if (auto r = NvmlLibrary::call(f_.device_get_power_management_limit, device, &mw); !r) {
      return std::unexpected(r.error());
    }
    return mw;
  }

  // Pair is (minimum, maximum) in milliwatts, as returned by the constraints query.
  std::optional<std::pair<unsigned int, unsigned int>> power_constraints_mw(nvmlDevice_t device) const {
    unsigned int min = 0;
    unsigned int max = 0;
    if (!NvmlLibrary::call(f_.device_get_power_management_limit_constraints, device, &min, &max)) return std::nullopt;
    return std::pair{min, max};
  }

  std::optional<std::string> compute_capability(nvmlDevice_t device) const {
    int major = 0;
    int minor = 0;
    if (!NvmlLibrary::call(f_.device_get_cuda_compute_capability, device, &major, &minor)) return std::nullopt;
    // For example, major 8 and minor 6 give "8.6".
    return std::to_string(major) + "." + std::to_string(minor);
  }

  std::uint64_t throttle_mask(nvmlDevice_t device) const {
    unsigned long long mask = 0;
    // A failed read yields 0, which looks the same as a device reporting no throttle reasons.
    if (!NvmlLibrary::call(f_.device_get_current_clocks_throttle_reasons, device, &mask)) return 0;
    return mask;
  }

  // Bus id → index over the first `count` devices; failing devices are
  // left out.
  BusIdMap bus_id_map(std::uint32_t count) const {
    // If two devices were to report the same bus id, the later index wins because the assignment
    // overwrites the earlier entry.
    BusIdMap map;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto device = handle(i);
      if (!device) continue;
      if (auto id = bus_id(*device)) map[*id] = i;
    }
    return map;
  }

  // Indices of the GPUs the device `self` reaches over active NVLinks.
  std::vector<std::uint32_t> nvlink_peers(nvmlDevice_t device, std::uint32_t self, const BusIdMap& map) const {
    std::vector<std::uint32_t> peers;
    // Links are probed in order. A failed state query, or a state other than disabled or enabled,
    // ends the walk; a disabled link is skipped. Remote ids that are missing from the map, or that
    // resolve to self, are dropped. A peer reached over several links is kept once. Example: links
    // 0 and 1 to GPU 3 and link 2 to GPU 1 give [1, 3] after the sort.
    for (unsigned int link = 0; link < NVML_NVLINK_MAX_LINKS; ++link) {
      nvmlEnableState_t state = NVML_FEATURE_DISABLED;
      if (!NvmlLibrary::call(f_.device_get_nvlink_state, device, link, &state)) break;
      if (state == NVML_FEATURE_DISABLED) continue;
      if (state != NVML_FEATURE_ENABLED) break;
      nvmlPciInfo_t remote{};
      if (!NvmlLibrary::call(f_.device_get_nvlink_remote_pci_info_v2, device, link, &remote)) continue;
      const auto id = nvml_buffer_text(remote.busId, sizeof remote.busId);
      if (!id) continue;
      const auto it = map.find(*id);
      if (it == map.end() || it->second == self) continue;
      if (std::ranges::find(peers, it->second) == peers.end()) peers.push_back(it->second);
    }
    std::ranges::sort(peers);
    return peers;
  }

  // Gives callers the raw entry-point table for calls that have no helper here.
  const Fn& fn() const { return f_; }

 private:
  const NvmlLibrary& lib_;
  const MemoryQueryNvml& memory_query_;
  // Entry-point table taken from lib at construction; it shares lib's lifetime.
  const Fn& f_;
};

// Loads NVML from `name` and initialises it; the error is the cause.
std::expected<std::unique_ptr<NvmlLibrary>, std::string> init_nvml(const std::string& name) {
  auto lib = NvmlLibrary::open(name);
  if (!lib) return std::unexpected(lib.error());
  if (auto r = NvmlLibrary::call((*lib)->fn().init_v2); !r) return std::unexpected(r.error().to_string());
  return std::move(*lib);
}

// The library for the version-2 memory query: the first name that opens
// is used only when it offers the query and initialises; otherwise none.
std::unique_ptr<NvmlLibrary> load_memory_query_nvml() {
  // The loop moves on only when a name fails to open. The first library that does open is final:
  // if it lacks init_v2 or the version-2 memory query, or init_v2 fails, nullptr is returned and
  // the second name is never tried.
  for (const char* name : {"libnvidia-ml.so", "libnvidia-ml.so.1"}) {
    auto lib = NvmlLibrary::open(name);
    if (!lib) continue;
    const auto& f = (*lib)->fn();
    if (f.init_v2.fn == nullptr || f.device_get_memory_info_v2.fn == nullptr || !NvmlLibrary::call(f.init_v2)) {
      log::debug(kTarget, "NVML memory query library unusable", {{"library", name}});
      return nullptr;
    }
    return std::move(*lib);
  }
  return nullptr;
}

NvmlResult<GpuMemoryInfo> query_memory(const NvmlLibrary& lib, nvmlDevice_t device) {
  nvmlMemory_v2_t memory{};
  // The versioned query needs version set to nvmlMemory_v2, which packs the struct size and
  // version, before the call; a zeroed struct would carry version 0.
  memory.version = nvmlMemory_v2;
  if (auto r = NvmlLibrary::call(lib.fn().device_get_memory_info_v2, device, &memory); !r) {
    return std::unexpected(r.error());
  }
  // Field order is total, used, free, all in bytes; the reserved amount is dropped.
  return GpuMemoryInfo{memory.total, memory.used, memory.free};
}

NvmlResult<GpuMemoryInfo> Nvml::memory(nvmlDevice_t device) const {
  // Prefers the separately loaded library. If that library is absent or its query fails, the
  // backend's own library is asked instead, and only that second error can reach the caller.
  if (const auto* shared = memory_query_.get()) {
    if (auto info = query_memory(*shared, device)) return info;
  }
  return query_memory(lib_, device);
}

// Widens the field's value to double according to valueType. An unrecognised type yields nullopt,
// and thermal_sample then leaves the memory temperature unset.
std::optional<double> field_as_double(const nvmlFieldValue_t& field) {
  switch (field.valueType) {
    case NVML_VALUE_TYPE_DOUBLE:
      return field.value.dVal;
    case NVML_VALUE_TYPE_UNSIGNED_INT:
    case NVML_VALUE_TYPE_UNSIGNED_LONG:
      return static_cast<double>(field.value.uiVal);
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
      return static_cast<double>(field.value.ullVal);
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
      return static_cast<double>(field.value.sllVal);
    default:
      return std::nullopt;
  }
}

// 4 becomes "4", and nullopt becomes the empty string.
std::string decimal_or_empty(std::optional<unsigned int> value) {
  return value ? std::to_string(*value) : std::string();
}

// One entry per device, in index order, made by `read(index, device, memory,
// bus_ids)` (the bus id map is empty unless `with_bus_ids`); the first
// failure (the count, a handle, the memory query or `read`) fails the walk.
template <class Entry, class Read>
GpuResult<std::vector<Entry>> read_each_device(const Nvml& nvml, bool with_bus_ids, Read read) {
  // The walk is all or nothing: a single failing device fails the whole vector, with no partial
  // list.
  auto count = nvml.count();
  if (!count) return fail(count.error());
  // Built once before the loop so that every read sees the same map. This costs an extra handle
  // and PCI query per device when with_bus_ids is set.
  const BusIdMap bus_ids = with_bus_ids ? nvml.bus_id_map(*count) : BusIdMap{};
  std::vector<Entry> entries;
  entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto device = nvml.handle(i);
    if (!device) return fail(device.error());
    auto memory = nvml.memory(*device);
    if (!memory) return fail(memory.error());
    NvmlResult<Entry> entry = read(i, *device, *memory, bus_ids);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

MemoryQueryNvml::MemoryQueryNvml() = default;
MemoryQueryNvml::~MemoryQueryNvml() = default;

// call_once runs the load for the first caller only, even when several threads call at the same
// time. Later calls return the same pointer, which may be null, and a failed load is never
// retried.
const NvmlLibrary* MemoryQueryNvml::get() const {
  std::call_once(loaded_, [this] { lib_ = load_memory_query_nvml(); });
  return lib_.get();
}

NvmlGpuBackend::NvmlGpuBackend(std::unique_ptr<NvmlLibrary> nvml, std::optional<std::string> init_error)
    : nvml_(std::move(nvml)), init_error_(std::move(init_error)) {}

NvmlGpuBackend::~NvmlGpuBackend() = default;

// A failed init still yields a backend, marked unavailable and carrying the cause, so callers
// always get an object whose methods report the error.
std::shared_ptr<NvmlGpuBackend> NvmlGpuBackend::open(const std::string& library) {
  auto nvml = init_nvml(library);
  if (!nvml) return unavailable("NVML init failed: " + nvml.error());
  return std::shared_ptr<NvmlGpuBackend>(new NvmlGpuBackend(std::move(*nvml), std::nullopt));
}

std::shared_ptr<NvmlGpuBackend> NvmlGpuBackend::unavailable(std::string init_error) {
  std::optional<std::string> error;
  // An empty text stores no error, so unavailable_text falls back to its generic message.
  if (!init_error.empty()) error = std::move(init_error);
  return std::shared_ptr<NvmlGpuBackend>(new NvmlGpuBackend(nullptr, std::move(error)));
}

std::string NvmlGpuBackend::unavailable_text() const { return init_error_.value_or("NVML unavailable"); }

GpuResult<std::uint32_t> NvmlGpuBackend::gpu_count() const {
  if (!nvml_) return std::unexpected(unavailable_text());
  auto n = Nvml(*nvml_, memory_query_).count();
  if (!n) return std::unexpected("NVML device_count failed: " + n.error().to_string());
  return *n;
}

std::optional<std::string> NvmlGpuBackend::driver_version() const {
  if (!nvml_) return std::nullopt;
  return Nvml(*nvml_, memory_query_).driver_version();
}

// Utilization, temperature, power usage and power limit are required: if any of them fails, the
// whole sample list fails. The SM clock may be absent and the name falls back. Power is converted
// from milliwatts, so 250500 mW becomes 250.5 W.
GpuResult<std::vector<GpuSample>> NvmlGpuBackend::sample_gpus() const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  const auto& f = nvml.fn();
  auto read = [&](std::uint32_t i, nvmlDevice_t device, const GpuMemoryInfo& memory,
                  const BusIdMap&) -> NvmlResult<GpuSample> {
    nvmlUtilization_t utilization{};
    if (auto r = NvmlLibrary::call(f.device_get_utilization_rates, device, &utilization); !r) {
      return std::unexpected(r.error());
    }
    unsigned int temperature = 0;
    if (auto r = NvmlLibrary::call(f.device_get_temperature, device, NVML_TEMPERATURE_GPU, &temperature); !r) {
      return std::unexpected(r.error());
    }
    unsigned int power_mw = 0;
    if (auto r = NvmlLibrary::call(f.device_get_power_usage, device, &power_mw); !r) {
      return std::unexpected(r.error());
    }
    auto limit_mw = nvml.power_limit_mw(device);
    if (!limit_mw) return std::unexpected(limit_mw.error());

    GpuSample sample;
    sample.index = i;
    sample.vram_total = bytes_to_mib(memory.total);
    sample.vram_used = bytes_to_mib(memory.used);
    sample.vram_free = bytes_to_mib(memory.free);
    sample.utilization = utilization.gpu;
    sample.utilization_memory = utilization.memory;
    sample.temperature = temperature;
    sample.power_draw = power_mw / 1000.0;
    sample.power_limit = *limit_mw / 1000.0;
    sample.clock_sm_mhz = nvml.clock(device, NVML_CLOCK_SM);
    sample.name = nvml.name(device);
    return sample;
  };
  // No bus-id map is needed, because samples carry no NVLink peers.
  return read_each_device<GpuSample>(nvml, false, read);
}

// Apart from the count, handle and memory that read_each_device requires, every field here is best
// effort and is left empty when its query fails.
GpuResult<std::vector<GpuInventoryEntry>> NvmlGpuBackend::inventory() const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  const auto& f = nvml.fn();
  auto read = [&](std::uint32_t i, nvmlDevice_t device, const GpuMemoryInfo& memory,
                  const BusIdMap& bus_ids) -> NvmlResult<GpuInventoryEntry> {
    GpuInventoryEntry entry;
    entry.index = i;
    entry.pci_bus_id = nvml.bus_id(device);
    entry.clock_max_mhz = nvml.max_clock(device, NVML_CLOCK_SM);
    entry.compute_capability = nvml.compute_capability(device);
    if (auto constraints = nvml.power_constraints_mw(device)) {
      entry.power_max_limit_w = milliwatts_to_tenths(constraints->second);
    }
    entry.gpu_uuid = nvml.uuid(device);
    unsigned int is_mig = 0;
    // If the MIG check itself fails, the device is reported as physical. A MIG device whose parent
    // lookup fails keeps kind "mig" with no parent UUID.
    if (NvmlLibrary::call(f.device_is_mig_device_handle, device, &is_mig) && is_mig != 0) {
      entry.gpu_uuid_kind = "mig";
      nvmlDevice_t parent = nullptr;
      if (NvmlLibrary::call(f.device_get_device_handle_from_mig_device_handle, device, &parent)) {
        entry.parent_gpu_uuid = nvml.uuid(parent);
      }
    } else {
      entry.gpu_uuid_kind = "physical";
    }
    entry.name = nvml.name(device);
    entry.vram_gb = vram_gb(memory.total);
    entry.nvlink_peers = nvml.nvlink_peers(device, i, bus_ids);
    entry.vendor = "nvidia";
    return entry;
  };
  return read_each_device<GpuInventoryEntry>(nvml, true, read);
}

// Results follow the order of indices, repeats included. The first index without a handle fails
// the whole call, and a failed mask read gives an empty reason list through the zero mask.
GpuResult<std::vector<ThrottleSample>> NvmlGpuBackend::throttle_state(const std::vector<std::uint32_t>& indices) const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  const std::uint64_t now = unix_millis();
  std::vector<ThrottleSample> samples;
  samples.reserve(indices.size());
  for (const auto index : indices) {
    auto device = nvml.handle(index);
    if (!device) return fail(device.error());
    ThrottleSample sample;
    sample.index = index;
    sample.reasons = throttle_reason_names(nvml.throttle_mask(*device));
    sample.sm_clock_mhz = nvml.clock(*device, NVML_CLOCK_SM);
    sample.sampled_at_ms = now;
    samples.push_back(std::move(sample));
  }
  return samples;
}

GpuResult<std::vector<GpuHealthSample>> NvmlGpuBackend::memory_health(const std::vector<std::uint32_t>& indices) const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  const auto& f = nvml.fn();
  const std::uint64_t now = unix_millis();

  const auto ecc = [&](nvmlDevice_t device, nvmlMemoryErrorType_t type) -> std::optional<std::uint64_t> {
    unsigned long long count = 0;
    // Aggregate rather than volatile counters are read; any failure leaves the field unset instead
    // of failing the sample.
    if (!NvmlLibrary::call(f.device_get_total_ecc_errors, device, type, NVML_AGGREGATE_ECC, &count)) {
      return std::nullopt;
    }
    return count;
  };
  const auto retired = [&](nvmlDevice_t device, nvmlPageRetirementCause_t cause) -> std::optional<std::uint32_t> {
    // Calls the entry point directly, not through NvmlLibrary::call, because a null buffer makes
    // the library answer NVML_ERROR_INSUFFICIENT_SIZE while still writing the page count, and that
    // count is the result wanted here.
    if (f.device_get_retired_pages.fn == nullptr) return std::nullopt;
    unsigned int count = 0;
    const nvmlReturn_t rc = f.device_get_retired_pages.fn(device, cause, &count, nullptr);
    if (rc != NVML_SUCCESS && rc != NVML_ERROR_INSUFFICIENT_SIZE) return std::nullopt;
    return count;
  };

  std::vector<GpuHealthSample> samples;
  samples.reserve(indices.size());
  for (const auto index : indices) {
    auto device = nvml.handle(index);
    if (!device) return fail(device.error());
    GpuHealthSample sample;
    sample.gpuIndex = index;
    sample.sampledAt = now;
    sample.eccCorrectedAggregate = ecc(*device, NVML_MEMORY_ERROR_TYPE_CORRECTED);
    sample.eccUncorrectedAggregate = ecc(*device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED);
    sample.retiredPagesSingleBit = retired(*device, NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS);
    sample.retiredPagesDoubleBit = retired(*device, NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR);
    nvmlEnableState_t pending = NVML_FEATURE_DISABLED;
    if (NvmlLibrary::call(f.device_get_retired_pages_pending_status, *device, &pending)) {
      // Any other reported state leaves retiredPagesPending unset.
      if (pending == NVML_FEATURE_DISABLED) sample.retiredPagesPending = false;
      if (pending == NVML_FEATURE_ENABLED) sample.retiredPagesPending = true;
    }
    sample.pcieReplayCounter = read_uint(f.device_get_pcie_replay_counter, *device);
    samples.push_back(sample);
  }
  return samples;
}

GpuResult<std::vector<std::uint32_t>> NvmlGpuBackend::compute_processes(std::string_view gpu_uuid) const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  const auto& entry = nvml.fn().device_get_compute_running_processes_v3;
  auto device = nvml.handle_by_uuid(gpu_uuid);
  if (!device) return fail(device.error());
  // Checked after the handle lookup, so an unknown UUID is reported before a missing entry point.
  if (entry.fn == nullptr) return fail(NvmlError::missing_function(entry.name));

  unsigned int count = 0;
  // First call with no buffer: success means no processes, and NVML_ERROR_INSUFFICIENT_SIZE means
  // count now holds how many there are.
  const nvmlReturn_t first = entry.fn(*device, &count, nullptr);
  if (first == NVML_SUCCESS) return std::vector<std::uint32_t>{};
  if (first != NVML_ERROR_INSUFFICIENT_SIZE) return fail(NvmlError::code(first));
  if (count == 0) return std::vector<std::uint32_t>{};

  // Room for processes that start between the two calls.
  std::vector<nvmlProcessInfo_t> infos(static_cast<std::size_t>(count) + 5);
  // count goes in as the buffer capacity and comes back as the number of entries written. Example:
  // 3 reported gives a buffer of 8; if 4 are running at the second call, count returns as 4. If
  // more than 8 are running, the call fails.
  count = static_cast<unsigned int>(infos.size());
  if (const nvmlReturn_t rc = entry.fn(*device, &count, infos.data()); rc != NVML_SUCCESS) {
    return fail(NvmlError::code(rc));
  }
  std::vector<std::uint32_t> pids;
  // Guards the copy against a returned count larger than the buffer.
  const std::size_t n = std::min<std::size_t>(count, infos.size());
  pids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pids.push_back(infos[i].pid);
  return pids;
}

GpuResult<ThermalSample> NvmlGpuBackend::thermal_sample(std::string_view gpu_uuid) const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  const auto& f = nvml.fn();
  auto device = nvml.handle_by_uuid(gpu_uuid);
  if (!device) return fail(device.error());

  // The core temperature and power draw are required; the memory temperature and throttle mask are
  // optional.
  ThermalSample sample;
  unsigned int core = 0;
  if (auto r = NvmlLibrary::call(f.device_get_temperature, *device, NVML_TEMPERATURE_GPU, &core); !r) {
    return fail(r.error());
  }
  sample.core_temp_c = core;

  nvmlFieldValue_t field{};
  field.fieldId = NVML_FI_DEV_MEMORY_TEMP;
  // Both the call and the per-field status must succeed. Only positive readings are stored, so a
  // value of zero or below leaves memory_temp_c unset.
  if (NvmlLibrary::call(f.device_get_field_values, *device, 1, &field) && field.nvmlReturn == NVML_SUCCESS) {
    if (auto value = field_as_double(field); value && *value > 0.0) sample.memory_temp_c = *value;
  }

  unsigned int power_mw = 0;
  if (auto r = NvmlLibrary::call(f.device_get_power_usage, *device, &power_mw); !r) return fail(r.error());
  sample.power_w = power_mw / 1000.0;
  sample.throttle_reasons = nvml.throttle_mask(*device);
  return sample;
}

// Unlike inventory, most failed reads here become 0 or an empty string rather than an absent
// value. The fan speed, read for fan 0, stays optional, and the power fields keep their defaults
// on failure.
GpuResult<std::vector<GpuDetails>> NvmlGpuBackend::gpu_details() const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  const auto& f = nvml.fn();
  auto read = [&](std::uint32_t i, nvmlDevice_t device, const GpuMemoryInfo& memory,
                  const BusIdMap& bus_ids) -> NvmlResult<GpuDetails> {
    GpuDetails d;
    d.index = i;
    d.name = nvml.name(device);
    d.pci_bus_id = nvml.bus_id(device).value_or("");
    d.serial = read_nvml_text(f.device_get_serial, NVML_DEVICE_SERIAL_BUFFER_SIZE, device).value_or("");
    d.vram_total = bytes_to_mib(memory.total);
    d.vram_used = bytes_to_mib(memory.used);
    d.vram_free = bytes_to_mib(memory.free);
    // Derived from vram_total after its conversion, not from the raw byte count.
    d.vram_physical_gb = nominal_memory_gib(d.vram_total);
    nvmlUtilization_t utilization{};
    if (NvmlLibrary::call(f.device_get_utilization_rates, device, &utilization)) d.utilization = utilization.gpu;
    d.temperature = read_uint(f.device_get_temperature, device, NVML_TEMPERATURE_GPU).value_or(0);
    if (auto mw = read_uint(f.device_get_power_usage, device)) d.power_draw = milliwatts_to_tenths(*mw);
    if (auto mw = nvml.power_limit_mw(device)) d.power_limit = milliwatts_to_tenths(*mw);
    if (auto constraints = nvml.power_constraints_mw(device)) {
      d.power_min_limit = milliwatts_to_tenths(constraints->first);
      d.power_max_limit = milliwatts_to_tenths(constraints->second);
    }
    d.clock_graphics_mhz = nvml.clock(device, NVML_CLOCK_GRAPHICS).value_or(0);
    d.clock_graphics_max_mhz = nvml.max_clock(device, NVML_CLOCK_GRAPHICS).value_or(0);
    d.clock_memory_mhz = nvml.clock(device, NVML_CLOCK_MEM).value_or(0);
    d.clock_memory_max_mhz = nvml.max_clock(device, NVML_CLOCK_MEM).value_or(0);
    d.compute_capability = nvml.compute_capability(device).value_or("");
    d.pcie_gen = decimal_or_empty(read_uint(f.device_get_curr_pcie_link_generation, device));
    d.pcie_gen_max = decimal_or_empty(read_uint(f.device_get_max_pcie_link_generation, device));
    d.pcie_width = decimal_or_empty(read_uint(f.device_get_curr_pcie_link_width, device));
    d.pcie_width_max = decimal_or_empty(read_uint(f.device_get_max_pcie_link_width, device));
    d.fan_speed = read_uint(f.device_get_fan_speed_v2, device, 0u);
    d.interconnect_peers = nvml.nvlink_peers(device, i, bus_ids);
    return d;
  };
  return read_each_device<GpuDetails>(nvml, true, read);
}

// Returns nullopt only when there is no library or the index has no handle; every other field is
// filled on a best-effort basis.
std::optional<ClockPowerProfile> NvmlGpuBackend::clock_power_profile(std::uint32_t index) const {
  if (!nvml_) return std::nullopt;
  const Nvml nvml(*nvml_, memory_query_);
  const auto& f = nvml.fn();
  auto device = nvml.handle(index);
  if (!device) return std::nullopt;

  ClockPowerProfile profile;
  if (auto mw = nvml.power_limit_mw(*device)) profile.powerLimitW = milliwatts_to_tenths(*mw);
  if (auto constraints = nvml.power_constraints_mw(*device)) {
    profile.powerMaxLimitW = milliwatts_to_tenths(constraints->second);
  }
  profile.driverVersion = nvml.driver_version().value_or("");

  // A readable application clock wins. Otherwise a recorded lock counts only when min equals max
  // and is non-zero: 1410..1410 gives 1410, while 1200..1410 leaves the field unset.
  if (auto applied = read_uint(f.device_get_applications_clock, *device, NVML_CLOCK_GRAPHICS)) {
    profile.smClockLockedMhz = *applied;
  } else {
    auto locked = locked_clocks_.with_lock([&](LockedClockTable& table) -> std::optional<std::uint32_t> {
      const auto it = table.find(index);
      if (it == table.end()) return std::nullopt;
      const auto [min, max] = it->second;
      if (min != 0 && min == max) return min;
      return std::nullopt;
    });
    if (locked) profile.smClockLockedMhz = *locked;
  }
  profile.memClockLockedMhz = read_uint(f.device_get_applications_clock, *device, NVML_CLOCK_MEM);
  profile.smClockMaxMhz = nvml.max_clock(*device, NVML_CLOCK_GRAPHICS).value_or(0);

  // A count failure gives 0 and an empty map, so nvlinkPresent is then false. It is true only when
  // at least one active link resolves to another indexed GPU.
  const std::uint32_t count = nvml.count().value_or(0);
  profile.nvlinkPresent = !nvml.nvlink_peers(*device, index, nvml.bus_id_map(count)).empty();
  return profile;
}

std::optional<PcieLinkState> NvmlGpuBackend::pcie_link(std::uint32_t index) const {
  if (!nvml_) return std::nullopt;
  const Nvml nvml(*nvml_, memory_query_);
  const auto& f = nvml.fn();
  auto device = nvml.handle(index);
  if (!device) return std::nullopt;
  // Both generation and width must be readable, or the whole link state is nullopt.
  auto generation = read_uint(f.device_get_curr_pcie_link_generation, *device);
  if (!generation) return std::nullopt;
  auto width = read_uint(f.device_get_curr_pcie_link_width, *device);
  if (!width) return std::nullopt;
  return PcieLinkState{*generation, *width};
}

GpuResult<void> NvmlGpuBackend::set_persistence_mode(std::uint32_t index, bool enabled) const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  auto device = nvml.handle(index);
  if (!device) return fail(device.error());
  const nvmlEnableState_t mode = enabled ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
  if (auto r = NvmlLibrary::call(nvml.fn().device_set_persistence_mode, *device, mode); !r) return fail(r.error());
  return {};
}

GpuResult<void> NvmlGpuBackend::lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                std::uint32_t max_mhz) const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  auto device = nvml.handle(index);
  if (!device) return fail(device.error());
  if (auto r = NvmlLibrary::call(nvml.fn().device_set_gpu_locked_clocks, *device, min_mhz, max_mhz); !r) {
    return fail(r.error());
  }
  // Recorded only after NVML accepts the lock. A failure to record is logged but not returned,
  // because the hardware setting has already changed.
  auto recorded = locked_clocks_.with_lock([&](LockedClockTable& table) { table[index] = {min_mhz, max_mhz}; });
  if (!recorded)
    log::warn(kTarget, "clock lock applied but not recorded", {{"gpu", index}, {"error", "lock poisoned"}});
  return {};
}

GpuResult<void> NvmlGpuBackend::reset_gpu_clocks(std::uint32_t index) const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  auto device = nvml.handle(index);
  if (!device) return fail(device.error());
  if (auto r = NvmlLibrary::call(nvml.fn().device_reset_gpu_locked_clocks, *device); !r) return fail(r.error());
  // Clears the record only after the reset succeeds, so a failed reset leaves the recorded lock in
  // place.
  auto recorded = locked_clocks_.with_lock([&](LockedClockTable& table) { table.erase(index); });
  if (!recorded)
    log::warn(kTarget, "clock reset applied but not recorded", {{"gpu", index}, {"error", "lock poisoned"}});
  return {};
}

GpuResult<void> NvmlGpuBackend::set_power_limit(std::uint32_t index, std::uint32_t watts) const {
  if (!nvml_) return std::unexpected(unavailable_text());
  const Nvml nvml(*nvml_, memory_query_);
  const auto& f = nvml.fn();
  auto device = nvml.handle(index);
  if (!device) return fail(device.error());

  constexpr std::uint64_t kMaxMilliwatts = std::numeric_limits<std::uint32_t>::max();
  // Multiplying in 64 bits avoids wrapping; the product is then capped at the largest unsigned
  // int. For example, 5,000,000 W gives 5e9 mW, which caps to 4294967295.
  const std::uint64_t wanted_mw = static_cast<std::uint64_t>(watts) * 1000;
  auto milliwatts = static_cast<unsigned int>(std::min(wanted_mw, kMaxMilliwatts));
  // NVML refuses a limit outside the card's range as an invalid argument, and
  // whole watts can fall just outside it (a 699.95 W card asked for 700 W).
  if (auto range = nvml.power_constraints_mw(*device); range && range->first <= range->second) {
    milliwatts = std::clamp(milliwatts, range->first, range->second);
  }
  if (auto r = NvmlLibrary::call(f.device_set_power_management_limit, *device, milliwatts); !r) {
    return fail(r.error());
  }

  auto enforced_mw = nvml.power_limit_mw(*device);
  if (!enforced_mw) {
    return std::unexpected("write accepted but the limit could not be read back: " + enforced_mw.error().to_string());
  }
  // The read-back is rounded to whole watts and clamped so that the cast stays in range. Example:
  // asking for 450 W when the card then reports 445000 mW gives 445, a difference of -5, which
  // exceeds the ±2 W tolerance and is reported as an error.
  const double rounded = std::round(*enforced_mw / 1000.0);
  const auto enforced_w = static_cast<std::uint32_t>(std::clamp(rounded, 0.0, static_cast<double>(kMaxMilliwatts)));
  const std::int64_t difference = static_cast<std::int64_t>(enforced_w) - static_cast<std::int64_t>(watts);
  if (difference > 2 || difference < -2) {
    return std::unexpected("write accepted but the card enforces " + std::to_string(enforced_w) + " W, not " +
                           std::to_string(watts) + " W");
  }
  return {};
}

// Unlike NvmlGpuBackend::open, an init failure here returns the error itself instead of an
// unavailable backend.
std::expected<GpuBackendPtr, std::string> new_nvml_gpu_backend() {
  auto nvml = init_nvml(std::string(kNvmlLibraryName));
  if (!nvml) return std::unexpected(nvml.error());
  return std::shared_ptr<NvmlGpuBackend>(new NvmlGpuBackend(std::move(*nvml), std::nullopt));
}

GpuBackendPtr new_unavailable_gpu_backend(std::string init_error) {
  return NvmlGpuBackend::unavailable(std::move(init_error));
}

}  // namespace mrvn::gpu
