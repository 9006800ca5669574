// A trial run of a staged release before it replaces the executable: a
// signed file that cannot run as the worker it claims to be is never
// installed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/clock_ptr.hpp"

namespace mrvn::handover {

/// How long the staged release may take to answer "--version".
inline constexpr std::chrono::milliseconds kReleaseTrialLimit{20'000};

/// Runs `staged` with "--version" as a start would run the executable
/// `as` (argv[0] `as`, the worker's environment and working directory,
/// default signal handling, standard input on /dev/null) but in a network
/// namespace of its own, with nothing up, and in a process group of its
/// own that is killed after `limit`. Passes when it exits 0 having printed
/// "gpu-morvane-worker {build_id}" (one line). Errors begin with "new
/// binary refused: " and say why: the network namespace or the process
/// could not be made, the time ran out, the exit status or signal (with the
/// first line of its standard error), or what it printed instead. A start
/// refused with ETXTBSY is tried again after pauses on `clock` (required).
/// Blocking.
std::expected<void, std::string> run_release_trial(const rt::ClockPtr& clock, const std::filesystem::path& staged,
                                                   const std::filesystem::path& as, std::string_view build_id,
                                                   std::chrono::milliseconds limit = kReleaseTrialLimit);

}  // namespace mrvn::handover
