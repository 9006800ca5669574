// The benchmark program: found on disk or fetched from the release
// endpoint, its minisign signature verified, and staged as a private
// executable for one run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"

namespace mrvn::bench {

inline constexpr std::string_view kBenchArtifactName = "gpu-morvane-bench";
inline constexpr std::string_view kDefaultBenchDir = "/usr/local/lib/gpu-morvane";
inline constexpr std::string_view kDefaultExecDir = "/var/lib/gpu-morvane";
inline constexpr std::uint64_t kBenchDownloadCap = 536'870'912;
inline constexpr std::uint64_t kBenchSignatureCap = 8192;

/// The signature of the program at `program`: MRVN_BENCH_SIG's file when
/// set, else "{program}.minisig", read whole as UTF-8 text. Errors:
/// "cannot read signature {path}: {}" (MRVN_BENCH_SIG) or "bench signature
/// {path} missing (fail-closed): {}".
std::expected<std::string, std::string> read_bench_signature(const std::filesystem::path& program);

/// The cached copies in `dir` ("gpu-morvane-bench-*", not "*.minisig",
/// UTF-8 names), sorted by name in ascending byte order; none when the
/// directory cannot be listed.
std::vector<std::filesystem::path> cached_bench_binaries(const std::filesystem::path& dir);

/// Where the staged executable may go: MRVN_BENCH_EXEC_DIR alone when set,
/// else /var/lib/gpu-morvane, then `runtime_dir`.
std::vector<std::filesystem::path> bench_exec_dirs(const std::filesystem::path& runtime_dir);

/// Resolves, verifies and stages the program for one run: the path of the
/// staged executable (mode 0700, "gpu-morvane-bench.verified.{unix ms}"),
/// which the caller deletes after the run. The error is the run's failure
/// text. Without `public_key` nothing is read or fetched.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_bench_executable(
    std::optional<std::string> public_key, module::ModuleContextPtr ctx);

/// The same against `current_build_id`, with a download time limit.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_bench_executable_as(
    std::optional<std::string> public_key, module::ModuleContextPtr ctx, std::string current_build_id,
    std::chrono::milliseconds download_timeout);

}  // namespace mrvn::bench
