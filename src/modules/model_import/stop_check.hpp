// The stop check of model-folder work: consulted by probes, walks and
// audits at fixed points (before each directory entry, file and
// repository); a stop ends the work with its text. An import operation's
// check stops it with the typed cancellation, so that no caller has to
// recognise the cancellation by its text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mrvn::model_import {

/// What an import's stop check answers once its operation was cancelled.
inline constexpr std::string_view kImportCancelledText = "Model folder import cancelled by the operator";

/// Why model-folder work stops.
struct ImportStop {
  /// The import operation was cancelled: "Model folder import cancelled by
  /// the operator".
  static ImportStop cancelled() { return ImportStop{true, std::string(kImportCancelledText)}; }
  /// Any other reason, reported as `text`.
  static ImportStop because(std::string text) { return ImportStop{false, std::move(text)}; }

  bool is_cancelled = false;
  std::string text;

  /// Work that reports its end as text (probes, walks, audits) ends with
  /// the stop's text.
  operator std::string() && { return std::move(text); }  // NOLINT: a stop reads as its text
};

/// None: go on; a stop: end with it. A probe consults it from several
/// threads at once.
using ImportStopCheck = std::function<std::optional<ImportStop>()>;

/// Always goes on (the probe and clean-up commands).
inline ImportStopCheck never_stop() {
  return [] { return std::optional<ImportStop>(); };
}

/// Stops with the cancellation once `cancelled` is set (the flag of an
/// import operation).
inline ImportStopCheck stop_when_cancelled(std::shared_ptr<const std::atomic<bool>> cancelled) {
  return [cancelled = std::move(cancelled)]() -> std::optional<ImportStop> {
    if (cancelled->load(std::memory_order_acquire)) return ImportStop::cancelled();
    return std::nullopt;
  };
}

}  // namespace mrvn::model_import
