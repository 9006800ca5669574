// The tables a model import module is built with, made for one test as the
// composition root makes them for the process.
#pragma once

#include <memory>
#include <utility>

#include "modules/cache/cache_tables.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "modules/model_target/target_lock.hpp"

namespace mrvn::model_import::test {

inline ModelImportServices import_services(ImportEngineFn engine = {}) {
  ModelImportServices services;
  services.target_locks = std::make_shared<model_target::ModelTargetLockRegistry>();
  services.cache = std::make_shared<cache::CacheTables>(rt::process_clock());
  services.manifest = std::make_shared<manifest::ManifestSummaryCache>();
  services.engine = std::move(engine);
  return services;
}

}  // namespace mrvn::model_import::test
