// The handover flags of the process with one shared change notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handover/process_identity.hpp"
#include "runtime/wake_all.hpp"

namespace mrvn::handover {

/// The abort an old generation finalised last.
struct FinalizedAbort {
  std::string generation;
  /// The aborted replacement, when it was known.
  std::optional<ProcessIdentity> replacement;
};

struct CommandLedger;

/// One command counted from its receipt until its task ended; dropping the
/// ticket ends the count. It also holds the command's one answer: whoever
/// claims it first (the command queueing its response, or the refusal of a
/// cancelled command) sends it.
class CommandTicket {
 public:
  CommandTicket(CommandTicket&& other) noexcept = default;
  CommandTicket& operator=(CommandTicket&& other) noexcept;
  CommandTicket(const CommandTicket&) = delete;
  CommandTicket& operator=(const CommandTicket&) = delete;
  ~CommandTicket();

  /// True for the first claim of the answer only.
  bool claim_answer();
  /// The same claim, callable beside the ticket.
  std::function<bool()> answer_claim() const;
  /// Completes once the running commands are to be cancelled.
  boost::asio::awaitable<void> cancel_requested();

 private:
  friend class HandoverFlags;
  explicit CommandTicket(std::shared_ptr<CommandLedger> ledger);
  void release();

  std::shared_ptr<CommandLedger> ledger_;
  std::shared_ptr<std::atomic<bool>> answered_;
};

class HandoverFlags {
 public:
  HandoverFlags();
  ~HandoverFlags();
  HandoverFlags(const HandoverFlags&) = delete;
  HandoverFlags& operator=(const HandoverFlags&) = delete;

  /// Set when this (old) process has launched a replacement; cleared, with
  /// the health-yield request, when an aborted handover is restored.
  void set_handover_in_progress(bool value);
  bool handover_in_progress() const;

  /// Set by the connection loop when its session ends during a handover.
  void set_health_yield_requested(bool value);
  bool health_yield_requested() const;

  /// Set once this replacement has recorded an operator abort; never
  /// cleared.
  void set_replacement_aborted();
  bool replacement_aborted() const;

  /// The abort this old generation finalised last (none before the first).
  void set_finalized_abort(FinalizedAbort abort);
  std::optional<FinalizedAbort> finalized_abort() const;

  /// Counts a command the controller sent until its ticket is dropped;
  /// none once commands are closed (the command is then refused).
  std::optional<CommandTicket> begin_command();
  /// Commands received and not yet answered.
  std::uint64_t unanswered_commands() const;
  /// Closed by an old generation about to hand over, so that no command
  /// starts that its exit would leave unanswered; opened again (which also
  /// withdraws a cancellation) when it stays in charge.
  void set_commands_closed(bool closed);
  bool commands_closed() const;
  /// Asks the commands still running to be cancelled and refused (a command
  /// that claimed its answer first runs to its end).
  void cancel_running_commands();
  bool running_commands_cancelled() const;
  /// Completes as soon as no command is unanswered.
  boost::asio::awaitable<void> wait_commands_answered();

  /// Completes as soon as no handover is in progress.
  boost::asio::awaitable<void> wait_handover_flag_cleared();
  /// Completes as soon as the health-yield request is set.
  boost::asio::awaitable<void> wait_health_yield_requested();

 private:
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> yield_requested_{false};
  std::atomic<bool> replacement_aborted_{false};
  mutable std::mutex finalized_mutex_;
  std::optional<FinalizedAbort> finalized_abort_;
  rt::WakeAll changed_;
  std::shared_ptr<CommandLedger> commands_;
};

using HandoverFlagsPtr = std::shared_ptr<HandoverFlags>;

}  // namespace mrvn::handover
