// The stop check of model-folder work: consulted by probes, walks and
// audits at fixed points (before each directory entry, file and
// repository); an error text ends the work with exactly that text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mrvn::model_import {

/// What an import's stop check answers once its operation was cancelled.
inline constexpr std::string_view kImportCancelledText = "Model folder import cancelled by the operator";

/// None: go on; a text: stop with it.
using ImportStopCheck = std::function<std::optional<std::string>()>;

/// Always goes on (the probe and clean-up commands).
inline ImportStopCheck never_stop() {
  return [] { return std::optional<std::string>(); };
}

/// Stops with "Model folder import cancelled by the operator" once
/// `cancelled` is set (the flag of an import operation).
inline ImportStopCheck stop_when_cancelled(std::shared_ptr<const std::atomic<bool>> cancelled) {
  return [cancelled = std::move(cancelled)]() -> std::optional<std::string> {
    if (cancelled->load(std::memory_order_acquire)) return std::string(kImportCancelledText);
    return std::nullopt;
  };
}

}  // namespace mrvn::model_import
