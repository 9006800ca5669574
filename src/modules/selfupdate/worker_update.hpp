// "cmd:host_update" on a node without an app container: the worker
// replaces its own executable by a signed release and restarts into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/selfupdate/rollback.hpp"

namespace mrvn::selfupdate {

inline constexpr std::string_view kWorkerArtifactName = "gpu-morvane-worker";
inline constexpr std::uint64_t kWorkerBinaryCap = 536'870'912;
inline constexpr std::uint64_t kWorkerSignatureCap = 8192;
inline constexpr std::string_view kStagedBinaryName = "gpu-morvane-worker.incoming";
inline constexpr std::string_view kStagedSignatureName = "gpu-morvane-worker.incoming.minisig";

inline constexpr std::string_view kNoSigningKey = "self-update is not configured (no signing key embedded)";
inline constexpr std::string_view kHandoverNotInThisBuild =
    "self-update with the data gateway on needs a handover, which is not available in this build";

/// What the update works with; `default_worker_update_setup` gives the
/// running process's.
struct WorkerUpdateSetup {
  /// The embedded release-signing key.
  std::optional<std::string> public_key;
  /// The executable to replace; none: the running one.
  std::optional<std::filesystem::path> executable;
  std::filesystem::path marker_path;
  /// No release older than this build is installed.
  std::string current_build_id;
  /// On: the update needs a handover; off: it restarts.
  bool data_gateway_enabled = true;
  /// Ends the process 250 ms after a restart reply.
  ExitAction exit = exit_for_restart;
};

WorkerUpdateSetup default_worker_update_setup();

/// Refuses an update whose new executable would have to take the node
/// over from this process (data gateway on): the handover is not part of
/// this build.
module::ModuleError handover_update_unavailable();

/// Obtains the release (payload "url"/"binaryUrl" with "signature" or
/// "signatureUrl"; else the staged "binary" and "signaturePath" files, by
/// default in the runtime directory; else the release endpoint), verifies
/// it, swaps it in beside a ".bak" of the current executable, writes a
/// "fresh" update marker and replies {"ok", "handover": false, "restart":
/// true, "version"}; the process ends 250 ms later. Every refusal before
/// the swap leaves the executable, its backup and the marker untouched; a
/// failure after it puts the backup back.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_worker_update(json::Value payload,
                                                                           module::ModuleContextPtr ctx,
                                                                           WorkerUpdateSetup setup);

}  // namespace mrvn::selfupdate
