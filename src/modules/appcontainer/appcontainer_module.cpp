/*
 * Serves the host application commands: applying the app container described by the node manifest,
 * updating that container or the worker itself, and patching the manifest. Each command first
 * refuses under the process runtime, then reloads the manifest from the context's path. Apply and
 * patch gather a bind policy and run their file and container work on the blocking pool, where a
 * throw becomes an "apply task panicked" failure. A successful patch refreshes the model inventory
 * when a cache service is set. update_manifest_blocking holds the manifest file lock while it
 * reads, patches, checks binds, writes and saves the models path.
 */
#include "modules/appcontainer/appcontainer_module.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "bind_policy/bind_mount.hpp"
#include "docker/docker_connect.hpp"
#include "handover/update/worker_update.hpp"
#include "lib/text.hpp"
#include "modules/cache/cache_disks.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/manifest/manifest_patch.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/manifest/worker_state.hpp"
#include "modules/staging/inventory.hpp"
#include "config/engine_runtime_kind.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::appcontainer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleError;
using module::ModuleResult;

constexpr std::string_view kName = "appcontainer";

bool process_runtime() {
  return config::engine_runtime_kind() == config::EngineRuntimeKind::Process;
}

bool has_app_container(const std::expected<manifest::Manifest, std::string>& loaded) {
  // The manifest must load and its image must not be blank after trimming, so an image of only
  // whitespace counts as no app container.
  return loaded && !text::trim_unicode(loaded->image).empty();
}

// By-value parameters give the offloaded job its own manifest, paths and options.
std::expected<json::Value, std::string> apply_blocking(manifest::Manifest manifest, fs::path manifest_path,
                                                       fs::path runtime_dir, ApplyOptions options) {
  return apply_app_container_exclusive(manifest, manifest_path, runtime_dir, options);
}

std::expected<json::Value, std::string> patch_blocking(manifest::ManifestLocksPtr locks, fs::path manifest_path,
                                                       json::Value patch, bind_policy::BindPolicy policy) {
  return update_manifest_blocking(locks, manifest_path, patch, policy);
}

// The blocking job's outcome, or "apply task panicked: {}" when it threw.
// A cancellation of the command goes on as one.
template <class Work>
asio::awaitable<std::expected<json::Value, std::string>> await_blocking(Work work) {
  std::string panic;
  try {
    co_return co_await std::move(work);
  } catch (const boost::system::system_error& error) {
    // operation_aborted is the cancellation of the command; it is rethrown so that it is not
    // reported as a panic.
    if (error.code() == asio::error::operation_aborted) throw;
    panic = error.what();
  } catch (const std::exception& error) {
    panic = error.what();
  } catch (...) {
    panic = "unknown exception";
  }
  // For example, a job throwing std::runtime_error("disk full") yields "apply task panicked: disk
  // full".
  co_return std::unexpected("apply task panicked: " + panic);
}

ModuleResult to_result(std::expected<json::Value, std::string> outcome) {
  // Every string error becomes a plain Failed error with no failure code.
  if (!outcome) return std::unexpected(ModuleError::failed(std::move(outcome.error())));
  return std::move(*outcome);
}

class AppcontainerModule final : public module::WorkerModule {
 public:
  explicit AppcontainerModule(AppcontainerServices services) : services_(std::move(services)) {}

  std::string_view name() const override { return kName; }
  std::span<const std::string_view> commands() const override { return kAppcontainerCommands; }

  module::ModuleCapability capability(const module::ModuleContext& ctx) const override {
    // Under the process runtime the module still reports a capability, but as unavailable, and
    // handle refuses every command the same way.
    if (process_runtime()) return {kName, false, "host application controls unavailable in process runtime"};
    // Reads the manifest on every call; an unreadable manifest counts as not configured, yet the
    // capability stays available.
    const bool configured = has_app_container(manifest::load_manifest(ctx.manifest_path));
    return {kName, true, configured ? "app container configured" : "inert (no app container in manifest)"};
  }

  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                       module::ModuleContextPtr ctx) override {
    if (process_runtime()) {
      co_return std::unexpected(ModuleError::unavailable("host application and self-update unavailable in process runtime"));
    }
    // Loaded once per command. A failed load counts as no app container, so *loaded is
    // dereferenced only after app is true.
    auto loaded = manifest::load_manifest(ctx->manifest_path);
    const bool app = has_app_container(loaded);
    if (command_type == "cmd:host_apply") {
      if (!app) co_return std::unexpected(ModuleError::failed(std::string(kNoAppContainer)));
      auto applying = apply(std::move(*loaded), std::move(ctx));
      co_return co_await std::move(applying);
    }
    if (command_type == "cmd:host_update") {
      // Without an app container, cmd:host_update updates the worker itself through the handover
      // path; with one, it reapplies the container with a fresh pull.
      if (!app) {
        auto update = handover::run_worker_update(std::move(payload), std::move(ctx),
                                                  handover::default_worker_update_setup(services_.handover));
        co_return handover::to_module_result(co_await std::move(update));
      }
      // The image is pulled afresh, once the manifest is validated.
      auto applying = apply(std::move(*loaded), std::move(ctx), /*pull=*/true);
      co_return co_await std::move(applying);
    }
    if (command_type == "cmd:host_manifest") {
      auto patching = patch_manifest(std::move(payload), std::move(ctx));
      co_return co_await std::move(patching);
    }
    // Any other command type answers Unavailable and names that type.
    co_return std::unexpected(ModuleError::unavailable("appcontainer owns no command " + command_type));
  }

 private:
  static constexpr std::string_view kNoAppContainer = "no app container in manifest (this node runs GPU workloads only)";

  // One reconcile at a time: this process's turn first, then the lock file
  // that the `apply` verb of another process takes too.
  asio::awaitable<ModuleResult> apply(manifest::Manifest manifest, module::ModuleContextPtr ctx, bool pull = false) {
    auto locking = services_.manifest_locks->app_container.lock();
    // The turn lives until apply returns, covering policy gathering and the blocking job, so a
    // second apply in this process waits here.
    auto turn = co_await std::move(locking);
    // The paths are copied so the offloaded job does not depend on ctx.
    fs::path manifest_path = ctx->manifest_path;
    fs::path runtime_dir = ctx->runtime_dir;
    ApplyOptions options = services_.apply;
    options.pull = pull;
    // A policy set in the services is reused; otherwise a new one is gathered for each apply over
    // a new Docker connection.
    if (!options.policy) {
      auto gathering = bind_policy::gather_bind_policy(docker::connect_docker(), ctx->clock);
      options.policy = co_await std::move(gathering);
    }
    auto work = rt::offload(&apply_blocking, std::move(manifest), std::move(manifest_path), std::move(runtime_dir),
                            std::move(options));
    auto waiting = await_blocking(std::move(work));
    co_return to_result(co_await std::move(waiting));
  }

  asio::awaitable<ModuleResult> patch_manifest(json::Value payload, module::ModuleContextPtr ctx) {
    // find is called only on an object; for any other payload, member is end, so both cases reach
    // the same error below.
    const auto member = payload.is_object() ? payload.find("patch") : payload.end();
    if (!payload.is_object() || member == payload.end()) {
      co_return std::unexpected(ModuleError::failed("cmd:host_manifest requires a 'patch' object"));
    }
    // Copied out of the payload so the offloaded job owns the patch.
    json::Value patch = *member;
    auto gathering = bind_policy::gather_bind_policy(docker::connect_docker(), ctx->clock);
    bind_policy::BindPolicy policy = co_await std::move(gathering);
    auto work = rt::offload(&patch_blocking, services_.manifest_locks, ctx->manifest_path, std::move(patch),
                            std::move(policy));
    auto waiting = await_blocking(std::move(work));
    auto outcome = co_await std::move(waiting);
    // The inventory refresh runs only after a successful patch and only when a cache service is
    // present; its outcome does not change the reply.
    if (outcome && services_.cache) {
      // The cache disks are read back from the manifest file just written, so they reflect the
      // patched values.
      const auto disks = staging::cache_disks_from_manifest_file(ctx->manifest_path);
      auto input = cache::inventory_input_from_disks(disks);
      auto refreshing = staging::refresh_model_inventory(std::move(input), services_.cache);
      co_await std::move(refreshing);
    }
    co_return to_result(std::move(outcome));
  }

  AppcontainerServices services_;
};

// The bind sources a patch brings in, judged before the manifest is
// written: the data root (which the reconcile creates) and the cache disks
// become bind mounts of the app container and the engines. Members the
// patch leaves alone are not judged here: the reconcile and the launch
// judge every bind again before they make it.
std::expected<void, std::string> check_patched_binds(const json::Value& patch, const manifest::Manifest& patched,
                                                     const bind_policy::BindPolicy& policy) {
  // The patched value is judged only when the patch names dataRoot, and it is judged as both the
  // source and the target of the mount.
  if (patch.contains("dataRoot")) {
    if (auto judged = bind_policy::precheck_bind_mount(patched.dataRoot, patched.dataRoot, policy); !judged) {
      return std::unexpected("manifest.dataRoot: " + bind_policy::describe_bind_mount_refusal(judged.error()));
    }
  }
  if (patch.contains("cacheDisks")) {
    for (std::size_t i = 0; i < patched.cacheDisks.size(); ++i) {
      const auto& disk = patched.cacheDisks[i];
      // A container path that is missing or blank after trimming falls back to the host path. For
      // example, hostPath /mnt/a with containerPath " " is judged as /mnt/a on /mnt/a.
      const std::string& target =
          disk.containerPath && !text::trim_unicode(*disk.containerPath).empty() ? *disk.containerPath : disk.hostPath;
      if (auto judged = bind_policy::precheck_bind_mount(disk.hostPath, target, policy); !judged) {
        // The first refused disk ends the check, and the message names its index, as in
        // "manifest.cacheDisks[1]: …".
        return std::unexpected("manifest.cacheDisks[" + std::to_string(i) +
                               "]: " + bind_policy::describe_bind_mount_refusal(judged.error()));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<json::Value, std::string> update_manifest_blocking(const manifest::ManifestLocksPtr& locks,
                                                                 const fs::path& manifest_path,
                                                                 const json::Value& patch,
                                                                 const bind_policy::BindPolicy& policy) {
  const std::string path_text = manifest_path.string();
  // The lock is held until return, so the read, patch, write and state save form one step for
  // every other holder of this lock.
  auto lock = manifest::lock_manifest_file(locks, manifest_path);
  if (!lock) return std::unexpected("cannot lock the manifest at " + path_text + ": " + lock.error().to_string());
  auto current = manifest::read_manifest_file(manifest_path);
  if (!current) {
    const std::string error = current.error().to_string();
    // A missing file gets its own message because the manifest is written at install; any other
    // read error points to regenerating it.
    if (current.error().kind() == IoKind::NotFound) {
      return std::unexpected("no manifest to patch at " + path_text + " (" + error + "); it is written locally at install");
    }
    return std::unexpected("manifest is unreadable at " + path_text + " (" + error +
                           "); regenerate it explicitly with: mrvn install --reset-manifest (an installed controller) "
                           "or sudo ./dev.sh update worker --reset-manifest <data-root> (a dev worker)");
  }
  manifest::Manifest patched = std::move(*current);
  // The patch is applied to the in-memory copy first, so any failure before the write leaves the
  // file untouched.
  if (auto applied = manifest::apply_manifest_patch(patched, patch); !applied) return std::unexpected(applied.error());
  if (auto judged = check_patched_binds(patch, patched, policy); !judged) return std::unexpected(judged.error());
  if (auto written = manifest::write_manifest_file(patched, manifest_path); !written) {
    return std::unexpected("cannot persist manifest at " + path_text + ": " + written.error().to_string());
  }
  std::optional<std::string> saved_models_path;
  // The saved models path is passed to disk resolution when the worker state loads; when it does
  // not load, the path stays none.
  if (auto state = manifest::load_worker_state_locked(*locks, manifest::resolve_worker_state_path(manifest_path))) {
    saved_models_path = state->localModelsPath;
  }
  const auto disks = cache::resolve_cache_disks(&patched, saved_models_path, true);
  // The primary disk resolved from the patched manifest is saved as the models path. A failure
  // here is reported even though the manifest is already on disk.
  if (auto saved = manifest::save_local_models_path(*locks, manifest_path, disks.primary_disk.host_path); !saved) {
    return std::unexpected("manifest persisted but local worker state could not save models path: " +
                           saved.error().to_string());
  }
  // The reply carries ok and a summary of the patched manifest, not the raw patch.
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["manifest"] = manifest::summarize_manifest(patched);
  return reply;
}

AppcontainerServices new_standalone_appcontainer_services(rt::ClockPtr clock) {
  // A fresh lock set and no cache service, so patches made by this standalone module skip the
  // inventory refresh; the clock goes into the apply options.
  return AppcontainerServices{.manifest_locks = std::make_shared<manifest::ManifestLocks>(),
                              .cache = {},
                              .apply = {.clock = std::move(clock)},
                              .handover = handover::new_standalone_handover_services()};
}

module::WorkerModulePtr new_appcontainer_module(AppcontainerServices services) {
  return std::make_shared<AppcontainerModule>(std::move(services));
}

}  // namespace mrvn::appcontainer
