#include "modules/appcontainer/worker_update.hpp"

#include "modules/selfupdate/worker_update.hpp"

namespace mrvn::appcontainer {

boost::asio::awaitable<module::ModuleResult> run_worker_update(json::Value payload, module::ModuleContextPtr ctx) {
  auto update = selfupdate::run_worker_update(std::move(payload), std::move(ctx), selfupdate::default_worker_update_setup());
  co_return co_await std::move(update);
}

}  // namespace mrvn::appcontainer
