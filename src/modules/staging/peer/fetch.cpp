/*
 * Fetches one planned model file into the staging directory by trying its sources in turn until
 * one delivers bytes that pass verification. fetch_planned_model_file checks the relative path and
 * prepares the destination folder on the blocking pool. It then puts the operation's extra sources
 * ahead of the first upstream source and dispatches each source to an origin copy, a peer download
 * or an upstream download. A failed transfer moves on to the next source with no cleanup; a failed
 * verification first discards the file and its sidecar. Success flushes the file and reports the
 * source kind and, for SHA-256 plans, the proven identity; total failure reports every source's
 * error together.
 */
#include "modules/staging/peer/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/log.hpp"
#include "lib/overloaded.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/staging/chunked/chunked_download.hpp"
#include "modules/staging/chunked/sidecar.hpp"
#include "modules/staging/peer/origin_copy.hpp"
#include "modules/staging/peer/progress.hpp"
#include "modules/staging/peer/staging_dir.hpp"
#include "modules/staging/peer/verify.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace fs = std::filesystem;
using Kind = StagingError::Kind;

namespace {

// Used only for the warning logged when every source has failed.
constexpr std::string_view kLogTarget = "gpu_morvane_worker::modules::staging::peer";

// An ASCII-only test that does not depend on the locale, unlike std::isalnum; URL schemes and
// percent-encoding need exactly these 62 characters.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The digest a source computed while transferring, when it did.
using SourceResult = std::expected<std::optional<std::string>, StagingError>;

// The destination's folder, made beneath the staging directory without
// following a link; the file is then reached through the held folder.
// Anything but a regular file at the file's name (a link planted in place
// of a partial file) is reset with its sidecar.
std::expected<HeldDir, std::string> prepare_destination(fs::path staging_dir, fs::path rel_path, bool empty_file) {
  // Opens or creates the file's parent folder below staging_dir; for "a/b/w.bin" that is "a/b",
  // and for "w.bin" the staging directory itself.
  auto parent = open_staging_dir(staging_dir, rel_path.parent_path());
  if (!parent) return std::unexpected("create staging subdirectory: " + describe_staging_dir_error(parent.error()));
  const fs::path destination = parent->path() / rel_path.filename();
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW inspects the name itself rather than its target. A missing name makes
  // fstatat fail and is left alone, and so is a regular file or a directory.
  if (::fstatat(parent->fd(), rel_path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    // A non-empty result is the error text from the reset.
    if (auto failed = reset_partial_download_blocking(destination)) return std::unexpected(*failed);
  }
  if (empty_file) {
    // A planned empty file: no transfer creates it, the check needs it.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // The error is read from errno right after open, before close could change it.
    if (fd < 0) return std::unexpected("create staging file: " + IoError::last_os_error().to_string());
    ::close(fd);
  }
  // The held folder is returned so that the caller keeps it open for every later source attempt.
  return std::move(*parent);
}

// The reset's error is dropped because the caller moves on to the next source whatever happens
// here.
void discard_destination(fs::path destination) { (void)reset_partial_download_blocking(destination); }

// Writes a received file's bytes to disk while other files still arrive,
// so that publication does not wait for all of them at once.
std::optional<std::string> flush_received_file(fs::path destination) {
  // O_NOFOLLOW makes the open fail on a link at the file's name, so the fsync can only reach the
  // staged file itself.
  UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return "open staging file for flushing: " + IoError::last_os_error().to_string();
  if (auto ok = files::fsync_fd(fd.get()); !ok) return "flush staging file: " + ok.error().to_string();
  return std::nullopt;
}

// Every alternative of a planned file's source is handled here and in
// `fetch_from_source`: a new one does not compile until it is.

/// The kind of source as FetchedFile counts it, and its name in failures.
struct SourceKind {
  // Stored in FetchedFile::kind, using the same 0, 1 and 2 numbering as the header.
  std::uint8_t kind;
  std::string_view name;
};

SourceKind source_kind(const ModelSourceRef& source) {
  return std::visit(Overloaded{
                        [](const OriginSource&) { return SourceKind{0, "origin"}; },
                        [](const PeerSource&) { return SourceKind{1, "peer"}; },
                        [](const UpstreamSource&) { return SourceKind{2, "upstream"}; },
                    },
                    source.value);
}

std::string source_name(const ModelSourceRef& source) { return std::string(source_kind(source).name); }

// The name shown in progress and activity: a peer's own source name when the plan gives one,
// otherwise a fixed text per kind.
std::string source_label(const ModelSourceRef& source) {
  return std::visit(Overloaded{
                        [](const OriginSource&) { return std::string("shared"); },
                        [](const PeerSource& peer) { return peer.source ? *peer.source : std::string("LAN peer"); },
                        [](const UpstreamSource&) { return std::string("upstream"); },
                    },
                    source.value);
}

// Each attempt gets a fresh request that carries the context's client, pacer and connection
// budget, and the progress sink shared by that file's attempts.
std::shared_ptr<ChunkedDownloadRequest> download_request(const FileFetchContext& ctx, const TransferProgressSinkPtr& sink,
                                                         std::string url, std::optional<std::string> authorization,
                                                         fs::path destination, std::uint64_t size) {
  auto request = std::make_shared<ChunkedDownloadRequest>(ctx.clock);
  request->authorization = std::move(authorization);
  request->client = ctx.client;
  request->url = std::move(url);
  request->destination = std::move(destination);
  request->size = size;
  request->pacer = ctx.pacer;
  request->connection_budget = ctx.connection_budget;
  request->sink = sink;
  // A source that makes no useful progress for the client's stall limit is
  // given up for the plan's next source.
  if (ctx.client) request->stall_limit = ctx.client->options().stall_timeout;
  return request;
}

boost::asio::awaitable<SourceResult> download_from_source(const FileFetchContext& ctx, TransferProgressSinkPtr sink,
                                                          std::string url, std::optional<std::string> authorization,
                                                          fs::path destination, std::uint64_t size) {
  // Without a client, no request is built and the source fails at once as PeerClient.
  if (!ctx.client) co_return std::unexpected(StagingError::of(Kind::PeerClient, "no HTTP client"));
  auto request = download_request(ctx, sink, std::move(url), std::move(authorization), std::move(destination), size);
  ChunkedDownloadResult result = co_await download_file_chunked(request);
  if (result) co_return std::move(*result);
  // Cancellation is checked only after a failure, so a download stopped by the sink is reported as
  // Cancelled rather than as TransferFailed.
  if (sink->is_cancelled()) co_return std::unexpected(StagingError::of(Kind::Cancelled));
  co_return std::unexpected(StagingError::of(Kind::TransferFailed, format_chunked_download_error(result.error())));
}

bool is_plain_http_url(std::string_view url, bool& absolute) {
  const std::size_t colon = url.find("://");
  absolute = false;
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  for (const char c : scheme) {
    if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  const std::string_view rest = url.substr(colon + 3);
  // With no '/', '?' or '#', host_end is npos and the whole rest counts as the authority.
  const std::size_t host_end = rest.find_first_of("/?#");
  if (rest.substr(0, host_end).empty()) return false;
  absolute = true;
  return text::equals_ignore_ascii_case(scheme, "http");
}

boost::asio::awaitable<SourceResult> fetch_from_peer(const FileFetchContext& ctx, const ModelSourcePlanFile& file,
                                                     const PeerSource& peer, const std::string& label,
                                                     const fs::path& destination) {
  const std::string url = build_peer_file_url(peer.baseUrl, file.relPath);
  TransferProgressSinkPtr sink = make_file_progress_sink(ctx.activity, file.relPath, label);
  GrantRefreshEntryPtr entry;
  if (ctx.grant_cache) {
    // The cache is keyed by the plan's grant text, so only grants registered for this command can
    // be renewed.
    if (auto it = ctx.grant_cache->find(peer.grant); it != ctx.grant_cache->end()) entry = it->second;
  }
  // Without a cache entry or a module context, no renewal is possible: this makes one download
  // with the plan's grant, and its rejection is an ordinary TransferFailed.
  if (!entry || !ctx.module_context) {
    co_return co_await download_from_source(ctx, sink, url, "Bearer " + peer.grant, destination, file.sizeBytes);
  }
  bool absolute = false;
  // These URL checks apply only on the renewable path, before the grant is sent in any request.
  const bool http = is_plain_http_url(url, absolute);
  if (!absolute) co_return std::unexpected(StagingError::of(Kind::InvalidRequest, "peer model source URL is invalid"));
  if (!http) {
    co_return std::unexpected(StagingError::of(Kind::InvalidRequest, "peer model source must use plain HTTP"));
  }
  if (!ctx.client) co_return std::unexpected(StagingError::of(Kind::PeerClient, "no HTTP client"));
  // Starts from the entry's current grant, which another fetch may already have renewed.
  std::string grant = co_await lookup_cached_transfer_grant(entry);
  // At most two downloads: the first uses the cached grant, and after a GrantRejected failure a
  // single renewal is followed by one retry. A second rejection ends this source as GrantRejected.
  for (int attempt = 0;; ++attempt) {
    auto request = download_request(ctx, sink, url, "Bearer " + grant, destination, file.sizeBytes);
    ChunkedDownloadResult result = co_await download_file_chunked(request);
    if (result) co_return std::move(*result);
    if (sink->is_cancelled()) co_return std::unexpected(StagingError::of(Kind::Cancelled));
    // Only a grant rejection is retried here; every other failure goes back to the caller's source
    // loop.
    if (result.error().kind != ChunkedDownloadError::Kind::GrantRejected) {
      co_return std::unexpected(StagingError::of(Kind::TransferFailed, format_chunked_download_error(result.error())));
    }
    if (attempt > 0) co_return std::unexpected(StagingError::of(Kind::GrantRejected, "peer transfer grant rejected"));
    // Passing the rejected grant lets the refresh return a grant that another fetch has already
    // renewed, without asking the controller again.
    auto renewed = co_await refresh_transfer_grant(entry, grant, ctx.module_context, ctx.grant_refresh_table);
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    grant = std::move(*renewed);
  }
}

boost::asio::awaitable<SourceResult> fetch_from_origin(const FileFetchContext& ctx, const ModelSourcePlanFile& file,
                                                       const fs::path& destination) {
  // A plan can name the origin while the context has none; the origin then fails as
  // OriginUnavailable and the next source is tried.
  if (!ctx.shared_origin) co_return std::unexpected(StagingError::of(Kind::OriginUnavailable));
  auto copy = std::make_shared<OriginFileCopy>();
  copy->origin = *ctx.shared_origin;
  copy->repo_id = ctx.repo_id;
  copy->revision = ctx.revision;
  copy->rel_path = file.relPath;
  copy->size = file.sizeBytes;
  copy->destination = destination;
  copy->pacer = ctx.pacer;
  // The callback captures the activity pointer and its own copy of the path, so it does not refer
  // to `file` after this frame ends.
  if (arrival::TransferActivityPtr activity = ctx.activity) {
    std::string rel_path = file.relPath;
    copy->progress = [activity, rel_path](SourceProgressOp op, std::uint64_t bytes) {
      record_source_progress(*activity, rel_path, "shared", op, bytes);
    };
  }
  auto copied = co_await copy_planned_file_from_origin(copy, ctx.nfs_reader);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // An origin copy computes no digest while copying, so verification receives an empty digest.
  co_return std::optional<std::string>();
}

boost::asio::awaitable<SourceResult> fetch_from_upstream(const FileFetchContext& ctx, const ModelSourcePlanFile& file,
                                                         const UpstreamSource& upstream, const std::string& label,
                                                         const fs::path& destination) {
  TransferProgressSinkPtr sink = make_file_progress_sink(ctx.activity, file.relPath, label);
  std::optional<std::string> authorization;
  // Without a token, the upstream request is sent with no Authorization header.
  if (ctx.upstream_token) authorization = "Bearer " + *ctx.upstream_token;
  co_return co_await download_from_source(ctx, sink, upstream.url, std::move(authorization), destination,
                                          file.sizeBytes);
}

/// One attempt at the file from `source`; the arguments outlive it.
boost::asio::awaitable<SourceResult> fetch_from_source(const FileFetchContext& ctx, const ModelSourcePlanFile& file,
                                                       const ModelSourceRef& source, const std::string& label,
                                                       const fs::path& destination) {
  // Each lambda returns the helper's coroutine without awaiting it; the caller awaits it while
  // ctx, file, source, label and destination are still alive.
  return std::visit(
      Overloaded{
          [&](const OriginSource&) { return fetch_from_origin(ctx, file, destination); },
          [&](const PeerSource& peer) { return fetch_from_peer(ctx, file, peer, label, destination); },
          [&](const UpstreamSource& upstream) { return fetch_from_upstream(ctx, file, upstream, label, destination); },
      },
      source.value);
}

// For example: "peer: <error>; upstream integrity check: <error>", where the middle words appear
// only for a verification failure.
std::string describe_failures(const std::vector<SourceFailure>& failures) {
  std::string out;
  for (const SourceFailure& f : failures) {
    if (!out.empty()) out += "; ";
    out += f.source + (f.integrity ? " integrity check" : "") + ": " + f.error.to_string();
  }
  return out;
}

}  // namespace

// For plan [origin, peer, U1, U2] with extra [E], the result is [origin, peer, E, U1, U2]; for
// plan [origin] it is [origin, E]. An empty extra returns a copy of the plan unchanged.
std::vector<ModelSourceRef> order_fetch_sources(const std::vector<ModelSourceRef>& plan,
                                                const std::vector<ModelSourceRef>& extra) {
  if (extra.empty()) return plan;
  std::vector<ModelSourceRef> out;
  bool inserted = false;
  for (const ModelSourceRef& s : plan) {
    if (!inserted && std::holds_alternative<UpstreamSource>(s.value)) {
      out.insert(out.end(), extra.begin(), extra.end());
      inserted = true;
    }
    out.push_back(s);
  }
  if (!inserted) out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string build_peer_file_url(std::string_view base_url, std::string_view rel_path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(base_url);
  out += '/';
  for (const char c : rel_path) {
    // The '/' separators stay literal, while '.', '-', '_' and every other byte are
    // percent-encoded.
    if (c == '/' || ascii_alnum(c)) {
      out += c;
    } else {
      // The cast to unsigned char keeps high bytes in range for the hex table; for example, 0xC3
      // becomes "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// For example, "a//b" and "a/" fail on an empty segment, "a/./b" fails on ".", and "/a" fails as
// absolute; "a/b.bin" passes.
bool is_plain_relative_path(std::string_view rel_path) {
  if (rel_path.empty() || rel_path.front() == '/' || rel_path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel_path.find('/', start);
    // When slash is npos, substr takes the rest of the string, which is the last segment.
    const std::string_view segment = rel_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

boost::asio::awaitable<std::expected<FetchedFile, StagingError>> fetch_planned_model_file(
    ModelSourcePlanFile file, std::shared_ptr<const FileFetchContext> context) {
  const FileFetchContext& ctx = *context;
  if (!is_plain_relative_path(file.relPath)) {
    co_return std::unexpected(
        StagingError::of(Kind::InvalidRequest, "model file path is not a plain relative path: " + file.relPath));
  }
  // Held for the whole fetch: every source writes through it.
  auto parent = co_await rt::offload(&prepare_destination, ctx.staging_dir, fs::path(file.relPath), file.sizeBytes == 0);
  // A failure to prepare the destination ends the fetch before any source is tried.
  if (!parent) co_return std::unexpected(StagingError::of(Kind::LocalIo, std::move(parent.error())));
  // This is the same name prepare_destination used, now reached through the held parent's path.
  const fs::path destination = parent->path() / fs::path(file.relPath).filename();
  std::vector<ModelSourceRef> extra;
  // The extra sources are read once, so sources added after this point do not reach this file's
  // fetch.
  if (ctx.extra_sources) extra = ctx.extra_sources->extra_sources();
  const std::vector<ModelSourceRef> sources = order_fetch_sources(file.sources, extra);

  std::vector<SourceFailure> failures;
  for (const ModelSourceRef& source : sources) {
    const std::string label = source_label(source);
    // The source is set before the attempt so that its progress is recorded under the label.
    if (ctx.activity) set_file_source(*ctx.activity, file.relPath, label);
    SourceResult result = co_await fetch_from_source(ctx, file, source, label, destination);
    if (!result) {
      SourceFailure failure;
      failure.source = source_name(source);
      failure.error = std::move(result.error());
      failures.push_back(std::move(failure));
      // A transfer failure leaves the destination as it is; only a verification failure below
      // cleans it up.
      continue;
    }
    // The digest from the transfer, if any, is consumed by the check.
    auto verified = co_await verify_received_file(destination, file, std::move(*result), ctx.activity);
    if (!verified) {
      // The whole file and any sidecar go: the next source starts afresh.
      co_await rt::offload(&discard_destination, destination);
      // The reset removed the planned empty file, and no transfer will create it again, so it is
      // recreated for the next source's check. The result is ignored.
      if (file.sizeBytes == 0) (void)co_await rt::offload(&prepare_destination, parent->path(), destination.filename(), true);
      // Tells the activity that this source's counted bytes no longer exist on disk.
      if (ctx.activity) record_source_progress(*ctx.activity, file.relPath, label, SourceProgressOp::Reset, 0);
      SourceFailure failure;
      failure.source = source_name(source);
      failure.error = std::move(verified.error());
      failure.integrity = true;
      failures.push_back(std::move(failure));
      continue;
    }
    // A flush failure ends the whole fetch as LocalIo instead of trying another source, since the
    // bytes have already been verified.
    if (auto failed = co_await rt::offload(&flush_received_file, destination)) {
      co_return std::unexpected(StagingError::of(Kind::LocalIo, *failed));
    }
    if (ctx.activity) arrival::finish_file_activity(*ctx.activity, file.relPath, label);
    FetchedFile fetched;
    fetched.bytes = file.sizeBytes;
    fetched.kind = source_kind(source).kind;
    // A proven identity is recorded only for SHA-256 plans; the digest is lowercased for
    // comparison.
    if (file.integrity.algorithm == ModelFileIntegrity::Algorithm::Sha256) {
      auto identity = co_await rt::offload([](fs::path path) { return weights::read_file_identity(path); }, destination);
      // If the identity cannot be read, or its size differs from the plan, the file is still
      // returned, but without proof.
      if (identity && identity->fingerprint.size == file.sizeBytes) {
        fetched.proven = weights::ProvenFile{text::ascii_lower(file.integrity.digest), *identity};
      }
    }
    co_return fetched;
  }
  // Reached only when every ordered source failed, including the case of an empty source list.
  log::warn(kLogTarget, "all controller-assigned sources failed for model file",
            {{"file", file.relPath}, {"failures", describe_failures(failures)}});
  co_return std::unexpected(StagingError::all_sources_failed(file.relPath, std::move(failures)));
}

}  // namespace mrvn::staging
