#include "modules/appcontainer/worker_update.hpp"

namespace mrvn::appcontainer {

boost::asio::awaitable<module::ModuleResult> run_worker_update(json::Value payload, module::ModuleContextPtr ctx) {
  (void)payload;
  (void)ctx;
  co_return std::unexpected(module::ModuleError::unavailable("worker self-update is not available in this build"));
}

}  // namespace mrvn::appcontainer
