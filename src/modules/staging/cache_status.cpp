/*
 * Keeps the shared cache status snapshot current. run_cache_status_task loops forever: each pass
 * reads the manifest's disks, probes the local disks on the blocking pool, appends the shared
 * origin's status when its probe yields one, evaluates readiness, and hands both to
 * CacheStatusStore::store. The store hashes status and readiness together and swaps the snapshot
 * under its poisonable mutex, which is also what readers take through lock().
 */
#include "modules/staging/cache_status.hpp"

#include "json/write.hpp"
#include "lib/hash64.hpp"
#include "modules/cache/status.hpp"
#include "modules/staging/inventory.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace {

// Takes the disks by value because it runs on the blocking pool, apart from the caller's frame.
// Each disk's index in the manifest list is passed along with it.
std::vector<json::Value> probe_local_disks(std::vector<cache::ResolvedCacheDisk> disks,
                                           cache::DiskReservationsPtr reservations) {
  std::vector<json::Value> out;
  out.reserve(disks.size());
  for (std::size_t i = 0; i < disks.size(); ++i) {
    out.push_back(cache::probe_local_disk_status(disks[i], i, false, *reservations));
  }
  return out;
}

}  // namespace

void CacheStatusStore::store(std::vector<json::Value> status, json::Value ready) {
  json::Value whole = json::Value::object();
  whole["status"] = status;
  whole["ready"] = ready;
  auto text = json::write_compact(whole);
  // When compact writing fails, the hash falls back to dump(), so every stored snapshot carries a
  // digest.
  std::string digest = hash64_hex(text ? *text : whole.dump());
  // On a poisoned mutex the new values are dropped and readers keep seeing the previous snapshot.
  if (auto guard = snapshot_.lock()) {
    **guard = CacheStatusSnapshot{std::move(status), std::move(ready), std::move(digest)};
  }
}

std::expected<rt::PoisonableMutex<CacheStatusSnapshot>::Guard, rt::Poisoned> CacheStatusStore::lock() {
  return snapshot_.lock();
}

boost::asio::awaitable<void> refresh_cache_status_snapshot(CacheStatusStorePtr snapshot, cache::CacheTablesPtr tables,
                                                          std::filesystem::path manifest_path) {
  const auto disks = cache_disks_from_manifest_file(manifest_path);
  // Disk probes block, so they run off the executor; `reservations` must be non-null because the
  // helper dereferences it.
  std::vector<json::Value> status = co_await rt::offload(probe_local_disks, disks.disks, tables->reservations);
  // The shared origin takes the index just past the last local disk, matching its place at the end
  // of `status`.
  auto probing = cache::probe_shared_origin_status(disks.shared_origin, disks.disks.size(), tables->nfs_access->get());
  if (auto shared = co_await std::move(probing)) status.push_back(std::move(*shared));
  auto evaluating =
      cache::evaluate_cache_readiness(disks.primary_disk.host_path, disks.shared_origin, tables->origin_probes,
                                      tables->nfs_access->get());
  const auto readiness = co_await std::move(evaluating);
  snapshot->store(std::move(status), cache::cache_readiness_to_json(readiness));
}

boost::asio::awaitable<void> run_cache_status_task(CacheStatusStorePtr snapshot, cache::CacheTablesPtr tables,
                                                   module::ModuleContextPtr ctx) {
  // The first pass runs at once, and each later pass starts kCacheStatusPeriod (1800 s) after the
  // previous one finished.
  for (;;) {
    auto refreshing = refresh_cache_status_snapshot(snapshot, tables, ctx->manifest_path);
    co_await std::move(refreshing);
    co_await rt::sleep_for(ctx->clock, kCacheStatusPeriod);
  }
}

}  // namespace mrvn::staging
