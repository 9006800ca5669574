/*
 * Stages a prompt corpus and reports the directory that holds it. stage_prompt_corpus_in
 * normalizes the expected SHA-256 and turns each root into a directory named by the hash's first
 * 16 hex digits, then, on the blocking pool, looks for an existing file with that hash. Failing
 * that, it downloads into the first directory it can make, and check_and_store hashes the download
 * against the expected value. store then copies it into a uniquely named temporary file and
 * renames that into place in the first directory that accepts it. Each candidate's failure
 * overwrites the last, so the error returned is the final directory's.
 */
#include "modules/bench/corpus/corpus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "handover/release_download.hpp"
#include "handover/release_endpoint.hpp"
#include "lib/bench_dirs.hpp"
#include "lib/files.hpp"
#include "lib/io_error.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "module/worker_events.hpp"
#include "modules/bench/stage_dir.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::bench {

namespace fs = std::filesystem;
using Staged = std::expected<fs::path, std::string>;

namespace {

// Process-wide counter in temporary names, so two stagings by the same process in the same
// millisecond still get distinct names rather than colliding on O_EXCL.
std::atomic<std::uint64_t> temp_counter{0};

// The profile becomes the file name "{profile}.jsonl", so only lowercase ASCII letters, digits and
// '_' are allowed: no '/' or '.', so the name stays a single component inside the directory. Empty
// is rejected.
bool valid_profile(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Only lowercase digits are accepted; callers lowercase and trim the controller's value first, so
// an uppercase or padded hash still passes.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string error_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

/// The SHA-256 of what `fd` holds from offset 0 (at most `size` bytes when
/// given); none when it cannot be read.
std::optional<std::string> hash_fd(int fd, std::optional<std::uint64_t> size = std::nullopt) {
  // pread at an explicit offset leaves the descriptor's file position untouched, so the same
  // download can be hashed here and copied from later.
  staging::Digest digest(staging::Digest::Kind::Sha256);
  char buffer[1 << 16];
  std::uint64_t done = 0;
  for (;;) {
    if (size && done >= *size) break;
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      // With a size announced, reaching the end early fails rather than hashing a shorter file.
      if (size) return std::nullopt;  // shorter than downloaded
      break;
    }
    digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return digest.finish_hex();
}

/// The hash of a staged corpus file; none when it cannot be read.
std::optional<std::string> hash_staged(const fs::path& path) {
  // O_NOFOLLOW makes a symlink at the name fail to open, so it counts as not staged; O_NONBLOCK
  // keeps the open from hanging if the name is a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return hash_fd(fd.get());
}

// Copies exactly the announced size and fsyncs, so the data is on disk before the rename makes the
// name visible.
IoResult<void> copy_into(int to, const handover::ArtifactFile& from) {
  if (auto ok = files::copy_fd_prefix(from.fd.get(), from.size, to, "the download is shorter than announced"); !ok) {
    return ok;
  }
  return files::fsync_fd(to);
}

/// Puts the checked download into the first root that takes it.
Staged store(const handover::ArtifactFile& file, const std::vector<fs::path>& dirs, const std::string& file_name) {
  // Holds the latest failure; with no directories at all, this initial text is the error.
  std::string remembered = "no corpus dir candidate";
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      remembered = "cannot create " + dir.string() + ": " + error_text(ec);
      continue;
    }
    // The temporary file sits in the target directory itself, so the later rename stays within one
    // file system; its name combines pid, milliseconds and the counter.
    const fs::path temp = dir / (file_name + ".tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(module::unix_time_millis()) + "-" +
                                 std::to_string(temp_counter.fetch_add(1)));
    // O_EXCL never reuses an existing file. The 0644 here is reduced by the umask, which is why
    // fchmod sets it again after the copy.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      remembered = "cannot write " + temp.string() + ": " + IoError::last_os_error().to_string();
      continue;
    }
    auto written = copy_into(fd.get(), file);
    if (written && ::fchmod(fd.get(), 0644) != 0) written = std::unexpected(IoError::last_os_error());
    // Closed before the rename or unlink, so the write is finished before the file is moved.
    fd.reset();
    if (!written) {
      ::unlink(temp.c_str());
      remembered = "cannot write " + temp.string() + ": " + written.error().to_string();
      continue;
    }
    // rename replaces any existing file of that name in one step, so a reader sees either the old
    // file or the complete new one, never a partial copy.
    fs::rename(temp, dir / file_name, ec);
    if (ec) {
      ::unlink(temp.c_str());
      remembered = "cannot move corpus into " + dir.string() + ": " + error_text(ec);
      continue;
    }
    // The directory is returned, not the file; callers join the file name themselves.
    return dir;
  }
  return std::unexpected(remembered);
}

/// The first of `dirs` whose `file_name` has the hash `expected`.
std::optional<fs::path> find_staged(std::vector<fs::path> dirs, std::string file_name, std::string expected) {
  for (const fs::path& dir : dirs) {
    // A missing or unreadable file hashes to none, which never equals the expected hash, so that
    // directory is passed over.
    if (hash_staged(dir / file_name) == expected) return dir;
  }
  return std::nullopt;
}

/// Checks the download's hash and puts it in place.
Staged check_and_store(std::shared_ptr<const handover::ArtifactFile> file, std::vector<fs::path> dirs,
                       std::string file_name, std::string expected) {
  // Only the announced size is hashed; a mismatch refuses the download and stores nothing.
  const auto got = hash_fd(file->fd.get(), file->size);
  if (!got) return std::unexpected("cannot read the downloaded corpus " + file_name);
  if (*got != expected) {
    return std::unexpected("corpus " + file_name + " download hash mismatch (expected " + expected + ", got " + *got +
                           ") — refusing to bench on a divergent corpus");
  }
  return store(*file, dirs, file_name);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  staging::Digest digest(staging::Digest::Kind::Sha256);
  digest.update(bytes);
  return digest.finish_hex();
}

boost::asio::awaitable<Staged> stage_prompt_corpus(module::ModuleContextPtr ctx, std::string profile,
                                                   CorpusSpec spec) {
  auto roots = corpus_roots(ctx->runtime_dir);
  return stage_prompt_corpus_in(std::move(ctx), std::move(profile), std::move(spec), std::move(roots),
                                handover::kReleaseDownloadTimeout);
}

boost::asio::awaitable<Staged> stage_prompt_corpus_in(module::ModuleContextPtr ctx, std::string profile,
                                                      CorpusSpec spec, std::vector<fs::path> roots,
                                                      std::chrono::milliseconds download_timeout) {
  const std::string expected = text::ascii_lower(text::trim_unicode(spec.sha256));
  if (!is_sha256_hex(expected)) co_return std::unexpected("controller sent a malformed corpus sha256 (" + spec.sha256 + ")");
  if (!valid_profile(profile)) co_return std::unexpected("invalid corpus profile name (" + profile + ")");
  const std::string file_name = profile + ".jsonl";
  std::vector<fs::path> dirs;
  // One directory per root, in root order; a hash beginning "3f9a0c12d4e5b6a7…" gives
  // "{root}/3f9a0c12d4e5b6a7".
  for (const fs::path& root : roots) dirs.push_back(root / expected.substr(0, 16));

  // A copy already in place wins, and then no network request is made.
  const std::optional<fs::path> staged = co_await rt::offload(&find_staged, dirs, file_name, expected);
  if (staged) co_return *staged;

  const auto endpoint = handover::release_endpoint_url(*ctx);
  if (!endpoint) {
    co_return std::unexpected("corpus " + file_name +
                              " not staged locally and no controller release endpoint to fetch it from");
  }
  // The body streams into an unnamed file in the first corpus directory
  // that can be made, and is copied from there into place.
  auto download_dir = co_await make_first_dir(dirs, "no corpus dir candidate");
  if (!download_dir) co_return std::unexpected(std::move(download_dir.error()));
  std::string url = *endpoint + "/corpus/" + file_name;
  fs::path into = *download_dir;
  // The download is capped at the controller's announced size when given, else kDefaultCorpusCap
  // (64 MiB).
  const std::uint64_t cap = spec.size.value_or(kDefaultCorpusCap);
  auto file = co_await handover::download_artifact(std::move(url), cap, std::move(into), download_timeout);
  if (!file) co_return std::unexpected(std::move(file.error()));
  // Held in a shared const pointer so the file and its descriptor can be handed to the
  // blocking-pool call and stay open until that call finishes.
  auto downloaded = std::make_shared<const handover::ArtifactFile>(std::move(*file));
  co_return co_await rt::offload(&check_and_store, std::move(downloaded), std::move(dirs), file_name, expected);
}

}  // namespace mrvn::bench
