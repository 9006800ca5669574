// Process-wide handover flags with one shared change notification.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace mrvn::handover {

/// Set when this (old) process has launched a replacement; cleared, with
/// the health-yield request, when an aborted handover is restored.
void set_handover_in_progress(bool value);
bool handover_in_progress();

/// Set by the connection loop when its session ends during a handover.
void set_health_yield_requested(bool value);
bool health_yield_requested();

/// Completes as soon as no handover is in progress.
boost::asio::awaitable<void> wait_handover_flag_cleared();
/// Completes as soon as the health-yield request is set.
boost::asio::awaitable<void> wait_health_yield_requested();

}  // namespace mrvn::handover
