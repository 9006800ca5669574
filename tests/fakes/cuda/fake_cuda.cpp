// A stand-in for the CUDA driver, built as libcuda.so.1 for tests. It
// serves the GPUs of the NVML stand-in's scenario file (named by
// MRVN_FAKE_NVML_SCENARIO and read again whenever it changes), so that
// UUIDs and PCI addresses match NVML's. Device memory is host memory; the
// three stress kernels run on the calling thread with the arithmetic of
// their PTX. Scenario members read here (all optional):
//
//   {"cuda": {"init_error": 100, "errors": {"cuDeviceGetCount": 3}},
//    "gpus": [{"uuid": "GPU-<32 hex digits in 8-4-4-4-12 groups>", "bus_id": "00000000:17:00.0",
//              "cuda": {"hidden": true,                  // not visible to CUDA
//                       "sm_count": 2, "free": bytes, "total": bytes,
//                       "alloc_max": bytes,              // larger allocations fail (out of memory)
//                       "bad_words": [g, ...],           // global word indices that read back flipped
//                       "copy_gbps": {"h2d": 25.0, "d2h": 26.0},
//                       "copy_data": false,              // copies check ranges but move no bytes
//                       "launch_delay_ms": 0, "sync_delay_ms": 0,   // slow launches, hangs
//                       "run_kernels": false,            // launches are checked and counted only
//                       "jit_log": "text",               // written to the JIT log on a load error
//                       "errors": {"cuLaunchKernel": 719},          // every call fails
//                       "errors_after": {"cuLaunchKernel": [3, 719]}}}]}  // calls after the third fail
//
// Copies advance a virtual clock by bytes / rate (mrvn_fake_cuda_clock_ns),
// so that rates can be checked exactly. Counters for tests:
// mrvn_fake_cuda_init_count, mrvn_fake_cuda_launch_count,
// mrvn_fake_cuda_live_allocations, mrvn_fake_cuda_retained_contexts.

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/cuda_api.hpp"

// C linkage and default visibility let the loader find each entry point under its plain CUDA name.
#define FAKE_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::json;

// Result codes returned by the entry points below. cuGetErrorString has text for only some of
// them.
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kOutOfMemory = 2;
constexpr CUresult kNotInitialized = 3;
constexpr CUresult kInvalidDevice = 101;
constexpr CUresult kInvalidImage = 200;
constexpr CUresult kInvalidContext = 201;
constexpr CUresult kNotFound = 500;
constexpr CUresult kIllegalAddress = 700;

// One GPU visible to CUDA. Its ordinal is its index in State::devices.
struct Device {
  Json spec;  // the GPU's "cuda" member
  std::string uuid;
  std::string bus_id;
  // Live device allocation bytes. cuMemAlloc_v2 checks them against "free", and cuMemGetInfo_v2
  // subtracts them from it.
  std::uint64_t allocated = 0;
  // Primary context retain count. Calls that need a current context fail while it is zero.
  unsigned int retained = 0;
  std::map<std::string, std::uint64_t> calls;  // for errors_after, counted from the last reload
};

// The address of a Context is the CUcontext handle, and its only content is the device ordinal.
struct Context {
  int ordinal = 0;
};

// Keyed by mapping address in State::allocations.
struct Allocation {
  std::uint64_t size = 0;
  int ordinal = -1;  // -1: pinned host memory
};

// One instance for the process, and every member is read or written under mutex. path, mtime and
// size identify the scenario file last loaded, and size starts at -1 so the first refresh cannot
// match.
struct State {
  std::mutex mutex;
  bool initialised = false;
  std::string path;
  struct timespec mtime {};
  off_t size = -1;
  Json scenario = Json::object();
  std::vector<Device> devices;  // visible GPUs in NVML order
  // Never shrinks, and is reserved for 64 entries so that handed-out context pointers stay valid.
  std::vector<Context> contexts;
  // Ordered by address so valid_range can find the allocation holding a pointer with upper_bound.
  std::map<std::uintptr_t, Allocation> allocations;
};

// A function-local static is built on first use, whatever order the library's globals are
// initialised in.
State& state() {
  static State s;
  return s;
}

// Atomics so the counters can be read without the mutex, and so copies can advance the clock after
// unlocking.
std::atomic<std::uint64_t> g_clock_ns{0};
std::atomic<std::uint64_t> g_init_count{0};
std::atomic<std::uint64_t> g_launch_count{0};

// Each thread has its own current context. It points into State::contexts or is null.
thread_local Context* t_current = nullptr;

// Yields an empty string when the file cannot be read, which then fails to parse.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads the scenario again when the file changed; allocations and
// contexts survive a reload.
void refresh(State& s) {
  const char* path = std::getenv("MRVN_FAKE_NVML_SCENARIO");
  // Without the variable, or if the file cannot be stat'ed, the previous scenario stays in force.
  if (path == nullptr) return;
  struct stat st {};
  if (::stat(path, &st) != 0) return;
  // Unchanged path, timestamp and size skip the reload. An empty device list always reloads, so a
  // scenario with no visible GPUs is reread on every call.
  if (s.path == path && st.st_mtim.tv_sec == s.mtime.tv_sec && st.st_mtim.tv_nsec == s.mtime.tv_nsec &&
      st.st_size == s.size && !s.devices.empty()) {
    return;
  }
  // Parsing does not throw. A broken or half-written file keeps the old scenario, and because
  // mtime is not recorded, the next call tries again.
  Json scenario = Json::parse(read_file(path), nullptr, false);
  if (scenario.is_discarded() || !scenario.is_object()) return;
  s.path = path;
  s.mtime = st.st_mtim;
  s.size = st.st_size;
  s.scenario = std::move(scenario);
  std::vector<Device> devices;
  for (const Json& gpu : s.scenario.value("gpus", Json::array())) {
    // A GPU without a "cuda" object gets an empty spec, so every setting takes its default.
    const Json spec = gpu.contains("cuda") && gpu["cuda"].is_object() ? gpu["cuda"] : Json::object();
    // Hidden GPUs get no ordinal, so the ordinals of the later GPUs move down.
    if (spec.value("hidden", false)) continue;
    Device d;
    d.spec = spec;
    d.uuid = gpu.value("uuid", std::string());
    d.bus_id = gpu.value("bus_id", std::string());
    devices.push_back(std::move(d));
  }
  // Keep what the earlier devices hold.
  for (std::size_t i = 0; i < devices.size() && i < s.devices.size(); ++i) {
    devices[i].allocated = s.devices[i].allocated;
    devices[i].retained = s.devices[i].retained;
  }
  s.devices = std::move(devices);
  if (s.contexts.size() < s.devices.size()) {
    // Contexts are handed out by address: allocate them once, never move.
    s.contexts.reserve(64);
    // At most 64 contexts are made, which stays inside the reserved capacity.
    while (s.contexts.size() < s.devices.size() && s.contexts.size() < 64) {
      s.contexts.push_back(Context{static_cast<int>(s.contexts.size())});
    }
  }
}

// Returns the top-level "cuda" object, or a shared empty object when it is absent.
const Json& global_spec(State& s) {
  static const Json empty = Json::object();
  return s.scenario.contains("cuda") ? s.scenario["cuda"] : empty;
}

// A fixed error code under owner's "errors" applies to every call of fn.
std::optional<CUresult> scripted(const Json& owner, const char* fn) {
  if (owner.contains("errors") && owner["errors"].contains(fn)) return owner["errors"][fn].get<CUresult>();
  return std::nullopt;
}

// "errors" wins and returns before counting. Otherwise the call is counted, and errors_after [3,
// 719] lets calls 1 to 3 through and returns 719 from the fourth call on.
std::optional<CUresult> scripted_device(Device& d, const char* fn) {
  if (auto rc = scripted(d.spec, fn)) return rc;
  const std::uint64_t n = ++d.calls[fn];
  if (d.spec.contains("errors_after") && d.spec["errors_after"].contains(fn)) {
    const Json& rule = d.spec["errors_after"][fn];
    if (n > rule[0].get<std::uint64_t>()) return rule[1].get<CUresult>();
  }
  return std::nullopt;
}

// The entry state shared by calls that need an initialised driver.
template <class F>
CUresult with_state(const char* fn, F&& body) {
  // The order is: lock, require cuInit, reload the scenario, apply the global "errors", then run
  // body with the lock held. body receives the lock so it can release it before slow work.
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.initialised) return kNotInitialized;
  refresh(s);
  if (auto rc = scripted(global_spec(s), fn)) return *rc;
  return body(s, lock);
}

Device* current_device(State& s) {
  // Null when no context is current, or when a reload has left fewer devices than the context's
  // ordinal.
  if (t_current == nullptr || t_current->ordinal >= static_cast<int>(s.devices.size())) return nullptr;
  return &s.devices[static_cast<std::size_t>(t_current->ordinal)];
}

bool parse_uuid(const std::string& text, CUuuid* out) {
  std::string hex;
  // Skips a leading "GPU-" and drops every dash, so the 8-4-4-4-12 form gives exactly 32 hex
  // digits.
  for (std::size_t i = text.rfind("GPU-", 0) == 0 ? 4 : 0; i < text.size(); ++i) {
    if (text[i] != '-') hex.push_back(text[i]);
  }
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string byte = hex.substr(i * 2, 2);
    char* end = nullptr;
    const long v = std::strtol(byte.c_str(), &end, 16);
    // Each pair must be consumed in full, so a non-hex character fails the parse. out may already
    // hold some bytes by then.
    if (end != byte.c_str() + 2) return false;
    out->bytes[i] = static_cast<char>(v);
  }
  return true;
}

// The device range [address, address + bytes) inside one allocation.
bool valid_range(State& s, std::uintptr_t address, std::uint64_t bytes, bool host) {
  // upper_bound finds the first allocation starting after address, so the entry before it is the
  // only one that can hold address.
  auto it = s.allocations.upper_bound(address);
  if (it == s.allocations.begin()) return false;
  --it;
  // Device and pinned host ranges are not interchangeable.
  if ((it->second.ordinal < 0) != host) return false;
  // For an allocation at 0x1000 of 64 bytes, address 0x1020 with 32 bytes passes (0x20 + 32 = 64),
  // but 33 bytes fails.
  return address >= it->first && address - it->first + bytes <= it->second.size;
}

// The rate is in GB/s, defaulting to 25.0 when the scenario gives none for this direction.
double copy_rate(const Device& d, const char* direction) {
  if (d.spec.contains("copy_gbps") && d.spec["copy_gbps"].contains(direction)) {
    return d.spec["copy_gbps"][direction].get<double>();
  }
  return 25.0;
}

// One GB/s is one byte per nanosecond, so bytes / rate is nanoseconds. For example, 25,000,000
// bytes at 25.0 adds 1,000,000 ns, rounded to the nearest.
void advance_clock(std::uint64_t bytes, double gbps) {
  g_clock_ns.fetch_add(static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / gbps)));
}

void sleep_ms(const Json& spec, const char* key) {
  // A missing key or 0 means no delay.
  const auto ms = spec.value(key, 0u);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Kernels ----------------------------------------------------------------

enum class Kernel { Fill, Check, Burn };

// CUfunction handles are pointers into g_functions, and cuLaunchKernel accepts only pointers
// inside that array.
struct Function {
  Kernel kind;
};

Function g_functions[] = {{Kernel::Fill}, {Kernel::Check}, {Kernel::Burn}};

// One heap object per successful load, freed by cuModuleUnload. cuModuleGetFunction only requires
// the handle to be non-null.
struct Module {
  bool loaded = true;
};

// With mode 0 every word is the pattern. Otherwise the word depends on the global index g, so Fill
// and Check agree however a buffer is split into launches with different base offsets.
[[maybe_unused]] std::uint32_t pattern_word(std::uint64_t g, std::uint32_t pattern, std::uint32_t mode) {
  if (mode == 0) return pattern;
  const auto low = static_cast<std::uint32_t>(g);
  const auto high = static_cast<std::uint32_t>(g >> 32);
  return low ^ (high * 0x9E3779B9u) ^ pattern;
}

// Thread t seeds eight values from x = t * 2^-24 and applies 4 fused multiply-adds to each per
// iteration. The fixed pairwise sum makes the result depend only on t and iters.
[[maybe_unused]] float burn_thread(std::uint32_t t, std::uint32_t iters) {
  const float a = 0x1.fffffcp-1f;    // 1 - 2^-23
  const float b = 0x1.ad7f2ap-24f;   // 1.0e-7
  const float x = static_cast<float>(t) * 0x1p-24f;
  float c[8] = {x + 0.5f, x + 0.5625f, x + 0.625f, x + 0.6875f, x + 0.75f, x + 0.8125f, x + 0.875f, x + 0.9375f};
  for (std::uint32_t i = 0; i < iters; ++i) {
    for (int round = 0; round < 4; ++round) {
      for (float& v : c) v = std::fmaf(v, a, b);
    }
  }
  return ((c[0] + c[1]) + (c[2] + c[3])) + ((c[4] + c[5]) + (c[6] + c[7]));
}

}  // namespace

// ---- Counters for tests ---------------------------------------------------

FAKE_CUDA_EXPORT std::uint64_t mrvn_fake_cuda_clock_ns() { return g_clock_ns.load(); }
// Counts every cuInit call, including ones that then fail.
FAKE_CUDA_EXPORT std::uint64_t mrvn_fake_cuda_init_count() { return g_init_count.load(); }
FAKE_CUDA_EXPORT std::uint64_t mrvn_fake_cuda_launch_count() { return g_launch_count.load(); }
// Counts both device and pinned host allocations.
FAKE_CUDA_EXPORT std::uint64_t mrvn_fake_cuda_live_allocations() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.allocations.size();
}
// The sum is taken over the currently visible devices only.
FAKE_CUDA_EXPORT std::uint64_t mrvn_fake_cuda_retained_contexts() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::uint64_t n = 0;
  for (const auto& d : s.devices) n += d.retained;
  return n;
}

// ---- Driver entry points --------------------------------------------------

FAKE_CUDA_EXPORT CUresult cuInit(unsigned int flags) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Counted before the flags are checked.
  g_init_count.fetch_add(1);
  if (flags != 0) return kInvalidValue;
  refresh(s);
  const Json& spec = global_spec(s);
  // A scripted init_error leaves the driver uninitialised, so other calls return kNotInitialized.
  // A success from an earlier call is never cleared.
  if (spec.contains("init_error")) return spec["init_error"].get<CUresult>();
  s.initialised = true;
  return CUDA_SUCCESS;
}

#ifndef FAKE_CUDA_WITHOUT_ERROR_STRING
// Left out when FAKE_CUDA_WITHOUT_ERROR_STRING is defined. Only the four codes below have text,
// and any other code sets *text to null and returns kInvalidValue.
FAKE_CUDA_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
  if (text == nullptr) return kInvalidValue;
  switch (error) {
    case kOutOfMemory:
      *text = "out of memory";
      return CUDA_SUCCESS;
    case kIllegalAddress:
      *text = "an illegal memory access was encountered";
      return CUDA_SUCCESS;
    case 719:
      *text = "unspecified launch failure";
      return CUDA_SUCCESS;
    case kInvalidImage:
      *text = "device kernel image is invalid";
      return CUDA_SUCCESS;
    default:
      *text = nullptr;
      return kInvalidValue;
  }
}
#endif

FAKE_CUDA_EXPORT CUresult cuDeviceGetCount(int* count) {
  return with_state("cuDeviceGetCount", [&](State& s, auto&) {
    if (count == nullptr) return kInvalidValue;
    *count = static_cast<int>(s.devices.size());
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  return with_state("cuDeviceGet", [&](State& s, auto&) {
    if (device == nullptr) return kInvalidValue;
    // A CUdevice is just the ordinal.
    if (ordinal < 0 || ordinal >= static_cast<int>(s.devices.size())) return kInvalidDevice;
    // Uses scripted rather than scripted_device, so cuDeviceGet calls are not counted for
    // errors_after.
    if (auto rc = scripted(s.devices[static_cast<std::size_t>(ordinal)].spec, "cuDeviceGet")) return *rc;
    *device = ordinal;
    return CUDA_SUCCESS;
  });
}

template <class F>
CUresult with_device(CUdevice device, const char* fn, F&& body) {
  // The device range check comes before the per-device scripted errors, and the global "errors"
  // have already been applied by with_state.
  return with_state(fn, [&](State& s, auto& lock) {
    if (device < 0 || device >= static_cast<int>(s.devices.size())) return kInvalidDevice;
    Device& d = s.devices[static_cast<std::size_t>(device)];
    if (auto rc = scripted_device(d, fn)) return *rc;
    return body(s, d, lock);
  });
}

FAKE_CUDA_EXPORT CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice device) {
  return with_device(device, "cuDeviceGetAttribute", [&](State&, Device& d, auto&) {
    if (value == nullptr) return kInvalidValue;
    // Only the multiprocessor count is answered, from "sm_count" with a default of 2.
    if (attribute != CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT) return kInvalidValue;
    *value = d.spec.value("sm_count", 2);
    return CUDA_SUCCESS;
  });
}

// Each UUID entry point passes its own name, so a scenario can script the two separately.
static CUresult device_uuid(CUuuid* uuid, CUdevice device, const char* fn) {
  return with_device(device, fn, [&](State&, Device& d, auto&) {
    if (uuid == nullptr || !parse_uuid(d.uuid, uuid)) return kInvalidValue;
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice device) {
  return device_uuid(uuid, device, "cuDeviceGetUuid");
}

#ifndef FAKE_CUDA_WITHOUT_UUID_V2
FAKE_CUDA_EXPORT CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice device) {
  return device_uuid(uuid, device, "cuDeviceGetUuid_v2");
}
#endif

FAKE_CUDA_EXPORT CUresult cuDeviceGetPCIBusId(char* bus_id, int length, CUdevice device) {
  return with_device(device, "cuDeviceGetPCIBusId", [&](State&, Device& d, auto&) {
    if (bus_id == nullptr || length <= 0) return kInvalidValue;
    // CUDA's form: a four-digit domain in upper case.
    std::string text = d.bus_id;
    // "00000000:17:00.0" has its colon at index 8, so the text from index 4 on is kept:
    // "0000:17:00.0".
    if (const auto colon = text.find(':'); colon != std::string::npos && colon > 4) text = text.substr(colon - 4);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // length must leave room for the NUL, so 12 characters need at least 13.
    if (text.size() + 1 > static_cast<std::size_t>(length)) return kInvalidValue;
    std::memcpy(bus_id, text.c_str(), text.size() + 1);
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  // Every retain of a device returns the same context address. It does not make the context
  // current.
  return with_device(device, "cuDevicePrimaryCtxRetain", [&](State& s, Device& d, auto&) {
    if (context == nullptr) return kInvalidValue;
    ++d.retained;
    *context = reinterpret_cast<CUcontext>(&s.contexts[static_cast<std::size_t>(device)]);
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  return with_device(device, "cuDevicePrimaryCtxRelease_v2", [&](State&, Device& d, auto&) {
    // A release with no retain outstanding is refused, so the count never wraps below zero.
    if (d.retained == 0) return kInvalidContext;
    --d.retained;
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuCtxSetCurrent(CUcontext context) {
  return with_state("cuCtxSetCurrent", [&](State& s, auto&) {
    // Null clears the thread's current context. Any other pointer must point into State::contexts.
    auto* c = reinterpret_cast<Context*>(context);
    if (c != nullptr && (s.contexts.empty() || c < s.contexts.data() || c >= s.contexts.data() + s.contexts.size())) {
      return kInvalidContext;
    }
    t_current = c;
    return CUDA_SUCCESS;
  });
}

template <class F>
CUresult with_current(const char* fn, F&& body) {
  // The context must be current and its device must still be retained, so releasing the last
  // retain makes these calls fail even while the context stays current.
  return with_state(fn, [&](State& s, auto& lock) {
    Device* d = current_device(s);
    if (d == nullptr || d->retained == 0) return kInvalidContext;
    if (auto rc = scripted_device(*d, fn)) return *rc;
    return body(s, *d, lock);
  });
}

FAKE_CUDA_EXPORT CUresult cuCtxSynchronize() {
  return with_current("cuCtxSynchronize", [&](State&, Device& d, auto& lock) {
    // The spec is copied and the lock dropped before sleeping, so a scripted hang on one thread
    // does not block other threads' calls.
    const Json spec = d.spec;
    lock.unlock();
    sleep_ms(spec, "sync_delay_ms");
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuCtxSetLimit(CUlimit limit, std::size_t value) {
  return with_current("cuCtxSetLimit", [&](State&, Device&, auto&) {
    (void)value;
    // Only limit values 0 to 2 are accepted, and the value is ignored.
    return limit >= 0 && limit <= 2 ? CUDA_SUCCESS : kInvalidValue;
  });
}

FAKE_CUDA_EXPORT CUresult cuMemGetInfo_v2(std::size_t* free, std::size_t* total) {
  return with_current("cuMemGetInfo_v2", [&](State&, Device& d, auto&) {
    if (free == nullptr || total == nullptr) return kInvalidValue;
    // free is "free" (1 GiB by default) less the live bytes, floored at 0: 1 GiB with 256 MiB
    // allocated reports 768 MiB. total comes from "total" on its own, 2 GiB by default.
    const std::uint64_t initial = d.spec.value("free", std::uint64_t{1} << 30);
    *free = initial > d.allocated ? initial - d.allocated : 0;
    *total = d.spec.value("total", std::uint64_t{2} << 30);
    return CUDA_SUCCESS;
  });
}

static CUresult allocate(State& s, std::size_t bytes, int ordinal, void** out) {
  // An anonymous mapping starts zero-filled. MAP_NORESERVE keeps large requests from reserving
  // swap, and a failed mapping reports out of memory.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return kOutOfMemory;
  s.allocations[reinterpret_cast<std::uintptr_t>(p)] = Allocation{bytes, ordinal};
  *out = p;
  return CUDA_SUCCESS;
}

static CUresult release(State& s, std::uintptr_t address, bool host) {
  const auto it = s.allocations.find(address);
  // Only a base address returned by allocate is accepted, and only by the matching device or host
  // free call.
  if (it == s.allocations.end() || (it->second.ordinal < 0) != host) return kInvalidValue;
  // Lowers the owning device's count, which is what lets cuMemGetInfo_v2 report the memory as free
  // again.
  if (!host) s.devices[static_cast<std::size_t>(it->second.ordinal)].allocated -= it->second.size;
  ::munmap(reinterpret_cast<void*>(address), it->second.size);
  s.allocations.erase(it);
  return CUDA_SUCCESS;
}

FAKE_CUDA_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* address, std::size_t bytes) {
  return with_current("cuMemAlloc_v2", [&](State& s, Device& d, auto&) {
    if (address == nullptr || bytes == 0) return kInvalidValue;
    const std::uint64_t initial = d.spec.value("free", std::uint64_t{1} << 30);
    // Two limits apply. With free 1 GiB and 768 MiB live, a 512 MiB request fails on the total.
    // alloc_max, by contrast, caps each single request.
    if (d.allocated + bytes > initial) return kOutOfMemory;
    if (d.spec.contains("alloc_max") && bytes > d.spec["alloc_max"].get<std::uint64_t>()) return kOutOfMemory;
    void* p = nullptr;
    if (const CUresult rc = allocate(s, bytes, t_current->ordinal, &p); rc != CUDA_SUCCESS) return rc;
    d.allocated += bytes;
    *address = reinterpret_cast<std::uintptr_t>(p);
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuMemFree_v2(CUdeviceptr address) {
  // Needs no current context, and frees a device allocation made on any device.
  return with_state("cuMemFree_v2", [&](State& s, auto&) { return release(s, address, false); });
}

FAKE_CUDA_EXPORT CUresult cuMemAllocHost_v2(void** pointer, std::size_t bytes) {
  return with_current("cuMemAllocHost_v2", [&](State& s, Device&, auto&) {
    if (pointer == nullptr || bytes == 0) return kInvalidValue;
    // Needs a current context but does not count against the device's memory.
    return allocate(s, bytes, -1, pointer);
  });
}

FAKE_CUDA_EXPORT CUresult cuMemFreeHost(void* pointer) {
  return with_state("cuMemFreeHost",
                    [&](State& s, auto&) { return release(s, reinterpret_cast<std::uintptr_t>(pointer), true); });
}

FAKE_CUDA_EXPORT CUresult cuMemsetD32_v2(CUdeviceptr destination, unsigned int value, std::size_t count) {
  return with_current("cuMemsetD32_v2", [&](State& s, Device&, auto&) {
    // count is in 32-bit words, so the checked range is count * 4 bytes.
    if (!valid_range(s, destination, count * 4, false)) return kInvalidValue;
    auto* words = reinterpret_cast<std::uint32_t*>(destination);
    std::fill(words, words + count, value);
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, std::size_t bytes) {
  return with_current("cuMemcpyHtoD_v2", [&](State& s, Device& d, auto& lock) {
    // Only the device side is checked against the allocation table.
    if (source == nullptr || !valid_range(s, destination, bytes, false)) return kInvalidValue;
    const double rate = copy_rate(d, "h2d");
    const bool move = d.spec.value("copy_data", true);
    // The settings are read under the lock, then the copy runs unlocked so copies on several
    // threads overlap. The clock still advances when copy_data is false.
    lock.unlock();
    if (move) std::memcpy(reinterpret_cast<void*>(destination), source, bytes);
    advance_clock(bytes, rate);
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, std::size_t bytes) {
  return with_current("cuMemcpyDtoH_v2", [&](State& s, Device& d, auto& lock) {
    // Mirrors cuMemcpyHtoD_v2 with the "d2h" rate.
    if (destination == nullptr || !valid_range(s, source, bytes, false)) return kInvalidValue;
    const double rate = copy_rate(d, "d2h");
    const bool move = d.spec.value("copy_data", true);
    lock.unlock();
    if (move) std::memcpy(destination, reinterpret_cast<const void*>(source), bytes);
    advance_clock(bytes, rate);
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int option_count,
                                             CUjit_option* options, void** option_values) {
  // A scripted failure still writes the JIT log, so the error path is not
  // the generic one of with_current.
  return with_state("cuModuleLoadDataEx", [&](State& s, auto&) -> CUresult {
    Device* d = current_device(s);
    if (d == nullptr || d->retained == 0) return kInvalidContext;
    if (module == nullptr || image == nullptr) return kInvalidValue;
    // The image is read as NUL-terminated text, and anything not starting with ".version" is
    // rejected as an invalid image.
    const std::string text(static_cast<const char*>(image));
    CUresult rc = scripted_device(*d, "cuModuleLoadDataEx").value_or(CUDA_SUCCESS);
    if (rc == CUDA_SUCCESS && text.rfind(".version", 0) != 0) rc = kInvalidImage;
    if (rc != CUDA_SUCCESS) {
      char* log = nullptr;
      std::size_t size = 0;
      for (unsigned int i = 0; i < option_count; ++i) {
        if (options[i] == CU_JIT_ERROR_LOG_BUFFER) log = static_cast<char*>(option_values[i]);
        // The log size arrives as an integer carried in the pointer slot of option_values.
        if (options[i] == CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES) size = reinterpret_cast<std::uintptr_t>(option_values[i]);
      }
      const std::string message = d->spec.value("jit_log", std::string());
      // Copies at most size bytes of the "jit_log" text, including its NUL when that fits.
      if (log != nullptr && size > 0) std::memcpy(log, message.c_str(), std::min(message.size() + 1, size));
      return rc;
    }
    *module = reinterpret_cast<CUmodule>(new Module());
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuModuleUnload(CUmodule module) {
  return with_state("cuModuleUnload", [&](State&, auto&) {
    // Needs no current context. Each handle from cuModuleLoadDataEx must be unloaded once.
    if (module == nullptr) return kInvalidValue;
    delete reinterpret_cast<Module*>(module);
    return CUDA_SUCCESS;
  });
}

FAKE_CUDA_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule module, const char* name) {
  return with_current("cuModuleGetFunction", [&](State&, Device&, auto&) {
    if (function == nullptr || module == nullptr || name == nullptr) return kInvalidValue;
    const std::string n(name);
    // Only the three kernel names resolve, and any other name gives kNotFound.
    Function* f = n == "mrvn_fill" ? &g_functions[0]
                  : n == "mrvn_check" ? &g_functions[1]
                  : n == "mrvn_burn"  ? &g_functions[2]
                                      : nullptr;
    if (f == nullptr) return kNotFound;
    *function = reinterpret_cast<CUfunction>(f);
    return CUDA_SUCCESS;
  });
}

#ifndef FAKE_CUDA_WITHOUT_LAUNCH
FAKE_CUDA_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                                         unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                         unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                                         void** params, void** extra) {
  return with_current("cuLaunchKernel", [&](State& s, Device& d, auto& lock) -> CUresult {
    const auto* f = reinterpret_cast<const Function*>(function);
    // Only one-dimensional grids and blocks, with no stream, shared memory or extra arguments, are
    // accepted.
    if (f < g_functions || f >= g_functions + 3 || params == nullptr || extra != nullptr || stream != nullptr ||
        shared_bytes != 0 || grid_x == 0 || grid_y != 1 || grid_z != 1 || block_x == 0 || block_y != 1 ||
        block_z != 1) {
      return kInvalidValue;
    }
    // Counted once validation passes, including when run_kernels is false.
    g_launch_count.fetch_add(1);
    // Copied so the settings stay usable after the lock is released.
    const Json spec = d.spec;
    if (!spec.value("run_kernels", true)) return CUDA_SUCCESS;
    if (f->kind == Kernel::Burn) {
      const CUdeviceptr out = *static_cast<CUdeviceptr*>(params[0]);
      const std::uint32_t iters = *static_cast<std::uint32_t*>(params[1]);
      // Each thread writes one float: 4 blocks of 256 threads need 1024 * 4 = 4096 bytes inside
      // out's allocation.
      const std::uint64_t threads = std::uint64_t{grid_x} * block_x;
      if (!valid_range(s, out, threads * 4, false)) return kIllegalAddress;
      lock.unlock();
      sleep_ms(spec, "launch_delay_ms");
      auto* values = reinterpret_cast<float*>(out);
      for (std::uint32_t t = 0; t < threads; ++t) values[t] = burn_thread(t, iters);
      return CUDA_SUCCESS;
    }
    // Fill and Check take the buffer, word count, base index, pattern and mode, and Check also
    // takes its error counter.
    const CUdeviceptr buffer = *static_cast<CUdeviceptr*>(params[0]);
    const std::uint64_t n = *static_cast<std::uint64_t*>(params[1]);
    const std::uint64_t base = *static_cast<std::uint64_t*>(params[2]);
    const std::uint32_t pattern = *static_cast<std::uint32_t*>(params[3]);
    const std::uint32_t mode = *static_cast<std::uint32_t*>(params[4]);
    if (!valid_range(s, buffer, n * 4, false)) return kIllegalAddress;
    CUdeviceptr errors = 0;
    if (f->kind == Kernel::Check) {
      errors = *static_cast<CUdeviceptr*>(params[5]);
      if (!valid_range(s, errors, 8, false)) return kIllegalAddress;
    }
    std::vector<std::uint64_t> bad;
    for (const Json& g : spec.value("bad_words", Json::array())) {
      const auto word = g.get<std::uint64_t>();
      // Bad words are global indices, and only those in [base, base + n) apply: with base 1000 and
      // n 500, word 1200 becomes local index 200.
      if (word >= base && word - base < n) bad.push_back(word - base);
    }
    lock.unlock();
    sleep_ms(spec, "launch_delay_ms");
    auto* words = reinterpret_cast<std::uint32_t*>(buffer);
    if (f->kind == Kernel::Fill) {
      for (std::uint64_t i = 0; i < n; ++i) words[i] = pattern_word(i + base, pattern, mode);
      // A Fill flips the low bit of each bad word, so a Check of the same range counts each one as
      // a mismatch.
      for (const auto i : bad) words[i] ^= 1u;  // a stuck bit
    } else {
      std::uint64_t mismatches = 0;
      for (std::uint64_t i = 0; i < n; ++i) mismatches += words[i] != pattern_word(i + base, pattern, mode);
      // Adds to the 64-bit counter atomically, so several launches can share one counter.
      __atomic_fetch_add(reinterpret_cast<std::uint64_t*>(errors), mismatches, __ATOMIC_RELAXED);
    }
    return CUDA_SUCCESS;
  });
}
#endif
