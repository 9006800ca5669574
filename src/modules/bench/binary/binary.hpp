// The benchmark program: found on disk or fetched from the release
// endpoint, its minisign signature verified, and staged as a private
// executable for one run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/unique_fd.hpp"
#include "module/worker_module.hpp"
#include "modules/bench/stage_dir.hpp"

namespace mrvn::bench {

inline constexpr std::string_view kBenchArtifactName = "gpu-morvane-bench";
inline constexpr std::uint64_t kBenchDownloadCap = 536'870'912;
inline constexpr std::uint64_t kBenchSignatureCap = 8192;
inline constexpr std::string_view kStagedPrefix = "gpu-morvane-bench.verified.";

/// The verified program of one run: a new file
/// "gpu-morvane-bench.verified.{unix ms}" (mode 0700) in an execution
/// directory, and a read-only descriptor of it. The descriptor is what runs
/// (the name may have been given to another file since), and its exclusive
/// lock tells a live copy from the leftover of a worker that died.
/// Dropping it removes the file on the blocking pool.
class StagedProgram {
 public:
  StagedProgram(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  StagedProgram(StagedProgram&&) noexcept = default;
  StagedProgram& operator=(StagedProgram&&) = delete;
  ~StagedProgram();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  /// Removes the file now, its name only while it still names this very
  /// file, and closes the descriptor. Blocking.
  void remove();

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

/// The signature of the program at `program`: MRVN_BENCH_SIG's file when
/// set, else "{program}.minisig", a regular file (links followed) of at
/// most 8 KiB, read whole as UTF-8 text. Errors: "cannot read signature
/// {path}: {}" (MRVN_BENCH_SIG) or "bench signature {path} missing
/// (fail-closed): {}".
std::expected<std::string, std::string> read_bench_signature(const std::filesystem::path& program);

/// The cached copies in `dir` ("gpu-morvane-bench-*", not "*.minisig",
/// UTF-8 names), sorted by name in ascending byte order; none when the
/// directory cannot be listed.
std::vector<std::filesystem::path> cached_bench_binaries(const std::filesystem::path& dir);

/// Removes the staged copies in `dir` that no live run holds (left by a
/// worker that died or a run that was dropped); how many. Blocking.
std::size_t remove_stale_staged_programs(const std::filesystem::path& dir);

/// Resolves, verifies and stages the program for one run, after removing
/// stale staged copies from the execution directories. The error is the
/// run's failure text. Without `public_key` nothing is read or fetched.
boost::asio::awaitable<std::expected<StagedProgram, std::string>> prepare_bench_executable(
    std::optional<std::string> public_key, module::ModuleContextPtr ctx);

/// The same against `current_build_id`, with a download time limit.
boost::asio::awaitable<std::expected<StagedProgram, std::string>> prepare_bench_executable_as(
    std::optional<std::string> public_key, module::ModuleContextPtr ctx, std::string current_build_id,
    std::chrono::milliseconds download_timeout);

}  // namespace mrvn::bench
