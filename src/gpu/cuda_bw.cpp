/*
 * Measures host-to-device and device-to-host copy rates for each requested GPU through a
 * separately opened CUDA driver. run_cuda_bandwidth_test opens the library, resolves its own table
 * of entry points with resolve_api, calls cuInit, and maps each driver device to its normalized
 * PCI address. Each target is matched by address and handed to measure_target. measure_target
 * retains the device's primary context, allocates one device buffer and one pinned host buffer,
 * and runs measure_direction once per direction. One LinkMaxima is shared by both directions and
 * collects the PCIe link seen during warm-up copies.
 */
#include "gpu/cuda_bw.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/text.hpp"

namespace mrvn::gpu {
namespace {

// Kept apart from the process-wide CudaDriver table, which has no host allocation and no
// host-to-device copy.
struct BandwidthApi {
  cuInit_fn* init = nullptr;
  cuDeviceGetCount_fn* device_get_count = nullptr;
  cuDeviceGet_fn* device_get = nullptr;
  cuDeviceGetPCIBusId_fn* device_get_pci_bus_id = nullptr;
  cuDevicePrimaryCtxRetain_fn* primary_ctx_retain = nullptr;
  cuDevicePrimaryCtxRelease_fn* primary_ctx_release = nullptr;
  cuCtxSetCurrent_fn* ctx_set_current = nullptr;
  cuCtxSynchronize_fn* ctx_synchronize = nullptr;
  cuMemAlloc_fn* mem_alloc = nullptr;
  cuMemAllocHost_fn* mem_alloc_host = nullptr;
  cuMemFree_fn* mem_free = nullptr;
  cuMemFreeHost_fn* mem_free_host = nullptr;
  cuMemcpyHtoD_fn* memcpy_htod = nullptr;
  cuMemcpyDtoH_fn* memcpy_dtoh = nullptr;
};

std::expected<BandwidthApi, std::string> resolve_api(const CudaLibrary& library) {
  BandwidthApi api;
  std::expected<void, std::string> r;
  // Resolves one symbol only if no earlier one failed, so r ends up holding the first missing
  // symbol's loader text and the later slots stay null.
  const auto step = [&]<class Fn>(const char* name, Fn*& slot) {
    if (!r) return;
    auto fn = library.function<Fn>(name);
    if (fn) {
      slot = *fn;
    } else {
      r = std::unexpected(std::move(fn.error()));
    }
  };
  step("cuInit", api.init);
  step("cuDeviceGetCount", api.device_get_count);
  step("cuDeviceGet", api.device_get);
  step("cuDeviceGetPCIBusId", api.device_get_pci_bus_id);
  step("cuDevicePrimaryCtxRetain", api.primary_ctx_retain);
  // Versioned _v2 names are looked up where the calls have them; a driver lacking any one symbol
  // fails the whole test.
  step("cuDevicePrimaryCtxRelease_v2", api.primary_ctx_release);
  step("cuCtxSetCurrent", api.ctx_set_current);
  step("cuCtxSynchronize", api.ctx_synchronize);
  step("cuMemAlloc_v2", api.mem_alloc);
  step("cuMemAllocHost_v2", api.mem_alloc_host);
  step("cuMemFree_v2", api.mem_free);
  step("cuMemFreeHost", api.mem_free_host);
  step("cuMemcpyHtoD_v2", api.memcpy_htod);
  step("cuMemcpyDtoH_v2", api.memcpy_dtoh);
  if (!r) return std::unexpected(std::move(r.error()));
  return api;
}

// Error text without the driver's description, since this table has no cuGetErrorString.
std::expected<void, std::string> check(CUresult rc, std::string_view label) {
  if (rc == CUDA_SUCCESS) return {};
  return std::unexpected(cuda_failure_text(label, rc));
}

// Link maxima seen while copying.
struct LinkMaxima {
  // Generation and width are maximized independently, so the pair can combine two different
  // samples. It stays empty when pcie_link never answers.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> value;
  void sample(const GpuBackend& backend, std::uint32_t index) {
    const auto link = backend.pcie_link(index);
    if (!link) return;
    if (!value) {
      value = std::pair{link->generation, link->width};
    } else {
      value->first = std::max(value->first, link->generation);
      value->second = std::max(value->second, link->width);
    }
  }
};

// One direction: warm-up copies sampling the link, then the timed copies.
template <class Copy>
std::expected<double, std::string> measure_direction(const BandwidthApi& api, const GpuBackend& backend,
                                                     std::uint32_t index, LinkMaxima& link,
                                                     const BandwidthTestOptions& options, Copy copy) {
  // The link is sampled only here, so the backend query never falls inside the timed interval.
  for (int i = 0; i < kBandwidthWarmupCopies; ++i) {
    if (auto r = check(copy(), "warmup memcpy"); !r) return std::unexpected(std::move(r.error()));
    link.sample(backend, index);
  }
  // Waits out the warm-up copies before the clock starts, so none of their work is counted.
  if (auto r = check(api.ctx_synchronize(), "cuCtxSynchronize"); !r) return std::unexpected(std::move(r.error()));
  const auto start = options.now();
  for (int i = 0; i < kBandwidthTimedCopies; ++i) {
    if (auto r = check(copy(), "timed memcpy"); !r) return std::unexpected(std::move(r.error()));
  }
  // Makes sure every timed copy has finished before the clock is read again.
  if (auto r = check(api.ctx_synchronize(), "cuCtxSynchronize"); !r) return std::unexpected(std::move(r.error()));
  const double elapsed = std::chrono::duration<double>(options.now() - start).count();
  // The negated comparison makes a zero, negative or NaN elapsed time fail alike.
  if (!(elapsed > 0.0)) return std::unexpected(std::string("non-positive elapsed time"));
  constexpr double kTimedGigabytes =
      static_cast<double>(kBandwidthBufferBytes) * kBandwidthTimedCopies / 1e9;  // 5.36870912
  // Decimal gigabytes per second, rounded to one place. With 0.25 s elapsed, 5.36870912 / 0.25 =
  // 21.47; times 10 is 214.7, which rounds to 215, giving 21.5.
  return std::round(kTimedGigabytes / elapsed * 10.0) / 10.0;
}

BandwidthResult measure_target(const BandwidthApi& api, const GpuBackend& backend, const BandwidthTarget& target,
                               CUdevice device, const BandwidthTestOptions& options) {
  BandwidthResult result{target.index, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  CUcontext context = nullptr;
  // A failed retain returns at once with only the error: no release is owed and no link is
  // recorded.
  if (auto r = check(api.primary_ctx_retain(&context, device), "cuDevicePrimaryCtxRetain"); !r) {
    result.error = std::move(r.error());
    return result;
  }
  LinkMaxima link;
  const auto measure = [&]() -> std::expected<std::pair<double, double>, std::string> {
    // The retained context is made current on this thread before any allocation or copy.
    if (auto r = check(api.ctx_set_current(context), "cuCtxSetCurrent"); !r) return std::unexpected(r.error());
    CUdeviceptr device_buffer = 0;
    if (auto r = check(api.mem_alloc(&device_buffer, kBandwidthBufferBytes), "cuMemAlloc"); !r) {
      return std::unexpected(r.error());
    }
    void* host_buffer = nullptr;
    // The host buffer is pinned. On failure the device buffer is freed here, because the shared
    // free path below is never reached.
    if (const CUresult rc = api.mem_alloc_host(&host_buffer, kBandwidthBufferBytes); rc != CUDA_SUCCESS) {
      api.mem_free(device_buffer);
      return std::unexpected("cuMemAllocHost failed (CUresult " + std::to_string(rc) + ")");
    }
    const auto h2d = measure_direction(api, backend, target.index, link, options, [&] {
      return api.memcpy_htod(device_buffer, host_buffer, kBandwidthBufferBytes);
    });
    // Runs even when the host-to-device direction failed. Both buffers are freed before either
    // error is examined, and the host-to-device error wins when both fail.
    const auto d2h = measure_direction(api, backend, target.index, link, options, [&] {
      return api.memcpy_dtoh(host_buffer, device_buffer, kBandwidthBufferBytes);
    });
    api.mem_free_host(host_buffer);
    api.mem_free(device_buffer);
    if (!h2d) return std::unexpected(h2d.error());
    if (!d2h) return std::unexpected(d2h.error());
    return std::pair{*h2d, *d2h};
  };
  if (auto rates = measure()) {
    result.h2d_gbps = rates->first;
    result.d2h_gbps = rates->second;
  } else {
    result.error = std::move(rates.error());
  }
  // Reached on every path after a successful retain, whatever measure returned.
  api.primary_ctx_release(device);
  // Set even after a failed measurement, holding whatever warm-up samples were taken.
  result.link_under_load = link.value;
  return result;
}

}  // namespace

// The address is trimmed and lower-cased first; one with fewer than two colons is returned in that
// form. Otherwise only the domain before the first colon changes: "0:65:00.0" has domain "0",
// which is padded with three zeros to give "0000:65:00.0", while an eight-digit domain keeps its
// last four digits.
std::string normalize_pci_bus_id(std::string_view bus_id) {
  const std::string lower = text::ascii_lower(text::trim_ascii(bus_id));
  const auto colon = lower.find(':');
  if (colon == std::string::npos || lower.find(':', colon + 1) == std::string::npos) return lower;
  const std::string_view domain = std::string_view(lower).substr(0, colon);
  const std::string_view tail = domain.size() > 4 ? domain.substr(domain.size() - 4) : domain;
  // lower.substr(colon) keeps the colon itself in the tail.
  return std::string(4 - tail.size(), '0') + std::string(tail) + lower.substr(colon);
}

std::expected<std::vector<BandwidthResult>, std::string> run_cuda_bandwidth_test(
    GpuBackendPtr backend, std::vector<BandwidthTarget> targets, const BandwidthTestOptions& options) {
  // library is a local CudaLibrary, so the driver is closed when this function returns, on success
  // or failure.
  auto library = open_libcuda(options.library.c_str());
  if (!library) return std::unexpected(std::move(library.error()));
  auto api = resolve_api(*library);
  if (!api) return std::unexpected(std::move(api.error()));
  if (const CUresult rc = api->init(0); rc != CUDA_SUCCESS) {
    return std::unexpected("cuInit failed (CUresult " + std::to_string(rc) + ")");
  }
  int count = 0;
  if (api->device_get_count(&count) != CUDA_SUCCESS) return std::unexpected(std::string("cuDeviceGetCount failed"));

  std::vector<std::pair<std::string, CUdevice>> devices;
  // Devices whose handle or bus id cannot be read are skipped, so they never match a target.
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice device = 0;
    if (api->device_get(&device, ordinal) != CUDA_SUCCESS) continue;
    char bus_id[32] = {};
    if (api->device_get_pci_bus_id(bus_id, sizeof bus_id, device) != CUDA_SUCCESS) continue;
    const std::string_view text(bus_id, ::strnlen(bus_id, sizeof bus_id));
    // An strnlen equal to the buffer size means no terminator was written within 32 bytes. Such
    // ids are dropped, as are ids that are not valid UTF-8.
    if (text.size() == sizeof bus_id || !text::is_valid_utf8(text)) continue;
    devices.emplace_back(normalize_pci_bus_id(text), device);
  }

  std::vector<BandwidthResult> results;
  results.reserve(targets.size());
  for (const auto& target : targets) {
    const std::string wanted = normalize_pci_bus_id(target.pci_bus_id);
    // Takes the first device whose normalized address equals the target's. An unmatched target
    // gets an error result, and backend is not dereferenced for it.
    const auto it = std::ranges::find(devices, wanted, &std::pair<std::string, CUdevice>::first);
    if (it == devices.end()) {
      results.push_back({target.index, std::nullopt, std::nullopt, "no CUDA device matches PCI " + target.pci_bus_id,
                         std::nullopt});
      continue;
    }
    // Results stay in target order, one each; a per-target failure is carried inside its result,
    // never as the function's error.
    results.push_back(measure_target(*api, *backend, target, it->second, options));
  }
  return results;
}

}  // namespace mrvn::gpu
