// What an import ends with: its report (published and failed repositories,
// status and summary line), or the error that made the whole import
// meaningless; and the reply the import command answers with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "modules/arrival/arrival_error.hpp"
#include "modules/model_import/stop_check.hpp"

namespace mrvn::model_import {

/// The fatal error of an import; its text is what the command reports.
class ImportError {
 public:
  enum class Kind : std::uint8_t { Message, Cancelled, TaskFailed };

  static ImportError message(std::string text) { return ImportError(Kind::Message, std::move(text)); }
  static ImportError cancelled() { return ImportError(Kind::Cancelled, std::string(kImportCancelledText)); }
  /// A blocking task that failed: "{context}: {failure}".
  static ImportError task_failed(std::string_view context, std::string_view failure) {
    return ImportError(Kind::TaskFailed, std::string(context) + ": " + std::string(failure));
  }

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  const std::string& text() const noexcept { return text_; }
  const std::string& to_string() const noexcept { return text_; }

  friend bool operator==(const ImportError&, const ImportError&) = default;

 private:
  friend ImportError import_error_of(const arrival::ArrivalError& error);

  ImportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

/// The error as a model's arrival carries it: the cancellation stays the
/// typed cancellation, a failed task keeps its kind (TaskFailed), anything
/// else is a plain failure; the text is kept.
arrival::ArrivalError to_arrival_error(const ImportError& error);
/// An arrival's error as the import's: its cancellation is the cancelled
/// error; a failed task keeps its kind; every text is kept.
ImportError import_error_of(const arrival::ArrivalError& error);
/// A stop as the import's error: the cancellation is the cancelled error;
/// any other stop fails with its text.
ImportError import_error_of(ImportStop stop);

/// Shared by every command that waits on one import.
using ImportErrorPtr = std::shared_ptr<const ImportError>;

template <class T>
using ImportResult = std::expected<T, ImportError>;

struct PublishedImport {
  std::string hf_repo;
  /// 40 or 64 hexadecimal digits (a private model's content root).
  std::string revision;
  std::uint64_t size_bytes = 0;
  /// The repository was already in place.
  bool already_present = false;
  /// Its published tree's bytes as the cache measures them, when the
  /// import knew them as it published (a move's take-over; a link's or
  /// copy's listed sizes, into a destination that held nothing).
  std::optional<std::uint64_t> tree_bytes;
  friend bool operator==(const PublishedImport&, const PublishedImport&) = default;
};

struct FailedImport {
  std::string hf_repo;
  std::string reason;
  friend bool operator==(const FailedImport&, const FailedImport&) = default;
};

enum class ImportStatus : std::uint8_t { Completed, Partial, Failed };

/// Completed when nothing failed; otherwise failed when nothing was
/// published; otherwise partial.
ImportStatus import_status_of(const std::vector<PublishedImport>& published, const std::vector<FailedImport>& failed);
/// "completed", "partial" or "failed".
std::string_view import_status_word(ImportStatus status);
/// The `ImportOutcome` word: "already_present" or "published".
std::string_view import_outcome_word(bool already_present);

struct ImportReport {
  std::string operation_id;
  std::vector<PublishedImport> published;
  std::vector<FailedImport> failed;
  std::string summary;
  ImportStatus status = ImportStatus::Completed;
};

/// The report of the repositories handled, in order: "{repo}@{revision} —
/// published" (or "— already present") for each published one, then
/// "{repo} — failed: {reason}" for each failed one, joined by "; ".
ImportReport build_import_report(std::string operation_id, std::vector<PublishedImport> published,
                                 std::vector<FailedImport> failed);

/// The import command's reply {operationId, status, published, failed,
/// summary}; "cannot serialize model import result: {}" when it cannot be
/// written as JSON text.
[[nodiscard]] ImportResult<json::Value> write_import_reply(const ImportReport& report);

}  // namespace mrvn::model_import
