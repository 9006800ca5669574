/*
 * Builds the crash diagnostic reply in one blocking pass. It samples every GPU, keeps the selected
 * ones and merges their throttle state, taking over throttle times of 0 as well. It then gathers
 * memory health, the journal events of the matching physical GPUs, the driver version and the boot
 * id. Only sampling can fail the call. One `now` stamps the reply and ends the journal window, so
 * both refer to the same instant.
 */
#include "modules/monitor/crash_diagnostic.hpp"

#include <algorithm>
#include <vector>

#include "engine_metrics/engine_sample.hpp"
#include "module/worker_events.hpp"
#include "modules/monitor/gpu_sample_json.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::monitor {
namespace {

// The physical GPU UUIDs behind `indices`, in inventory order.
std::vector<std::string> journal_uuids(const std::vector<gpu::GpuInventoryEntry>& inventory,
                                       const std::vector<std::uint32_t>& indices) {
  // Walks the inventory, not `indices`, so the result follows inventory order. A selected index
  // missing from the inventory adds nothing, and two MIG devices of one parent both add the
  // parent's UUID, so repeats can occur.
  std::vector<std::string> uuids;
  for (const auto& entry : inventory) {
    if (std::find(indices.begin(), indices.end(), entry.index) == indices.end()) continue;
    const bool mig = entry.gpu_uuid_kind == "mig";
    // An entry lacking the UUID of the kind it needs is skipped.
    const std::optional<std::string>& uuid = mig ? entry.parent_gpu_uuid : entry.gpu_uuid;
    if (uuid) uuids.push_back(*uuid);
  }
  return uuids;
}

}  // namespace

std::expected<json::Value, std::string> collect_crash_diagnostic(const gpu::GpuBackend& gpu,
                                                                 xid_journal::XidJournal& journal,
                                                                 const std::set<std::uint32_t>& selection) {
  auto sampled = gpu.sample_gpus();
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  std::vector<gpu::GpuSample> samples = std::move(*sampled);
  // A non-empty selection that names no sampled GPU leaves `samples` empty, and the reply then
  // carries an empty gpus array.
  if (!selection.empty()) {
    std::erase_if(samples, [&selection](const gpu::GpuSample& s) { return !selection.contains(s.index); });
  }
  // Taken after filtering, so the throttle, health and journal queries cover only the selected
  // GPUs.
  const std::vector<std::uint32_t> indices = sample_indices(samples);
  merge_throttle_state(gpu, samples, ThrottleTime::Always);

  std::vector<std::string> uuids;
  if (auto inventory = gpu.inventory()) uuids = journal_uuids(*inventory, indices);
  const std::int64_t now = module::unix_time_millis();
  std::vector<gpu::GpuHealthSample> health;
  if (auto h = gpu.memory_health(indices)) health = std::move(*h);
  // For example, now = 1,000,000 reads events from 700,000 to 1,000,000 ms.
  const xid_journal::XidJournalReport report = journal.query(uuids, now - kDiagnosticJournalWindowMs, now);
  const std::optional<std::string> driver = gpu.driver_version();
  const std::optional<std::string> boot_id = xid_journal::read_boot_id();

  json::Value reply = json::Value::object();
  reply["sampledAt"] = now;
  reply["gpus"] = gpu_samples_json(samples);
  engine_metrics::serialize_gpu_health_field(reply, health);
  reply["xidJournal"] = xid_journal::xid_journal_report_json(report);
  if (driver) reply["driverVersion"] = *driver;
  if (boot_id) reply["bootId"] = *boot_id;
  return reply;
}

}  // namespace mrvn::monitor
