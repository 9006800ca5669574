// `cmd:evict_stale`: the periodic clean-up of cached models and engine
// images that nothing used for a given number of days. Models go only when
// the controller allows them; images are judged by their use markers.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "module/worker_module.hpp"
#include "modules/staging/delete/delete_commands.hpp"

namespace mrvn::staging {

/// Now minus `days` days, in seconds since the epoch, saturated.
std::int64_t stale_cutoff(std::int64_t now_secs, std::uint32_t days);

[[nodiscard]] boost::asio::awaitable<module::ModuleResult> evict_stale(CacheChangeServices services,
                                                                       json::Value payload,
                                                                       module::ModuleContextPtr ctx);

}  // namespace mrvn::staging
