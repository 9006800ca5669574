/*
 * Publishes a local repository into the origin's hub directory and answers two small questions
 * about the origin, each public operation opening a session of its own and closing it whatever the
 * outcome. seed_repo_to_nfs runs up to kSeedAttempts attempts of run_nfs_seed_attempt. An attempt
 * makes sure hub exists and compares the remote revision with the local one. It then fills a
 * staging directory named after the revision through prepare_origin_staging_dir, renames it into
 * place and writes the ownership marker. A remote directory that already holds the local revision
 * only gets its marker repaired by write_missing_nfs_marker. Client errors become Origin failures,
 * while publish conflicts carry no failure kind.
 */
#include "modules/cache/origin/nfs/seed.hpp"

#include <utility>

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/origin/nfs/listing.hpp"
#include "modules/cache/origin/nfs/remove.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

namespace fs = std::filesystem;

// Log target of the warnings written between seed attempts.
constexpr std::string_view kSeedTarget = "gpu_morvane_worker::modules::cache::origin::nfs::seed";

// Wraps a client's error text as a transfer error of kind Origin, the kind every failed NFS call
// takes in this file.
TransferError origin_failure(std::string text) { return TransferError::message(std::move(text), module::FailureKind::Origin); }

}  // namespace

// The repo directory is looked up first, so a missing directory yields an empty optional without
// any ref being read; a failed lookup or ref read is an Origin failure.
Transfer<std::optional<std::string>> read_origin_repo_revision(NfsOriginSession& session, FileHandle hub,
                                                               std::string repo_dir_name) {
  auto repo = co_await lookup_nfs_entry(session, std::move(hub), repo_dir_name);
  if (!repo) co_return std::unexpected(origin_failure(repo.error()));
  if (!*repo) co_return std::optional<std::string>();
  auto revision = co_await read_nfs_repo_main_ref(session, **repo);
  if (!revision) co_return std::unexpected(origin_failure(revision.error()));
  co_return std::move(*revision);
}

Transfer<FileHandle> prepare_origin_staging_dir(NfsOriginSession& session, FileHandle hub, std::string staging_name,
                                                std::string revision) {
  auto existing = co_await lookup_nfs_entry(session, hub, staging_name);
  if (!existing) co_return std::unexpected(origin_failure(existing.error()));
  // An existing staging directory is kept only when its marker exists, its first 128 bytes can be
  // read, and their trimmed, UTF-8-repaired text equals `revision`; a missing marker, a failed
  // read or another revision all lead to removing the whole tree and starting afresh.
  if (*existing) {
    auto marker = co_await call_nfs_lookup(session, **existing, std::string(kStagingRevisionName));
    if (!marker) co_return std::unexpected(origin_failure(marker.error()));
    if (*marker) {
      auto head = co_await read_nfs_file_head(session, (*marker)->handle, 128);
      if (head && std::string(text::trim_unicode(text::to_valid_utf8(*head))) == revision) co_return std::move(**existing);
    }
    auto removed = co_await box_remove_nfs_tree(session, hub, staging_name);
    if (!removed) co_return std::unexpected(origin_failure(removed.error()));
  }
  // The marker is written right after MKDIR, so a staging directory without it is one whose
  // creation was cut short, and the next call rebuilds it.
  auto made = co_await call_nfs_mkdir(session, hub, staging_name);
  if (!made) co_return std::unexpected(origin_failure(made.error()));
  auto written = co_await upload_nfs_file(session, *made, std::string(kStagingRevisionName), revision);
  if (!written) co_return std::unexpected(origin_failure(written.error()));
  co_return std::move(*made);
}

Transfer<void> write_missing_nfs_marker(NfsOriginSession& session, std::string repo_id, std::string marker_text) {
  auto hub = co_await lookup_nfs_entry(session, session.root_handle, "hub");
  if (!hub) co_return std::unexpected(origin_failure(hub.error()));
  // No hub means nothing was published, so there is no marker to repair and this counts as
  // success.
  if (!*hub) co_return std::expected<void, TransferError>();
  const std::string marker_name = format_repo_dir_name(repo_id) + std::string(kOwnershipMarkerSuffix);
  auto found = co_await call_nfs_lookup(session, **hub, marker_name);
  if (!found) co_return std::unexpected(origin_failure(found.error()));
  // Attributes come from the LOOKUP reply when the server sent them, otherwise from a GETATTR; a
  // marker with any content is left untouched.
  if (*found) {
    std::optional<Attributes> attributes = (*found)->attributes;
    if (!attributes) {
      auto read = co_await call_nfs_getattr(session, (*found)->handle);
      if (!read) co_return std::unexpected(origin_failure(read.error()));
      attributes = *read;
    }
    if (attributes->size > 0) co_return std::expected<void, TransferError>();
  }
  // Reached when the marker is absent or empty; REMOVE is sent in both cases before the upload
  // writes `marker_text`.
  auto old_marker = co_await call_nfs_remove(session, **hub, marker_name);
  if (!old_marker) co_return std::unexpected(origin_failure(old_marker.error()));
  auto marker = co_await upload_nfs_file(session, **hub, marker_name, std::move(marker_text));
  if (!marker) co_return std::unexpected(origin_failure(marker.error()));
  co_return std::expected<void, TransferError>();
}

Transfer<void> write_missing_nfs_origin_marker(NfsOriginConfig config, rt::ClockPtr clock, std::string repo_id,
                                               std::string marker_text) {
  auto session = co_await open_nfs_origin(config, clock);
  if (!session) co_return std::unexpected(origin_failure(session.error()));
  // The session is closed whatever the outcome, and the outcome is returned after the close.
  auto outcome = co_await write_missing_nfs_marker(*session, std::move(repo_id), std::move(marker_text));
  co_await close_nfs_origin(std::move(*session));
  co_return outcome;
}

Transfer<void> run_nfs_seed_attempt(NfsOriginSession& session, fs::path local_repo, std::string repo_id,
                                    std::string marker_text, bandwidth::TransferPacerPtr pacer) {
  auto hub = co_await lookup_nfs_entry(session, session.root_handle, "hub");
  if (!hub) co_return std::unexpected(origin_failure(hub.error()));
  FileHandle hub_handle;
  if (*hub) {
    hub_handle = std::move(**hub);
  } else {
    // hub is created under the root when it is absent, so the first seed into an empty export
    // works.
    auto made = co_await call_nfs_mkdir(session, session.root_handle, "hub");
    if (!made) co_return std::unexpected(origin_failure(made.error()));
    hub_handle = std::move(*made);
  }
  // The local revision is read before the origin's repo directory is touched; without one the
  // attempt fails with kind Storage.
  const auto revision = read_main_ref_revision(local_repo);
  if (!revision) {
    co_return std::unexpected(TransferError::message("nfs origin: local repo has no valid revision", module::FailureKind::Storage));
  }
  const std::string repo_dir_name = format_repo_dir_name(repo_id);
  auto remote = co_await read_origin_repo_revision(session, hub_handle, repo_dir_name);
  if (!remote) co_return std::unexpected(remote.error());
  // An existing remote directory is never overwritten: the same revision only has its marker
  // repaired, and another revision is a conflict with no failure kind.
  if (*remote) {
    // Published by an earlier attempt, which may have ended before its marker.
    if (**remote == *revision) co_return co_await write_missing_nfs_marker(session, repo_id, marker_text);
    co_return std::unexpected(TransferError::message(
        "nfs origin: publish conflict — " + repo_dir_name + " already holds revision " + **remote,
        module::FailureKind::None));
  }
  // The revision is part of the name, e.g. repo dir "x" and revision "r" give "x.staging-tmp-r",
  // so each revision has a staging directory of its own.
  const std::string staging_name = repo_dir_name + ".staging-tmp-" + *revision;
  auto staging = co_await prepare_origin_staging_dir(session, hub_handle, staging_name, *revision);
  if (!staging) co_return std::unexpected(staging.error());
  // Upload errors are returned as they came, keeping whatever kind upload_tree_to_nfs gave them.
  auto uploaded = co_await upload_tree_to_nfs(session, local_repo, *staging, pacer, 0);
  if (!uploaded) co_return uploaded;
  // The staging revision marker is removed before RENAME, because the renamed directory becomes
  // the published one and would otherwise carry it.
  auto unmarked = co_await call_nfs_remove(session, *staging, std::string(kStagingRevisionName));
  if (!unmarked) co_return std::unexpected(origin_failure(unmarked.error()));
  auto renamed = co_await call_nfs_rename(session, hub_handle, staging_name, hub_handle, repo_dir_name);
  if (!renamed) {
    // The answer may have been lost after the server renamed.
    auto now = co_await read_origin_repo_revision(session, hub_handle, repo_dir_name);
    if (!now) co_return std::unexpected(now.error());
    if (!*now) co_return std::unexpected(origin_failure(renamed.error()));
    if (**now != *revision) {
      co_return std::unexpected(TransferError::message(
          "nfs origin: publish conflict — " + repo_dir_name + " now holds revision " + **now,
          module::FailureKind::None));
    }
    (void)co_await box_remove_nfs_tree(session, hub_handle, staging_name);
  }
  // The marker is always replaced: REMOVE, then a fresh upload of `marker_text`.
  const std::string marker_name = repo_dir_name + ".mrvn.lock";
  auto old_marker = co_await call_nfs_remove(session, hub_handle, marker_name);
  if (!old_marker) co_return std::unexpected(origin_failure(old_marker.error()));
  auto marker = co_await upload_nfs_file(session, hub_handle, marker_name, marker_text);
  if (!marker) co_return std::unexpected(origin_failure(marker.error()));
  co_return std::expected<void, TransferError>();
}

Transfer<void> seed_repo_to_nfs(NfsOriginConfig config, rt::ClockPtr clock, fs::path local_repo, std::string repo_id,
                                std::string marker_text, bandwidth::TransferPacerPtr pacer) {
  std::optional<TransferError> last;
  // Every failed attempt is retried, conflicts and a missing local revision included, and a
  // session that fails to open uses up an attempt too; before each later attempt the previous
  // error is logged and the coroutine waits 500 ms on `clock`.
  for (int attempt = 1; attempt <= kSeedAttempts; ++attempt) {
    if (attempt > 1) {
      log::warn(kSeedTarget, "nfs origin: seed interrupted; resuming from the remote staging dir",
                {{"attempt", attempt}, {"error", last->to_string()}});
      co_await rt::sleep_for(clock, std::chrono::milliseconds(500));
    }
    auto session = co_await open_nfs_origin(config, clock);
    if (!session) {
      last = origin_failure(session.error());
      continue;
    }
    auto outcome = co_await run_nfs_seed_attempt(*session, local_repo, repo_id, marker_text, pacer);
    // The session is closed before the outcome is looked at, so every attempt unmounts whether or
    // not it succeeded.
    co_await close_nfs_origin(std::move(*session));
    if (outcome) co_return outcome;
    last = std::move(outcome.error());
  }
  // A seed that gave up leaves no staging directory behind.
  if (const auto revision = read_main_ref_revision(local_repo)) {
    // The cleanup runs on a fresh session and is skipped when the local revision, the session or
    // hub is unavailable; its outcome is ignored.
    auto session = co_await open_nfs_origin(config, clock);
    if (session) {
      auto hub = co_await lookup_nfs_entry(*session, session->root_handle, "hub");
      if (hub && *hub) {
        const std::string staging_name = format_repo_dir_name(repo_id) + ".staging-tmp-" + *revision;
        (void)co_await box_remove_nfs_tree(*session, **hub, staging_name);
      }
      co_await close_nfs_origin(std::move(*session));
    }
  }
  // `last` holds the final attempt's error here, since the loop only ends this way after every
  // attempt failed; it is wrapped together with the attempt count.
  co_return std::unexpected(TransferError::retry(kSeedAttempts, std::move(*last)));
}

boost::asio::awaitable<bool> probe_nfs_origin_writable(NfsOriginConfig config, rt::ClockPtr clock) {
  auto session = co_await open_nfs_origin(config, clock);
  if (!session) co_return false;
  // Removal of the probe file is only tried after a successful upload, and its outcome does not
  // change the answer.
  auto written = co_await upload_nfs_file(*session, session->root_handle, std::string(kWriteProbeName), "probe");
  if (written) (void)co_await call_nfs_remove(*session, session->root_handle, std::string(kWriteProbeName));
  co_await close_nfs_origin(std::move(*session));
  co_return written.has_value();
}

Async<std::uint64_t> query_nfs_origin_free_bytes(NfsOriginConfig config, rt::ClockPtr clock) {
  auto session = co_await open_nfs_origin(config, clock);
  if (!session) co_return std::unexpected(session.error());
  // The session is closed before the FSSTAT result is checked; the answer is the bytes available
  // to this client, not the free bytes.
  auto stat = co_await call_nfs_fsstat(*session, session->root_handle, "fsstat");
  co_await close_nfs_origin(std::move(*session));
  if (!stat) co_return std::unexpected(stat.error());
  co_return stat->available_bytes;
}

}  // namespace mrvn::cache::origin::nfs
