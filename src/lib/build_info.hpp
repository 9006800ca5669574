// Build identity of the running worker: values fixed when the executable was
// built plus the SHA-256 of the executable file, and the process-wide slot
// for the release base the controller announces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/worker_error.hpp"

namespace mrvn {

/// The build profile: release for optimised builds, debug otherwise.
class BuildProfile {
 public:
  enum Kind : std::uint8_t { Release, Debug };
  constexpr BuildProfile(Kind kind = Debug) : kind_(kind) {}  // NOLINT: a profile is its kind
  constexpr Kind kind() const { return kind_; }
  /// "release" or "debug".
  std::string to_string() const;
  friend constexpr bool operator==(BuildProfile, BuildProfile) = default;

 private:
  Kind kind_;
};

/// Members in the order of the JSON keys.
struct BuildInfo {
  std::string buildId;  // YYYYMMDDhhmmss "-" commit (55 characters)
  BuildProfile buildProfile = BuildProfile::Debug;
  std::string builtAt;  // YYYY-MM-DDThh:mm:ssZ, the instant of buildId
  std::string commit;   // 40 lowercase hexadecimal digits
  bool dirty = false;
  std::string artifactSha256;  // of the running executable file
  std::string protocolRevision;  // 64 lowercase hexadecimal digits

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

/// The compiled-in values with the SHA-256 of the running executable. The
/// hash is computed once per process (64 KiB reads of /proc/self/exe) and
/// then reused; a failure (Io kind) caches nothing, so a later call retries.
[[nodiscard]] WorkerResult<BuildInfo> get_build_info();

/// Computes and keeps the executable's hash now (a failure keeps nothing),
/// so that a later `get_build_info` finds it; a `get_build_info` called
/// meanwhile waits for this hash instead of starting its own. For a thread
/// of its own while the daemon starts; joined before the process exits (the
/// hash uses OpenSSL, which is torn down at exit).
void hash_executable_ahead();

/// The JSON object with the seven keys in member order; `dirty` is a boolean.
nlohmann::ordered_json serialize_build_info(const BuildInfo& info);

/// serialize_build_info as compact JSON text (no spaces, no line end).
std::string write_build_info_json(const BuildInfo& info);

/// The compiled-in build id alone; reads nothing.
std::string_view build_id();

/// Hashes `path` instead of the running executable (nullopt: back to the
/// executable) and forgets the cached hash.
void set_executable_path_for_test(std::optional<std::filesystem::path> path);

/// The release base URL most recently announced by the controller.
class ReleaseBaseSlot {
 public:
  /// A copy of the value; none once the slot is poisoned.
  std::optional<std::string> get() const;
  /// Replaces the value (an empty text stores none); a poisoned slot is left
  /// unchanged.
  void set(std::optional<std::string> value);

  /// Marks the slot as left by a failed holder.
  void poison_for_test();

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> value_;
  bool poisoned_ = false;
};

/// The process-wide slot, created empty on first use.
ReleaseBaseSlot& get_controller_release_base();

}  // namespace mrvn
