/*
 * Checks how HandoverFlags counts unanswered commands through CommandTicket values. begin_command
 * hands out a ticket that counts once until it is destroyed or overwritten, and closing commands
 * stops new tickets. Each ticket's answer can be claimed only once, a cancel reaches running
 * tickets until commands reopen, and wait_commands_answered ends when the count reaches zero.
 * Timed waits run on a ManualClock or under short real timeouts.
 */
#include "handover/handover_flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"

namespace mrvn::handover {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(CommandCount, EachTicketCountsOnceUntilDropped) {
  HandoverFlags flags;
  std::optional<CommandTicket> a = flags.begin_command();
  std::optional<CommandTicket> b = flags.begin_command();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(flags.unanswered_commands(), 2u);
  // A moved ticket still counts once; the moved-from one counts nothing.
  CommandTicket moved = std::move(*a);
  a.reset();
  // Moving keeps the count: only the moved-from optional was reset, so both tickets still count.
  EXPECT_EQ(flags.unanswered_commands(), 2u);
  moved = std::move(*b);  // the ticket it held ends
  EXPECT_EQ(flags.unanswered_commands(), 1u);
  b.reset();
  // b was moved from at the line above, so destroying it ends nothing.
  EXPECT_EQ(flags.unanswered_commands(), 1u);
  { CommandTicket last = std::move(moved); }
  // Destroying the last ticket at the end of the block drops the count to 0.
  EXPECT_EQ(flags.unanswered_commands(), 0u);
}

TEST(CommandCount, ClosedCommandsGetNoTicketUntilReopened) {
  HandoverFlags flags;
  auto running = flags.begin_command();
  flags.set_commands_closed(true);
  EXPECT_TRUE(flags.commands_closed());
  // While commands are closed, begin_command returns an empty optional, but the ticket already
  // held still counts.
  EXPECT_FALSE(flags.begin_command());
  EXPECT_EQ(flags.unanswered_commands(), 1u);
  running.reset();
  EXPECT_EQ(flags.unanswered_commands(), 0u);
  // Reopening lets begin_command hand out tickets again.
  flags.set_commands_closed(false);
  auto again = flags.begin_command();
  EXPECT_TRUE(again);
  EXPECT_EQ(flags.unanswered_commands(), 1u);
}

TEST(CommandCount, TheAnswerIsClaimedOnceAcrossMovesAndItsClaimHook) {
  HandoverFlags flags;
  std::optional<CommandTicket> ticket = flags.begin_command();
  ASSERT_TRUE(ticket);
  // The hook shares the ticket's single claim, so it can still claim after the ticket is moved.
  const std::function<bool()> hook = ticket->answer_claim();
  CommandTicket moved = std::move(*ticket);
  EXPECT_FALSE(ticket->claim_answer());  // the moved-from ticket holds no answer
  // Whichever claims first wins: the hook gets true here, and after that neither the moved ticket
  // nor the hook can claim.
  EXPECT_TRUE(hook());
  EXPECT_FALSE(moved.claim_answer());
  EXPECT_FALSE(hook());
  // Another command's answer is its own.
  std::optional<CommandTicket> other = flags.begin_command();
  EXPECT_TRUE(other->claim_answer());
}

TEST(CommandCount, ReopeningWithdrawsTheCancel) {
  HandoverFlags flags;
  std::optional<CommandTicket> ticket = flags.begin_command();
  flags.set_commands_closed(true);
  flags.cancel_running_commands();
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto asked = ticket->cancel_requested();
    // cancel_requested completes because cancel_running_commands already ran, well inside the 1 s
    // limit.
    const auto cancelled = co_await rt::with_timeout(1s, std::move(asked));
    EXPECT_TRUE(cancelled.has_value());
  });
  // Reopening clears the cancel flag, so a new wait on cancel_requested runs into its 50 ms limit.
  flags.set_commands_closed(false);
  EXPECT_FALSE(flags.running_commands_cancelled());
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto asked = ticket->cancel_requested();
    const auto cancelled = co_await rt::with_timeout(50ms, std::move(asked));
    EXPECT_FALSE(cancelled.has_value());
  });
}

TEST(CommandCount, ATicketOutlivesItsFlags) {
  // A command task may end after its session's flags are gone: its ticket
  // keeps what it counts in. Its answer is still claimed once, through the
  // ticket or its hook, no cancellation comes, and ending the count touches
  // nothing freed (the AddressSanitizer build of this test checks that).
  std::optional<CommandTicket> kept;
  std::function<bool()> hook;
  {
    HandoverFlags flags;
    kept = flags.begin_command();
    ASSERT_TRUE(kept);
    hook = kept->answer_claim();
  }
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto asked = kept->cancel_requested();
    // With the flags destroyed no cancel can arrive, so the wait runs out at its 20 ms limit.
    const auto cancelled = co_await rt::with_timeout(20ms, std::move(asked));
    EXPECT_FALSE(cancelled.has_value());
  });
  // The first claim through the ticket succeeds, and the hook then finds the answer taken.
  EXPECT_TRUE(kept->claim_answer());
  EXPECT_FALSE(hook());
  CommandTicket moved = std::move(*kept);
  kept.reset();
  EXPECT_FALSE(moved.claim_answer());
  { CommandTicket ended = std::move(moved); }
}

asio::awaitable<void> drop_after(rt::ClockPtr clock, std::optional<CommandTicket>* ticket,
                                 std::chrono::milliseconds delay) {
  // Sleeps on the shared clock, so the ticket is dropped only once the test has advanced the clock
  // by delay.
  co_await rt::sleep_for(std::move(clock), delay);
  ticket->reset();
}

TEST(CommandCount, TheWaitEndsWhenTheLastCommandIsAnswered) {
  auto clock = std::make_shared<rt::ManualClock>();
  HandoverFlags flags;
  std::optional<CommandTicket> first = flags.begin_command();
  std::optional<CommandTicket> second = flags.begin_command();
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto early = rt::spawn(ex, drop_after(clock, &first, 20ms), "first");
    auto late = rt::spawn(ex, drop_after(clock, &second, 120ms), "second");
    auto waiting = rt::spawn(ex, rt::with_timeout(clock, 5s, flags.wait_commands_answered()), "answered");
    // Three sleepers are the two drop_after calls plus the 5 s limit of with_timeout; advancing
    // before all three wait could let one of them miss the step.
    auto all_asleep = [&clock] { return clock->sleeper_count() == 3; };
    co_await test::eventually(all_asleep);
    clock->advance(20ms);
    co_await test::settle();
    // At 20 ms the first ticket is gone, leaving one.
    EXPECT_EQ(flags.unanswered_commands(), 1u);
    EXPECT_FALSE(waiting.is_finished()) << "one command is still unanswered";
    // 99 ms more reaches 119 ms, one short of the second drop.
    clock->advance(99ms);
    co_await test::settle();
    EXPECT_FALSE(waiting.is_finished()) << "the last answer comes at 120 ms";
    clock->advance(1ms);
    // The last 1 ms reaches 120 ms; join yields the task's outcome, whose inner optional would be
    // empty only if the 5 s limit had fired.
    auto answered = co_await std::move(waiting).join();
    CO_ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(answered->has_value()) << "ended by the last answer, not by the 5 s limit";
    EXPECT_EQ(flags.unanswered_commands(), 0u);
  });
  // With nothing unanswered the wait ends at once.
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto waiting = flags.wait_commands_answered();
    // A 0 ms limit shows that the wait completes without any clock step when the count is already
    // zero.
    EXPECT_TRUE((co_await rt::with_timeout(clock, 0ms, std::move(waiting))).has_value());
  });
}

}  // namespace
}  // namespace mrvn::handover
