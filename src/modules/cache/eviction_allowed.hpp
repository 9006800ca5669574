// What the controller's eviction advice answers: the models it allows to
// evict, delivered to the waiting requester by request id.
#pragma once

#include <optional>
#include <string>

namespace mrvn::cache {

struct EvictionAllowedModel {
  std::string hfRepo;
  std::optional<std::string> revision;
  friend bool operator==(const EvictionAllowedModel&, const EvictionAllowedModel&) = default;
};

}  // namespace mrvn::cache
