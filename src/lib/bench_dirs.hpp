// Where the benchmark program, its staged executable and the prompt corpora
// are kept: the worker's own directories that the bind policy denies and
// the benchmarks fill.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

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

}  // namespace mrvn::bench
