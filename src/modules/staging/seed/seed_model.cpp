/*
 * Runs the seed command, which publishes a repository from this node's primary cache to the shared
 * origin. It decodes the payload and checks the repository id, then the origin, then the local
 * copy, in that order. An origin that already resolves the repository is not republished; only a
 * missing ownership marker is written there. The local copy must have a resolved snapshot, and it
 * must either pass manifest verification when a manifest is sent or match the requested revision.
 * The publication is paced by the traffic gate at the manifest's peer-serve rate, and only a
 * confirmed success invalidates the cache snapshots and rescans the inventory.
 */
#include "modules/staging/seed/seed_model.hpp"

#include <algorithm>
#include <utility>

#include "lib/text.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/local.hpp"
#include "modules/cache/origin/nfs/seed.hpp"
#include "modules/cache/origin/publish.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/shared_origin.hpp"
#include "modules/cache/watch.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "modules/staging/inventory.hpp"
#include "modules/arrival/activity.hpp"
#include "modules/arrival/verify_weights.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleError;
using module::ModuleResult;

// hfRepo is required, while revision and manifest may be absent. The reader is also set to accept
// the array form. Any reader error is returned as it stands, with no partial payload.
json::Result<SeedModelPayload> decode_json(const json::Node& node, json::Tag<SeedModelPayload>) {
  SeedModelPayload out;
  json::ObjectReader r("struct SeedModelPayload");
  r.accept_array_form()
      .required("hfRepo", out.hfRepo)
      .optional("revision", out.revision)
      .optional("manifest", out.manifest);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// The manifest is loaded again on every call, so a rate change takes effect on the next seed. A
// manifest that fails to load lowers the rate to one MiB per second rather than failing the seed.
std::uint64_t seed_rate_limit(const fs::path& manifest_path) {
  constexpr std::uint64_t kMiB = 1048576;
  auto loaded = manifest::load_manifest(manifest_path);
  if (!loaded) return kMiB;
  // An aggregateMiBps of 0 is raised to 1, giving 1048576 bytes per second; 50 gives 52428800.
  return std::max<std::uint64_t>(loaded->peerServe.aggregateMiBps, 1) * kMiB;
}

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

/// The revision of the origin's resolved snapshot of the repository; none
/// when it holds none.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> origin_revision(manifest::SharedOrigin origin,
                                                                                        rt::ClockPtr clock,
                                                                                        std::string repo_id) {
  // A listing error is passed through as text. An empty listing is not an error: it becomes an
  // empty optional, meaning the origin holds no resolved snapshot.
  auto listed = co_await cache::origin::list_origin_snapshots(std::move(origin), std::move(clock), std::move(repo_id));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (!*listed) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*listed)->revision);
}

/// Whether the origin holds a resolved snapshot of the repository.
asio::awaitable<std::expected<bool, std::string>> origin_holds(manifest::SharedOrigin origin, rt::ClockPtr clock,
                                                               std::string repo_id) {
  auto revision = co_await origin_revision(std::move(origin), std::move(clock), std::move(repo_id));
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  co_return revision->has_value();
}

// Turns a transfer error into a module failure. It keeps the text and kind that
// describe_copy_failure derives, so the caller still sees the copy failure's kind code.
ModuleError publication_failure(const cache::TransferError& error) {
  auto [text, kind] = cache::describe_copy_failure(error);
  return module::failure_with_kind(std::move(text), kind);
}

/// The space check, the publication and the check that the origin now
/// holds the repository; the reply on success.
asio::awaitable<ModuleResult> publish(const module::ModuleContextPtr& ctx, const manifest::SharedOrigin& origin,
                                      const std::string& repo_id, const fs::path& local_repo,
                                      const std::optional<std::string>& revision, traffic::TrafficGatePtr gate,
                                      cache::DiskReservationsPtr reservations) {
  const std::string label = cache::format_origin_label(origin);
  // The pacer ties the transfer to the traffic gate and caps it at seed_rate_limit's bytes per
  // second.
  auto pacer = bandwidth::new_transfer_pacer(std::move(gate), seed_rate_limit(ctx->manifest_path));
  // Measuring walks the whole local tree, so it runs on the blocking pool and not on the
  // coroutine's executor.
  const std::uint64_t needed =
      co_await rt::offload([](fs::path dir) { return cache::measure_tree_unique_bytes(dir); }, local_repo);
  // Only an NFS origin gets a free-space check; the other origin variants go straight to
  // publication.
  if (const auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    // An origin whose free space cannot be asked is not checked.
    auto free = co_await cache::origin::nfs::query_nfs_origin_free_bytes(*nfs, ctx->clock);
    // A failed query leaves free empty and skips the check. For example, 10 GB free against 12 GB
    // needed fails here, before any byte is copied.
    if (free && *free < needed) {
      co_return std::unexpected(ModuleError::failed("The shared origin " + in_quotes(label) + " has " +
                                                    std::to_string(*free) + " bytes free but " + in_quotes(repo_id) +
                                                    " needs " + std::to_string(needed) + "."));
    }
  }
  // The marker records the repository, the local revision (which may be empty), this node's id and
  // "seed" as the way the copy arrived.
  const std::string marker = cache::build_ownership_marker_json(repo_id, revision, ctx->node_id, "seed");
  auto published =
      co_await cache::origin::publish_repo_to_origin(origin, ctx->clock, local_repo, repo_id, marker, pacer,
                                                     std::move(reservations));
  if (!published) co_return std::unexpected(publication_failure(published.error()));
  // A successful return from the publication is not taken as proof. The origin is listed again,
  // and an origin with no resolved snapshot afterward is reported as an incomplete copy.
  auto present = co_await origin_holds(origin, ctx->clock, repo_id);
  if (!present) co_return std::unexpected(ModuleError::failed(std::move(present.error())));
  if (!*present) {
    co_return std::unexpected(
        ModuleError::failed("Publishing " + in_quotes(repo_id) + " left an incomplete copy in the shared origin."));
  }
  // revision is JSON null when the local main ref names none. originPath carries the origin's
  // label rather than a filesystem path.
  json::Value reply = json::Value::object();
  reply["seeded"] = true;
  reply["hfRepo"] = repo_id;
  reply["revision"] = revision ? json::Value(*revision) : json::Value();
  reply["originPath"] = label;
  co_return reply;
}

}  // namespace

asio::awaitable<ModuleResult> seed_model_to_origin(module::ModuleContextPtr ctx, json::Value payload,
                                                   traffic::TrafficGatePtr gate, cache::CacheTablesPtr tables) {
  // A payload that does not decode is a bad_payload error. Every later refusal is a plain failure.
  auto decoded = json::decode<SeedModelPayload>(payload);
  if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
  // Trimming first means a repository id made only of whitespace becomes empty and is refused as
  // missing.
  const std::string repo_id(text::trim_unicode(decoded->hfRepo));
  if (repo_id.empty()) co_return std::unexpected(ModuleError::failed("hfRepo is required"));
  // The id is checked before any path is built from it, whether under the primary cache or in the
  // origin.
  if (!cache::is_safe_repo_id(repo_id)) {
    co_return std::unexpected(ModuleError::failed("invalid repository id " + in_quotes(repo_id)));
  }
  // The guard lives until the coroutine returns, so it covers every exit below, the early refusals
  // included.
  cache::RepoSelfWriteGuard self_write = cache::begin_repo_self_write(tables->self_writes, repo_id);

  // The disks are read from the manifest file on each call, so a cache configuration change
  // applies to the next seed.
  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  if (!disks.shared_origin) {
    co_return std::unexpected(ModuleError::failed(
        "This node has no shared cache origin distinct from its own cache, so " + in_quotes(repo_id) +
        " has nowhere to be published. Configure a shared model cache (Settings → Cache folders) first."));
  }
  const manifest::SharedOrigin origin = *disks.shared_origin;
  const std::string label = cache::format_origin_label(origin);
  // Writability is probed before the origin is listed or anything is measured.
  if (!co_await cache::origin::probe_origin_writable(origin, ctx->clock)) {
    co_return std::unexpected(
        ModuleError::failed("The shared cache origin " + in_quotes(label) + " is not writable by this node."));
  }
  // The origin's own revision is looked up here. That revision, and not the local one, goes into
  // the marker written below.
  auto present = co_await origin_revision(origin, ctx->clock, repo_id);
  if (!present) co_return std::unexpected(ModuleError::failed(std::move(present.error())));
  if (*present) {
    // A publication killed after its rename left the repository without
    // its marker.
    const std::string marker = cache::build_ownership_marker_json(repo_id, *present, ctx->node_id, "seed");
    // When the repository is already present, the reply reports seeded false and no bytes are
    // copied. A failure to write the marker is still a failure with its kind.
    auto marked = co_await cache::origin::write_missing_origin_marker(origin, ctx->clock, repo_id, marker);
    if (!marked) co_return std::unexpected(publication_failure(marked.error()));
    json::Value reply = json::Value::object();
    reply["seeded"] = false;
    reply["reason"] = "already present in the shared origin";
    reply["hfRepo"] = repo_id;
    co_return reply;
  }

  // The local copy is looked for under the primary disk's hub, never under the shared origin.
  const fs::path local_repo = cache::join_hub_repo_dir(disks.primary_disk.host_path, repo_id);
  // Without a resolved snapshot, the local copy is refused as incomplete before any revision or
  // manifest check.
  if (!cache::has_resolved_snapshot(local_repo)) {
    co_return std::unexpected(
        ModuleError::failed("This node does not hold a complete copy of " + in_quotes(repo_id) + "."));
  }
  // The local revision comes from the main ref and may be empty. It is sent with the publication
  // and compared below.
  const std::optional<std::string> revision = cache::read_main_ref_revision(local_repo);
  // When a manifest is sent, verification replaces the revision comparison, so a requested
  // revision is then not checked.
  if (decoded->manifest) {
    // The manifest is copied because verification takes it by value while decoded stays in use.
    std::optional<cache::WeightsManifest> manifest = decoded->manifest;
    auto verified =
        co_await arrival::verify_model_weights(ctx, std::nullopt, local_repo, nullptr, repo_id, std::move(manifest), false);
    if (!verified) {
      std::string text = "Refusing to publish " + in_quotes(repo_id) +
                         ": the local copy failed manifest verification (" +
                         weights::format_weights_error(verified.error()) + ").";
      // The weights failure keeps its kind code, so callers can tell verification failures apart.
      const auto kind = arrival::weights_failure_kind(verified.error());
      co_return std::unexpected(module::failure_with_kind(std::move(text), kind));
    }
  } else if (decoded->revision && revision != decoded->revision) {
    co_return std::unexpected(ModuleError::failed("Refusing to publish " + in_quotes(repo_id) +
                                                  ": this node holds revision " + revision.value_or("none") + " but " +
                                                  *decoded->revision + " was requested."));
  }

  // The activity is set before publishing and cleared right after, on success or failure alike.
  arrival::emit_stage_phase_activity(*ctx, "staging_model", "publishing to shared cache", repo_id, "", std::nullopt);
  auto outcome = co_await publish(ctx, origin, repo_id, local_repo, revision, std::move(gate), tables->reservations);
  arrival::emit_stage_phase_activity(*ctx, "", "", repo_id, "", std::nullopt);
  // Cache snapshots and the inventory change only when the publication was confirmed. A failed
  // outcome is returned unchanged.
  if (outcome) {
    invalidate_cache_snapshots(*tables);
    co_await refresh_model_inventory(cache::inventory_input_from_disks(disks), tables);
  }
  co_return outcome;
}

}  // namespace mrvn::staging
