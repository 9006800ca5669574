// The appcontainer module: the worker's own app container kept in line with
// the node manifest ("cmd:host_apply", "cmd:host_update"), and the
// controller's patches of that manifest ("cmd:host_manifest").
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "lib/required.hpp"
#include "module/worker_module.hpp"
#include "modules/appcontainer/apply.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/manifest/manifest_locks.hpp"
#include "handover/handover_services.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::appcontainer {

/// The command types the module owns, in registration order.
inline constexpr std::array<std::string_view, 3> kAppcontainerCommands = {
    "cmd:host_apply",
    "cmd:host_update",
    "cmd:host_manifest",
};

struct AppcontainerServices {
  /// The node manifest's locks, shared with every other writer of the
  /// manifest and the worker state in this process.
  Required<manifest::ManifestLocks> manifest_locks;
  /// Whose model inventory is scanned again after a manifest patch (none:
  /// no scan).
  cache::CacheTablesPtr cache;
  ApplyOptions apply;
  /// What the worker's own update hands over to its replacement.
  handover::HandoverServices handover;
};

/// The manifest patch of "cmd:host_manifest" under the manifest lock
/// (waiting for it, also for another process): read, patch, durable write,
/// then the new default cache disk recorded as the local models folder.
/// A patched `dataRoot` or `cacheDisks` that the bind-mount policy refuses
/// (`policy`, the operation's one) ("manifest.dataRoot: {refusal}",
/// "manifest.cacheDisks[{i}]: {refusal}") leaves the manifest as it was.
/// {"ok": true, "manifest": summary} or the error text. Blocks.
std::expected<json::Value, std::string> update_manifest_blocking(const manifest::ManifestLocksPtr& locks,
                                                                 const std::filesystem::path& manifest_path,
                                                                 const json::Value& patch,
                                                                 const bind_policy::BindPolicy& policy);

/// A whole set for a module that runs without the composition root (tests,
/// benches): manifest locks of its own, no model inventory to scan, the
/// apply's waits on `clock`, standalone handover services.
AppcontainerServices new_standalone_appcontainer_services(rt::ClockPtr clock);

module::WorkerModulePtr new_appcontainer_module(AppcontainerServices services);

}  // namespace mrvn::appcontainer
