#include "modules/staging/staging_module.hpp"

#include <memory>

#include "modules/staging/cache_status.hpp"
#include "modules/staging/inventory.hpp"

namespace mrvn::staging {

std::vector<rt::TaskHandle<void>> StagingModule::start(module::ModuleContextPtr ctx) {
  std::vector<rt::TaskHandle<void>> tasks;
  tasks.push_back(rt::spawn(ctx->executor, run_model_hub_watch(ctx), "model-hub-watch"));
  tasks.push_back(rt::spawn(ctx->executor, run_cache_status_task(ctx), "cache-status"));
  return tasks;
}

module::WorkerModulePtr new_staging_module() { return std::make_shared<StagingModule>(); }

}  // namespace mrvn::staging
