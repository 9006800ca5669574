#include "modules/selfupdate/rollback.hpp"

namespace mrvn::selfupdate {

// Self-update writes no update marker yet, so there is never anything to
// roll back.
bool rollback_crash_looping_update() { return true; }

}  // namespace mrvn::selfupdate
