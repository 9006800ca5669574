// The failure kind a `Coded` module error carries beside its text: one code
// space shared by staging, the model cache, the shared origin and engine
// launches. The values are the bytes callers read from `ModuleError::code`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mrvn::module {

class ModuleError;

enum class FailureKind : std::uint8_t {
  /// A blocking task or its pool failed (a panicked copy, hash or check).
  TaskFailed = 0,
  /// The engine image could not be made present.
  EngineImage = 5,
  /// The engine runtime could not start or run the engine.
  EngineRuntime = 6,
  /// A transfer or its content: a failed download, a size or digest
  /// mismatch, a stage that did not complete.
  Transfer = 8,
  /// The shared origin failed.
  Origin = 9,
  /// Local storage failed (files, space).
  Storage = 10,
  /// A peer's transfer grant stayed refused after its renewal.
  GrantRejected = 11,
  /// No kind: the error is reported by its text alone.
  None = 255,
};

constexpr std::uint8_t failure_code(FailureKind kind) { return static_cast<std::uint8_t>(kind); }

/// The kind, or none for `FailureKind::None`.
constexpr std::optional<FailureKind> known_failure_kind(FailureKind kind) {
  return kind == FailureKind::None ? std::nullopt : std::optional<FailureKind>(kind);
}

/// A `Coded` error with `kind`; a plain failure without one.
ModuleError failure_with_kind(std::string text, std::optional<FailureKind> kind);

}  // namespace mrvn::module
