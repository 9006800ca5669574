#include "modules/bench/binary/binary.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "handover/release_download.hpp"
#include "handover/release_endpoint.hpp"
#include "handover/release_signature.hpp"
#include "lib/bench_dirs.hpp"
#include "lib/build_info.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "module/worker_events.hpp"
#include "modules/bench/stage_dir.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::bench {

namespace fs = std::filesystem;
using Staged = std::expected<StagedProgram, std::string>;

namespace {

constexpr std::string_view kCachedPrefix = "gpu-morvane-bench-";

std::string error_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

/// The program (a local file or the download's unnamed file) and its
/// signature text, not verified yet.
struct ProgramSource {
  handover::ArtifactFile file;
  std::string signature;
};

/// Checks `program` against `key` and `build_id`: none when it passes,
/// else the run's failure text (a failure that an unbound check passes is
/// the downgrade rule).
std::optional<std::string> refusal(std::string_view key, const handover::ArtifactFile& program,
                                   std::string_view signature, std::string_view build_id) {
  auto verified = handover::verify_release_signature(key, program, signature, kBenchArtifactName, build_id);
  if (verified) return std::nullopt;
  auto unbound = handover::verify_release_signature(key, program, signature, kBenchArtifactName, "");
  if (unbound) {
    return "downgrade refused: the controller serves gpu-morvane-bench build " + unbound->build_id +
           ", older than this worker (build " + std::string(build_id) +
           ") — the controller runs an older release than its workers (rolled back?). A worker never runs an older "
           "bench: reinstall this worker from the controller's release, or move the controller back up to the "
           "worker's release";
  }
  return "bench signature verification failed: " + verified.error();
}

/// Copies the first `size` bytes of `from` into `to`: in the kernel where
/// the file systems allow it, else through a buffer.
IoResult<void> copy_program(int from, std::uint64_t size, int to) {
  std::uint64_t done = 0;
  while (done < size) {
    loff_t in = static_cast<loff_t>(done);
    loff_t out = static_cast<loff_t>(done);
    const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - done), 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return std::unexpected(IoError::custom(IoKind::UnexpectedEof, "the program is shorter than it was"));
    if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return files::copy_fd_prefix(from, size, to, "the program is shorter than it was");
    }
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

/// Removes the name `path` when it still names the file open at `fd`.
void unlink_if_same(const fs::path& path, int fd) {
  struct stat mine {};
  struct stat there {};
  if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &there) != 0) return;
  if (mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) ::unlink(path.c_str());
}

/// The descriptor of the staged file that runs: read-only (a file open for
/// writing cannot be executed), opened through `fd` rather than the name,
/// and locked as a live run's. Sets errno on failure.
UniqueFd hold_staged(int fd) {
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd held(::open(through.c_str(), O_RDONLY | O_CLOEXEC));
  if (!held) return held;
  int locked = 0;
  while ((locked = ::flock(held.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int error = errno;
    held.reset();
    errno = error;
  }
  return held;
}

/// Stages the program in the first execution directory that takes it: a
/// new file (never an existing one or a link) holding a copy, verified
/// through the descriptor that will run it once no writer is left, so that
/// what runs is exactly what was checked, mode 0700 set on the descriptor.
/// Stale copies of earlier runs go first. When no directory takes it, the
/// signature's verdict still comes before the staging failure.
Staged verify_and_stage(std::string key, std::shared_ptr<const ProgramSource> source, std::string build_id,
                        fs::path runtime_dir) {
  const std::vector<fs::path> dirs = bench_exec_dirs(runtime_dir);
  for (const fs::path& dir : dirs) remove_stale_staged_programs(dir);
  std::string remembered = "no stage dir candidate";
  const std::string name = std::string(kStagedPrefix) + std::to_string(module::unix_time_millis());
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      remembered = "cannot create " + dir.string() + ": " + error_text(ec);
      continue;
    }
    // Two runs staged in the same millisecond (or a name already taken)
    // get the next free name instead.
    fs::path path = dir / name;
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), kFlags, 0600));
    for (int n = 1; !fd && errno == EEXIST && n < 100; ++n) {
      path = dir / (name + "." + std::to_string(n));
      fd = UniqueFd(::open(path.c_str(), kFlags, 0600));
    }
    if (!fd) {
      remembered = "cannot stage bench binary in " + dir.string() + ": " + IoError::last_os_error().to_string();
      continue;
    }
    UniqueFd held = hold_staged(fd.get());
    if (!held) {
      remembered = "cannot stage bench binary in " + dir.string() + ": " + IoError::last_os_error().to_string();
      unlink_if_same(path, fd.get());
      continue;
    }
    StagedProgram staged(path, std::move(held));
    if (auto copied = copy_program(source->file.fd.get(), source->file.size, fd.get()); !copied) {
      staged.remove();
      remembered = "cannot stage bench binary in " + dir.string() + ": " + copied.error().to_string();
      continue;
    }
    fd.reset();
    handover::ArtifactFile copy;
    copy.fd = UniqueFd(::fcntl(staged.fd(), F_DUPFD_CLOEXEC, 3));
    copy.size = source->file.size;
    if (!copy.fd) {
      const std::string error = IoError::last_os_error().to_string();
      staged.remove();
      return std::unexpected("cannot stage bench binary in " + dir.string() + ": " + error);
    }
    if (auto refused = refusal(key, copy, source->signature, build_id)) {
      staged.remove();
      return std::unexpected(std::move(*refused));
    }
    if (::fchmod(staged.fd(), 0700) != 0) {
      const std::string error = IoError::last_os_error().to_string();
      staged.remove();
      return std::unexpected("cannot chmod bench binary: " + error);
    }
    return staged;
  }
  if (auto refused = refusal(key, source->file, source->signature, build_id)) return std::unexpected(std::move(*refused));
  return std::unexpected(remembered);
}

/// The local program to use, if any: MRVN_BENCH_BIN, the program
/// directory's "gpu-morvane-bench", or its newest cached copy.
std::optional<fs::path> local_source() {
  if (auto bin = env::read_env_nonempty("MRVN_BENCH_BIN")) return fs::path(*bin);
  const fs::path dir = bench_program_dir();
  std::error_code ec;
  if (fs::is_regular_file(dir / kBenchArtifactName, ec)) return dir / kBenchArtifactName;
  auto cached = cached_bench_binaries(dir);
  if (!cached.empty()) return cached.back();
  return std::nullopt;
}

/// Opens a local program (a regular file, links followed) and reads its
/// signature.
std::expected<std::shared_ptr<ProgramSource>, std::string> open_local_program(fs::path path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  std::optional<IoError> error;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    error = IoError::last_os_error();
  } else if (!S_ISREG(st.st_mode)) {
    error = IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  if (error) return std::unexpected("cannot read " + path.string() + ": " + error->to_string());
  auto sig = read_bench_signature(path);
  if (!sig) return std::unexpected(std::move(sig.error()));
  auto source = std::make_shared<ProgramSource>();
  source->file.fd = std::move(fd);
  source->file.size = static_cast<std::uint64_t>(st.st_size);
  source->signature = std::move(*sig);
  return source;
}

}  // namespace

std::expected<std::string, std::string> read_bench_signature(const fs::path& program) {
  const auto sig = env::read_env_nonempty("MRVN_BENCH_SIG");
  const fs::path path = sig ? fs::path(*sig) : fs::path(program.string() + ".minisig");
  auto text = files::read_small_regular_file(path, kBenchSignatureCap, files::FollowLinks::Yes);
  if (text && !text::is_valid_utf8(*text)) {
    text = std::unexpected(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  if (text) return std::move(*text);
  if (sig) return std::unexpected("cannot read signature " + path.string() + ": " + text.error().to_string());
  return std::unexpected("bench signature " + path.string() + " missing (fail-closed): " + text.error().to_string());
}

std::vector<fs::path> cached_bench_binaries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !name.starts_with(kCachedPrefix) || name.ends_with(".minisig")) continue;
    out.push_back(it->path());
  }
  std::ranges::sort(out, [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

StagedProgram::~StagedProgram() {
  if (!fd_) return;
  rt::blocking_pool().submit([path = std::move(path_), fd = std::move(fd_)] { unlink_if_same(path, fd.get()); });
}

void StagedProgram::remove() {
  if (!fd_) return;
  unlink_if_same(path_, fd_.get());
  fd_.reset();
}

std::size_t remove_stale_staged_programs(const fs::path& dir) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return 0;
  auto names = files::list_directory_names(dir_fd.get());
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (name.starts_with(kStagedPrefix) && files::remove_if_unheld(dir_fd.get(), name)) ++removed;
  }
  return removed;
}

boost::asio::awaitable<Staged> prepare_bench_executable(std::optional<std::string> public_key,
                                                        module::ModuleContextPtr ctx) {
  return prepare_bench_executable_as(std::move(public_key), std::move(ctx), std::string(build_id()),
                                     handover::kReleaseDownloadTimeout);
}

boost::asio::awaitable<Staged> prepare_bench_executable_as(std::optional<std::string> public_key,
                                                           module::ModuleContextPtr ctx, std::string current_build_id,
                                                           std::chrono::milliseconds download_timeout) {
  if (!public_key) co_return std::unexpected(std::string("bench execution refused: no signing key embedded (fail-closed)"));
  auto source = std::make_shared<ProgramSource>();
  std::optional<fs::path> local = co_await rt::offload(&local_source);
  if (local) {
    auto read = co_await rt::offload(&open_local_program, std::move(*local));
    if (!read) co_return std::unexpected(std::move(read.error()));
    source = std::move(*read);
  } else {
    const auto endpoint = handover::release_endpoint_url(*ctx);
    if (!endpoint) {
      co_return std::unexpected(std::string("no controller release endpoint to fetch gpu-morvane-bench from"));
    }
    // The download's unnamed temporary file goes where the program is staged.
    auto download_dir = co_await make_first_dir(bench_exec_dirs(ctx->runtime_dir), "no stage dir candidate");
    if (!download_dir) co_return std::unexpected(std::move(download_dir.error()));
    std::string url = *endpoint + "/" + std::string(kBenchArtifactName);
    std::string sig_url = url + ".minisig";
    fs::path file_dir = *download_dir;
    fs::path sig_dir = *download_dir;
    auto file = co_await handover::download_artifact(std::move(url), kBenchDownloadCap, std::move(file_dir),
                                                     download_timeout);
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto sig_file = co_await handover::download_artifact(std::move(sig_url), kBenchSignatureCap, std::move(sig_dir),
                                                         download_timeout);
    if (!sig_file) co_return std::unexpected(std::move(sig_file.error()));
    auto sig_text = handover::read_artifact_text(*sig_file);
    if (!sig_text) co_return std::unexpected("cannot read the signature: " + sig_text.error().to_string());
    if (!text::is_valid_utf8(*sig_text)) {
      co_return std::unexpected(std::string("signature not UTF-8: invalid UTF-8 in the downloaded signature"));
    }
    source->file = std::move(*file);
    source->signature = std::move(*sig_text);
  }
  // Hashing and writing the program are blocking work.
  std::shared_ptr<const ProgramSource> verified_source = std::move(source);
  fs::path runtime_dir = ctx->runtime_dir;
  co_return co_await rt::offload(&verify_and_stage, std::move(*public_key), std::move(verified_source),
                                 std::move(current_build_id), std::move(runtime_dir));
}

}  // namespace mrvn::bench
