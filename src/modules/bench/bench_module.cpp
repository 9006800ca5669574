#include "modules/bench/bench_module.hpp"

#include <memory>

#include "module/placeholder_module.hpp"

namespace mrvn::bench {

module::WorkerModulePtr new_bench_module() {
  return std::make_shared<module::PlaceholderModule>("bench", kBenchCommands);
}

}  // namespace mrvn::bench
