// Per-file, per-source progress of planned-file fetches in the operation's
// activity, and the progress sink that downloads report into.
#pragma once

#include <cstdint>
#include <string>

#include "modules/arrival/activity.hpp"
#include "modules/staging/chunked/progress_sink.hpp"

namespace mrvn::staging {

enum class SourceProgressOp : std::uint8_t {
  /// received = bytes (capped at the total), all of it "resumed".
  SetResumed = 0,
  /// bytes more from `label`.
  Add = 1,
  /// bytes less, taken from "resumed" first.
  Subtract = 2,
  /// back to nothing received.
  Reset = 3,
};

void record_source_progress(arrival::TransferActivity& activity, const std::string& rel_path, const std::string& label,
                            SourceProgressOp op, std::uint64_t bytes);
/// Progress of a whole-repository origin fetch: the empty path, "shared".
void record_whole_repo_origin_progress(arrival::TransferActivity& activity, SourceProgressOp op, std::uint64_t bytes);
/// The file's source becomes `label`, its state transferring; forced snapshot.
void set_file_source(arrival::TransferActivity& activity, const std::string& rel_path, const std::string& label);
/// The file's state becomes verifying; a snapshot (forced when `force`).
void begin_file_verifying(arrival::TransferActivity& activity, const std::string& rel_path, bool force);

class FileProgressSink final : public TransferProgressSink {
 public:
  FileProgressSink(arrival::TransferActivityPtr activity, std::string rel_path, std::string label)
      : activity_(std::move(activity)), rel_path_(std::move(rel_path)), label_(std::move(label)) {}

  void record_transferred_bytes(std::uint64_t bytes) override;
  void record_resumed_bytes(std::uint64_t bytes) override;
  void begin_verifying() override;
  void mark_verifying() override;
  bool is_cancelled() const override;
  TransferAdmission begin_transfer() override;

 private:
  arrival::TransferActivityPtr activity_;
  std::string rel_path_;
  std::string label_;
};

TransferProgressSinkPtr make_file_progress_sink(arrival::TransferActivityPtr activity, std::string rel_path,
                                                std::string label);

}  // namespace mrvn::staging
