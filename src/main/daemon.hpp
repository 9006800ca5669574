// The daemon body: start-up, enrollment check and the wait for SIGTERM or
// SIGINT.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/worker_error.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::daemon {

/// Runs the daemon on `clock` until an orderly shutdown (success) or an
/// error.
boost::asio::awaitable<WorkerResult<void>> run_worker_daemon(rt::ClockPtr clock);

/// Completes on the first SIGTERM or SIGINT delivered after it started
/// watching.
boost::asio::awaitable<void> wait_for_shutdown_signal();

}  // namespace mrvn::daemon
