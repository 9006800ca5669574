/*
 * Implements the "monitor" worker module for one controller connection. start spawns the
 * heartbeat, error-report and GPU timeline tasks and hands their handles to the caller. handle
 * dispatches the four commands: live start and stop manage one optional gpu-stats task kept under
 * a poisonable mutex, the crash diagnostic runs on the blocking pool, and the XID journal query is
 * answered inline. Every task and command reads the shared MonitorServices, so modules of
 * different connections use the same backend, journal, clock and registries.
 */
#include "modules/monitor/monitor_module.hpp"

#include <array>
#include <memory>
#include <utility>

#include "modules/monitor/crash_diagnostic.hpp"
#include "modules/monitor/diagnostic_queries.hpp"
#include "modules/monitor/gpu_stats.hpp"
#include "modules/monitor/gpu_timeline.hpp"
#include "modules/monitor/heartbeat.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/task.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::monitor {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 4> kCommands = {kLiveStart, kLiveStop, kCrashDiagnostic, kXidJournal};

std::expected<json::Value, std::string> run_crash_diagnostic(gpu::GpuBackendPtr gpu,
                                                             xid_journal::XidJournalPtr journal,
                                                             std::set<std::uint32_t> selection) {
  // Without a backend the diagnostic fails with the same text that capability reports.
  if (!gpu) return std::unexpected(std::string("NVML unavailable"));
  return collect_crash_diagnostic(*gpu, *journal, selection);
}

// Builds a one-member object, e.g. one_member("started", true) gives {"started": true}.
json::Value one_member(std::string_view key, bool value) {
  json::Value reply = json::Value::object();
  reply[std::string(key)] = value;
  return reply;
}

class MonitorModule final : public module::WorkerModule {
 public:
  explicit MonitorModule(MonitorServices services) : services_(std::move(services)) {}

  std::string_view name() const override { return "monitor"; }
  std::span<const std::string_view> commands() const override { return kCommands; }

  asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value payload,
                                               module::ModuleContextPtr ctx) override {
    // Live start and stop answer at once; ctx only supplies the executor for the spawned stream.
    if (command_type == kLiveStart) co_return start_live(ctx);
    if (command_type == kLiveStop) co_return stop_live();
    if (command_type == kCrashDiagnostic) {
      std::set<std::uint32_t> selection = read_gpu_selection(payload);
      // The diagnostic runs on the blocking pool; its error text becomes a failed module error.
      auto reply =
          co_await rt::offload(run_crash_diagnostic, services_.gpu, services_.xid_journal, std::move(selection));
      if (!reply) co_return std::unexpected(module::ModuleError::failed(std::move(reply.error())));
      co_return std::move(*reply);
    }
    if (command_type == kXidJournal) {
      auto query = read_xid_journal_query(payload);
      // A malformed query is reported as bad_payload, which marks the fault as the caller's, not a
      // failed read.
      if (!query) co_return std::unexpected(module::ModuleError::bad_payload(std::move(query.error())));
      // The journal query runs inline on the executor, unlike the crash diagnostic.
      co_return xid_journal::xid_journal_report_json(services_.xid_journal->query(query->uuids, query->since));
    }
    // Any other command is unavailable, with its name in the message.
    co_return std::unexpected(module::ModuleError::unavailable("monitor owns no command " + command_type));
  }

  // The three handles go to the caller, who owns their lifetime; the live gpu-stats stream is not
  // among them and starts only on cmd:gpu_live_start.
  std::vector<rt::TaskHandle<void>> start(module::ModuleContextPtr ctx) override {
    std::vector<rt::TaskHandle<void>> tasks;
    tasks.push_back(rt::spawn(
        ctx->executor, run_heartbeat(services_.clock, ctx, services_.gpu, services_.containers, services_.cache_status),
        "heartbeat"));
    tasks.push_back(rt::spawn(ctx->executor, run_error_reports(services_.clock, ctx), "error-reports"));
    tasks.push_back(rt::spawn(
        ctx->executor,
        run_gpu_timeline(services_.clock, ctx, services_.gpu, services_.engine_samples, services_.gpu_claims),
        "gpu-timeline"));
    return tasks;
  }

  // Calls gpu_count synchronously on each check; e.g. a count of 8 reports "8 GPU(s)".
  module::ModuleCapability capability(const module::ModuleContext&) const override {
    if (!services_.gpu) return {"monitor", false, "NVML unavailable"};
    auto count = services_.gpu->gpu_count();
    if (!count) return {"monitor", false, count.error()};
    return {"monitor", true, std::to_string(*count) + " GPU(s)"};
  }

 private:
  module::ModuleResult start_live(const module::ModuleContextPtr& ctx) {
    auto slot = live_.lock();
    // Any handle already in the slot is aborted before the new stream replaces it, so a second
    // start restarts the stream and at most one runs per module.
    if (!slot) return std::unexpected(module::ModuleError::failed("live lock poisoned"));
    (*slot)->abort();
    **slot = rt::spawn(ctx->executor,
                       run_gpu_stats(services_.clock, ctx, services_.gpu, services_.engine_samples, services_.gpu_claims),
                       "gpu-stats");
    return one_member("started", true);
  }

  module::ModuleResult stop_live() {
    auto slot = live_.lock();
    // A poisoned lock or an empty slot is not an error; it answers {"stopped": false}.
    if (!slot || !(*slot)->valid()) return one_member("stopped", false);
    // The handle is moved out of the slot into a local and aborted there.
    rt::TaskHandle<void> running = std::move(**slot);
    running.abort();
    return one_member("stopped", true);
  }

  MonitorServices services_;
  // The running worker:gpu_stats task, if any.
  rt::PoisonableMutex<rt::TaskHandle<void>> live_;
};

}  // namespace

// Each call makes an independent module; only the services inside are shared.
module::WorkerModulePtr new_monitor_module(MonitorServices services) {
  return std::make_shared<MonitorModule>(std::move(services));
}

}  // namespace mrvn::monitor
