// The handover flags of the process with one shared change notification.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake_all.hpp"

namespace mrvn::handover {

class HandoverFlags {
 public:
  /// Set when this (old) process has launched a replacement; cleared, with
  /// the health-yield request, when an aborted handover is restored.
  void set_handover_in_progress(bool value);
  bool handover_in_progress() const;

  /// Set by the connection loop when its session ends during a handover.
  void set_health_yield_requested(bool value);
  bool health_yield_requested() const;

  /// Completes as soon as no handover is in progress.
  boost::asio::awaitable<void> wait_handover_flag_cleared();
  /// Completes as soon as the health-yield request is set.
  boost::asio::awaitable<void> wait_health_yield_requested();

 private:
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> yield_requested_{false};
  rt::WakeAll changed_;
};

using HandoverFlagsPtr = std::shared_ptr<HandoverFlags>;

}  // namespace mrvn::handover
