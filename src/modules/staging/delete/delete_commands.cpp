/*
 * Serves the cache delete requests: a whole owned model, one GGUF quant group of an owned model,
 * an unowned models--* directory in the primary hub, and a model on the shared origin. Owned
 * deletes wait for the model's target lock, take a census of running workloads, check the
 * directory and then remove it on the blocking pool. The removal is bracketed by
 * begin_repo_self_write and end_repo_self_write, and is followed by the "removed" models event and
 * a cache status refresh. Unowned deletes resolve the path canonically and refuse when the target
 * lock is busy instead of waiting for it. Refusal texts start with a short code before the colon.
 */
#include "modules/staging/delete/delete_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <system_error>
#include <variant>

#include "lib/files.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "modules/cache/inventory.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/remove.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/cache/shared_origin.hpp"
#include "modules/cache/watch.hpp"
#include "modules/staging/cache_status.hpp"
#include "modules/staging/cache_utils.hpp"
#include "modules/staging/engine/workload_census.hpp"
#include "modules/staging/inventory.hpp"
#include "config/engine_runtime_kind.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using module::ModuleError;
using module::ModuleResult;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping: kMax - 1 plus 5 gives kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A payload that is not an object, a missing member and a non-string member all give none. Empty
// or blank strings are returned as they are and rejected later.
std::optional<std::string> text_member(const json::Value& payload, const char* name) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_blank(std::string_view text) {
  // An empty text counts as blank, because all_of over no characters is true.
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Every refusal is reported as a failed module error, with its code prefix inside the message.
ModuleError refusal(std::string text) { return ModuleError::failed(std::move(text)); }

json::Value deletion_reply(const fs::path& path, std::uint64_t freed) {
  json::Value reply = json::Value::object();
  reply["path"] = path.string();
  // Freed bytes are reported as rounded gigabytes.
  reply["freedGb"] = cache::bytes_to_rounded_gb(freed);
  return reply;
}

/// The models event "removed", then the cache status recomputed.
asio::awaitable<void> announce_removal(CacheStatusStorePtr cache_status, cache::CacheTablesPtr tables,
                                       module::ModuleContextPtr ctx) {
  // The event goes out first; the cache status snapshot is recomputed after it.
  auto emitting = emit_models_event("removed", ctx, tables);
  co_await std::move(emitting);
  auto refreshing = refresh_cache_status_snapshot(std::move(cache_status), std::move(tables), ctx->manifest_path);
  co_await std::move(refreshing);
}

model_target::ModelTarget primary_target(const std::string& repo_id) {
  model_target::ModelTarget target;
  // Deletes always lock the primary store's target for the repo id.
  target.repo_id = repo_id;
  target.store = model_target::ModelTargetStore::Primary;
  return target;
}

asio::awaitable<std::expected<model_target::ModelTargetHold, ModuleError>> wait_for_target(
    model_target::ModelTargetLockRegistryPtr locks, std::string repo_id) {
  // With no lock registry there is nothing to serialize against, so the delete fails rather than
  // going ahead unlocked.
  if (!locks) co_return std::unexpected(ModuleError::failed(std::string(model_target::kTargetLockRegistryUnavailable)));
  auto mutex = locks->get_model_target_lock(primary_target(repo_id));
  if (!mutex) co_return std::unexpected(ModuleError::failed(mutex.error()));
  // This waits until any other holder of the target releases it.
  auto locking = model_target::lock_model_target(*mutex);
  co_return co_await std::move(locking);
}

enum class CheckedRepo { Missing, Ready };

/// The three checks of an owned model's directory, in order.
std::expected<CheckedRepo, ModuleError> check_owned_repo(const fs::path& dir, const std::vector<std::string>& census) {
  struct stat st{};
  // Any lstat failure, not only a missing entry, counts as Missing. Because lstat does not follow
  // links, a symlink to a directory fails the directory test below.
  if (::lstat(dir.c_str(), &st) != 0) return CheckedRepo::Missing;
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal("cached_path_not_directory: not a model directory"));
  if (!cache::has_ownership_marker(dir)) {
    return std::unexpected(
        refusal("cached_model_unowned: model has no .mrvn.lock marker; use the unowned-model audit"));
  }
  // The census lists models referenced by running workloads; it is matched against the directory
  // name.
  if (model_in_use(dir.filename().string(), census)) {
    return std::unexpected(refusal("cached_model_in_use: model is referenced by a running workload"));
  }
  return CheckedRepo::Ready;
}

std::expected<std::uint64_t, std::string> remove_owned_repo(fs::path dir) {
  std::uint64_t freed = 0;
  // remove_cached_repo_dir fills `freed` with the bytes it removed.
  auto removed = cache::remove_cached_repo_dir(dir, freed);
  if (!removed) return std::unexpected("cached_delete_failed: " + removed.error());
  return freed;
}

/// Removes every file of `group` from the snapshots of `dir`, then points
/// refs/main at a snapshot that still exists.
std::expected<std::uint64_t, std::string> remove_gguf_group(fs::path dir, std::string group) {
  // The group passed in is already normalized by derive_gguf_group_name, the same function applied
  // to each file name below.
  std::uint64_t freed = 0;
  for (const auto& [name, snapshot] : cache::list_snapshot_dirs(dir / "snapshots")) {
    for (const auto& relative : cache::find_gguf_weight_files(dir, name)) {
      const fs::path file = snapshot / relative;
      if (cache::derive_gguf_group_name(cache::file_name_lossy(file)) != group) continue;
      struct stat st{};
      // A file that cannot be stat'ed adds 0 to the freed total but is still unlinked.
      const std::uint64_t size = ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      // The first unlink failure ends the whole delete. Files already removed stay removed, and
      // refs/main is not repaired.
      if (::unlink(file.c_str()) != 0) {
        return std::unexpected("cached_files_delete_failed: " + std::error_code(errno, std::generic_category()).message());
      }
      freed = sat_add(freed, size);
      // Empty directories are pruned upward toward the snapshot, but the snapshot itself is left
      // alone. rmdir fails on a directory that is not empty, and that stops the climb.
      for (fs::path parent = file.parent_path(); parent != snapshot && paths::at_or_under(parent, snapshot);
           parent = parent.parent_path()) {
        if (::rmdir(parent.c_str()) != 0) break;
      }
    }
    ::rmdir(snapshot.c_str());
  }
  const fs::path main_ref = dir / "refs" / "main";
  const auto named = cache::read_main_ref_revision(dir);
  std::error_code ec;
  // A main ref that still names an existing snapshot is kept as it is.
  if (named && fs::is_directory(dir / "snapshots" / *named, ec)) return freed;
  // Otherwise refs/main is pointed at the latest remaining snapshot, or deleted when no snapshot
  // is left.
  if (const auto latest = latest_snapshot_dir(dir / "snapshots")) {
    auto written = files::write_private_file_atomically(main_ref, latest->filename().string());
    if (!written) return std::unexpected("cached_files_refs_repair_failed: " + written.error().to_string());
    // Refs are read by engines that may not run as root.
    ::chmod(main_ref.c_str(), 0644);
  } else {
    ::unlink(main_ref.c_str());
  }
  return freed;
}

struct UnownedTarget {
  fs::path path;
  std::string repo_id;
};

/// Steps 4 to 8 of the unowned delete: where the path really is and whether
/// it is an unowned repository directory of the primary hub.
std::expected<UnownedTarget, ModuleError> check_unowned_path(const fs::path& primary_root, const std::string& path) {
  std::error_code ec;
  // The hub is canonicalized so it can be compared exactly with the canonical selected path below.
  const fs::path hub = fs::canonical(cache::join_hub_dir(primary_root), ec);
  if (ec) return std::unexpected(refusal("unowned_primary_unavailable: " + ec.message()));
  struct stat st{};
  // stat follows symlinks, so a link to a directory passes this check; canonical below then
  // resolves it to its real location.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        refusal("unowned_path_unavailable: " + std::error_code(errno, std::generic_category()).message()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(refusal("unowned_path_not_directory: selected path is not a model directory"));
  }
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(refusal("unowned_path_unavailable: " + ec.message()));
  // The parent must be the hub itself. Nested paths such as ".../hub/models--a--b/snapshots", and
  // link targets outside the hub, are refused.
  if (canonical.parent_path() != hub) {
    return std::unexpected(refusal("unowned_path_outside_primary: selected path is not in the primary hub"));
  }
  const std::string name = canonical.filename().string();
  // "models--" is 8 bytes, so at least one byte of name must follow the prefix.
  if (!text::is_valid_utf8(name) || name.size() < 9 || !name.starts_with("models--")) {
    return std::unexpected(refusal("unowned_path_not_model: selected directory is not a models--* entry"));
  }
  const auto repo_id = cache::parse_repo_dir_name(name);
  if (!repo_id) return std::unexpected(refusal("unowned_path_not_model: invalid model directory name"));
  // A marker refuses the delete only when private_identity_invalid is false for it; a marker whose
  // identity is invalid is treated as unowned.
  if (cache::has_ownership_marker(canonical) && !private_identity_invalid(canonical, *repo_id)) {
    return std::unexpected(refusal("unowned_model_owned: model has a .mrvn.lock marker"));
  }
  return UnownedTarget{canonical, *repo_id};
}

std::expected<std::uint64_t, std::string> remove_unowned_repo(fs::path dir) {
  std::uint64_t freed = 0;
  // Same removal as for owned repos, but with a different error code prefix.
  auto removed = cache::remove_cached_repo_dir(dir, freed);
  if (!removed) return std::unexpected("unowned_delete_failed: " + removed.error());
  return freed;
}

std::expected<bool, std::string> delete_path_origin_repo(fs::path host_path, std::string repo_id) {
  const fs::path dir = cache::join_hub_repo_dir(host_path, repo_id);
  std::error_code ec;
  // symlink_status does not follow links, so a symlink at the repo path counts as existing and
  // remove_all removes the link itself.
  const bool existed = fs::exists(fs::symlink_status(dir, ec));
  if (existed) {
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected("delete shared repo: " + ec.message());
  }
  // The ownership marker is removed even when the repo directory was already gone.
  const fs::path marker = cache::make_ownership_marker_path(dir);
  if (fs::exists(fs::symlink_status(marker, ec))) {
    fs::remove(marker, ec);
    if (ec) return std::unexpected("delete shared ownership marker: " + ec.message());
  }
  // The result tells the caller whether a repo directory was actually there.
  return existed;
}

}  // namespace

docker::DockerConnection docker_connection(const CacheChangeServices& services) {
  // An injected connection is used only when it is present and holds a live connection; otherwise
  // a new one is opened.
  if (services.docker && *services.docker) return *services.docker;
  return docker::connect_docker();
}

asio::awaitable<std::expected<std::vector<std::string>, ModuleError>> take_workload_census(
    CacheChangeServices services) {
  // The process runtime describes its own live workloads; every other runtime kind counts managed
  // containers through Docker.
  if (config::engine_runtime_kind() == config::EngineRuntimeKind::Process) {
    auto describing = staging::runtime::describe_live_process_workloads(services.process_engines);
    co_return co_await std::move(describing);
  }
  docker::DockerConnection connection = docker_connection(services);
  // No Docker connection is reported as unavailable, while a failed census is reported as failed.
  if (!connection) co_return std::unexpected(ModuleError::unavailable(connection.error()));
  auto counting = staging::engine::census_managed_containers(*connection);
  auto census = co_await std::move(counting);
  if (!census) co_return std::unexpected(ModuleError::failed(describe_census_failure(census.error())));
  co_return std::move(*census);
}

namespace {

/// The owned-model deletes after their payload checks: under the target's
/// lock and with a census, the whole repository (no `group_key`) or one
/// GGUF group of it.
asio::awaitable<ModuleResult> delete_owned(CacheChangeServices services, std::string repo_id,
                                           std::optional<std::string> group_key, module::ModuleContextPtr ctx) {
  // The hold lives until delete_owned returns, so the checks, the removal and the announcement all
  // run under the target lock.
  auto waiting = wait_for_target(services.target_locks, repo_id);
  auto hold = co_await std::move(waiting);
  if (!hold) co_return std::unexpected(std::move(hold.error()));
  auto counting = take_workload_census(services);
  auto census = co_await std::move(counting);
  if (!census) co_return std::unexpected(std::move(census.error()));
  // Blank ids are rejected only after the lock and the census have been obtained.
  if (is_blank(repo_id)) co_return std::unexpected(refusal("cached_repo_required: a repo id is required"));
  if (group_key && is_blank(*group_key)) {
    co_return std::unexpected(refusal("group_key_required: a GGUF quant group key is required"));
  }

  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  // Owned deletes act only on the primary disk named in the manifest.
  const fs::path dir = cache::join_hub_repo_dir(disks.primary_disk.host_path, repo_id);
  auto checked = check_owned_repo(dir, *census);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  std::uint64_t freed = 0;
  if (*checked == CheckedRepo::Ready) {
    cache::RepoSelfWriteGuard own_write = cache::begin_repo_self_write(services.cache->self_writes, repo_id);
    std::expected<std::uint64_t, std::string> removed;
    if (group_key) {
      // The group key goes through the same derivation as the file names it is compared against.
      auto removing = rt::offload(remove_gguf_group, dir, cache::derive_gguf_group_name(*group_key));
      removed = co_await std::move(removing);
    } else {
      auto removing = rt::offload(remove_owned_repo, dir);
      removed = co_await std::move(removing);
    }
    // The bracket is closed before the error check, so it is also closed on a failed removal.
    cache::end_repo_self_write(own_write);
    if (!removed) co_return std::unexpected(refusal(std::move(removed.error())));
    freed = *removed;
  } else if (!group_key) {
    cache::remove_ownership_marker(dir);
    weights::remove_weights_verification_marker(dir);
  }
  // The removal is announced even when nothing was freed.
  auto announcing = announce_removal(services.cache_status, services.cache, ctx);
  co_await std::move(announcing);
  co_return deletion_reply(dir, freed);
}

}  // namespace

asio::awaitable<ModuleResult> delete_cached_model(CacheChangeServices services, json::Value payload,
                                                  module::ModuleContextPtr ctx) {
  std::optional<std::string> repo_id = text_member(payload, "repoId");
  if (!repo_id) co_return std::unexpected(ModuleError::bad_payload("repoId is required"));
  // No group key means the whole repository is deleted.
  auto deleting = delete_owned(std::move(services), std::move(*repo_id), std::nullopt, std::move(ctx));
  co_return co_await std::move(deleting);
}

asio::awaitable<ModuleResult> delete_cached_model_files(CacheChangeServices services, json::Value payload,
                                                        module::ModuleContextPtr ctx) {
  std::optional<std::string> repo_id = text_member(payload, "repoId");
  if (!repo_id) co_return std::unexpected(ModuleError::bad_payload("repoId is required"));
  std::optional<std::string> group_key = text_member(payload, "groupKey");
  if (!group_key) co_return std::unexpected(ModuleError::bad_payload("groupKey is required"));
  // The group key is passed on as it is; delete_owned rejects it if blank, and normalizes it
  // before matching files.
  auto deleting = delete_owned(std::move(services), std::move(*repo_id), std::move(group_key), std::move(ctx));
  co_return co_await std::move(deleting);
}

asio::awaitable<ModuleResult> delete_unowned_model(CacheChangeServices services, json::Value payload,
                                                   module::ModuleContextPtr ctx) {
  const std::optional<std::string> path = text_member(payload, "path");
  if (!path) co_return std::unexpected(ModuleError::bad_payload("path is required"));
  // The census is taken before the path is checked, and the blank check comes only after it.
  auto counting = take_workload_census(services);
  auto census = co_await std::move(counting);
  if (!census) co_return std::unexpected(std::move(census.error()));
  if (is_blank(*path)) co_return std::unexpected(refusal("unowned_path_required: path is required"));

  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  auto target = check_unowned_path(disks.primary_disk.host_path, *path);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The canonical directory name, not the given path, is checked against the census.
  if (model_in_use(target->path.filename().string(), *census)) {
    co_return std::unexpected(refusal("unowned_model_in_use: model is referenced by a running workload"));
  }
  // A stage or import of the same repository may be writing it: never
  // wait for it, refuse instead.
  std::optional<model_target::ModelTargetHold> hold = try_hold_primary_target(services.target_locks, target->repo_id);
  // Refused immediately when another operation holds the target.
  if (!hold) co_return std::unexpected(refusal("unowned_model_busy: another operation is writing this model"));

  // Same self-write bracket as the owned delete, closed before the result is checked.
  cache::RepoSelfWriteGuard own_write = cache::begin_repo_self_write(services.cache->self_writes, target->repo_id);
  auto removing = rt::offload(remove_unowned_repo, target->path);
  auto removed = co_await std::move(removing);
  cache::end_repo_self_write(own_write);
  if (!removed) co_return std::unexpected(refusal(std::move(removed.error())));
  // The hold is released before the announcement, unlike the owned delete, which keeps its hold to
  // the end.
  hold.reset();
  auto announcing = announce_removal(services.cache_status, services.cache, ctx);
  co_await std::move(announcing);
  co_return deletion_reply(target->path, *removed);
}

asio::awaitable<ModuleResult> delete_origin_model(json::Value payload, module::ModuleContextPtr ctx,
                                                  cache::CacheTablesPtr tables) {
  const std::optional<std::string> repo_id = text_member(payload, "repoId");
  // Here a blank repo id is a payload error, not a refusal, and no lock or census is taken.
  if (!repo_id || is_blank(*repo_id)) co_return std::unexpected(ModuleError::bad_payload("repoId is required"));
  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  if (!disks.shared_origin) co_return std::unexpected(ModuleError::failed("No shared origin is configured on this node."));
  const manifest::SharedOrigin origin = *disks.shared_origin;
  bool deleted = false;
  // A path origin is cleaned up on the blocking pool; every other origin is handled as NFS.
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    auto removing = rt::offload(delete_path_origin_repo, fs::path(path->hostPath), *repo_id);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(ModuleError::failed(std::move(removed.error())));
    deleted = *removed;
  } else {
    const auto& config = std::get<manifest::SharedOrigin::Nfs>(origin.value);
    auto removing = cache::origin::nfs::remove_nfs_origin_repo(config, ctx->clock, *repo_id);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(ModuleError::failed(std::move(removed.error())));
    deleted = *removed;
  }
  // Cached snapshots are invalidated before the inventory is rebuilt from the disks. "deleted" is
  // false when the origin held no repo directory.
  invalidate_cache_snapshots(*tables);
  auto refreshing = refresh_model_inventory(cache::inventory_input_from_disks(disks), tables);
  co_await std::move(refreshing);
  json::Value reply = json::Value::object();
  reply["deleted"] = deleted;
  reply["origin"] = cache::format_origin_label(origin);
  co_return reply;
}

}  // namespace mrvn::staging
