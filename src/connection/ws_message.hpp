// The message envelope belongs to the module framework; this header remains
// for the controller link's files that include it here.
#pragma once

#include "module/ws_message.hpp"
