#include "modules/bench/binary/binary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include "handover/release_download.hpp"
#include "handover/release_endpoint.hpp"
#include "handover/release_signature.hpp"
#include "lib/build_info.hpp"
#include "lib/env.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "module/worker_events.hpp"
#include "modules/bench/stage_dir.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::bench {

namespace fs = std::filesystem;
using Staged = std::expected<fs::path, std::string>;

namespace {

/// The program and its signature, verified or not yet.
struct LocalProgram {
  std::string bytes;
};
using ProgramBytes = std::variant<LocalProgram, handover::ArtifactFile>;

constexpr std::string_view kCachedPrefix = "gpu-morvane-bench-";

std::string error_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

std::expected<handover::SignedRelease, std::string> verify(std::string_view key, const ProgramBytes& program,
                                                          std::string_view signature, std::string_view build_id) {
  if (const auto* local = std::get_if<LocalProgram>(&program)) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(local->bytes.data()),
                                              local->bytes.size());
    return handover::verify_release_signature(key, bytes, signature, kBenchArtifactName, build_id);
  }
  return handover::verify_release_signature(key, std::get<handover::ArtifactFile>(program), signature,
                                            kBenchArtifactName, build_id);
}

/// Copies the program into `fd`.
IoResult<void> write_program(int fd, const ProgramBytes& program) {
  if (const auto* local = std::get_if<LocalProgram>(&program)) return files::write_all_in_pieces(fd, local->bytes, 1 << 15);
  const auto& file = std::get<handover::ArtifactFile>(program);
  return files::copy_fd_prefix(file.fd.get(), file.size, fd, "the download is shorter than announced");
}

/// Writes the verified program into the first execution directory that
/// takes it: a new file (never an existing one or a link), mode 0700 set
/// on the descriptor.
Staged stage(const ProgramBytes& program, const fs::path& runtime_dir) {
  std::string remembered = "no stage dir candidate";
  const std::string name = "gpu-morvane-bench.verified." + std::to_string(module::unix_time_millis());
  for (const fs::path& dir : bench_exec_dirs(runtime_dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      remembered = "cannot create " + dir.string() + ": " + error_text(ec);
      continue;
    }
    // Two runs staged in the same millisecond (or a name already taken)
    // get the next free name instead.
    fs::path path = dir / name;
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    for (int n = 1; !fd && errno == EEXIST && n < 100; ++n) {
      path = dir / (name + "." + std::to_string(n));
      fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd) {
      remembered = "cannot stage bench binary in " + dir.string() + ": " + IoError::last_os_error().to_string();
      continue;
    }
    if (auto written = write_program(fd.get(), program); !written) {
      fd.reset();
      ::unlink(path.c_str());
      remembered = "cannot stage bench binary in " + dir.string() + ": " + written.error().to_string();
      continue;
    }
    if (::fchmod(fd.get(), 0700) != 0) {
      const std::string error = IoError::last_os_error().to_string();
      fd.reset();
      ::unlink(path.c_str());
      return std::unexpected("cannot chmod bench binary: " + error);
    }
    return path;
  }
  return std::unexpected(remembered);
}

/// The local program to use, if any: MRVN_BENCH_BIN, the program
/// directory's "gpu-morvane-bench", or its newest cached copy.
std::optional<fs::path> local_source() {
  if (auto bin = env::read_env_nonempty("MRVN_BENCH_BIN")) return fs::path(*bin);
  const fs::path dir = env::read_env_nonempty("MRVN_BENCH_DIR").value_or(std::string(kDefaultBenchDir));
  std::error_code ec;
  if (fs::is_regular_file(dir / kBenchArtifactName, ec)) return dir / kBenchArtifactName;
  auto cached = cached_bench_binaries(dir);
  if (!cached.empty()) return cached.back();
  return std::nullopt;
}

/// The program's bytes and its signature text, not verified yet.
struct ProgramSource {
  ProgramBytes program;
  std::string signature;
};

/// Reads a local program and its signature whole.
std::expected<std::shared_ptr<ProgramSource>, std::string> read_local_program(fs::path path) {
  auto bytes = files::read_file(path);
  if (!bytes) return std::unexpected("cannot read " + path.string() + ": " + bytes.error().to_string());
  auto sig = read_bench_signature(path);
  if (!sig) return std::unexpected(std::move(sig.error()));
  auto source = std::make_shared<ProgramSource>();
  source->program.emplace<LocalProgram>(LocalProgram{std::move(*bytes)});
  source->signature = std::move(*sig);
  return source;
}

/// Verifies the program against `key` and `build_id` (a failure that an
/// unbound check passes is the downgrade rule), then stages it.
Staged verify_and_stage(std::string key, std::shared_ptr<const ProgramSource> source, std::string build_id,
                        fs::path runtime_dir) {
  auto verified = verify(key, source->program, source->signature, build_id);
  if (!verified) {
    auto unbound = verify(key, source->program, source->signature, "");
    if (unbound) {
      return std::unexpected("downgrade refused: the controller serves gpu-morvane-bench build " + unbound->build_id +
                             ", older than this worker (build " + build_id +
                             ") — the controller runs an older release than its workers (rolled back?). A worker "
                             "never runs an older bench: reinstall this worker from the controller's release, or "
                             "move the controller back up to the worker's release");
    }
    return std::unexpected("bench signature verification failed: " + verified.error());
  }
  return stage(source->program, runtime_dir);
}


}  // namespace

std::expected<std::string, std::string> read_bench_signature(const fs::path& program) {
  const auto sig = env::read_env_nonempty("MRVN_BENCH_SIG");
  const fs::path path = sig ? fs::path(*sig) : fs::path(program.string() + ".minisig");
  auto text = files::read_file(path);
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

std::vector<fs::path> bench_exec_dirs(const fs::path& runtime_dir) {
  if (auto dir = env::read_env_nonempty("MRVN_BENCH_EXEC_DIR")) return {fs::path(*dir)};
  return {fs::path(kDefaultExecDir), runtime_dir};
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
    auto read = co_await rt::offload(&read_local_program, std::move(*local));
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
    source->program.emplace<handover::ArtifactFile>(std::move(*file));
    source->signature = std::move(*sig_text);
  }
  // Hashing and writing the program are blocking work.
  std::shared_ptr<const ProgramSource> verified_source = std::move(source);
  fs::path runtime_dir = ctx->runtime_dir;
  co_return co_await rt::offload(&verify_and_stage, std::move(*public_key), std::move(verified_source),
                                 std::move(current_build_id), std::move(runtime_dir));
}

}  // namespace mrvn::bench
