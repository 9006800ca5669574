// Making room in the primary cache before a model comes in: when the disk
// has a size budget or the manifest sets a free-space floor, the worker
// proposes the oldest evictable models to the controller and removes those
// it allows until the deficit is covered. Never fails the stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/cache/eviction_allowed.hpp"
#include "modules/model_target/target_lock.hpp"
#include "runtime/clock.hpp"

namespace mrvn::staging {

struct MakeRoomRequest {
  module::ModuleContextPtr ctx;
  /// The cache root (also the disk id of the advice request).
  std::filesystem::path root;
  /// The disk's size budget; counts only above 0.
  std::optional<double> budget_gb;
  /// One text per running engine workload.
  std::vector<std::string> census;
  std::uint64_t incoming = 0;
  /// Where the controller's answer arrives (none: nothing is allowed).
  std::shared_ptr<cache::EvictionAdviceWaiters> advice;
  /// A model another writer holds is never removed (none: no locks taken).
  model_target::ModelTargetLockRegistryPtr target_locks;
  rt::Duration advice_limit = std::chrono::seconds(15);
  /// Whose inventory an eviction rescans (none: no models event).
  cache::CacheTablesPtr cache;
};

struct MakeRoomOutcome {
  std::uint64_t deficit = 0;
  std::uint64_t freed = 0;
  /// Whether the controller was asked.
  bool asked = false;
  /// Directory names removed, in order.
  std::vector<std::string> evicted;
};

/// GB (2^30 bytes) to bytes: the integer part, negative as 0, saturated.
std::uint64_t gb_to_bytes(double gb);

[[nodiscard]] boost::asio::awaitable<MakeRoomOutcome> make_room_for_model(MakeRoomRequest request);

}  // namespace mrvn::staging
