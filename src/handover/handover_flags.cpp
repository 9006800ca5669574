/*
 * Counts the commands this generation accepted and holds the handover flags that the drive and the
 * rest of the worker share. begin_command counts a command and returns a CommandTicket; destroying
 * the ticket or assigning over it releases the count, and the last release wakes
 * wait_commands_answered. Closing commands refuses new tickets; cancel_running_commands sets a
 * flag that ticket holders await through cancel_requested, and reopening clears that flag. The
 * other flags are atomics that wake their waiters on change.
 */
#include "handover/handover_flags.hpp"

namespace mrvn::handover {

// The ledger is shared by the flags and every ticket, so a ticket that outlives its HandoverFlags
// still releases into a live ledger.
struct CommandLedger {
  mutable std::mutex mutex;
  std::uint64_t unanswered = 0;
  bool closed = false;
  bool cancel_requested = false;
  rt::WakeAll answered;
  rt::WakeAll cancel;
};

// answered_ is kept apart from the ledger count, so answering a command and releasing it are
// separate steps.
CommandTicket::CommandTicket(std::shared_ptr<CommandLedger> ledger)
    : ledger_(std::move(ledger)), answered_(std::make_shared<std::atomic<bool>>(false)) {}

CommandTicket& CommandTicket::operator=(CommandTicket&& other) noexcept {
  if (this != &other) {
    release();
    ledger_ = std::move(other.ledger_);
    answered_ = std::move(other.answered_);
  }
  return *this;
}

CommandTicket::~CommandTicket() { release(); }

namespace {

// exchange lets only the first claimant get true. A moved-from ticket has a null flag and never
// claims.
bool claim(const std::shared_ptr<std::atomic<bool>>& answered) {
  return answered && !answered->exchange(true, std::memory_order_acq_rel);
}

}  // namespace

bool CommandTicket::claim_answer() { return claim(answered_); }

// The callback holds its own copy of the flag, so it can still claim after the ticket is moved or
// destroyed.
std::function<bool()> CommandTicket::answer_claim() const {
  return [answered = answered_] { return claim(answered); };
}

boost::asio::awaitable<void> CommandTicket::cancel_requested() {
  const std::shared_ptr<CommandLedger> ledger = ledger_;
  const CommandLedger* held = ledger.get();
  // held is valid for the whole wait because the local ledger copy keeps the ledger alive inside
  // the coroutine frame.
  co_await ledger->cancel.wait_until([held] {
    const std::lock_guard lock(held->mutex);
    return held->cancel_requested;
  });
}

// Clearing ledger_ makes a second release do nothing, and waiters are notified outside the lock.
void CommandTicket::release() {
  if (!ledger_) return;
  bool last = false;
  {
    const std::lock_guard lock(ledger_->mutex);
    last = --ledger_->unanswered == 0;
  }
  if (last) ledger_->answered.notify_all();
  ledger_.reset();
}

HandoverFlags::HandoverFlags() : commands_(std::make_shared<CommandLedger>()) {}

HandoverFlags::~HandoverFlags() = default;

std::optional<CommandTicket> HandoverFlags::begin_command() {
  const std::lock_guard lock(commands_->mutex);
  // A refused command is never counted, so the drive's wait is not held up by it.
  if (commands_->closed) return std::nullopt;
  ++commands_->unanswered;
  return CommandTicket(commands_);
}

std::uint64_t HandoverFlags::unanswered_commands() const {
  const std::lock_guard lock(commands_->mutex);
  return commands_->unanswered;
}

void HandoverFlags::set_commands_closed(bool closed) {
  const std::lock_guard lock(commands_->mutex);
  commands_->closed = closed;
  // Reopening clears the cancel request, so commands accepted later do not see a cancel.
  if (!closed) commands_->cancel_requested = false;
}

void HandoverFlags::cancel_running_commands() {
  {
    const std::lock_guard lock(commands_->mutex);
    commands_->cancel_requested = true;
  }
  commands_->cancel.notify_all();
}

bool HandoverFlags::running_commands_cancelled() const {
  const std::lock_guard lock(commands_->mutex);
  return commands_->cancel_requested;
}

bool HandoverFlags::commands_closed() const {
  const std::lock_guard lock(commands_->mutex);
  return commands_->closed;
}

// The predicate rechecks the count under the lock, so an answer arriving before the wait starts is
// not missed.
boost::asio::awaitable<void> HandoverFlags::wait_commands_answered() {
  const CommandLedger* ledger = commands_.get();
  co_await commands_->answered.wait_until([ledger] {
    const std::lock_guard lock(ledger->mutex);
    return ledger->unanswered == 0;
  });
}

// The notify makes wait_handover_flag_cleared and wait_health_yield_requested recheck their
// predicates.
void HandoverFlags::set_handover_in_progress(bool value) {
  in_progress_.store(value);
  changed_.notify_all();
}

bool HandoverFlags::handover_in_progress() const { return in_progress_.load(); }

void HandoverFlags::set_health_yield_requested(bool value) {
  yield_requested_.store(value);
  changed_.notify_all();
}

bool HandoverFlags::health_yield_requested() const { return yield_requested_.load(); }

void HandoverFlags::set_replacement_aborted() { replacement_aborted_.store(true); }

bool HandoverFlags::replacement_aborted() const { return replacement_aborted_.load(); }

void HandoverFlags::set_finalized_abort(FinalizedAbort abort) {
  const std::lock_guard lock(finalized_mutex_);
  finalized_abort_ = std::move(abort);
}

std::optional<FinalizedAbort> HandoverFlags::finalized_abort() const {
  const std::lock_guard lock(finalized_mutex_);
  return finalized_abort_;
}

boost::asio::awaitable<void> HandoverFlags::wait_handover_flag_cleared() {
  co_await changed_.wait_until([this] { return !in_progress_.load(); });
}

boost::asio::awaitable<void> HandoverFlags::wait_health_yield_requested() {
  co_await changed_.wait_until([this] { return yield_requested_.load(); });
}

}  // namespace mrvn::handover
