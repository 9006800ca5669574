// Where the benchmark program and the prompt corpora are kept, and the
// first directory of a list that can be created: where they land their
// downloads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mrvn::bench {

inline constexpr std::string_view kDefaultBenchDir = "/usr/local/lib/gpu-morvane";
inline constexpr std::string_view kDefaultExecDir = "/var/lib/gpu-morvane";
inline constexpr std::string_view kDefaultCorpusRoot = "/var/lib/gpu-morvane/prompt-corpus";

/// The benchmark program's directory: MRVN_BENCH_DIR when set, else
/// /usr/local/lib/gpu-morvane.
std::filesystem::path bench_program_dir();

/// Where the staged executable may go: MRVN_BENCH_EXEC_DIR alone when set,
/// else /var/lib/gpu-morvane, then `runtime_dir`.
std::vector<std::filesystem::path> bench_exec_dirs(const std::filesystem::path& runtime_dir);

/// MRVN_BENCH_CORPUS_DIR alone when set; else /var/lib/gpu-morvane/prompt-corpus,
/// then "prompt-corpus" in `runtime_dir`.
std::vector<std::filesystem::path> corpus_roots(const std::filesystem::path& runtime_dir);

/// Creates the directories of `dirs` in order (with their parents) until
/// one exists: that directory. Error: "cannot create {dir}: {}" of the last
/// one tried, or `none` when `dirs` is empty. On the blocking pool.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> make_first_dir(
    std::vector<std::filesystem::path> dirs, std::string none);

}  // namespace mrvn::bench
