// The executor below the strands of a task's executor. `spawn` gives every
// task a strand of the executor it is handed; handed the spawning task's
// own executor (a strand), the child's strand runs its work through the
// parent's, so parent and child take turns. Tasks that should run beside
// the spawning one on the runtime's threads are spawned on this instead.
//
//   auto ex = rt::unstranded(co_await boost::asio::this_coro::executor);
//   auto worker = rt::spawn(ex, work(), "worker");
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace mrvn::rt {

/// Strands of task executors (`spawn`) and of the runtime's own (the root
/// of `block_on`) are taken off; any other executor is given back as it is.
inline boost::asio::any_io_executor unstranded(boost::asio::any_io_executor ex) {
  for (;;) {
    if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      ex = strand->get_inner_executor();
    } else if (const auto* root = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      ex = root->get_inner_executor();
    } else {
      return ex;
    }
  }
}

}  // namespace mrvn::rt
