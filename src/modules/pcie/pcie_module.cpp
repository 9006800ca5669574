/*
 * Implements the "pcie" worker module and its two commands. cmd:pcie_aer builds the sysfs AER
 * report on the blocking pool. cmd:pcie_bandwidth reads GPU details on the blocking pool, picks
 * the requested GPUs, marks those already using memory as busy and runs the bandwidth test through
 * measure_pcie_bandwidth. Bandwidth failures come back as an ordinary reply carrying "error", not
 * as a module error. When the options supply no test, the constructor installs the libcuda test
 * timed on the options' clock.
 */
#include "modules/pcie/pcie_module.hpp"

#include <array>
#include <span>
#include <string_view>

#include "runtime/blocking_pool.hpp"

namespace mrvn::pcie {
namespace {

namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

constexpr std::string_view kAer = "cmd:pcie_aer";
constexpr std::string_view kBandwidth = "cmd:pcie_bandwidth";
constexpr std::array<std::string_view, 2> kCommands{kAer, kBandwidth};

// A bandwidth reply that carries a failure.
json::Value bandwidth_failure(std::string error) {
  // Same shape as a success reply but with an empty "image" and no results.
  json::Value reply = json::Value::object();
  reply["image"] = "";
  reply["results"] = json::Value::array();
  reply["error"] = std::move(error);
  return reply;
}

// The GPUs named by the integer elements of `gpuIds`, or every GPU when it
// names none. An integer beyond the index range names no GPU.
std::vector<std::uint32_t> requested_indices(const json::Value& payload, const std::vector<gpu::GpuDetails>& details) {
  std::vector<std::uint32_t> indices;
  // named turns true on any integer element, even one as_u32 rejects. E.g. gpuIds [3, "x"] gives
  // [3], while ["x"] or [] gives every GPU in details.
  bool named = false;
  if (payload.is_object()) {
    const auto ids = payload.find("gpuIds");
    if (ids != payload.end() && ids->is_array()) {
      for (const auto& id : *ids) {
        if (!id.is_number_integer()) continue;
        named = true;
        if (const auto index = json::as_u32(id)) indices.push_back(*index);
      }
    }
  }
  if (!named) {
    for (const auto& d : details) indices.push_back(d.index);
  }
  return indices;
}

json::Value result_json(const BandwidthResult& r, bool under_load) {
  json::Value o = json::Value::object();
  o["gpu"] = r.index;
  if (r.h2d_gbps) o["h2d_gbps"] = *r.h2d_gbps;
  if (r.d2h_gbps) o["d2h_gbps"] = *r.d2h_gbps;
  // Link generation and width appear only when the test saw the link under load.
  if (r.link_under_load) {
    o["link_gen_under_load"] = r.link_under_load->first;
    o["link_width_under_load"] = r.link_under_load->second;
  }
  // "under_load" is omitted rather than false for idle GPUs.
  if (under_load) o["under_load"] = true;
  if (r.error) o["error"] = *r.error;
  return o;
}

json::Value bandwidth_reply(const std::vector<BandwidthResult>& results, const std::set<std::uint32_t>& busy) {
  json::Value list = json::Value::array();
  bool measured = false;
  const std::string* first_error = nullptr;
  for (const auto& r : results) {
    list.push_back(result_json(r, busy.contains(r.index)));
    // The reply counts as measured when any result has either direction's figure.
    measured = measured || r.h2d_gbps || r.d2h_gbps;
    if (first_error == nullptr && r.error) first_error = &*r.error;
  }
  json::Value reply = json::Value::object();
  reply["image"] = "in-process (libcuda)";
  reply["results"] = std::move(list);
  // "isolated" is true only when no requested GPU was busy before the test.
  reply["isolated"] = busy.empty();
  // E.g. two unmeasured results where only the second has error "x" give reply error "x"; with no
  // errors the generic text is used.
  if (!measured) reply["error"] = first_error != nullptr ? *first_error : "no GPU produced a bandwidth measurement";
  return reply;
}

json::Value aer_report(gpu::GpuBackendPtr backend, std::filesystem::path devices_root) {
  return pcie_aer_report(*backend, devices_root);
}

gpu::GpuResult<std::vector<gpu::GpuDetails>> read_details(gpu::GpuBackendPtr backend) {
  return backend->gpu_details();
}

class PcieModule final : public module::WorkerModule {
 public:
  PcieModule(gpu::GpuBackendPtr gpu, PcieModuleOptions options) : gpu_(std::move(gpu)), options_(std::move(options)) {
    // A missing test is filled in once here, capturing a shared pointer to the clock for every
    // later run.
    if (!options_.bandwidth_test) {
      options_.bandwidth_test = [clock = options_.clock.shared()](gpu::GpuBackendPtr backend,
                                                         std::vector<BandwidthTarget> targets) {
        return run_libcuda_bandwidth_test(clock, std::move(backend), std::move(targets));
      };
    }
  }

  std::string_view name() const override { return "pcie"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    (void)ctx;
    if (command_type == kAer) {
      gpu::GpuBackendPtr backend = gpu_;
      std::filesystem::path root = options_.devices_root;
      // The AER report never fails, so this command always succeeds.
      auto report = rt::offload(&aer_report, std::move(backend), std::move(root));
      co_return co_await std::move(report);
    }
    if (command_type == kBandwidth) {
      gpu::GpuBackendPtr backend = gpu_;
      auto op = measure(std::move(payload), std::move(backend));
      co_return co_await std::move(op);
    }
    co_return std::unexpected(ModuleError::unavailable("pcie owns no command " + command_type));
  }

  module::ModuleCapability capability(const module::ModuleContext&) const override {
    // Reported as available whatever the backend's state.
    return {"pcie", true, "aer read; bandwidth in-process (libcuda)"};
  }

 private:
  asio::awaitable<ModuleResult> measure(json::Value payload, gpu::GpuBackendPtr backend) {
    gpu::GpuBackendPtr details_backend = backend;
    auto read = rt::offload(&read_details, std::move(details_backend));
    auto details = co_await std::move(read);
    // A details failure is answered as a failed bandwidth reply with this prefix.
    if (!details) {
      co_return bandwidth_failure("GPU telemetry unavailable, cannot measure bandwidth: " + details.error());
    }
    const auto indices = requested_indices(payload, *details);
    // Busy GPUs are judged from the details read before the test starts.
    const auto busy = busy_gpus_among(*details, indices);
    auto targets = select_gpu_names(*details, indices);
    // The test is copied so the module keeps its own for later commands.
    BandwidthTest test = options_.bandwidth_test;
    auto run = measure_pcie_bandwidth(std::move(targets), std::move(backend), std::move(test));
    auto results = co_await std::move(run);
    // A test that could not run at all yields a failed reply with its error text.
    if (!results) co_return bandwidth_failure(std::move(results.error()));
    co_return bandwidth_reply(*results, busy);
  }

  gpu::GpuBackendPtr gpu_;
  PcieModuleOptions options_;
};

}  // namespace

module::WorkerModulePtr new_pcie_module(gpu::GpuBackendPtr gpu, PcieModuleOptions options) {
  return std::make_shared<PcieModule>(std::move(gpu), std::move(options));
}

}  // namespace mrvn::pcie
