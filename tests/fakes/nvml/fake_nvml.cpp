// A stand-in for the NVIDIA Management Library, built as libnvidia-ml.so.1
// for tests. It serves the GPUs of a scenario file named by
// MRVN_FAKE_NVML_SCENARIO, read again by nvmlInit_v2 whenever the file's
// content changed. Scenario (every member optional; a missing GPU figure
// answers NVML_ERROR_NOT_SUPPORTED):
//
//   {"init_error": 9, "driver_version": "550.54.15",
//    "errors": {"nvmlDeviceGetCount_v2": 999},      // calls without a device
//    "record_file": "/tmp/x/calls",                  // writes are appended here
//    "gpus": [{
//      "name": "NVIDIA H100" (texts may be arrays of byte values), "uuid": "GPU-1", "bus_id": "00000000:17:00.0",
//      "serial": "123", "memory": {"total": 1, "used": 1, "free": 0}, "utilization": {"gpu": 1, "memory": 2},
//      "temperature": 40, "power_usage_mw": 1, "enforced_limit_mw": 1, "management_limit_mw": 1,
//      "limit_constraints_mw": [min, max],          // written limits outside it are refused (2)
//      "enforced_cap_mw": 1,                         // the enforced limit never exceeds it
//      "clocks": {"graphics": 1, "sm": 1, "memory": 1}, "max_clocks": {...}, "applications_clocks": {...},
//      "compute_capability": [9, 0], "throttle_reasons": 268,
//      "ecc": {"corrected": 1, "uncorrected": 0}, "retired_pages": {"single_bit": 1, "double_bit": 0},
//      "retired_pages_pending": 0, "pcie_replay": 0, "pcie": {"gen": 4, "gen_max": 5, "width": 16, "width_max": 16},
//      "fan_speed": 30, "memory_temp": {"type": 1, "value": 70, "status": 0}, "processes": [pid, ...],
//      "nvlinks": [{"state": 1, "remote_bus_id": "..."} | {"error": 3}],
//      "mig_parent_uuid": "GPU-0",                   // this handle is a MIG device
//      "supported_events": 8,                         // nvmlDeviceGetSupportedEventTypes
//      "errors": {"nvmlDeviceGetName": 3}}],         // per-call return codes of this GPU
//    "events": [{"gpu": 0, "type": 8, "data": 79,   // delivered in order by nvmlEventSetWait_v2
//                "uuid_error": 15}],                 // the next UUID read of that GPU fails
//    "wait_ms": 0}                                   // the longest sleep of a wait without events
//
// Events: each is delivered once (again only when the scenario text
// changes) to an event set that registered its GPU, whatever its type, so
// that unexpected types can be tested; events of other GPUs are dropped.
// Without events left a wait sleeps its timeout (at most wait_ms when
// given) and answers NVML_ERROR_TIMEOUT. nvmlInit_v2 and nvmlShutdown are counted as NVML
// counts them: the last shutdown uninitialises the library.
//
// Calls: mrvn_fake_nvml_call_count() gives how many NVML calls were made
// (for benchmarks).
//
// Recorded lines: "<function> <index> <arguments...>" for the four writes,
// "nvmlDeviceGetComputeRunningProcesses_v3 <index> <buffer size>" for a
// call that passes a buffer, "nvmlDeviceRegisterEvents <index> <mask>",
// "nvmlEventSetFree" and "nvmlShutdown".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/nvml_api.hpp"

// Answers the NVML entry points declared in gpu/nvml_entry_points.def from a JSON scenario,
// keeping one process-wide State behind a mutex that every call takes through state(). nvmlInit_v2
// loads the scenario into Device records whose addresses serve as device handles; listed GPUs come
// first, so an NVML index is also a position in the vector, and MIG parents are appended after
// them as hidden records reachable only from their MIG child. Device calls go through with_device,
// which checks initialisation, the handle and any scripted error before a body reads the Device's
// own JSON copy. Writes change that copy in place and append lines to the record file, and event
// waits walk the scenario's event list with one cursor shared by all event sets. Calls other than
// nvmlInit_v2, nvmlEventSetFree and the call counter answer NVML_ERROR_UNINITIALIZED until
// nvmlInit_v2 succeeds.
#define FAKE_NVML_EXPORT extern "C" __attribute__((visibility("default")))

// The worker's entry points, declared from its list: a definition below with
// another signature does not compile.
#define MRVN_NVML_ENTRY(name, member, params) FAKE_NVML_EXPORT nvmlReturn_t name params;
#include "gpu/nvml_entry_points.def"
#undef MRVN_NVML_ENTRY

namespace {

using Json = nlohmann::json;

// One GPU as the calls see it; its handle is its address inside State::devices.
struct Device {
  // A copy of the GPU's scenario object, so power-limit writes change it without touching
  // State::scenario; a hidden parent's copy holds only "uuid", so most reads on it answer
  // NVML_ERROR_NOT_SUPPORTED and no errors can be scripted for it.
  Json spec;
  // Position among the listed GPUs, used in recorded lines and event matching; hidden parents keep
  // 0, so a line recorded for a parent shows index 0.
  unsigned int index = 0;
  bool hidden = false;  // a MIG parent that has no index of its own
  // Set by a delivered event with "uuid_error" and consumed by the next nvmlDeviceGetUUID on this
  // device, which then answers it once.
  std::optional<nvmlReturn_t> next_uuid_error;
};

// All shared state; every member is read and written only while mutex is held.
struct State {
  std::mutex mutex;
  // The text the devices were built from; an equal text on the next nvmlInit_v2 keeps the devices
  // and any values written into them.
  std::string loaded_text;
  // False before the first load, after an init_error and after the last shutdown; almost every
  // entry point answers NVML_ERROR_UNINITIALIZED while it is false.
  bool loaded = false;
  Json scenario = Json::object();
  std::vector<Device> devices;  // listed GPUs first, then hidden parents
  // How many entries at the front of devices are listed GPUs; indices and UUID lookups never reach
  // past it, which keeps hidden parents out of enumeration.
  unsigned int listed = 0;
  unsigned int initialised = 0;  // nvmlInit_v2 calls not yet shut down
  // Kept apart from loaded_text because shutdown and init_error clear loaded_text only:
  // re-initialising with the same text continues the event cursor instead of delivering the events
  // again.
  std::string events_text;       // the scenario whose events are being delivered
  // Cursor into the scenario's "events" array, shared by every event set; an event passed over for
  // one set is gone for all of them.
  std::size_t next_event = 0;
};

// Relaxed ordering suffices because the counter is only read as a total and orders no other data.
std::atomic<std::uint64_t> g_calls{0};

// Every entry point takes the state exactly once, which counts the call.
State& state() {
  // A function-local static is constructed once, on first use, even when threads race to it.
  static State s;
  // mrvn_fake_nvml_call_count reads g_calls without calling state(), so querying the count does
  // not change it.
  g_calls.fetch_add(1, std::memory_order_relaxed);
  return s;
}

// A file that cannot be opened yields an empty string, which later fails to parse as JSON.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads the file named by MRVN_FAKE_NVML_SCENARIO and rebuilds the devices only when nothing is
// loaded or the text differs from the loaded one; the caller holds the mutex.
nvmlReturn_t load_scenario(State& s) {
  const char* path = std::getenv("MRVN_FAKE_NVML_SCENARIO");
  if (path == nullptr) return NVML_ERROR_DRIVER_NOT_LOADED;
  std::string text = read_file(path);
  // Returning early keeps the Device records, so handles already given out stay valid and written
  // limits and pending UUID errors survive a repeated nvmlInit_v2.
  if (s.loaded && text == s.loaded_text) return NVML_SUCCESS;
  // The event cursor restarts only on text it has not seen, and this happens before parsing, so
  // even a text that fails to parse resets it.
  if (text != s.events_text) {
    s.events_text = text;
    s.next_event = 0;
  }
  Json scenario = Json::parse(text, nullptr, false);
  // With the parse discarded or a non-object top level the call fails and the previously loaded
  // scenario, devices and loaded flag stay as they were.
  if (scenario.is_discarded() || !scenario.is_object()) return NVML_ERROR_UNKNOWN;
  s.scenario = std::move(scenario);
  s.loaded_text = std::move(text);
  s.loaded = true;
  s.devices.clear();
  // value() returns a copy, so each Device below receives its own copy of its GPU object.
  const Json gpus = s.scenario.value("gpus", Json::array());
  s.listed = static_cast<unsigned int>(gpus.size());
  // At most one hidden parent is added per listed GPU, so 2n entries cover the whole vector built
  // below.
  s.devices.reserve(gpus.size() * 2);
  for (unsigned int i = 0; i < gpus.size(); ++i) s.devices.push_back(Device{gpus[i], i, false});
  // Parents are appended after every listed GPU so that indices 0..listed-1 stay the listed ones;
  // two MIG GPUs naming the same parent produce two hidden records, and lookups find the first.
  for (unsigned int i = 0; i < gpus.size(); ++i) {
    if (gpus[i].contains("mig_parent_uuid")) {
      s.devices.push_back(Device{Json{{"uuid", gpus[i]["mig_parent_uuid"]}}, 0, true});
    }
  }
  return NVML_SUCCESS;
}

// Accepts only a pointer that lies inside the current devices vector; any other pointer, including
// null, yields nullptr, which callers turn into NVML_ERROR_INVALID_ARGUMENT.
Device* device_of(State& s, nvmlDevice_t handle) {
  auto* p = reinterpret_cast<Device*>(handle);
  if (s.devices.empty() || p < s.devices.data() || p >= s.devices.data() + s.devices.size()) return nullptr;
  return p;
}

// The opaque NVML handle type carries the Device's address unchanged; device_of converts it back.
nvmlDevice_t handle_of(Device& d) { return reinterpret_cast<nvmlDevice_t>(&d); }

// A scripted return code for `fn`, on the device or globally.
std::optional<nvmlReturn_t> scripted(const Json& owner, const char* fn) {
  // Owner is either the whole scenario, for calls without a device, or a GPU object; a scripted
  // code is answered instead of the call's normal behaviour.
  if (!owner.contains("errors")) return std::nullopt;
  const Json& errors = owner["errors"];
  if (!errors.contains(fn)) return std::nullopt;
  return errors[fn].get<nvmlReturn_t>();
}

// Opens the file in append mode for each line, so lines from successive calls and processes
// accumulate; without "record_file" nothing is written.
void record(State& s, const std::string& line) {
  if (!s.scenario.contains("record_file")) return;
  std::ofstream out(s.scenario["record_file"].get<std::string>(), std::ios::app);
  out << line << '\n';
}

// A text member: a JSON string, or an array of byte values for texts that
// are not UTF-8.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string bytes;
  for (const auto& b : value) bytes.push_back(static_cast<char>(b.get<unsigned int>()));
  return bytes;
}

// Copies the text with its terminating zero, so the buffer must hold one more byte than the text:
// "GPU-1" needs length 6, and length 5 answers NVML_ERROR_INSUFFICIENT_SIZE with the buffer
// untouched.
nvmlReturn_t copy_text(const std::string& text, char* buffer, unsigned int length) {
  if (buffer == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (text.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return NVML_SUCCESS;
}

// Runs `body(device)` under the state lock after the handle and scripted
// error checks.
template <class F>
nvmlReturn_t with_device(nvmlDevice_t handle, const char* fn, F&& body) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return NVML_ERROR_UNINITIALIZED;
  Device* d = device_of(s, handle);
  if (d == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (auto rc = scripted(d->spec, fn)) return *rc;
  return body(s, *d);
}

template <class T>
nvmlReturn_t member(const Json& spec, const char* key, T* out) {
  if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (!spec.contains(key)) return NVML_ERROR_NOT_SUPPORTED;
  *out = spec[key].get<T>();
  return NVML_SUCCESS;
}

template <class T>
nvmlReturn_t member2(const Json& spec, const char* key, const char* sub, T* out) {
  if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  if (!spec.contains(key) || !spec[key].contains(sub)) return NVML_ERROR_NOT_SUPPORTED;
  *out = spec[key][sub].get<T>();
  return NVML_SUCCESS;
}

// Maps a clock type to its key inside "clocks", "max_clocks" or "applications_clocks"; any other
// type yields "none", which then answers NVML_ERROR_NOT_SUPPORTED unless a scenario uses that key.
const char* clock_key(nvmlClockType_t type) {
  switch (type) {
    case NVML_CLOCK_GRAPHICS:
      return "graphics";
    case NVML_CLOCK_SM:
      return "sm";
    case NVML_CLOCK_MEM:
      return "memory";
    default:
      return "none";
  }
}

// The structure is zeroed first, so numeric PCI fields stay 0 and each bus-id string is cut to one
// byte less than its array, keeping a terminating zero even for an overlong id.
nvmlReturn_t pci_info(const std::string& bus_id, nvmlPciInfo_t* pci) {
  if (pci == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  *pci = nvmlPciInfo_t{};
  std::memcpy(pci->busId, bus_id.data(), std::min(bus_id.size(), sizeof pci->busId - 1));
  std::memcpy(pci->busIdLegacy, bus_id.data(), std::min(bus_id.size(), sizeof pci->busIdLegacy - 1));
  return NVML_SUCCESS;
}

}  // namespace

FAKE_NVML_EXPORT std::uint64_t mrvn_fake_nvml_call_count() { return g_calls.load(std::memory_order_relaxed); }

// Loads or reloads the scenario and counts a successful initialisation; load failures return
// before the count changes.
FAKE_NVML_EXPORT nvmlReturn_t nvmlInit_v2() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (auto rc = load_scenario(s); rc != NVML_SUCCESS) return rc;
  // The scenario is loaded and then marked unloaded, so the next nvmlInit_v2 rereads the file and
  // rebuilds the devices even if the text is unchanged, and the failed call is not counted.
  if (s.scenario.contains("init_error")) {
    const auto rc = s.scenario["init_error"].get<nvmlReturn_t>();
    s.loaded = false;
    s.loaded_text.clear();
    return rc;
  }
  ++s.initialised;
  return NVML_SUCCESS;
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlShutdown() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // A shutdown without a matching successful init answers NVML_ERROR_UNINITIALIZED and records
  // nothing.
  if (!s.loaded || s.initialised == 0) return NVML_ERROR_UNINITIALIZED;
  // Recorded before the scripted check, so a shutdown scripted to fail still leaves its line.
  record(s, "nvmlShutdown");
  if (auto rc = scripted(s.scenario, "nvmlShutdown")) return *rc;
  // Only the shutdown matching the last outstanding init unloads; after it the next nvmlInit_v2
  // rebuilds the devices, dropping values written by the power-limit setter.
  if (--s.initialised == 0) {
    s.loaded = false;
    s.loaded_text.clear();
  }
  return NVML_SUCCESS;
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return NVML_ERROR_UNINITIALIZED;
  if (auto rc = scripted(s.scenario, "nvmlSystemGetDriverVersion")) return *rc;
  if (!s.scenario.contains("driver_version")) return NVML_ERROR_NOT_SUPPORTED;
  return copy_text(s.scenario["driver_version"].get<std::string>(), version, length);
}

// The scripted check comes before the null check, so a scripted code is answered even for a null
// pointer.
FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return NVML_ERROR_UNINITIALIZED;
  if (auto rc = scripted(s.scenario, "nvmlDeviceGetCount_v2")) return *rc;
  // Only listed GPUs are counted; hidden MIG parents are not.
  if (count == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  *count = s.listed;
  return NVML_SUCCESS;
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return NVML_ERROR_UNINITIALIZED;
  // An index past the listed GPUs is refused, which keeps hidden parents out of reach by index.
  if (device == nullptr || index >= s.listed) return NVML_ERROR_INVALID_ARGUMENT;
  if (auto rc = scripted(s.devices[index].spec, "nvmlDeviceGetHandleByIndex_v2")) return *rc;
  *device = handle_of(s.devices[index]);
  return NVML_SUCCESS;
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return NVML_ERROR_UNINITIALIZED;
  if (uuid == nullptr || device == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  // Searches only the listed GPUs, so a hidden parent's UUID answers NVML_ERROR_NOT_FOUND; the
  // first GPU with a matching UUID wins.
  for (unsigned int i = 0; i < s.listed; ++i) {
    Device& d = s.devices[i];
    // value() yields an empty string for a GPU without "uuid", so such a GPU never matches a
    // non-empty request.
    if (d.spec.value("uuid", std::string()) == uuid) {
      // The scripted error belongs to the GPU that matched, so it only fires for a lookup of that
      // UUID.
      if (auto rc = scripted(d.spec, "nvmlDeviceGetHandleByUUID")) return *rc;
      *device = handle_of(d);
      return NVML_SUCCESS;
    }
  }
  return NVML_ERROR_NOT_FOUND;
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
  return with_device(device, "nvmlDeviceGetName", [&](State&, Device& d) {
    if (!d.spec.contains("name")) return NVML_ERROR_NOT_SUPPORTED;
    return copy_text(text_of(d.spec["name"]), name, length);
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  return with_device(device, "nvmlDeviceGetUUID", [&](State&, Device& d) {
    // A pending error from a delivered event is answered once, before the normal read, and cleared
    // so the following read succeeds again.
    if (d.next_uuid_error) {
      const nvmlReturn_t rc = *d.next_uuid_error;
      d.next_uuid_error.reset();
      return rc;
    }
    if (!d.spec.contains("uuid")) return NVML_ERROR_NOT_SUPPORTED;
    return copy_text(text_of(d.spec["uuid"]), uuid, length);
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* serial, unsigned int length) {
  return with_device(device, "nvmlDeviceGetSerial", [&](State&, Device& d) {
    if (!d.spec.contains("serial")) return NVML_ERROR_NOT_SUPPORTED;
    return copy_text(text_of(d.spec["serial"]), serial, length);
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
  return with_device(device, "nvmlDeviceGetMemoryInfo_v2", [&](State&, Device& d) {
    if (memory == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // The caller must set version to nvmlMemory_v2 before the call; any other value is refused
    // before the scenario is consulted.
    if (memory->version != nvmlMemory_v2) return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    if (!d.spec.contains("memory")) return NVML_ERROR_NOT_SUPPORTED;
    const Json& m = d.spec["memory"];
    // Fields missing inside "memory" read as 0, so a scenario may give only some of them.
    memory->total = m.value("total", 0ull);
    memory->reserved = m.value("reserved", 0ull);
    memory->free = m.value("free", 0ull);
    memory->used = m.value("used", 0ull);
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
  return with_device(device, "nvmlDeviceGetUtilizationRates", [&](State&, Device& d) {
    if (utilization == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    if (!d.spec.contains("utilization")) return NVML_ERROR_NOT_SUPPORTED;
    utilization->gpu = d.spec["utilization"].value("gpu", 0u);
    utilization->memory = d.spec["utilization"].value("memory", 0u);
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                                                       unsigned int* temp) {
  return with_device(device, "nvmlDeviceGetTemperature", [&](State&, Device& d) {
    // Only the GPU sensor is served; other sensors are refused whatever the scenario holds.
    if (sensor != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
    return member(d.spec, "temperature", temp);
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
  return with_device(device, "nvmlDeviceGetPowerUsage",
                     [&](State&, Device& d) { return member(d.spec, "power_usage_mw", power); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* limit) {
  return with_device(device, "nvmlDeviceGetEnforcedPowerLimit",
                     [&](State&, Device& d) { return member(d.spec, "enforced_limit_mw", limit); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t device, unsigned int* limit) {
  return with_device(device, "nvmlDeviceGetPowerManagementLimit",
                     [&](State&, Device& d) { return member(d.spec, "management_limit_mw", limit); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementLimitConstraints(nvmlDevice_t device, unsigned int* min_limit,
                                                                           unsigned int* max_limit) {
  return with_device(device, "nvmlDeviceGetPowerManagementLimitConstraints", [&](State&, Device& d) {
    if (min_limit == nullptr || max_limit == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // The constraint array is read as [min, max], the same order the power-limit setter checks
    // against.
    if (!d.spec.contains("limit_constraints_mw")) return NVML_ERROR_NOT_SUPPORTED;
    *min_limit = d.spec["limit_constraints_mw"][0].get<unsigned int>();
    *max_limit = d.spec["limit_constraints_mw"][1].get<unsigned int>();
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
  return with_device(device, "nvmlDeviceGetClockInfo",
                     [&](State&, Device& d) { return member2(d.spec, "clocks", clock_key(type), clock); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                                        unsigned int* clock) {
  return with_device(device, "nvmlDeviceGetMaxClockInfo",
                     [&](State&, Device& d) { return member2(d.spec, "max_clocks", clock_key(type), clock); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetApplicationsClock(nvmlDevice_t device, nvmlClockType_t type,
                                                             unsigned int* clock) {
  return with_device(device, "nvmlDeviceGetApplicationsClock",
                     [&](State&, Device& d) { return member2(d.spec, "applications_clocks", clock_key(type), clock); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
  return with_device(device, "nvmlDeviceGetPciInfo_v3", [&](State&, Device& d) {
    // A bus id may be given as bytes, like the other texts, and pci_info cuts it to fit.
    if (!d.spec.contains("bus_id")) return NVML_ERROR_NOT_SUPPORTED;
    return pci_info(text_of(d.spec["bus_id"]), pci);
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major, int* minor) {
  return with_device(device, "nvmlDeviceGetCudaComputeCapability", [&](State&, Device& d) {
    if (major == nullptr || minor == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    if (!d.spec.contains("compute_capability")) return NVML_ERROR_NOT_SUPPORTED;
    *major = d.spec["compute_capability"][0].get<int>();
    *minor = d.spec["compute_capability"][1].get<int>();
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceIsMigDeviceHandle(nvmlDevice_t device, unsigned int* is_mig) {
  return with_device(device, "nvmlDeviceIsMigDeviceHandle", [&](State&, Device& d) {
    if (is_mig == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *is_mig = d.spec.contains("mig_parent_uuid") ? 1 : 0;
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetDeviceHandleFromMigDeviceHandle(nvmlDevice_t mig, nvmlDevice_t* parent) {
  // Resolves the child's parent UUID to the hidden record made for it at load time; a listed GPU
  // with the same UUID is never returned.
  return with_device(mig, "nvmlDeviceGetDeviceHandleFromMigDeviceHandle", [&](State& s, Device& d) {
    if (parent == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // A handle that is not a MIG device is refused, as in NVML, rather than answered with itself.
    if (!d.spec.contains("mig_parent_uuid")) return NVML_ERROR_INVALID_ARGUMENT;
    const auto uuid = d.spec["mig_parent_uuid"].get<std::string>();
    for (Device& p : s.devices) {
      if (p.hidden && p.spec.value("uuid", std::string()) == uuid) {
        *parent = handle_of(p);
        return NVML_SUCCESS;
      }
    }
    return NVML_ERROR_NOT_FOUND;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link,
                                                       nvmlEnableState_t* is_active) {
  return with_device(device, "nvmlDeviceGetNvLinkState", [&](State&, Device& d) {
    if (is_active == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // Links are numbered by their position in "nvlinks"; a link past the array answers
    // NVML_ERROR_NOT_SUPPORTED.
    const Json links = d.spec.value("nvlinks", Json::array());
    if (link >= links.size()) return NVML_ERROR_NOT_SUPPORTED;
    // A link entry with "error" answers that code instead of a state, so single links can be made
    // to fail.
    if (links[link].contains("error")) return links[link]["error"].get<nvmlReturn_t>();
    *is_active = links[link].value("state", 0);
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetNvLinkRemotePciInfo_v2(nvmlDevice_t device, unsigned int link,
                                                                  nvmlPciInfo_t* pci) {
  return with_device(device, "nvmlDeviceGetNvLinkRemotePciInfo_v2", [&](State&, Device& d) {
    const Json links = d.spec.value("nvlinks", Json::array());
    // Unlike the state read, an "error" entry here has no effect: a link without "remote_bus_id"
    // answers NVML_ERROR_NOT_SUPPORTED.
    if (link >= links.size() || !links[link].contains("remote_bus_id")) return NVML_ERROR_NOT_SUPPORTED;
    return pci_info(links[link]["remote_bus_id"].get<std::string>(), pci);
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device,
                                                                        unsigned long long* reasons) {
  return with_device(device, "nvmlDeviceGetCurrentClocksThrottleReasons",
                     [&](State&, Device& d) { return member(d.spec, "throttle_reasons", reasons); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                                          nvmlEccCounterType_t counter_type,
                                                          unsigned long long* count) {
  return with_device(device, "nvmlDeviceGetTotalEccErrors", [&](State&, Device& d) {
    // Only aggregate counters are served; volatile counters are refused.
    if (counter_type != NVML_AGGREGATE_ECC) return NVML_ERROR_INVALID_ARGUMENT;
    // Every error type other than corrected reads the "uncorrected" figure.
    const char* key = error_type == NVML_MEMORY_ERROR_TYPE_CORRECTED ? "corrected" : "uncorrected";
    return member2(d.spec, "ecc", key, count);
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetRetiredPages(nvmlDevice_t device, nvmlPageRetirementCause_t cause,
                                                        unsigned int* page_count, unsigned long long* addresses) {
  return with_device(device, "nvmlDeviceGetRetiredPages", [&](State&, Device& d) {
    if (page_count == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // Every cause other than multiple single-bit errors reads the "double_bit" figure.
    const char* key = cause == NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS ? "single_bit" : "double_bit";
    unsigned int pages = 0;
    if (auto rc = member2(d.spec, "retired_pages", key, &pages); rc != NVML_SUCCESS) return rc;
    // The caller's *page_count is its buffer capacity on entry; it is replaced by the real count
    // even when the capacity is too small, so a caller can size a second call.
    const unsigned int room = *page_count;
    *page_count = pages;
    if (room < pages) return NVML_ERROR_INSUFFICIENT_SIZE;
    // Addresses are synthesised as multiples of 0x1000: three pages give 0x1000, 0x2000 and
    // 0x3000; a null address array returns the count only.
    for (unsigned int i = 0; i < pages && addresses != nullptr; ++i) addresses[i] = 0x1000ull * (i + 1);
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device,
                                                                     nvmlEnableState_t* is_pending) {
  return with_device(device, "nvmlDeviceGetRetiredPagesPendingStatus",
                     [&](State&, Device& d) { return member(d.spec, "retired_pages_pending", is_pending); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int* value) {
  return with_device(device, "nvmlDeviceGetPcieReplayCounter",
                     [&](State&, Device& d) { return member(d.spec, "pcie_replay", value); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned int* count,
                                                                      nvmlProcessInfo_t* infos) {
  return with_device(device, "nvmlDeviceGetComputeRunningProcesses_v3", [&](State& s, Device& d) {
    if (count == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    const Json pids = d.spec.value("processes", Json::array());
    if (infos != nullptr) {
      // Only a call that passes a buffer is recorded, with the capacity the caller gave before it
      // is overwritten.
      record(s, "nvmlDeviceGetComputeRunningProcesses_v3 " + std::to_string(d.index) + " " + std::to_string(*count));
    }
    // Two-call pattern: with two pids and *count 0 the call sets *count to 2 and answers
    // NVML_ERROR_INSUFFICIENT_SIZE; a second call with capacity 2 fills the buffer.
    const unsigned int room = *count;
    *count = static_cast<unsigned int>(pids.size());
    if (room < pids.size()) return NVML_ERROR_INSUFFICIENT_SIZE;
    for (unsigned int i = 0; i < pids.size(); ++i) {
      // Each entry takes its pid from the scenario and reports 1 MiB (1 << 20 bytes) of used
      // memory.
      infos[i] = nvmlProcessInfo_t{pids[i].get<unsigned int>(), 1ull << 20, 0xFFFFFFFFu, 0xFFFFFFFFu};
    }
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int values_count,
                                                       nvmlFieldValue_t* values) {
  return with_device(device, "nvmlDeviceGetFieldValues", [&](State&, Device& d) {
    // Per-field results go into each entry's nvmlReturn, and the call itself succeeds even when
    // every field is unsupported.
    if (values == nullptr || values_count < 0) return NVML_ERROR_INVALID_ARGUMENT;
    for (int i = 0; i < values_count; ++i) {
      nvmlFieldValue_t& v = values[i];
      v.timestamp = 1;
      v.latencyUsec = 0;
      // Only the memory-temperature field is served, and only when the GPU has "memory_temp";
      // every other field id is marked NVML_ERROR_NOT_SUPPORTED.
      if (v.fieldId != NVML_FI_DEV_MEMORY_TEMP || !d.spec.contains("memory_temp")) {
        v.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
        continue;
      }
      const Json& t = d.spec["memory_temp"];
      // "status" scripts the per-field result independently of the value, so a field can fail
      // while the call succeeds.
      v.nvmlReturn = t.value("status", NVML_SUCCESS);
      v.valueType = t.value("type", NVML_VALUE_TYPE_UNSIGNED_INT);
      // Zeroing the whole union first leaves no stale bytes above a narrower member written below.
      v.value.ullVal = 0;
      switch (v.valueType) {
        case NVML_VALUE_TYPE_DOUBLE:
          v.value.dVal = t["value"].get<double>();
          break;
        case NVML_VALUE_TYPE_UNSIGNED_INT:
        // Unsigned-long values are written through uiVal, so only the low 32 bits of the union are
        // set.
        case NVML_VALUE_TYPE_UNSIGNED_LONG:
          v.value.uiVal = t["value"].get<unsigned int>();
          break;
        case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
          v.value.ullVal = t["value"].get<unsigned long long>();
          break;
        // Signed long long and any type not listed above read the value as signed long long.
        default:
          v.value.sllVal = t["value"].get<long long>();
          break;
      }
    }
    return NVML_SUCCESS;
  });
}

// Defines one PCIe getter per name; #fn turns the function name into the key used for scripted
// errors, so errors are scripted under each getter's own name.
#define FAKE_NVML_PCIE(fn, key)                                                                              \
  FAKE_NVML_EXPORT nvmlReturn_t fn(nvmlDevice_t device, unsigned int* value) {                               \
    return with_device(device, #fn, [&](State&, Device& d) { return member2(d.spec, "pcie", key, value); }); \
  }
FAKE_NVML_PCIE(nvmlDeviceGetCurrPcieLinkGeneration, "gen")
FAKE_NVML_PCIE(nvmlDeviceGetMaxPcieLinkGeneration, "gen_max")
FAKE_NVML_PCIE(nvmlDeviceGetCurrPcieLinkWidth, "width")
FAKE_NVML_PCIE(nvmlDeviceGetMaxPcieLinkWidth, "width_max")

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed_v2(nvmlDevice_t device, unsigned int fan, unsigned int* speed) {
  return with_device(device, "nvmlDeviceGetFanSpeed_v2", [&](State&, Device& d) {
    // Only fan 0 exists; any other fan index is refused.
    if (fan != 0) return NVML_ERROR_INVALID_ARGUMENT;
    return member(d.spec, "fan_speed", speed);
  });
}

// Only records the request; no scenario figure changes.
FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceSetPersistenceMode(nvmlDevice_t device, nvmlEnableState_t mode) {
  return with_device(device, "nvmlDeviceSetPersistenceMode", [&](State& s, Device& d) {
    record(s, "nvmlDeviceSetPersistenceMode " + std::to_string(d.index) + " " + std::to_string(mode));
    return NVML_SUCCESS;
  });
}

#ifndef FAKE_NVML_WITHOUT_LOCKED_CLOCKS
// When FAKE_NVML_WITHOUT_LOCKED_CLOCKS is defined at build time, this entry point is not defined
// or exported by the library.
FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned int min_mhz,
                                                           unsigned int max_mhz) {
  return with_device(device, "nvmlDeviceSetGpuLockedClocks", [&](State& s, Device& d) {
    record(s, "nvmlDeviceSetGpuLockedClocks " + std::to_string(d.index) + " " + std::to_string(min_mhz) + " " +
                  std::to_string(max_mhz));
    return NVML_SUCCESS;
  });
}
#endif

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) {
  return with_device(device, "nvmlDeviceResetGpuLockedClocks", [&](State& s, Device& d) {
    record(s, "nvmlDeviceResetGpuLockedClocks " + std::to_string(d.index));
    return NVML_SUCCESS;
  });
}

// Records first, so a refused limit still leaves its line, then checks the range and updates only
// figures the scenario already has, which keep answering NVML_ERROR_NOT_SUPPORTED otherwise.
FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceSetPowerManagementLimit(nvmlDevice_t device, unsigned int limit) {
  return with_device(device, "nvmlDeviceSetPowerManagementLimit", [&](State& s, Device& d) {
    record(s, "nvmlDeviceSetPowerManagementLimit " + std::to_string(d.index) + " " + std::to_string(limit));
    // As NVML does, a limit outside the card's range is refused.
    if (d.spec.contains("limit_constraints_mw") && (limit < d.spec["limit_constraints_mw"][0].get<unsigned int>() ||
                                                    limit > d.spec["limit_constraints_mw"][1].get<unsigned int>())) {
      // With limit_constraints_mw [100000, 300000], asking for 350000 returns here after recording
      // and changes nothing.
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    // A card may hold a lower cap of its own than the one asked for.
    unsigned int enforced = limit;
    // With enforced_cap_mw 250000, asking for 280000 stores 280000 as the management limit and
    // 250000 as the enforced one.
    if (d.spec.contains("enforced_cap_mw")) enforced = std::min(limit, d.spec["enforced_cap_mw"].get<unsigned int>());
    // The update lives in the Device's copy, so it holds until the devices are rebuilt by a
    // changed scenario text or an init after the last shutdown.
    if (d.spec.contains("management_limit_mw")) d.spec["management_limit_mw"] = limit;
    if (d.spec.contains("enforced_limit_mw")) d.spec["enforced_limit_mw"] = enforced;
    return NVML_SUCCESS;
  });
}

// ---- Events ----------------------------------------------------------------

struct nvmlEventSet_st {
  // One entry per nvmlDeviceRegisterEvents call, duplicates kept, holding the GPU's index and the
  // mask it asked for.
  std::vector<std::pair<unsigned int, unsigned long long>> registrations;  // GPU index, mask
};

FAKE_NVML_EXPORT nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t* set) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) return NVML_ERROR_UNINITIALIZED;
  if (auto rc = scripted(s.scenario, "nvmlEventSetCreate")) return *rc;
  if (set == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  *set = new nvmlEventSet_st();
  return NVML_SUCCESS;
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Works without an initialised library, so a set can still be freed after shutdown.
  if (set == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
  record(s, "nvmlEventSetFree");
  delete set;
  return NVML_SUCCESS;
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceGetSupportedEventTypes(nvmlDevice_t device, unsigned long long* types) {
  return with_device(device, "nvmlDeviceGetSupportedEventTypes",
                     [&](State&, Device& d) { return member(d.spec, "supported_events", types); });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long types,
                                                       nvmlEventSet_t set) {
  return with_device(device, "nvmlDeviceRegisterEvents", [&](State& s, Device& d) {
    if (set == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    record(s, "nvmlDeviceRegisterEvents " + std::to_string(d.index) + " " + std::to_string(types));
    // A hidden parent registers under index 0, the index it carries.
    set->registrations.emplace_back(d.index, types);
    return NVML_SUCCESS;
  });
}

FAKE_NVML_EXPORT nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t* data, unsigned int timeoutms) {
  unsigned int sleep_ms = 0;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.loaded) return NVML_ERROR_UNINITIALIZED;
    if (set == nullptr || data == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    if (auto rc = scripted(s.scenario, "nvmlEventSetWait_v2")) return *rc;
    const Json events = s.scenario.value("events", Json::array());
    // Every event examined moves the shared cursor, so events skipped here for an unregistered or
    // unlisted GPU are never delivered to any set later.
    while (s.next_event < events.size()) {
      const Json& e = events[s.next_event++];
      const unsigned int gpu = e.value("gpu", 0u);
      const bool registered = std::any_of(set->registrations.begin(), set->registrations.end(),
                                          [gpu](const auto& r) { return r.first == gpu; });
      // The GPU number is checked against the listed GPUs before it is used as an index into
      // devices.
      if (!registered || gpu >= s.listed) continue;
      Device& d = s.devices[gpu];
      // Set before the event is returned, so the caller's next UUID read of that GPU already sees
      // the error.
      if (e.contains("uuid_error")) d.next_uuid_error = e["uuid_error"].get<nvmlReturn_t>();
      *data = nvmlEventData_t{handle_of(d), e.value("type", 0ull), e.value("data", 0ull), 0xFFFFFFFFu, 0xFFFFFFFFu};
      return NVML_SUCCESS;
    }
    // wait_ms defaults to the timeout, so without it a wait sleeps the full timeout; with timeout
    // 1000 and wait_ms 0 the call returns NVML_ERROR_TIMEOUT at once.
    sleep_ms = std::min(timeoutms, s.scenario.value("wait_ms", timeoutms));
  }
  // The sleep happens after the lock is released, so other threads' calls proceed while this one
  // waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  return NVML_ERROR_TIMEOUT;
}
