// Calling one module's `handle` or `capability` from a test, with a context
// that holds only a node id, an outbound channel and a reconnect signal.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support/async_test.hpp"

namespace mrvn::test {

inline module::ModuleContextPtr module_context() {
  auto channel = rt::make_channel<module::WsMessage>(8);
  return std::make_shared<const module::ModuleContext>(module::ModuleContext{
      "node", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), {}, rt::process_clock()});
}

/// Runs `m.handle(command, payload, ctx)` to completion on a fresh
/// io_context.
inline module::ModuleResult handle_command(module::WorkerModule& m, const std::string& command,
                                           const json::Value& payload, module::ModuleContextPtr ctx) {
  return run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<module::ModuleResult> {
    // Named locals: GCC 12 mishandles owning temporaries in a co_await.
    std::string type = command;
    json::Value body = payload;
    module::ModuleContextPtr context = ctx;
    auto op = m.handle(std::move(type), std::move(body), std::move(context));
    co_return co_await std::move(op);
  });
}

/// The error text a command response would carry, or "" on success.
inline std::string error_text(const module::ModuleResult& r) { return r ? std::string() : r.error().to_string(); }

}  // namespace mrvn::test
