// Fetch of one planned model file: its sources are tried in plan order
// (the shared origin, a LAN peer under a grant, the upstream hub), each
// result verified against the plan, until one delivers the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"
#include "module/worker_module.hpp"
#include "modules/bandwidth/transfer_pacer.hpp"
#include "modules/manifest/manifest.hpp"
#include "modules/arrival/activity.hpp"
#include "modules/staging/operation.hpp"
#include "modules/staging/peer/grant_refresh.hpp"
#include "modules/staging/peer/origin_copy.hpp"
#include "modules/staging/peer/staging_dir.hpp"
#include "modules/staging/source_plan.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::staging {

struct FileFetchContext {
  /// Its downloads' retry windows, waits and stall limits run on `c`.
  explicit FileFetchContext(rt::ClockPtr c) : clock(std::move(c)) {}

  rt::ClockPtr clock;
  std::shared_ptr<const http::HttpClient> client;
  /// The directory that becomes the snapshot; the folders of the files are
  /// reached from it without following links.
  std::filesystem::path staging_dir;
  /// Keeps `staging_dir` open when it is the path of a held directory.
  HeldDir staging_dir_hold;
  std::string repo_id;
  std::string revision;
  std::optional<manifest::SharedOrigin> shared_origin;
  /// Copies from an NFS shared origin (the NFS origin's reader).
  NfsPlannedFileReader nfs_reader;
  std::optional<std::string> upstream_token;
  std::shared_ptr<const PeerGrantCache> grant_cache;
  module::ModuleContextPtr module_context;
  /// Where the controller link delivers grant renewals.
  GrantRefreshTablePtr grant_refresh_table;
  arrival::TransferActivityPtr activity;
  bandwidth::TransferPacerPtr pacer;
  ConnectionBudgetPtr connection_budget;
  /// The operation whose extra sources (added while it runs) are tried
  /// before the first upstream source.
  StageOperationPtr extra_sources;
};

struct FetchedFile {
  std::uint64_t bytes = 0;
  /// 0 origin, 1 peer, 2 upstream.
  std::uint8_t kind = 0;
  /// The staged file's SHA-256 as checked against the plan, with the
  /// file's identity after the check (none for other algorithms).
  std::optional<weights::ProvenFile> proven;
};

/// The plan's sources with `extra` inserted before the first upstream
/// source (appended when there is none).
std::vector<ModelSourceRef> order_fetch_sources(const std::vector<ModelSourceRef>& plan,
                                                const std::vector<ModelSourceRef>& extra);

/// baseUrl without trailing "/", "/", then every segment of relPath with
/// each byte but ASCII letters and digits written as %XX.
std::string build_peer_file_url(std::string_view base_url, std::string_view rel_path);

/// Whether relPath names a file inside the snapshot: not empty, relative,
/// no empty, "." or ".." segment, no NUL.
bool is_plain_relative_path(std::string_view rel_path);

[[nodiscard]] boost::asio::awaitable<std::expected<FetchedFile, StagingError>> fetch_planned_model_file(
    ModelSourcePlanFile file, std::shared_ptr<const FileFetchContext> context);

}  // namespace mrvn::staging
