// Bounded fan-out: the jobs of one kind (the files of a plan, the parts of a
// download) run as tasks, a few at a time, started in index order.
//
//   rt::FanOut plan;
//   plan.count = files.size();
//   plan.limit = 3;
//   plan.name = "planned-file";
//   plan.job = [state](std::size_t i) { return fetch_file(state, i); };
//   plan.done = [state](std::size_t i) { return state->results[i].has_value(); };
//   const bool all = co_await rt::fan_out(std::move(plan));
//
// Jobs keep their results where the caller reads them, by index.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace mrvn::rt {

struct FanOut {
  std::size_t count = 0;
  /// Jobs running at once (at least one).
  std::size_t limit = 1;
  /// The name of the jobs' tasks.
  std::string name;
  /// The work of one index.
  std::function<boost::asio::awaitable<void>(std::size_t index)> job;
  /// Called on the caller's task after job `index` ended, in the order the
  /// jobs end; false stops the fan-out: the jobs still running are aborted
  /// and no other starts. None: every job runs.
  std::function<bool(std::size_t index)> done;
  /// While jobs run, `tick` runs on the caller's task every `tick_period`
  /// of `clock` (which a plan with a tick needs).
  std::function<boost::asio::awaitable<void>()> tick;
  Duration tick_period{};
  std::shared_ptr<Clock> clock;
};

/// Runs the jobs on the caller's executor; true when every job ended and
/// `done` never stopped the fan-out. Cancelling the caller aborts the jobs
/// still running. An exception escaping a job aborts the others and is
/// rethrown here. A plan with a tick and no clock is refused with a Panic
/// naming `where`.
[[nodiscard]] boost::asio::awaitable<bool> fan_out(FanOut plan,
                                                   std::source_location where = std::source_location::current());

}  // namespace mrvn::rt
