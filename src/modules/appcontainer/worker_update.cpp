/*
 * Runs the self-update worker update with its default setup, replacing only the handover services
 * with those passed in by the caller.
 */
#include "modules/appcontainer/worker_update.hpp"

#include "modules/selfupdate/worker_update.hpp"

namespace mrvn::appcontainer {

boost::asio::awaitable<module::ModuleResult> run_worker_update(json::Value payload, module::ModuleContextPtr ctx,
                                                               selfupdate::HandoverServices handover) {
  auto setup = selfupdate::default_worker_update_setup();
  setup.handover = std::move(handover);
  // The coroutine is created with the completed setup and then awaited; its result is returned
  // unchanged.
  auto update = selfupdate::run_worker_update(std::move(payload), std::move(ctx), std::move(setup));
  co_return co_await std::move(update);
}

}  // namespace mrvn::appcontainer
