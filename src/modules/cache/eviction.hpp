// Eviction advice: the worker lists what it could delete and asks the
// controller which of those models may go.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/cache/eviction_allowed.hpp"
#include "runtime/clock.hpp"

namespace mrvn::cache {

inline constexpr std::string_view kEvictionAdviceRequestEvent = "worker:eviction_advice_request";

struct EvictionCandidate {
  std::string hfRepo;
  std::optional<std::string> revision;
  double sizeGb = 0;
  std::int64_t lastUsedAt = 0;
  bool owned = false;
};

/// {hfRepo, revision (left out when none), sizeGb, lastUsedAt, owned}.
json::Value eviction_candidate_value(const EvictionCandidate& candidate);
/// {requestId, diskId, neededGb, candidates}.
json::Value eviction_advice_request_value(std::string_view request_id, std::string_view disk_id,
                                          const std::vector<EvictionCandidate>& candidates, double needed_gb);
/// "{node id}-{unix ms}-{counter}"; the process counter starts at 1.
std::string next_eviction_request_id(std::string_view node_id);

/// Sends one advice request and waits up to `limit` for the controller's
/// answer; the models it allows to evict, empty when no usable answer came.
/// Never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<EvictionAllowedModel>> request_eviction_advice(
    EvictionAdviceWaiters& waiters, module::ModuleContextPtr ctx, std::string disk_id, std::vector<EvictionCandidate> candidates, double needed_gb,
    rt::Duration limit);

}  // namespace mrvn::cache
