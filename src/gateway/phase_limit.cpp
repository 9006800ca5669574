#include "gateway/phase_limit.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace mrvn::gateway {

namespace asio = boost::asio;

namespace {

// One sleep on the clock; its signal lives as long as its task's
// completion handler, which holds it.
struct Watch {
  asio::cancellation_signal signal;
  rt::TimePoint until;
};

}  // namespace

struct PhaseLimit::State {
  rt::ClockPtr clock;
  asio::any_io_executor strand;
  // None once the PhaseLimit is gone.
  GatewaySocket* socket = nullptr;
  // None while no phase is armed.
  std::optional<rt::TimePoint> deadline;
  bool expired = false;
  // The watch that acts when it wakes; none while none sleeps.
  std::shared_ptr<Watch> watch;
};

namespace {

asio::awaitable<void> watch_phase(std::shared_ptr<PhaseLimit::State> state, std::shared_ptr<Watch> self) {
  for (;;) {
    co_await rt::sleep_until(state->clock, self->until);
    if (state->watch != self) co_return;
    if (!state->deadline) {
      state->watch.reset();
      co_return;
    }
    // Re-armed since this sleep began: sleep on to the later deadline.
    if (rt::now(state->clock) < *state->deadline) {
      self->until = *state->deadline;
      continue;
    }
    state->watch.reset();
    state->deadline.reset();
    state->expired = true;
    if (state->socket != nullptr) {
      boost::system::error_code ignored;
      state->socket->close(ignored);
    }
    co_return;
  }
}

void start_watch(const std::shared_ptr<PhaseLimit::State>& state, rt::TimePoint until) {
  auto watch = std::make_shared<Watch>();
  watch->until = until;
  state->watch = watch;
  auto slot = watch->signal.slot();
  // A cancelled sleep ends the task with operation_aborted: nothing to do.
  auto done = [watch](const std::exception_ptr&) {};
  asio::co_spawn(state->strand, watch_phase(state, watch), asio::bind_cancellation_slot(slot, std::move(done)));
}

void stop_watch(PhaseLimit::State& state) {
  if (auto watch = std::exchange(state.watch, nullptr)) watch->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace

PhaseLimit::PhaseLimit(rt::ClockPtr clock, asio::any_io_executor strand, GatewaySocket& socket)
    : state_(std::make_shared<State>()) {
  state_->clock = std::move(clock);
  state_->strand = std::move(strand);
  state_->socket = &socket;
}

PhaseLimit::~PhaseLimit() {
  state_->socket = nullptr;
  state_->deadline.reset();
  // Posted, not emitted here: a connection's frame may be destroyed with its
  // io_context after the watch's sleep was, and the post is then dropped.
  if (auto watch = std::exchange(state_->watch, nullptr)) {
    asio::post(state_->strand, [watch] { watch->signal.emit(asio::cancellation_type::terminal); });
  }
}

void PhaseLimit::arm(rt::Duration limit) {
  const rt::TimePoint deadline = rt::now(state_->clock) + limit;
  state_->deadline = deadline;
  state_->expired = false;
  // A sleeping watch that wakes no later than the deadline sleeps on to it.
  if (state_->watch && state_->watch->until <= deadline) return;
  stop_watch(*state_);
  start_watch(state_, deadline);
}

void PhaseLimit::disarm() { state_->deadline.reset(); }

bool PhaseLimit::expired() const { return state_->expired; }

}  // namespace mrvn::gateway
