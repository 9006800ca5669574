/*
 * Resolves the benchmark directories: a set environment override replaces the whole list, and
 * otherwise the compiled-in defaults are used.
 */
#include "lib/bench_dirs.hpp"

#include <string>

#include "lib/env.hpp"

namespace mrvn::bench {

namespace fs = std::filesystem;

fs::path bench_program_dir() {
  return env::read_env_nonempty("MRVN_BENCH_DIR").value_or(std::string(kDefaultBenchDir));
}

std::vector<fs::path> bench_exec_dirs(const fs::path& runtime_dir) {
  if (auto dir = env::read_env_nonempty("MRVN_BENCH_EXEC_DIR")) return {fs::path(*dir)};
  // The fixed directory comes before runtime_dir in the list returned.
  return {fs::path(kDefaultExecDir), runtime_dir};
}

std::vector<fs::path> corpus_roots(const fs::path& runtime_dir) {
  if (auto dir = env::read_env_nonempty("MRVN_BENCH_CORPUS_DIR")) return {fs::path(*dir)};
  return {fs::path(kDefaultCorpusRoot), runtime_dir / "prompt-corpus"};
}

}  // namespace mrvn::bench
