// Running a blocking call against a ManualClock that stays stopped for a
// while of wall time and then moves in small steps, to show which of its
// waits run on that clock.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/clock.hpp"

namespace mrvn::test {

struct StoppedClockRun {
  /// `op` returned while the clock had not moved.
  bool finished_while_stopped = false;
  /// The 250 ms steps the clock then made before `op` returned.
  int advances = 0;
};

/// Runs `op` on a thread of its own; after `hold` of wall time, moves
/// `clock` by 250 ms whenever something sleeps on it, until `op` returns.
template <class Op>
StoppedClockRun run_on_stopped_clock(rt::ManualClock& clock, std::chrono::milliseconds hold, Op op) {
  std::atomic<bool> done{false};
  std::thread running([&] {
    op();
    done.store(true);
  });
  std::this_thread::sleep_for(hold);
  StoppedClockRun out;
  out.finished_while_stopped = done.load();
  while (!done.load()) {
    if (clock.sleeper_count() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    clock.advance(std::chrono::milliseconds(250));
    ++out.advances;
  }
  running.join();
  return out;
}

}  // namespace mrvn::test
