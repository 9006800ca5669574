// The crash-loop rollback check run before the daemon and `apply`.
#pragma once

namespace mrvn::selfupdate {

/// True to continue; false when a crash-looping self-update has just been
/// rolled back (the caller then exits 70).
bool rollback_crash_looping_update();

}  // namespace mrvn::selfupdate
