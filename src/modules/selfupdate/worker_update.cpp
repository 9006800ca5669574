/*
 * Carries out a worker self-update: it gets a release binary and its signature from a URL, from
 * staged files or from the controller's release endpoint, checks the signature, swaps the binary
 * in over the executable and schedules a restart. run_worker_update drives this path as a
 * coroutine. It hands each blocking step (reading staged files, verifying, installing) to the
 * blocking pool through rt::offload. The binary travels as an ArtifactFile, an open descriptor to
 * a private copy, so the bytes that were verified are the ones copied into place. A process-wide
 * flag held by PreparationGuard lets only one preparation run at a time.
 */
#include "modules/selfupdate/worker_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "gateway/data_gateway_setup.hpp"
#include "handover/release_download.hpp"
#include "handover/release_endpoint.hpp"
#include "handover/release_key.hpp"
#include "handover/release_signature.hpp"
#include "lib/build_info.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/selfupdate/update_marker.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace mrvn::selfupdate {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using handover::ArtifactFile;
using module::ModuleError;
using module::ModuleResult;


/// One update being prepared per process.
std::atomic<bool> update_preparation_lock{false};

// Holds the process-wide flag for its lifetime. exchange returns the previous value, so only the
// guard that found it false holds it, and only that guard clears it. A concurrent second update
// sees held() as false and leaves the first one's claim in place.
class PreparationGuard {
 public:
  PreparationGuard() : held_(!update_preparation_lock.exchange(true)) {}
  ~PreparationGuard() {
    if (held_) update_preparation_lock.store(false);
  }
  PreparationGuard(const PreparationGuard&) = delete;
  PreparationGuard& operator=(const PreparationGuard&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// A non-object payload, a missing key or a non-string value all give none. So a numeric "url", for
// example, counts as absent and the next source is tried.
std::optional<std::string> text_member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Walks the text one decoded code point at a time, advancing by each point's byte length; the
// first undecodable position is reported by its byte offset.
std::expected<void, std::string> check_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::decode_utf8(text, i);
    if (!c) return std::unexpected("invalid UTF-8 at byte " + std::to_string(i));
    i += c->length;
  }
  return {};
}

// symlink_status makes a dangling link count as present. An error while getting the status leaves
// a status of type none, which counts as absent.
bool path_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

/// Copies `fd` from offset 0 (`size` bytes) to `out`.
IoResult<void> copy_fd(int fd, std::uint64_t size, int out) {
  return files::copy_fd_prefix(fd, size, out, "file shrank while copied");
}

/// A staged file opened without following a final link, accepted when it
/// is a regular file of at most `cap` bytes, and copied into an unnamed
/// temporary in `dir`: what is verified is what gets installed, whatever
/// happens to the staged file meanwhile.
IoResult<ArtifactFile> take_staged_file(const fs::path& path, std::uint64_t cap, const fs::path& dir) {
  // O_NOFOLLOW makes the open fail on a final symlink, and O_NONBLOCK keeps a FIFO from blocking
  // the open before the regular-file check rejects it.
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
  // The size is read once from fstat; the copy takes exactly that many bytes and fails if the file
  // shrinks meanwhile.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "file larger than " + std::to_string(cap) + " bytes"));
  }
  ArtifactFile file;
  // O_TMPFILE gives a file with no name in `dir`, so there is no path by which the copy could be
  // swapped out before installation.
  file.fd = UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file.fd) return std::unexpected(IoError::last_os_error());
  if (auto copied = copy_fd(in.get(), size, file.fd.get()); !copied) return std::unexpected(copied.error());
  file.size = size;
  return file;
}

struct Release {
  ArtifactFile binary;
  std::string signature;
};

asio::awaitable<std::expected<std::string, std::string>> download_signature(std::string url, fs::path dir) {
  auto downloading = handover::download_artifact(std::move(url), kWorkerSignatureCap, std::move(dir));
  auto file = co_await std::move(downloading);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto text = handover::read_artifact_text(*file);
  if (!text) co_return std::unexpected("cannot read the signature: " + text.error().to_string());
  if (auto utf8 = check_utf8(*text); !utf8) co_return std::unexpected("signature not UTF-8: " + utf8.error());
  co_return std::move(*text);
}

asio::awaitable<std::expected<Release, std::string>> download_release(std::string binary_url,
                                                                      std::optional<std::string> signature,
                                                                      std::optional<std::string> signature_url,
                                                                      fs::path dir) {
  // Both arguments are copied because they are needed again: the URL to derive the default
  // signature address, the directory for the signature download.
  std::string url = binary_url;
  fs::path where = dir;
  auto downloading = handover::download_artifact(std::move(url), kWorkerBinaryCap, std::move(where));
  auto binary = co_await std::move(downloading);
  if (!binary) co_return std::unexpected(std::move(binary.error()));
  // An inline signature skips the second download. Otherwise signatureUrl is used, or else the
  // binary URL with ".minisig" appended, so a binary at .../worker gives .../worker.minisig.
  if (!signature) {
    std::string from = signature_url ? *signature_url : binary_url + ".minisig";
    auto fetching = download_signature(std::move(from), std::move(dir));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    signature = std::move(*fetched);
  }
  Release release;
  release.binary = std::move(*binary);
  release.signature = std::move(*signature);
  co_return release;
}

/// Staged files, when both are there; none to fall through to the next
/// source.
std::optional<std::expected<Release, std::string>> read_staged_release(const fs::path& binary,
                                                                       const fs::path& signature,
                                                                       const fs::path& dir) {
  // This source is used only when both staged paths exist. Once it is used, a failure to read
  // either file is an error, not a fall-through.
  if (!path_present(binary) || !path_present(signature)) return std::nullopt;
  auto file = take_staged_file(binary, kWorkerBinaryCap, dir);
  if (!file) return std::unexpected("cannot read new binary " + binary.string() + ": " + file.error().to_string());
  auto text = files::read_small_regular_file(signature, kWorkerSignatureCap);
  if (!text) return std::unexpected("cannot read signature " + signature.string() + ": " + text.error().to_string());
  if (auto utf8 = check_utf8(*text); !utf8) {
    return std::unexpected("cannot read signature " + signature.string() + ": stream did not contain valid UTF-8");
  }
  Release release;
  release.binary = std::move(*file);
  release.signature = std::move(*text);
  return release;
}

/// Copies the executable to a private temporary beside its backup with
/// the same permission bits, flushes it and renames it over the backup, so
/// the backup is the old one or the complete new one at any time, and is
/// on disk before the executable is replaced.
IoResult<void> write_backup(const fs::path& executable, const fs::path& backup) {
  UniqueFd in(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  // A bare file name has an empty parent, so the current directory is used.
  const fs::path dir = backup.parent_path().empty() ? fs::path(".") : backup.parent_path();
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(IoError::last_os_error());
  const std::string name = backup.filename().string();
  // The temporary is made in the backup's own directory so the rename below stays on one file
  // system and replaces the backup in one step.
  auto temporary = files::create_unique_temporary(dir_fd.get(), name, 0600);
  if (!temporary) return std::unexpected(IoError::custom(IoKind::Other, temporary.error().to_string()));
  auto written = [&]() -> IoResult<void> {
    if (auto ok = copy_fd(in.get(), static_cast<std::uint64_t>(st.st_size), temporary->fd.get()); !ok) return ok;
    // Masking with 07777 carries over the permission, setuid, setgid and sticky bits and drops the
    // file-type bits of st_mode.
    if (::fchmod(temporary->fd.get(), st.st_mode & 07777) != 0) return std::unexpected(IoError::last_os_error());
    // The data is flushed before the rename, so the backup name never refers to partly written
    // contents.
    if (auto ok = files::fsync_fd(temporary->fd.get()); !ok) return ok;
    if (::renameat(dir_fd.get(), temporary->name.c_str(), dir_fd.get(), name.c_str()) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    // The backup is on disk before the executable is replaced.
    return files::fsync_fd(dir_fd.get());
  }();
  // Any failure removes the temporary; if the rename already happened, that name is gone and the
  // call does nothing.
  if (!written) ::unlinkat(dir_fd.get(), temporary->name.c_str(), 0);
  return written;
}

struct Install {
  ArtifactFile binary;
  fs::path executable;
  fs::path marker_path;
  std::string version;
};

/// Stages the verified executable as ".new", backs the current one up as
/// ".bak", renames ".new" over it, flushes the directory and writes the
/// "fresh" marker. Blocking.
std::expected<void, std::string> install_release(Install install) {
  const fs::path& executable = install.executable;
  const fs::path staged = with_extension(executable, "new");
  const fs::path backup = backup_path_for(executable);
  {
    // O_TRUNC discards a leftover ".new" from an earlier attempt, and O_NOFOLLOW refuses to write
    // through a link at that name; the inner scope closes the descriptor before the backup and the
    // swap.
    UniqueFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return std::unexpected("cannot stage new binary: " + IoError::last_os_error().to_string());
    if (auto copied = copy_fd(install.binary.fd.get(), install.binary.size, out.get()); !copied) {
      return std::unexpected("cannot stage new binary: " + copied.error().to_string());
    }
    if (::fchmod(out.get(), 0755) != 0) {
      return std::unexpected("cannot chmod new binary: " + IoError::last_os_error().to_string());
    }
    if (auto flushed = files::fsync_fd(out.get()); !flushed) {
      return std::unexpected("cannot flush new binary: " + flushed.error().to_string());
    }
  }
  // The backup comes before the swap so a rollback has the old executable; if it fails, the
  // executable is still untouched.
  if (auto saved = write_backup(executable, backup); !saved) {
    return std::unexpected("cannot create rollback backup " + backup.string() + ": " + saved.error().to_string());
  }
  // Renaming within the directory replaces the name in one step: the path names either the old
  // binary or the new one.
  if (::rename(staged.c_str(), executable.c_str()) != 0) {
    return std::unexpected("cannot swap binary: " + IoError::last_os_error().to_string());
  }
  // From here the executable is already new, so a failure restores the backup. The restore's own
  // result is dropped, and the original error is reported.
  if (auto synced = files::sync_parent_dir(executable); !synced) {
    (void)restore_rollback_backup(executable);
    return std::unexpected("cannot flush the swapped binary's directory: " + synced.error().to_string());
  }
  // The marker is written last, so it never names a build that was not swapped in.
  UpdateMarker marker;
  marker.state = kMarkerFresh;
  marker.version = std::move(install.version);
  marker.updated_at_ms = wall_clock_ms();
  if (auto written = write_update_marker(install.marker_path, marker); !written) {
    (void)restore_rollback_backup(executable);
    return std::unexpected("cannot persist update probation marker: " + written.error().to_string());
  }
  return {};
}

// The binary moves into `keep` whatever the outcome. The returned value carries only the signed
// release, and the caller needs the verified descriptor to install it.
std::expected<handover::SignedRelease, std::string> verify(Release release, std::string key, std::string build_id,
                                                           std::shared_ptr<ArtifactFile> keep) {
  auto signed_release = handover::verify_release_signature(key, release.binary, release.signature,
                                                           kWorkerArtifactName, build_id);
  *keep = std::move(release.binary);
  return signed_release;
}

}  // namespace

// `executable` stays empty, so the running executable is located when the update runs.
WorkerUpdateSetup default_worker_update_setup() {
  WorkerUpdateSetup setup;
  setup.public_key = handover::embedded_update_public_key();
  setup.marker_path = update_marker_path(kUpdateStateDir);
  setup.current_build_id = std::string(build_id());
  setup.data_gateway_enabled = !gateway::data_gateway_disabled();
  return setup;
}

module::ModuleError handover_update_unavailable() {
  return ModuleError::unavailable(std::string(kHandoverNotInThisBuild));
}

asio::awaitable<ModuleResult> run_worker_update(json::Value payload, module::ModuleContextPtr ctx,
                                                WorkerUpdateSetup setup) {
  // The guard lives for the whole coroutine, across every co_await, so later requests are refused
  // until this one returns. The refusals before any download touch nothing.
  const PreparationGuard guard;
  if (!guard.held()) co_return std::unexpected(ModuleError::failed("a worker self-update is already being prepared"));
  if (!setup.public_key) co_return std::unexpected(ModuleError::unavailable(std::string(kNoSigningKey)));
  if (setup.data_gateway_enabled) co_return std::unexpected(handover_update_unavailable());

  // The executable is located first: downloads are staged beside it, on
  // the disk that will hold the release, rather than in memory.
  fs::path executable;
  if (setup.executable) {
    executable = *setup.executable;
  } else {
    auto located = current_executable_path();
    if (!located) co_return std::unexpected(ModuleError::failed("cannot locate exe: " + located.error().to_string()));
    executable = std::move(*located);
  }
  const fs::path dir = executable.parent_path().empty() ? fs::path(".") : executable.parent_path();

  std::optional<std::expected<Release, std::string>> obtained;
  // Source order is "url", then "binaryUrl". Without either, the staged files are used, from
  // payload paths or the runtime-directory defaults. If those are not both present, the
  // controller's release endpoint is used.
  auto url = text_member(payload, "url");
  if (!url) url = text_member(payload, "binaryUrl");
  if (url) {
    auto fetching = download_release(*url, text_member(payload, "signature"), text_member(payload, "signatureUrl"), dir);
    obtained = co_await std::move(fetching);
  } else {
    const auto binary_member = text_member(payload, "binary");
    const auto signature_member = text_member(payload, "signaturePath");
    const fs::path binary = binary_member ? fs::path(*binary_member) : ctx->runtime_dir / kStagedBinaryName;
    const fs::path signature =
        signature_member ? fs::path(*signature_member) : ctx->runtime_dir / kStagedSignatureName;
    auto reading = rt::offload(read_staged_release, binary, signature, dir);
    obtained = co_await std::move(reading);
    // Empty here means the staged files were not both present. A staged read that failed is kept
    // as an error and does not fall through to the endpoint.
    if (!obtained) {
      const auto endpoint = handover::release_endpoint_url(*ctx);
      if (!endpoint) {
        co_return std::unexpected(
            ModuleError::failed("no update source: no url/staged binary and no controller release endpoint"));
      }
      auto fetching = download_release(*endpoint + "/" + std::string(kWorkerArtifactName), std::nullopt,
                                       std::nullopt, dir);
      obtained = co_await std::move(fetching);
    }
  }
  // Every branch above has either set `obtained` or returned, so only the inner expected needs
  // checking.
  if (!*obtained) co_return std::unexpected(ModuleError::failed(std::move(obtained->error())));

  // The pointer is shared so that verify, which runs on the blocking pool, can hand the verified
  // binary back beside its result.
  auto binary = std::make_shared<ArtifactFile>();
  auto verifying = rt::offload(verify, std::move(**obtained), *setup.public_key, setup.current_build_id, binary);
  auto verified = co_await std::move(verifying);
  if (!verified) co_return std::unexpected(ModuleError::failed(std::move(verified.error())));
  // An optional "version" must match the signed build id exactly; a mismatch is refused before
  // anything is installed.
  if (const auto requested = text_member(payload, "version"); requested && *requested != verified->build_id) {
    co_return std::unexpected(
        ModuleError::failed("signed worker build " + verified->build_id + " is not the requested " + *requested));
  }

  Install install;
  install.binary = std::move(*binary);
  install.executable = executable;
  install.marker_path = setup.marker_path;
  install.version = verified->build_id;
  auto installing = rt::offload(install_release, std::move(install));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(ModuleError::failed(std::move(installed.error())));

  // The restart is spawned detached on the module's executor, so this coroutine still returns the
  // reply below.
  rt::spawn(ctx->executor, schedule_restart_exit(std::move(setup.exit)), "restart after update").detach();
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["handover"] = false;
  reply["restart"] = true;
  reply["version"] = verified->build_id;
  co_return reply;
}

}  // namespace mrvn::selfupdate
