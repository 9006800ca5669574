// "cmd:host_update" on a node without an app container: the worker
// replaces its own executable by a signed release and restarts into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "handover/systemd/systemd_handover.hpp"
#include "handover/drive/handover_driver.hpp"
#include "handover/handover_services.hpp"
#include "handover/update/release_trial.hpp"
#include "handover/rollback/rollback.hpp"

namespace mrvn::handover {

inline constexpr std::string_view kWorkerArtifactName = "gpu-morvane-worker";
inline constexpr std::uint64_t kWorkerBinaryCap = 536'870'912;
inline constexpr std::uint64_t kWorkerSignatureCap = 8192;
inline constexpr std::string_view kStagedBinaryName = "gpu-morvane-worker.incoming";
inline constexpr std::string_view kStagedSignatureName = "gpu-morvane-worker.incoming.minisig";

inline constexpr std::string_view kNoSigningKey = "self-update is not configured (no signing key embedded)";
inline constexpr std::uint16_t kDefaultHandoverDataPort = 8302;

/// What the update works with; `default_worker_update_setup` gives the
/// running process's.
struct WorkerUpdateSetup {
  /// The embedded release-signing key.
  std::optional<std::string> public_key;
  /// The executable to replace; none: the running one.
  std::optional<std::filesystem::path> executable;
  /// The file the process runs, backed up before the swap.
  std::filesystem::path running_executable = kRunningExecutable;
  std::filesystem::path marker_path;
  /// No release older than this build is installed.
  std::string current_build_id;
  /// On: the update needs a handover; off: it restarts.
  bool data_gateway_enabled = true;
  /// Ends the process 250 ms after a restart reply, and after the main
  /// process was handed over.
  ExitAction exit = exit_for_restart;
  /// Whether this process holds the node lock (only its holder updates).
  std::function<bool()> owns_node_lock;
  /// The flags, relayed streams and gateway port a handover works with.
  HandoverServices handover;
  SystemdProbeOptions systemd;
  HandoverDriveTiming timing;
  /// How long the release may take to show it runs (its "--version").
  std::chrono::milliseconds trial_limit = kReleaseTrialLimit;
};

/// The running process's setup, over the process's handover services.
WorkerUpdateSetup default_worker_update_setup(HandoverServices services);

/// The payload of "cmd:host_update". Each member is read when it is a
/// string and counts as absent otherwise (as does every member of a payload
/// that is not an object); other members are ignored.
struct UpdatePayload {
  std::optional<std::string> url;
  std::optional<std::string> binaryUrl;
  std::optional<std::string> signature;
  std::optional<std::string> signatureUrl;
  std::optional<std::string> binary;
  std::optional<std::string> signaturePath;
  std::optional<std::string> version;
};

UpdatePayload decode_update_payload(const json::Value& payload);

/// Why an update was refused or failed, and the error its reply gives.
class UpdateError {
 public:
  enum class Kind : std::uint8_t {
    /// Another update is being prepared.
    Busy,
    /// No signing key is embedded.
    NotConfigured,
    /// A handover is active, this process does not hold the node lock, or
    /// systemd cannot take a handover.
    Refused,
    /// The release could not be obtained (none named, a download or a
    /// staged file failed).
    Source,
    /// The release is not signed for this worker or not the requested one.
    Verification,
    /// The release could not be installed (the executable is unchanged).
    Installation,
    /// The handover could not start (the installation was undone).
    Handover,
  };

  UpdateError(Kind kind, module::ModuleError reply) : kind_(kind), reply_(std::move(reply)) {}
  /// A failure with `text`.
  UpdateError(Kind kind, std::string text) : UpdateError(kind, module::ModuleError::failed(std::move(text))) {}

  Kind kind() const { return kind_; }
  std::string text() const { return reply_.to_string(); }
  const module::ModuleError& reply() const { return reply_; }

 private:
  Kind kind_;
  module::ModuleError reply_;
};

using UpdateResult = std::expected<json::Value, UpdateError>;

/// The command's result: the reply, or the error's.
module::ModuleResult to_module_result(UpdateResult result);

/// Obtains the release (payload "url"/"binaryUrl" with "signature" or
/// "signatureUrl"; else the staged "binary" and "signaturePath" files, by
/// default in the runtime directory; else the release endpoint), verifies
/// it, checks that it runs as the signed build, and swaps it in beside a
/// ".bak" of the running build under a "fresh" update marker
/// (install_release; refused when the executable at its path is not the
/// running build). With the data gateway off it replies {"ok",
/// "handover": false, "restart": true, "version"} and the process ends
/// 250 ms later. With it on it prepares a handover record, starts the new
/// executable as the replacement and drives the handover, replying {"ok",
/// "handover": true, "version", "generation", "gatewayPort"}. A release of
/// the running build, or one whose bytes are already installed at the
/// executable's path, is not installed again: the reply is {"ok",
/// "handover": false, "restart": false, "version"}, and the executable, its
/// backup and the marker stay as they are. Every refusal before the
/// installation leaves the executable, its backup and the marker untouched;
/// a handover that cannot start puts the backup back, then removes the
/// marker.
[[nodiscard]] boost::asio::awaitable<UpdateResult> run_worker_update(json::Value payload, module::ModuleContextPtr ctx,
                                                                   WorkerUpdateSetup setup);

}  // namespace mrvn::handover
