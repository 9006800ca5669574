// A sleep on a handed clock for blocking work.
#pragma once

#include "runtime/clock_ptr.hpp"

namespace mrvn::rt {

/// Blocks the calling thread for `d` on `clock` (the process clock when
/// null). For blocking work (the blocking pool, a thread of its own), never
/// on a runtime thread.
void sleep_blocking(const ClockPtr& clock, Duration d);

}  // namespace mrvn::rt
