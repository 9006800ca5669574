// Copies of a whole repository between model caches: a resumable, paced
// byte copy into a staging directory identified by its revision
// (asynchronous, its file work on the blocking pool), and a replication from
// a referenced cache that hard-links where it can (blocking). Both flush
// every staged file and directory before the publishing rename, so that a
// crash leaves the old or the new complete repository.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "lib/io_error.hpp"
#include "module/failure_kind.hpp"

namespace mrvn::bandwidth {
class TransferPacer;
}  // namespace mrvn::bandwidth

namespace mrvn::cache {

class DiskReservation;

class CopyError {
 public:
  enum class Kind { Message, Io, Step, PublishConflict, Other, Cancelled, TaskPanicked };

  static CopyError message(std::string text) { return {Kind::Message, std::move(text), {}}; }
  static CopyError io(IoError cause) { return {Kind::Io, {}, std::move(cause)}; }
  static CopyError step(std::string name, IoError cause) { return {Kind::Step, std::move(name), std::move(cause)}; }
  static CopyError publish_conflict(std::string revision) { return {Kind::PublishConflict, std::move(revision), {}}; }
  static CopyError other(std::string text) { return {Kind::Other, std::move(text), {}}; }
  static CopyError cancelled() { return {Kind::Cancelled, {}, {}}; }
  static CopyError task_panicked(std::string cause) { return {Kind::TaskPanicked, std::move(cause), {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return text_; }
  const IoError& io_cause() const { return cause_; }
  std::string to_string() const;
  /// Origin for message, input/output and step; TaskFailed for a panicked
  /// task; None else.
  module::FailureKind kind_code() const;

 private:
  CopyError(Kind kind, std::string text, IoError cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  Kind kind_;
  std::string text_;
  IoError cause_;
};

inline constexpr module::FailureKind kNoKindCode = module::FailureKind::None;

/// The outer error of model copies and origin seeding.
class TransferError {
 public:
  /// A message with its kind (Origin, Storage, Transfer, or None).
  static TransferError message(std::string text, module::FailureKind code) {
    return TransferError(Msg{std::move(text), code});
  }
  static TransferError copy(CopyError error) { return TransferError(std::move(error)); }
  static TransferError retry(std::uint32_t attempts, TransferError inner) {
    return TransferError(Retry{attempts, std::make_shared<TransferError>(std::move(inner))});
  }
  std::string to_string() const;
  module::FailureKind kind_code() const;

 private:
  struct Msg {
    std::string text;
    module::FailureKind code;
  };
  struct Retry {
    std::uint32_t attempts;
    std::shared_ptr<const TransferError> inner;
  };
  using Variant = std::variant<Msg, CopyError, Retry>;
  explicit TransferError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

std::string format_copy_error(const CopyError& error);
std::string format_transfer_error(const TransferError& error);
module::FailureKind classify_copy_error(const TransferError& error);
/// (message, kind unless None).
std::pair<std::string, std::optional<module::FailureKind>> describe_copy_failure(const TransferError& error);

/// Progress of copy_repo_via_staging: (kind, bytes) with kind 0 resumed,
/// 1 copied, 2 discarded, 3 staging reset (bytes 0).
enum class CopyProgressEvent : std::uint8_t { Resumed = 0, Copied = 1, Discarded = 2, StagingReset = 3 };
using CopyProgress = std::function<void(CopyProgressEvent, std::uint64_t)>;

struct CopyOptions {
  /// The operation's pacer: every chunk waits for
  /// `throttle_transfer_bandwidth` before it is written. None: unpaced.
  std::shared_ptr<bandwidth::TransferPacer> pacer;
  /// The owning operation's cancel flag; checked before every chunk.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  /// A reservation consumed by the bytes as they are written; used by the
  /// awaiting task only, so it must outlive the copy.
  DiskReservation* reservation = nullptr;
  /// Whether the published directory carries the pending ownership mark
  /// until its caller writes the ownership marker: false for a copy that is
  /// no repository of this node's caches (the shared origin's).
  bool mark_pending_owner = true;
};

inline constexpr int kCopyMaxDepth = 16;
/// Progress is reported per chunk of at most this many bytes.
inline constexpr std::size_t kCopyChunk = 1048576;

/// Copies a repository into its staging directory (resuming what an
/// earlier copy of the same revision left there), flushes every staged file
/// and directory, several at once, and publishes it by one rename. The
/// file work runs on the blocking pool; `progress` is called on the
/// awaiting task, never from the pool. Cancelling the task leaves the
/// staging directory for a later resume.
[[nodiscard]] boost::asio::awaitable<std::expected<void, CopyError>> copy_repo_via_staging(
    std::filesystem::path source_repo, std::filesystem::path dest_repo, CopyProgress progress,
    CopyOptions options = {});
/// Publishes a staging directory filled elsewhere (same name and identity
/// file as the copy's) as the copy does: its identity file removed, a
/// destination holding the same revision kept (the staging directory is
/// dropped), one holding another complete revision a publish conflict, an
/// incomplete one replaced; everything staged is flushed before the rename.
/// Blocking.
[[nodiscard]] std::expected<void, CopyError> publish_staged_repo(const std::filesystem::path& staging,
                                                                 const std::filesystem::path& dest_repo,
                                                                 const std::string& revision);
/// Bytes a resumed copy already holds in `staged`.
[[nodiscard]] std::expected<std::uint64_t, CopyError> measure_resumable_copy_bytes(const std::filesystem::path& source,
                                                                                   const std::filesystem::path& staged,
                                                                                   int depth = 0);

using LinkActivity = std::function<void(std::string_view detail, std::uint64_t bytes, std::uint64_t total)>;

/// Replicates `source_repo` into a staging directory beside `dest_repo`,
/// flushes it, then swaps it in so that `dest_repo` names the old or the
/// new whole repository at every moment; the old one is removed last.
[[nodiscard]] std::expected<void, CopyError> link_repo_from_referenced_cache(const std::filesystem::path& source_repo,
                                                                             const std::filesystem::path& dest_repo,
                                                                             const std::atomic<bool>* stage_cancelled,
                                                                             const LinkActivity& activity,
                                                                             std::uint64_t total_bytes);

/// Test hook called by link_repo_from_referenced_cache after "flushed",
/// and then "exchanged", or "moved_aside" and "renamed". nullptr removes it.
using LinkStageTestHook = void (*)(std::string_view stage);
void set_link_stage_hook_for_test(LinkStageTestHook hook);
/// Test switch: false makes the replacement take the path of file systems
/// that cannot exchange two names.
void set_rename_exchange_for_test(bool enabled);

}  // namespace mrvn::cache
