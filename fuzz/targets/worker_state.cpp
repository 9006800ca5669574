// The worker state file, read from disk as the worker reads it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "modules/manifest/worker_state.hpp"

namespace {

// A folder of this process's own under TMPDIR, removed at exit.
struct StateDir {
  StateDir() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("mrvn-fuzz-worker-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    file = dir / "worker-state.json";
  }
  ~StateDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::filesystem::path file;
};

const std::filesystem::path& state_file() {
  static const StateDir state_dir;
  return state_dir.file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(state_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)mrvn::manifest::load_worker_state(state_file());
  return 0;
}
