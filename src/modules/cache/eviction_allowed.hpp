// What the controller's eviction advice answers: the models it allows to
// evict, delivered to the waiting requester by request id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "module/reply_table.hpp"

namespace mrvn::cache {

struct EvictionAllowedModel {
  std::string hfRepo;
  std::optional<std::string> revision;
  friend bool operator==(const EvictionAllowedModel&, const EvictionAllowedModel&) = default;
};

/// The waiting advice requests, by request id (one per process, owned by
/// the composition root; the controller link delivers into it).
using EvictionAdviceWaiters = module::ReplyTable<std::vector<EvictionAllowedModel>>;

}  // namespace mrvn::cache
