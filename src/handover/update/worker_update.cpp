/*
 * Runs a worker self-update command from a decoded payload through to its reply. WorkerUpdate::run
 * refuses early (a preparation already running, no signing key, a live handover record, no node
 * lock, a failed systemd probe when the data gateway is on), then locates the executable and
 * obtains the release by URL download, from staged files, or from the controller endpoint, in that
 * order. The release is verified and hashed, skipped when already installed, and installed;
 * blocking steps go through rt::offload. Without the data gateway a restart exit is scheduled;
 * with it, start_handover writes a prepared handover record, spawns the replacement with that
 * record's variables and leaves a driver task running past the reply.
 */
#include "handover/update/worker_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "gateway/data_gateway_setup.hpp"
#include "handover/gateway_port.hpp"
#include "handover/node_handover.hpp"
#include "handover/process_identity.hpp"
#include "handover/store/handover_store.hpp"
#include "json/decode.hpp"
#include "lib/env.hpp"
#include "lib/log.hpp"
#include "lib/spawn.hpp"
#include "handover/release_download.hpp"
#include "handover/release_endpoint.hpp"
#include "handover/release_key.hpp"
#include "handover/release_signature.hpp"
#include "lib/build_info.hpp"
#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "handover/update/install.hpp"
#include "handover/rollback/update_marker.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

// The process environment, copied by replacement_environment into the replacement worker's
// environment.
extern char** environ;

namespace mrvn::handover {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using module::ModuleError;
using module::ModuleResult;

using Kind = UpdateError::Kind;

// Log target of this file's info messages.
constexpr std::string_view kTarget = "gpu_morvane_worker::selfupdate";

/// Holds the process's preparation lock, when it was free.
class PreparationGuard {
 public:
  // exchange(true) returns the previous value, so only the guard that finds the flag false holds
  // it: of two updates sharing one flag, the first sees false and holds it, the second sees true
  // and is refused.
  explicit PreparationGuard(std::shared_ptr<std::atomic<bool>> lock)
      : lock_(std::move(lock)), held_(!lock_->exchange(true)) {}
  // Only the holder clears the flag, so a refused guard never releases a preparation that another
  // update is running.
  ~PreparationGuard() {
    if (held_) lock_->store(false);
  }
  // Not copyable, so the flag is cleared at most once per hold.
  PreparationGuard(const PreparationGuard&) = delete;
  PreparationGuard& operator=(const PreparationGuard&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<std::atomic<bool>> lock_;
  bool held_;
};

// A member read when it is a string; absent otherwise.
struct TextIfString {
  std::optional<std::string> text;
};

// Never fails: a member of any other type decodes to an empty text, so a wrongly typed member
// reads as absent instead of failing the whole payload.
json::Result<TextIfString> decode_json(const json::Node& node, json::Tag<TextIfString>) {
  if (!node.value().is_string()) return TextIfString{};
  return TextIfString{node.value().get<std::string>()};
}

// Walks the text code point by code point; the error names the byte offset of the first sequence
// decode_utf8 rejects. Empty text passes.
std::expected<void, std::string> check_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::decode_utf8(text, i);
    if (!c) return std::unexpected("invalid UTF-8 at byte " + std::to_string(i));
    i += c->length;
  }
  return {};
}

// symlink_status does not follow a final link, so a dangling link counts as present; a status that
// cannot be read counts as absent.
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
  // O_NOFOLLOW makes a final symbolic link fail the open, and O_NONBLOCK keeps the open of a FIFO
  // from waiting for a writer before the type check below rejects it.
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  // Type and size come from the opened descriptor, so they describe the same file that is copied.
  if (::fstat(in.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "file larger than " + std::to_string(cap) + " bytes"));
  }
  ArtifactFile file;
  // An unnamed file in `dir`, which has no path for anything else to reach; run passes the
  // executable's directory, so the copy sits on the disk that will hold the release.
  file.fd = UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file.fd) return std::unexpected(IoError::last_os_error());
  if (auto copied = copy_fd(in.get(), size, file.fd.get()); !copied) return std::unexpected(copied.error());
  // Set only after a complete copy, so `size` matches the bytes in the temporary.
  file.size = size;
  return file;
}

// The release binary paired with its signature text.
struct Release {
  ArtifactFile binary;
  std::string signature;
};

// Downloads into `dir` under the signature size cap, then reads it as text and requires valid
// UTF-8 before it is verified.
asio::awaitable<std::expected<std::string, std::string>> download_signature(std::string url, fs::path dir) {
  auto downloading = download_artifact(std::move(url), kWorkerSignatureCap, std::move(dir));
  auto file = co_await std::move(downloading);
  if (!file) co_return std::unexpected(std::move(file.error()));
  auto text = read_artifact_text(*file);
  if (!text) co_return std::unexpected("cannot read the signature: " + text.error().to_string());
  if (auto utf8 = check_utf8(*text); !utf8) co_return std::unexpected("signature not UTF-8: " + utf8.error());
  co_return std::move(*text);
}

asio::awaitable<std::expected<Release, std::string>> download_release(std::string binary_url,
                                                                      std::optional<std::string> signature,
                                                                      std::optional<std::string> signature_url,
                                                                      fs::path dir) {
  // Copies, so that `binary_url` stays available for the default signature name and `dir` for the
  // signature download.
  std::string url = binary_url;
  fs::path where = dir;
  auto downloading = download_artifact(std::move(url), kWorkerBinaryCap, std::move(where));
  auto binary = co_await std::move(downloading);
  if (!binary) co_return std::unexpected(std::move(binary.error()));
  // A signature given inline is used as is; otherwise it comes from `signature_url`, or from the
  // binary's URL with ".minisig" appended, e.g. "{url}" gives "{url}.minisig".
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
  // Falls through only when a file is missing; once both are there, any read failure is an error
  // and no other source is tried.
  if (!path_present(binary) || !path_present(signature)) return std::nullopt;
  auto file = take_staged_file(binary, kWorkerBinaryCap, dir);
  if (!file) return std::unexpected("cannot read new binary " + binary.string() + ": " + file.error().to_string());
  // The signature goes through the same size cap as a downloaded one.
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

/// The SHA-256 of the file's `size` bytes from offset 0, lowercase hex.
IoResult<std::string> sha256_of(int fd, std::uint64_t size) {
  // The digest context is freed on every return by the unique_ptr.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(IoError::custom(IoKind::Other, "SHA-256 unavailable"));
  }
  // A 1 MiB buffer; pread at an explicit offset leaves the descriptor's own file offset untouched.
  std::vector<unsigned char> buffer(1 << 20);
  std::uint64_t offset = 0;
  while (offset < size) {
    const ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - offset),
                              static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // End of file before `size` bytes means the file got shorter than recorded.
    if (n == 0) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "file shrank while hashed"));
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  // A SHA-256 digest is 32 bytes, so the result is 64 hexadecimal characters.
  return text::hex_lower(std::span<const unsigned char>(digest, length));
}

struct Verified {
  SignedRelease release;
  std::string sha256;
};

// Checks the signature against `key`, the worker artifact name and the running build id, then
// hashes the same bytes. The binary is moved into `keep` only when both succeed; the shared
// pointer lets the caller keep the file after this offloaded call returns, since `release` was
// moved in.
std::expected<Verified, std::string> verify(Release release, std::string key, std::string build_id,
                                            std::shared_ptr<ArtifactFile> keep) {
  auto signed_release = verify_release_signature(key, release.binary, release.signature,
                                                           kWorkerArtifactName, build_id);
  if (!signed_release) return std::unexpected(std::move(signed_release.error()));
  auto digest = sha256_of(release.binary.fd.get(), release.binary.size);
  if (!digest) return std::unexpected("cannot hash new binary: " + digest.error().to_string());
  *keep = std::move(release.binary);
  return Verified{std::move(*signed_release), std::move(*digest)};
}

// False when the record cannot be read or is no longer live at the current wall-clock time.
bool live_handover_record(const fs::path& runtime_dir) {
  auto record = read_handover_record(runtime_dir / kHandoverRecordFile);
  return record && handover_record_is_live(*record, wall_clock_ms());
}

/// The reply of an update that starts no handover: {"ok", "handover":
/// false, "restart", "version"}.
json::Value reply_without_handover(const std::string& build, bool restart) {
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["handover"] = false;
  reply["restart"] = restart;
  reply["version"] = build;
  return reply;
}

struct PreparedHandover {
  HandoverRecord record;
};

/// Writes the prepared record of a new handover under the state lock,
/// replacing a stale one. Blocking.
std::expected<PreparedHandover, ModuleError> prepare_handover_record(fs::path runtime_dir, std::string sha256,
                                                                     std::uint16_t current_port) {
  // Turns each handover failure into the command error the caller returns.
  const auto fail = [](const HandoverError& e) {
    return std::unexpected(handover_error_to_command_error(e));
  };
  std::error_code ec;
  fs::create_directories(runtime_dir, ec);
  if (ec) return fail(HandoverError::record_io("create handover directory " + runtime_dir.string(),
                                                         IoError::from_errno(ec.value())));
  const std::uint16_t data_port = read_data_port();
  // A handover port of 0 in the environment, or none, selects the default port.
  const std::uint16_t handover_port = env::read_env_u16("MRVN_HANDOVER_DATA_PORT", 0) != 0
                                          ? env::read_env_u16("MRVN_HANDOVER_DATA_PORT", 0)
                                          : kDefaultHandoverDataPort;
  // The ports must differ, or the choice of gateway_port below would hand the replacement the port
  // still in use.
  if (handover_port == data_port) {
    return std::unexpected(ModuleError::failed("MRVN_HANDOVER_DATA_PORT must differ from MRVN_DATA_PORT"));
  }
  auto generation = generate_handover_secret(16);
  if (!generation) return fail(generation.error());
  auto token = generate_handover_secret(32);
  if (!token) return fail(token.error());
  auto ticks = current_process_identity();
  if (!ticks) return fail(ticks.error());

  HandoverRecord record;
  record.generation = std::move(*generation);
  record.token = std::move(*token);
  record.expected_artifact_sha256 = std::move(sha256);
  record.old_pid = static_cast<std::uint32_t>(::getpid());
  record.old_start_ticks = *ticks;
  // The replacement gets whichever port the current gateway is not using: when the current port is
  // the data port it gets the handover port, and otherwise (say, after an earlier handover moved
  // it) it gets the data port.
  record.gateway_port = current_port == data_port ? handover_port : data_port;
  record.old_gateway_port = current_port;
  record.created_at_ms = wall_clock_ms();
  // The record expires a fixed lifetime after its creation, after which it no longer counts as
  // live.
  record.expires_at_ms = record.created_at_ms + kHandoverRecordLifetimeMs;
  record.state = HandoverState::Prepared;

  // Taken only after everything that needs no lock; it stays in scope to the end, covering the
  // check of an existing record and the creation of the new one.
  auto lock = lock_handover_state(runtime_dir);
  if (!lock) return fail(lock.error());
  const fs::path path = runtime_dir / kHandoverRecordFile;
  (void)fs::symlink_status(path, ec);
  // An existing record is handled only when its status was read without error; `ec` here is the
  // one from symlink_status.
  if (!ec) {
    if (auto ok = open_private_handover_file(path); !ok) return fail(ok.error());
    auto existing = read_handover_record(path);
    if (!existing) return fail(existing.error());
    // A live record refuses the new handover; only an expired one is replaced.
    if (handover_record_is_live(*existing, wall_clock_ms())) {
      return std::unexpected(ModuleError::failed("worker handover generation " + existing->generation + " is still " +
                                                 std::string(handover_state_text(existing->state))));
    }
    if (::unlink(path.c_str()) != 0) {
      return fail(HandoverError::record_io("remove stale handover record", IoError::last_os_error()));
    }
    // The claim file of the stale handover goes with it; a failure to remove it is ignored.
    fs::remove(runtime_dir / kHandoverClaimFile, ec);
  }
  if (auto ok = create_handover_record(path, record); !ok) return fail(ok.error());
  return PreparedHandover{std::move(record)};
}

/// The worker's environment with the handover variables of `record`.
std::vector<std::string> replacement_environment(const HandoverRecord& record) {
  // Inherited entries with these prefixes are dropped so that each handover variable appears once,
  // with this record's value.
  static constexpr std::string_view kOwn[] = {"MRVN_HANDOVER_GENERATION=", "MRVN_HANDOVER_TOKEN=",
                                              "MRVN_HANDOVER_GATEWAY_PORT=", "MRVN_HANDOVER_OLD_PID="};
  std::vector<std::string> out;
  // environ itself may be null, which yields only the four handover variables.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto prefix : kOwn) replaced = replaced || entry.starts_with(prefix);
    if (!replaced) out.emplace_back(entry);
  }
  out.push_back("MRVN_HANDOVER_GENERATION=" + record.generation);
  out.push_back("MRVN_HANDOVER_TOKEN=" + record.token);
  out.push_back("MRVN_HANDOVER_GATEWAY_PORT=" + std::to_string(record.gateway_port));
  out.push_back("MRVN_HANDOVER_OLD_PID=" + std::to_string(record.old_pid));
  return out;
}

/// The steps of an update that can fail, up to the reply.
class WorkerUpdate {
 public:
  WorkerUpdate(UpdatePayload payload, module::ModuleContextPtr ctx, WorkerUpdateSetup setup)
      : payload_(std::move(payload)), ctx_(std::move(ctx)), setup_(std::move(setup)) {}

  asio::awaitable<UpdateResult> run();

 private:
  asio::awaitable<std::expected<Release, UpdateError>> obtain_release(const fs::path& dir);
  asio::awaitable<UpdateResult> start_handover(const std::string& build, const std::string& sha256);

  UpdatePayload payload_;
  module::ModuleContextPtr ctx_;
  WorkerUpdateSetup setup_;
  fs::path executable_;
  // Set in run; a setup without a predicate gets one that always answers false, so the update is
  // refused.
  std::function<bool()> owns_node_lock_;
  // The staged files this command read and verified, deleted once a
  // handover started from them.
  std::vector<fs::path> staged_members_;
};

// Sources in order: an explicit URL, then staged files, then the controller's release endpoint.
// Only staged paths named in the payload are recorded for deletion; the default names under the
// runtime directory are not.
asio::awaitable<std::expected<Release, UpdateError>> WorkerUpdate::obtain_release(const fs::path& dir) {
  const auto source_error = [](std::string text) { return std::unexpected(UpdateError(Kind::Source, std::move(text))); };
  std::optional<std::expected<Release, std::string>> obtained;
  // "url" wins over "binaryUrl" when both are given.
  const auto& url = payload_.url ? payload_.url : payload_.binaryUrl;
  if (url) {
    auto fetching = download_release(*url, payload_.signature, payload_.signatureUrl, dir);
    obtained = co_await std::move(fetching);
  } else {
    const fs::path binary = payload_.binary ? fs::path(*payload_.binary) : ctx_->runtime_dir / kStagedBinaryName;
    const fs::path signature =
        payload_.signaturePath ? fs::path(*payload_.signaturePath) : ctx_->runtime_dir / kStagedSignatureName;
    auto reading = rt::offload(read_staged_release, binary, signature, dir);
    obtained = co_await std::move(reading);
    // Recorded whenever both staged files were present, even when reading them failed; they are
    // only deleted once a handover has started.
    if (obtained && payload_.binary) staged_members_.push_back(binary);
    if (obtained && payload_.signaturePath) staged_members_.push_back(signature);
    if (!obtained) {
      const auto endpoint = release_endpoint_url(*ctx_);
      if (!endpoint) {
        co_return source_error("no update source: no url/staged binary and no controller release endpoint");
      }
      // The endpoint's release comes with no signature, so the default "{binary url}.minisig" is
      // fetched.
      auto fetching = download_release(*endpoint + "/" + std::string(kWorkerArtifactName), std::nullopt,
                                       std::nullopt, dir);
      obtained = co_await std::move(fetching);
    }
  }
  // `obtained` is always set by here: each branch assigns it or returns.
  if (!*obtained) co_return source_error(std::move(obtained->error()));
  co_return std::move(**obtained);
}

asio::awaitable<UpdateResult> WorkerUpdate::run() {
  // Lives for the whole coroutine, so the flag stays set through download, install and the start
  // of a handover, and clears when run ends.
  const PreparationGuard guard(setup_.handover.update_preparing);
  if (!guard.held()) co_return std::unexpected(UpdateError(Kind::Busy, "a worker self-update is already being prepared"));
  if (!setup_.public_key) {
    co_return std::unexpected(
        UpdateError(Kind::NotConfigured, module::ModuleError::unavailable(std::string(kNoSigningKey))));
  }
  // Checked before any download, so a refusal costs nothing.
  if (co_await rt::offload(live_handover_record, ctx_->runtime_dir)) {
    co_return std::unexpected(UpdateError(Kind::Refused, "a worker self-update handover is already active"));
  }
  owns_node_lock_ = setup_.owns_node_lock ? setup_.owns_node_lock : [] { return false; };
  if (!owns_node_lock_()) {
    co_return std::unexpected(
        UpdateError(Kind::Refused, "self-update is refused until this worker owns the kernel singleton lock"));
  }
  // Only a worker with the data gateway hands over, so only it needs the systemd probe to pass.
  if (setup_.data_gateway_enabled) {
    const auto probed = co_await rt::offload(
        [](SystemdProbeOptions o) { return probe_systemd_handover(o); }, setup_.systemd);
    if (!probed.ready) co_return std::unexpected(UpdateError(Kind::Refused, probed.detail));
  }

  // The executable is located first: downloads are staged beside it, on
  // the disk that will hold the release, rather than in memory.
  if (setup_.executable) {
    executable_ = *setup_.executable;
  } else {
    auto located = co_await rt::offload(current_executable_path);
    if (!located) {
      co_return std::unexpected(UpdateError(Kind::Installation, "cannot locate exe: " + located.error().to_string()));
    }
    executable_ = std::move(*located);
  }
  const fs::path dir = executable_.parent_path().empty() ? fs::path(".") : executable_.parent_path();

  auto obtaining = obtain_release(dir);
  auto obtained = co_await std::move(obtaining);
  if (!obtained) co_return std::unexpected(std::move(obtained.error()));

  // Empty until verify succeeds; it is read only after that.
  auto binary = std::make_shared<ArtifactFile>();
  auto verifying = rt::offload(verify, std::move(*obtained), *setup_.public_key, setup_.current_build_id, binary);
  auto verified = co_await std::move(verifying);
  if (!verified) co_return std::unexpected(UpdateError(Kind::Verification, std::move(verified.error())));
  const std::string build = verified->release.build_id;
  // A requested version must equal the signed build id; without one, any signed build is accepted.
  if (payload_.version && *payload_.version != build) {
    co_return std::unexpected(
        UpdateError(Kind::Verification, "signed worker build " + build + " is not the requested " + *payload_.version));
  }

  // A release of the running build, or the very file installed already (a
  // retry whose answer was lost after the swap, at the new process or at
  // the old one before its restart), is not installed again: that would
  // overwrite the backup of the previous build with a copy of this one.
  bool installed_already = !setup_.current_build_id.empty() && build == setup_.current_build_id;
  // An empty current build id never matches, so then only the byte comparison with the installed
  // file decides.
  if (!installed_already) {
    installed_already = co_await rt::offload(
        [](std::shared_ptr<ArtifactFile> file, fs::path at) { return release_is_installed(*file, at); }, binary,
        executable_);
  }
  if (installed_already) {
    log::info(kTarget, "the release is already installed; the executable, its backup and the update marker are kept",
              {{"version", build}, {"executable", executable_.string()}});
    co_return reply_without_handover(build, false);
  }

  InstallRequest install{.clock = ctx_->clock};
  install.binary = std::move(*binary);
  install.executable = executable_;
  install.marker_path = setup_.marker_path;
  install.version = build;
  // Setup overrides the request's defaults for the backup source and the trial limit.
  install.running_executable = setup_.running_executable;
  install.trial_limit = setup_.trial_limit;
  auto installing = rt::offload(install_release, std::move(install));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(UpdateError(Kind::Installation, std::move(installed.error())));

  // Without the data gateway the new executable runs after a restart: exit is scheduled as a task
  // and the reply says restart. The backup and marker stay for the next start.
  if (!setup_.data_gateway_enabled) {
    setup_.handover.tasks->spawn(ctx_->executor, schedule_restart_exit(std::move(setup_.exit), ctx_->clock),
                                 "restart after update");
    co_return reply_without_handover(build, true);
  }

  // Handover: a handover that cannot start puts the previous executable
  // back, here and only here.
  auto starting = start_handover(build, verified->sha256);
  auto started = co_await std::move(starting);
  // Only a failed handover start is undone here; install_release already cleans up its own
  // failures.
  if (!started) {
    co_await rt::offload(undo_install, executable_, setup_.marker_path, started.error().text());
  }
  co_return started;
}

asio::awaitable<UpdateResult> WorkerUpdate::start_handover(const std::string& build, const std::string& sha256) {
  HandoverServices& services = setup_.handover;
  // A port of 0 means none was recorded yet, and the gateway port is resolved instead.
  std::uint16_t current_port = services.gateway_port->port.load();
  if (current_port == 0) current_port = resolve_data_gateway_port();
  // Checked again because ownership is read live and run has awaited since its first check.
  if (!owns_node_lock_()) {
    co_return std::unexpected(UpdateError(Kind::Handover, "self-update handover must be prepared by the kernel lock owner"));
  }
  const fs::path runtime_dir = ctx_->runtime_dir;
  auto preparing = co_await rt::offload(prepare_handover_record, runtime_dir, sha256, current_port);
  if (!preparing) co_return std::unexpected(UpdateError(Kind::Handover, std::move(preparing.error())));
  const HandoverRecord record = std::move(preparing->record);
  OldHandover old;
  old.generation = record.generation;
  old.token = record.token;
  old.record_path = runtime_dir / kHandoverRecordFile;
  old.claim_path = runtime_dir / kHandoverClaimFile;
  old.executable_path = executable_;
  old.marker_path = setup_.marker_path;
  // Set before the spawn; the abort path below hands the flags to remove_aborted_handover_record.
  services.flags->set_handover_in_progress(true);

  SpawnRequest request;
  request.program = executable_.string();
  request.argv = {executable_.string(), "run"};
  request.env = replacement_environment(record);
  request.default_signals = {SIGTERM, SIGINT, SIGPIPE, SIGCHLD};
  const auto started = spawn_program(request);
  // A returned process id of 0 or less counts as a failed start as well.
  if (!started || *started <= 0) {
    const std::string error = !started ? "cannot start replacement worker: " + IoError::from_errno(started.error()).to_string()
                                       : std::string("replacement worker has no process id");
    co_await rt::offload(
        [](OldHandover o, HandoverFlagsPtr flags) { remove_aborted_handover_record(o, *flags); },
        old, services.flags);
    co_return std::unexpected(UpdateError(Kind::Handover, error));
  }
  old.replacement_pid = static_cast<std::uint32_t>(*started);
  // Staged files are deleted only after the replacement started, and deletion errors are ignored.
  co_await rt::offload(
      [](std::vector<fs::path> staged) {
        for (const fs::path& path : staged) {
          std::error_code ignored;
          fs::remove(path, ignored);
        }
      },
      staged_members_);
  log::info(kTarget, "replacement worker started",
            {{"generation", record.generation}, {"pid", std::to_string(*started)}});

  // The driver task outlives this reply; the exit callback drops the code it is given.
  HandoverDrive drive{.services = services};
  drive.old = std::move(old);
  drive.replacement = std::make_shared<ReplacementProcess>(*started);
  drive.timing = setup_.timing;
  drive.clock = ctx_->clock;
  drive.exit = [exit = setup_.exit](int) { exit(); };
  services.tasks->spawn(ctx_->executor, drive_handover_as_old(std::move(drive)), "handover-driver");

  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["handover"] = true;
  reply["version"] = build;
  reply["generation"] = record.generation;
  reply["gatewayPort"] = record.gateway_port;
  co_return reply;
}

}  // namespace

// A payload that is not an object gives an update with every member absent, which obtain_release
// treats as the staged or endpoint source.
UpdatePayload decode_update_payload(const json::Value& payload) {
  UpdatePayload p;
  if (!payload.is_object()) return p;
  TextIfString url, binary_url, signature, signature_url, binary, signature_path, version;
  json::ObjectReader r("struct UpdatePayload");
  r.optional("url", url)
      .optional("binaryUrl", binary_url)
      .optional("signature", signature)
      .optional("signatureUrl", signature_url)
      .optional("binary", binary)
      .optional("signaturePath", signature_path)
      .optional("version", version);
  // Every member reads, whatever its type.
  (void)r.read(json::Node(payload));
  p.url = std::move(url.text);
  p.binaryUrl = std::move(binary_url.text);
  p.signature = std::move(signature.text);
  p.signatureUrl = std::move(signature_url.text);
  p.binary = std::move(binary.text);
  p.signaturePath = std::move(signature_path.text);
  p.version = std::move(version.text);
  return p;
}

// A failure becomes its error reply; a success passes its JSON value through.
module::ModuleResult to_module_result(UpdateResult result) {
  if (!result) return std::unexpected(result.error().reply());
  return std::move(*result);
}

WorkerUpdateSetup default_worker_update_setup(HandoverServices services) {
  WorkerUpdateSetup setup{.handover = std::move(services)};
  setup.public_key = embedded_update_public_key();
  setup.marker_path = update_marker_path(kUpdateStateDir);
  setup.current_build_id = std::string(build_id());
  setup.data_gateway_enabled = !gateway::data_gateway_disabled();
  // Evaluated at each check, so ownership is read live every time it is asked.
  setup.owns_node_lock = [] { return holds_kernel_singleton_lock(); };
  return setup;
}

// The update lives in this coroutine's frame, so it stays valid across every suspension of run.
asio::awaitable<UpdateResult> run_worker_update(json::Value payload, module::ModuleContextPtr ctx,
                                                WorkerUpdateSetup setup) {
  WorkerUpdate update(decode_update_payload(payload), std::move(ctx), std::move(setup));
  co_return co_await update.run();
}

}  // namespace mrvn::handover
