/*
 * Builds and sends progress snapshots for a stage operation's file transfers. Each update changes
 * the shared state under its lock and builds any snapshot there. It sends the snapshot only after
 * the lock is released, so the send callback never runs while the state is held.
 */
#include "modules/staging/activity.hpp"

#include "json/object_writer.hpp"

namespace mrvn::staging {

std::optional<json::Value> build_transfer_activity(const TransferActivity& activity, ActivityState& state,
                                                   bool force) {
  const rt::TimePoint now = rt::now();
  // Unforced snapshots are throttled by the last one built: after one at t=0, a call at 0.4 s
  // gives none and one at 1.2 s builds. The time changes only when a snapshot is built.
  if (!force && state.last_snapshot && now - *state.last_snapshot < kActivitySnapshotPeriod) return std::nullopt;
  state.last_snapshot = now;
  // Members appended without a search: the maps' keys are distinct.
  json::Value files = json::Value::object();
  files.get_ref<json::Object&>().reserve(state.files.size());
  // The state's map is ordered, so files appear sorted by relative path.
  for (const auto& [path, file] : state.files) {
    json::Value sources = json::Value::object();
    for (const auto& [label, bytes] : file.per_source) json::append_new_member(sources, label, bytes);
    json::Value entry = json::Value::object();
    entry["source"] = file.source ? json::Value(*file.source) : json::Value(nullptr);
    entry["completedFrom"] = file.completed_from ? json::Value(*file.completed_from) : json::Value(nullptr);
    entry["receivedBytes"] = file.received;
    entry["bySource"] = std::move(sources);
    entry["state"] = file.state == FileTransferState::Verifying ? "verifying" : "transferring";
    json::append_new_member(files, path, std::move(entry));
  }
  json::Value out = json::Value::object();
  out["detail"] = activity.detail ? json::Value(*activity.detail)
                                  : json::Value(std::to_string(state.files_done) + " files transferred");
  out["totalBytes"] = activity.total_bytes;
  out["transferredBytes"] = state.transferred;
  out["files"] = std::move(files);
  return out;
}

void send_transfer_activity(const TransferActivity& activity, std::optional<json::Value> snapshot) {
  if (snapshot && activity.send) activity.send(std::move(*snapshot));
}

void mark_file_verifying(TransferActivity& activity, const std::string& rel_path) {
  std::optional<json::Value> snapshot;
  {
    auto guard = activity.state.lock();
    // When locking gives no guard, nothing is recorded or sent.
    if (!guard) return;
    (**guard).files[rel_path].state = FileTransferState::Verifying;
    snapshot = build_transfer_activity(activity, **guard, false);
  }
  send_transfer_activity(activity, std::move(snapshot));
}

void finish_file_activity(TransferActivity& activity, const std::string& rel_path, const std::string& label) {
  std::optional<json::Value> snapshot;
  {
    auto guard = activity.state.lock();
    if (!guard) return;
    FileActivity& file = (**guard).files[rel_path];
    // The gap is filled only when there is a fixed detail text: total 100 and received 70 credit
    // 30 bytes to `label` and set received to 100, while `transferred` stays as it was.
    if (activity.detail && file.received < activity.total_bytes) {
      file.per_source[label] += activity.total_bytes - file.received;
      file.received = activity.total_bytes;
    }
    file.source = label;
    file.completed_from = label;
    ++(**guard).files_done;
    snapshot = build_transfer_activity(activity, **guard, true);
  }
  send_transfer_activity(activity, std::move(snapshot));
}

}  // namespace mrvn::staging
