/*
 * Keeps per-file received counts and per-source byte buckets in a transfer activity's locked
 * state, and publishes a snapshot after each change. Every entry point locks activity.state and
 * returns silently when the lock yields nothing. It then changes the FileActivity for the path,
 * which operator[] creates on first use. The snapshot is built under the lock and sent after the
 * lock is released. FileProgressSink binds an activity, a path and a label, so downloads can
 * report through TransferProgressSink. A sink without an activity does nothing.
 */
#include "modules/staging/peer/progress.hpp"

#include <limits>

namespace mrvn::staging {

namespace {

// Clamps instead of wrapping: max − 10 plus 20 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void record_source_progress(arrival::TransferActivity& activity, const std::string& rel_path, const std::string& label,
                            SourceProgressOp op, std::uint64_t bytes) {
  std::optional<json::Value> snapshot;
  {
    auto guard = activity.state.lock();
    if (!guard) return;
    arrival::ActivityState& state = **guard;
    arrival::FileActivity& file = state.files[rel_path];
    switch (op) {
      case SourceProgressOp::SetResumed:
        // Capped at total_bytes, with everything in the resumed bucket. Zero leaves no bucket at
        // all.
        file.received = std::min(bytes, activity.total_bytes);
        file.per_source.clear();
        if (file.received > 0) file.per_source[std::string(arrival::kResumedLabel)] = file.received;
        file.completed_from.reset();
        break;
      case SourceProgressOp::Add: {
        const std::uint64_t old = file.received;
        file.received = saturating_add(old, bytes);
        // The total caps the count only when detail is set. The label is credited with the real
        // increase only, while window_bytes takes the full amount. For example, with total 100,
        // received 90 and an add of 20: received becomes 100, the label gains 10 and the window
        // gains 20.
        if (activity.detail) file.received = std::min(file.received, activity.total_bytes);
        if (file.received > old) file.per_source[label] += file.received - old;
        state.window_bytes = saturating_add(state.window_bytes, bytes);
        break;
      }
      case SourceProgressOp::Subtract: {
        // Cannot drop below zero. Resumed is drained first, then buckets in key order. For
        // example, with resumed 30 and "peer" 20, subtracting 40 leaves peer 10, and the emptied
        // resumed bucket is erased.
        std::uint64_t left = std::min(file.received, bytes);
        file.received -= left;
        auto take = [&](std::map<std::string, std::uint64_t>::iterator it) {
          const std::uint64_t n = std::min(it->second, left);
          it->second -= n;
          left -= n;
        };
        if (auto it = file.per_source.find(std::string(arrival::kResumedLabel)); it != file.per_source.end()) take(it);
        // The second pass revisits the resumed bucket harmlessly (it takes 0) and stops once
        // nothing is left.
        for (auto it = file.per_source.begin(); it != file.per_source.end() && left > 0; ++it) take(it);
        std::erase_if(file.per_source, [](const auto& bucket) { return bucket.second == 0; });
        file.completed_from.reset();
        break;
      }
      case SourceProgressOp::Reset:
        file.received = 0;
        file.per_source.clear();
        file.completed_from.reset();
        file.verifying = false;
        break;
    }
    // Not forced here, unlike set_file_source.
    snapshot = arrival::build_transfer_activity(activity, state, false);
  }
  arrival::send_transfer_activity(activity, std::move(snapshot));
}

void record_whole_repo_origin_progress(arrival::TransferActivity& activity, SourceProgressOp op, std::uint64_t bytes) {
  // A whole-repository fetch is tracked under the empty path.
  record_source_progress(activity, std::string(), "shared", op, bytes);
}

void set_file_source(arrival::TransferActivity& activity, const std::string& rel_path, const std::string& label) {
  std::optional<json::Value> snapshot;
  {
    auto guard = activity.state.lock();
    if (!guard) return;
    arrival::FileActivity& file = (**guard).files[rel_path];
    // Clearing verifying returns the file to the transferring state.
    file.source = label;
    file.verifying = false;
    snapshot = arrival::build_transfer_activity(activity, **guard, true);
  }
  arrival::send_transfer_activity(activity, std::move(snapshot));
}

void begin_file_verifying(arrival::TransferActivity& activity, const std::string& rel_path, bool force) {
  std::optional<json::Value> snapshot;
  {
    auto guard = activity.state.lock();
    if (!guard) return;
    (**guard).files[rel_path].verifying = true;
    snapshot = arrival::build_transfer_activity(activity, **guard, force);
  }
  arrival::send_transfer_activity(activity, std::move(snapshot));
}

void FileProgressSink::record_transferred_bytes(std::uint64_t bytes) {
  if (activity_) record_source_progress(*activity_, rel_path_, label_, SourceProgressOp::Add, bytes);
}
void FileProgressSink::record_resumed_bytes(std::uint64_t bytes) {
  if (activity_) record_source_progress(*activity_, rel_path_, label_, SourceProgressOp::SetResumed, bytes);
}
void FileProgressSink::begin_verifying() {
  if (activity_) begin_file_verifying(*activity_, rel_path_, true);
}
void FileProgressSink::mark_verifying() {
  // Goes straight to arrival::mark_file_verifying, without the snapshot that begin_file_verifying
  // sends.
  if (activity_) arrival::mark_file_verifying(*activity_, rel_path_);
}
bool FileProgressSink::is_cancelled() const {
  // False when there is no activity or no operation.
  return activity_ && activity_->operation && activity_->operation->is_cancelled();
}
TransferAdmission FileProgressSink::begin_transfer() {
  TransferAdmission out;
  // With no operation, out keeps its default kind and no guard.
  if (!activity_ || !activity_->operation) return out;
  auto guard = begin_operation_transfer(activity_->operation);
  if (!guard) {
    out.kind = TransferAdmission::Kind::Refused;
    return out;
  }
  out.kind = TransferAdmission::Kind::Admitted;
  out.guard.emplace(std::move(*guard));
  return out;
}

TransferProgressSinkPtr make_file_progress_sink(arrival::TransferActivityPtr activity, std::string rel_path,
                                                std::string label) {
  return std::make_shared<FileProgressSink>(std::move(activity), std::move(rel_path), std::move(label));
}

}  // namespace mrvn::staging
