/*
 * Builds and sends `worker:activity` snapshots for model arrivals in two forms. For a multi-file
 * transfer, callers plan files, mark them verifying and finish them under `TransferActivity`'s
 * lock. `build_transfer_activity` then sums the per-file state into totals, a rate and a capped
 * file list; the snapshot is built under the lock and sent after it is released. For
 * single-counter steps, copies of an `ActivityHandle` share one `ActivityCounters`,
 * `report_activity_bytes` paces byte snapshots, and `report_activity_detail` resets that pacing.
 * Both forms compute a rate only once the window spans at least 0.25 s.
 */
#include "modules/arrival/activity.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "module/worker_events.hpp"

namespace mrvn::arrival {

namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

// Clamps at the uint64 maximum instead of wrapping: `a > max - b` is exactly the case where `a +
// b` would overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxBytes - b ? kMaxBytes : a + b; }

std::uint64_t saturating_rate(double rate) {
  // The negated comparison also maps NaN to 0.
  if (!(rate > 0)) return 0;
  // This is 2^64 as a double; converting a value this large to uint64 is undefined, so it
  // saturates to the maximum instead.
  if (rate >= 18446744073709551616.0) return kMaxBytes;
  return static_cast<std::uint64_t>(rate);
}

// The finishing source, else the current one, else the label that
// delivered the most bytes.
std::optional<std::string> shown_source(const FileActivity& file) {
  if (file.completed_from) return file.completed_from;
  if (file.source) return file.source;
  // On ties the first label in map order wins, since `max_element` returns the first greatest
  // element.
  const auto most = std::max_element(file.per_source.begin(), file.per_source.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  // A file with no source and no per-source bytes gets no `source` member.
  if (most == file.per_source.end()) return std::nullopt;
  return most->first;
}

json::Value file_progress(const std::string& path, const FileActivity& file, const char* state) {
  json::Value entry = json::Value::object();
  entry["path"] = path;
  entry["sizeBytes"] = file.size;
  entry["receivedBytes"] = file.received;
  if (auto source = shown_source(file)) entry["source"] = std::move(*source);
  entry["state"] = state;
  return entry;
}

// Files in flight in path order, then the most recently finished, then the
// pending ones in path order; at most kActivitySnapshotFiles in all.
json::Value listed_files(const ActivityState& state) {
  using Entry = std::map<std::string, FileActivity>::value_type;
  std::vector<const Entry*> active;
  std::vector<const Entry*> done;
  std::vector<const Entry*> pending;
  for (const auto& entry : state.files) {
    const FileActivity& file = entry.second;
    // Done files are all collected because the newest are picked later; active and pending files
    // stop at the cap as they are met in path order.
    if (file.completed_from) {
      done.push_back(&entry);
    } else if (file.received > 0) {
      if (active.size() < kActivitySnapshotFiles) active.push_back(&entry);
    } else if (pending.size() < kActivitySnapshotFiles) {
      pending.push_back(&entry);
    }
  }
  json::Value files = json::Value::array();
  for (const Entry* e : active) {
    files.push_back(file_progress(e->first, e->second, e->second.verifying ? "verifying" : "transferring"));
  }
  // Done files fill only the room the active ones leave, e.g. 35 active files leave 5 done
  // entries; the partial sort ranks just those by descending `finish_order`.
  const std::size_t done_shown = std::min(done.size(), kActivitySnapshotFiles - active.size());
  std::partial_sort(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(done_shown), done.end(),
                    [](const Entry* a, const Entry* b) { return a->second.finish_order > b->second.finish_order; });
  for (std::size_t i = 0; i < done_shown; ++i) files.push_back(file_progress(done[i]->first, done[i]->second, "done"));
  for (const Entry* e : pending) {
    // Pending files take whatever room is left after the active and done ones.
    if (files.size() >= kActivitySnapshotFiles) break;
    files.push_back(file_progress(e->first, e->second, "pending"));
  }
  return files;
}

}  // namespace

std::optional<json::Value> build_transfer_activity(const TransferActivity& activity, ActivityState& state,
                                                   bool force) {
  const rt::TimePoint now = rt::now(activity.clock);
  // With `last_snapshot` unset the first call always proceeds; `force` skips the period check
  // altogether.
  if (!force && state.last_snapshot && now - *state.last_snapshot < kActivitySnapshotPeriod) return std::nullopt;

  std::uint64_t transferred = 0;
  std::uint64_t finished = 0;
  std::uint64_t verifying = 0;
  // label -> (files finished, bytes delivered)
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> totals;
  for (const auto& [path, file] : state.files) {
    transferred = saturating_add(transferred, file.received);
    if (file.completed_from) ++finished;
    if (file.verifying) ++verifying;
    // The current source gets a totals entry before it has delivered any bytes, so it is listed
    // with zero counts.
    if (file.source) totals.try_emplace(*file.source);
    for (const auto& [label, bytes] : file.per_source) {
      auto& bucket = totals[label].second;
      bucket = saturating_add(bucket, bytes);
    }
    // Files are counted against the source that completed them; bytes are counted against every
    // source that contributed.
    if (file.completed_from) ++totals[*file.completed_from].first;
  }

  std::optional<std::uint64_t> rate;
  const double window = std::chrono::duration<double>(now - state.window_start).count();
  // `last_snapshot` moves on every built snapshot, but the rate window resets only when it spans
  // at least 0.25 s. A shorter window keeps accumulating and the snapshot omits `bytesPerSecond`;
  // e.g. 3000000 bytes over 1.5 s gives 2000000.
  state.last_snapshot = now;
  if (window >= 0.25) {
    rate = saturating_rate(static_cast<double>(state.window_bytes) / window);
    state.window_start = now;
    state.window_bytes = 0;
  }

  std::string detail;
  if (activity.detail) {
    detail = *activity.detail;
  } else {
    // For example, 3 of 10 planned files finished with 2 verifying reads "3/10 files transferred ·
    // verifying 2".
    detail = std::to_string(finished) + "/" + std::to_string(activity.total_files) + " files transferred";
    if (verifying != 0) detail += " · verifying " + std::to_string(verifying);
  }

  json::Value sources = json::Value::array();
  for (const auto& [label, counts] : totals) {
    json::Value source = json::Value::object();
    source["source"] = label;
    source["files"] = counts.first;
    source["bytes"] = counts.second;
    sources.push_back(std::move(source));
  }

  json::Value out = json::Value::object();
  out["kind"] = "model";
  out["name"] = activity.name;
  out["detail"] = std::move(detail);
  out["sources"] = std::move(sources);
  out["totalBytes"] = activity.total_bytes;
  out["transferredBytes"] = transferred;
  if (rate) out["bytesPerSecond"] = *rate;
  // Aggregate mode, marked by a fixed detail, sends no `files` list.
  if (!activity.detail) out["files"] = listed_files(state);
  out["updatedAt"] = module::unix_time_millis();
  return out;
}

ActivityHandle start_activity(const module::ModuleContext& ctx, std::string operation_id, std::string kind,
                              std::string name) {
  const rt::TimePoint now = rt::now(ctx.clock);
  // Both pacing times start now, so the first byte snapshot is at least a full period away.
  return ActivityHandle{ctx.node_id,
                        std::move(operation_id),
                        std::move(kind),
                        std::move(name),
                        ctx.outbound,
                        std::make_shared<rt::PoisonableMutex<ActivityCounters>>(
                            ActivityCounters{.last_emission = now, .window_start = now}),
                        ctx.clock};
}

ActivityHandle start_model_activity(const module::ModuleContext& ctx, std::string operation_id, std::string name) {
  return start_activity(ctx, std::move(operation_id), "model", std::move(name));
}

namespace {

json::Value handle_snapshot(const ActivityHandle& handle, std::string_view detail) {
  json::Value out = json::Value::object();
  out["kind"] = handle.kind;
  out["name"] = handle.name;
  out["detail"] = std::string(detail);
  return out;
}

void send_handle_snapshot(const ActivityHandle& handle, json::Value snapshot) {
  snapshot["updatedAt"] = module::unix_time_millis();
  module::emit_operation_activity(handle.outbound, handle.node_id, handle.operation_id, std::move(snapshot));
}

}  // namespace

void report_activity_bytes(const ActivityHandle& handle, std::string_view detail, std::uint64_t delta,
                           std::uint64_t total) {
  // Without counters nothing is counted or sent, and zero-byte reports are ignored so they never
  // trigger an emission.
  if (delta == 0 || !handle.counters) return;
  std::optional<std::uint64_t> rate;
  std::uint64_t shown = 0;
  {
    auto guard = handle.counters->lock();
    // A poisoned lock drops the report without counting it.
    if (!guard) return;
    ActivityCounters& counters = **guard;
    counters.transferred = saturating_add(counters.transferred, delta);
    counters.window_bytes = saturating_add(counters.window_bytes, delta);
    const rt::TimePoint now = rt::now(handle.clock);
    // Bytes are counted even when no snapshot is due; this early return only skips the emission.
    if (now - counters.last_emission < kActivitySnapshotPeriod) return;
    const double window = std::chrono::duration<double>(now - counters.window_start).count();
    counters.last_emission = now;
    if (window >= 0.25) {
      rate = saturating_rate(static_cast<double>(counters.window_bytes) / window);
      counters.window_start = now;
      counters.window_bytes = 0;
    }
    // The shown count is clamped to `total`, e.g. 120 bytes counted against a total of 100 shows
    // 100.
    shown = std::min(counters.transferred, total);
  }
  // Sending happens after the guard's scope has ended, so the lock is not held while emitting.
  emit_activity_progress(handle, detail, std::pair{shown, total}, rate);
}

void report_activity_detail(const ActivityHandle& handle, std::string_view detail,
                            std::optional<std::string> root_sha256) {
  if (handle.counters) {
    // Moving `last_emission` forward keeps a byte snapshot from following this detail within one
    // period; a poisoned lock just skips this step.
    if (auto guard = handle.counters->lock()) (**guard).last_emission = rt::now(handle.clock);
  }
  json::Value snapshot = handle_snapshot(handle, detail);
  if (root_sha256) snapshot["rootSha256"] = std::move(*root_sha256);
  send_handle_snapshot(handle, std::move(snapshot));
}

void emit_activity_progress(const ActivityHandle& handle, std::string_view detail,
                            std::optional<std::pair<std::uint64_t, std::uint64_t>> amounts,
                            std::optional<std::uint64_t> rate) {
  json::Value snapshot = handle_snapshot(handle, detail);
  if (amounts) {
    snapshot["totalBytes"] = amounts->second;
    snapshot["transferredBytes"] = amounts->first;
  }
  if (rate) snapshot["bytesPerSecond"] = *rate;
  send_handle_snapshot(handle, std::move(snapshot));
}

void emit_activity_cleared(const module::ModuleContext& ctx, const std::string& operation_id) {
  module::emit_operation_activity(ctx.outbound, ctx.node_id, operation_id, std::nullopt);
}

void emit_stage_phase_activity(const module::ModuleContext& ctx, std::string_view phase, std::string_view detail,
                               std::string_view model, std::string_view image,
                               const std::optional<std::string>& operation_id) {
  std::optional<json::Value> activity;
  if (phase == "staging_model" || phase == "pulling_image") {
    json::Value snapshot = json::Value::object();
    snapshot["kind"] = phase == "staging_model" ? "model" : "image";
    snapshot["name"] = std::string(phase == "staging_model" ? model : image);
    snapshot["detail"] = std::string(detail);
    snapshot["updatedAt"] = module::unix_time_millis();
    activity = std::move(snapshot);
  }
  module::emit_operation_activity(ctx.outbound, ctx.node_id, operation_id, std::move(activity));
}

void send_transfer_activity(const TransferActivity& activity, std::optional<json::Value> snapshot) {
  // Nothing is sent when the snapshot is absent or no send callback is set.
  if (snapshot && activity.send) activity.send(std::move(*snapshot));
}

void plan_file_activity(TransferActivity& activity, const std::string& rel_path, std::uint64_t size,
                        std::uint64_t present) {
  auto guard = activity.state.lock();
  if (!guard) return;
  FileActivity& file = (**guard).files[rel_path];
  file.size = size;
  // Bytes present beyond the planned size are clamped, and earlier per-source credit is discarded,
  // so replanning a file restarts its accounting from what is on disk.
  file.received = std::min(present, size);
  file.per_source.clear();
  if (file.received > 0) file.per_source[std::string(kResumedLabel)] = file.received;
}

void mark_file_verifying(TransferActivity& activity, const std::string& rel_path) {
  std::optional<json::Value> snapshot;
  {
    auto guard = activity.state.lock();
    if (!guard) return;
    (**guard).files[rel_path].verifying = true;
    // An unknown `rel_path` is created by `operator[]` with size 0; the snapshot is unforced, so
    // it may be none.
    snapshot = build_transfer_activity(activity, **guard, false);
  }
  send_transfer_activity(activity, std::move(snapshot));
}

void finish_file_activity(TransferActivity& activity, const std::string& rel_path, const std::string& label) {
  std::optional<json::Value> snapshot;
  {
    auto guard = activity.state.lock();
    if (!guard) return;
    ActivityState& state = **guard;
    FileActivity& file = state.files[rel_path];
    // In aggregate mode the file is topped up to `total_bytes`, crediting the gap to `label`; e.g.
    // 700 of 1000 received adds 300 to `label`. Per-file mode leaves the reported counts as they
    // are.
    if (activity.detail && file.received < activity.total_bytes) {
      auto& bucket = file.per_source[label];
      bucket = saturating_add(bucket, activity.total_bytes - file.received);
      file.received = activity.total_bytes;
    }
    file.verifying = false;
    file.source = label;
    file.completed_from = label;
    // Pre-increment makes the first finished file 1 and each later finish larger, which is the
    // order `listed_files` sorts on.
    file.finish_order = ++state.finish_counter;
    // The snapshot is forced, so every finish is reported at once regardless of pacing.
    snapshot = build_transfer_activity(activity, state, true);
  }
  send_transfer_activity(activity, std::move(snapshot));
}

}  // namespace mrvn::arrival
