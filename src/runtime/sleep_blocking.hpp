// A sleep on a handed clock for blocking work.
#pragma once

#include <source_location>

#include "runtime/clock_ptr.hpp"

namespace mrvn::rt {

/// Blocks the calling thread for `d` on `clock` (a null one is refused
/// with a Panic naming `where`). For blocking work (the blocking pool, a
/// thread of its own), never on a runtime thread.
void sleep_blocking(const ClockPtr& clock, Duration d, std::source_location where = std::source_location::current());

}  // namespace mrvn::rt
