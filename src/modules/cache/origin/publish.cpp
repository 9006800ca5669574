/*
 * Publishes a local repository onto the shared origin and writes its ownership marker. Each public
 * entry point branches on the origin's variant: the NFS alternative goes to the `nfs` functions,
 * and a mounted path is handled here. For a path origin, the hub is created and disk space is
 * reserved on the blocking pool. The repository is then copied through staging under that
 * reservation, the reservation is released, and finally the marker is written.
 * `write_missing_origin_marker` writes only the marker, and only when it is missing or empty.
 */
#include "modules/cache/origin/publish.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "modules/cache/fixed_name_file.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/seed.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/cache/status.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::cache::origin {

namespace fs = std::filesystem;

namespace {


// Every failure made in this file is marked as an origin failure, including local file-system
// errors on the hub.
TransferError origin_failure(std::string text) { return TransferError::message(std::move(text), module::FailureKind::Origin); }

/// The hub made and the repository's size reserved on its file system.
std::expected<DiskReservation, TransferError> prepare_path_hub(const fs::path& hub, const fs::path& local_repo,
                                                               DiskReservationsPtr reservations) {
  // Creating directories that already exist is not an error, so repeated publications reuse the
  // hub.
  std::error_code ec;
  fs::create_directories(hub, ec);
  if (ec) return std::unexpected(origin_failure("create shared origin hub: " + ec.message()));
  // The amount reserved is what `measure_tree_unique_bytes` gives for `local_repo`, charged
  // against the hub's file system.
  auto reservation = reserve_disk_space(reservations, hub, measure_tree_unique_bytes(local_repo));
  if (!reservation) return std::unexpected(origin_failure(reservation.error().to_string()));
  return std::move(*reservation);
}

}  // namespace

boost::asio::awaitable<bool> probe_origin_writable(manifest::SharedOrigin origin, rt::ClockPtr clock) {
  if (auto* config = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    co_return co_await nfs::probe_nfs_origin_writable(*config, std::move(clock));
  }
  fs::path host_path = std::get<manifest::SharedOrigin::Path>(origin.value).hostPath;
  // The write probe does blocking file-system work, so it runs on the blocking pool and not on the
  // caller's executor.
  co_return co_await rt::offload([](fs::path dir) { return probe_dir_writable(dir); }, std::move(host_path));
}

boost::asio::awaitable<std::expected<void, TransferError>> publish_repo_to_path_origin(
    fs::path host_path, fs::path local_repo, std::string repo_id, std::string marker_text,
    bandwidth::TransferPacerPtr pacer, DiskReservationsPtr reservations) {
  const fs::path dest = join_hub_repo_dir(host_path, repo_id);
  auto reservation = co_await rt::offload(prepare_path_hub, join_hub_dir(host_path), local_repo, reservations);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  CopyOptions options;
  options.pacer = std::move(pacer);
  // The copy holds a pointer to `reservation`, which lives in this frame until the copy has
  // finished.
  options.reservation = &*reservation;
  // The origin's copy is no repository of this node: its marker follows.
  options.mark_pending_owner = false;
  CopyProgress ignored = [](CopyProgressEvent, std::uint64_t) {};
  auto copied = co_await copy_repo_via_staging(local_repo, dest, std::move(ignored), std::move(options));
  // The reservation is released as soon as the copy ends, whether it succeeded or not.
  reservation->release();
  if (!copied) co_return std::unexpected(TransferError::copy(std::move(copied.error())));
  // The marker is written only after a successful copy, with the same flag as in
  // `write_missing_path_marker`.
  auto marked =
      co_await rt::offload([](fs::path marker, std::string text) { return write_fixed_name_file(marker, text, true); },
                           make_ownership_marker_path(dest), std::move(marker_text));
  if (!marked) co_return std::unexpected(origin_failure("write ownership marker: " + marked.error().to_string()));
  co_return std::expected<void, TransferError>();
}

namespace {

std::expected<void, TransferError> write_missing_path_marker(fs::path marker, std::string text) {
  struct stat st {};
  // A marker that exists with at least one byte is left untouched. A missing or empty marker, or
  // any failed `stat`, leads to a write.
  if (::stat(marker.c_str(), &st) == 0 && st.st_size > 0) return {};
  if (auto ok = write_fixed_name_file(marker, text, true); !ok) {
    return std::unexpected(origin_failure("write ownership marker: " + ok.error().to_string()));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, TransferError>> write_missing_origin_marker(manifest::SharedOrigin origin,
                                                                                       rt::ClockPtr clock,
                                                                                       std::string repo_id,
                                                                                       std::string marker_text) {
  if (auto* config = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    co_return co_await nfs::write_missing_nfs_origin_marker(*config, std::move(clock), std::move(repo_id),
                                                            std::move(marker_text));
  }
  const fs::path host_path = std::get<manifest::SharedOrigin::Path>(origin.value).hostPath;
  fs::path marker = make_ownership_marker_path(join_hub_repo_dir(host_path, repo_id));
  co_return co_await rt::offload(write_missing_path_marker, std::move(marker), std::move(marker_text));
}

// `reservations` is used only on the path branch. The NFS seed is called without it.
boost::asio::awaitable<std::expected<void, TransferError>> publish_repo_to_origin(manifest::SharedOrigin origin,
                                                                                  rt::ClockPtr clock,
                                                                                  fs::path local_repo,
                                                                                  std::string repo_id,
                                                                                  std::string marker_text,
                                                                                  bandwidth::TransferPacerPtr pacer,
                                                                                  DiskReservationsPtr reservations) {
  if (auto* config = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
    co_return co_await nfs::seed_repo_to_nfs(*config, std::move(clock), std::move(local_repo), std::move(repo_id),
                                             std::move(marker_text), std::move(pacer));
  }
  fs::path host_path = std::get<manifest::SharedOrigin::Path>(origin.value).hostPath;
  co_return co_await publish_repo_to_path_origin(std::move(host_path), std::move(local_repo), std::move(repo_id),
                                                 std::move(marker_text), std::move(pacer), std::move(reservations));
}

}  // namespace mrvn::cache::origin
