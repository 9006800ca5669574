/*
 * Builds and sends the connection's periodic reports: a heartbeat with a sequence number, the
 * container and cache digests and the GPU count error, and batches of stored error reports. Both
 * task loops run on an rt::Interval over the injected clock and await each tick before sending.
 * The heartbeat runs the GPU count query on the blocking pool, so a slow driver call does not hold
 * the executor. The payload builders are plain functions that the task loops call once per tick.
 */
#include "modules/monitor/heartbeat.hpp"

#include <chrono>

#include "module/worker_events.hpp"
#include "modules/staging/cache_status.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

namespace mrvn::monitor {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kHeartbeatPeriod = 10s;
constexpr rt::Duration kErrorReportPeriod = 30s;

// When the store's lock gives no guard, the digest is an empty string, so the heartbeat still goes
// out with the "cache" field present.
std::string cache_status_digest(staging::CacheStatusStore& cache_status) {
  auto guard = cache_status.lock();
  if (!guard) return {};
  return (*guard)->digest;
}

}  // namespace

// A missing backend and a failed count both become error text; only a successful count gives no
// error.
std::optional<std::string> gpu_count_error(const gpu::GpuBackendPtr& gpu) {
  if (!gpu) return std::string("NVML unavailable");
  auto count = gpu->gpu_count();
  if (count) return std::nullopt;
  return std::move(count.error());
}

json::Value heartbeat_payload(const std::string& node_id, std::uint64_t seq,
                              const std::optional<std::string>& gpu_error,
                              const docker::ContainerSnapshotStore& containers,
                              staging::CacheStatusStore& cache_status) {
  json::Value digests = json::Value::object();
  digests["containers"] = containers.read().digest;
  digests["cache"] = cache_status_digest(cache_status);
  json::Value payload = json::Value::object();
  payload["nodeId"] = node_id;
  payload["seq"] = seq;
  payload["digests"] = std::move(digests);
  // "gpuError" is always present: JSON null when the count succeeded, else the error text.
  payload["gpuError"] = gpu_error ? json::Value(*gpu_error) : json::Value(nullptr);
  return payload;
}

json::Value error_report_payload(const std::string& node_id, const error_reports::ErrorReport& report,
                                 std::uint32_t dropped) {
  json::Value payload = json::Value::object();
  payload["nodeId"] = node_id;
  payload["tag"] = error_reports::tag_text(report.tag);
  payload["name"] = report.name;
  payload["message"] = report.message;
  payload["frames"] = report.frames;
  // Unlike every other member, "context" is left out entirely when the report has none.
  if (report.context) payload["context"] = json::Value(*report.context);
  payload["occurrences"] = report.occurrences;
  payload["dropped"] = dropped;
  return payload;
}

std::size_t send_stored_error_reports(const module::ModuleContext& ctx) {
  // A closed channel returns 0 before the store is touched, so every stored report waits for a
  // later batch.
  if (ctx.outbound.is_closed()) return 0;
  const module::ModuleContext* c = &ctx;
  return error_reports::send_error_reports([c](const error_reports::ErrorReport& report, std::uint32_t dropped) {
    auto event = module::build_worker_event(kErrorReportEvent, error_report_payload(c->node_id, report, dropped));
    // Only a Queued result counts as sent; any other try_send outcome tells send_error_reports
    // that this report was refused.
    return c->outbound.try_send(std::move(event)) == rt::TrySendResult::Queued;
  });
}

boost::asio::awaitable<void> run_heartbeat(rt::ClockPtr clock, module::ModuleContextPtr ctx, gpu::GpuBackendPtr gpu,
                                           docker::ContainerSnapshotStorePtr containers,
                                           staging::CacheStatusStorePtr cache_status) {
  rt::Interval interval(std::move(clock), kHeartbeatPeriod);
  // seq is 0 on the first tick and grows by one per heartbeat, so the controller can spot missed
  // beats.
  for (std::uint64_t seq = 0;; ++seq) {
    co_await interval.tick();
    // The count query runs on the blocking pool; its error text or none is awaited here.
    std::optional<std::string> gpu_error = co_await rt::offload(gpu_count_error, gpu);
    module::emit_worker_event(ctx->outbound, kHeartbeatEvent,
                              heartbeat_payload(ctx->node_id, seq, gpu_error, *containers, *cache_status));
  }
}

boost::asio::awaitable<void> run_error_reports(rt::ClockPtr clock, module::ModuleContextPtr ctx) {
  rt::Interval interval(std::move(clock), kErrorReportPeriod);
  for (;;) {
    co_await interval.tick();
    // The queued count is ignored; refused reports stay stored for the next 30 s tick.
    send_stored_error_reports(*ctx);
  }
}

}  // namespace mrvn::monitor
