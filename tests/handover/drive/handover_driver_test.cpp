#include "handover/drive/handover_driver.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "handover/process_identity.hpp"
#include "handover/record_builder.hpp"
#include "lib/log_filter.hpp"
#include "runtime/clock.hpp"
#include "handover/store/handover_store.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The drained old generation with one command still unanswered; a child
// process stands in for the replacement.
class CommandAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("NOTIFY_SOCKET");
    env_.unset("INVOCATION_ID");
    log::set_output_for_test("warn", false, [this](std::string_view line) {
      const std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
    old_.generation = "gen-1";
    old_.token = "tok-1";
    old_.record_path = dir_.path() / kHandoverRecordFile;
    old_.claim_path = dir_.path() / kHandoverClaimFile;
    old_.executable_path = dir_.path() / "worker";
    old_.marker_path = dir_.path() / "update.json";
    replacement_pid_ = ::fork();
    ASSERT_GE(replacement_pid_, 0);
    if (replacement_pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
    old_.replacement_pid = static_cast<std::uint32_t>(replacement_pid_);
    put(HandoverState::DrainAuthorized);
    services_.flags->set_handover_in_progress(true);
    ticket_ = services_.flags->begin_command();
  }
  void TearDown() override {
    log::set_output_for_test("off", false, {});
    ::kill(replacement_pid_, SIGKILL);
    ::waitpid(replacement_pid_, nullptr, 0);
  }

  void put(HandoverState state) {
    ASSERT_TRUE(persist_handover_record(old_.record_path, test::old_generation_record(state, "digest", 8301)));
  }
  HandoverState stored_state() const {
    auto r = read_handover_record(old_.record_path);
    return r ? r->state : HandoverState::Aborted;
  }
  bool logged(std::string_view text) {
    const std::lock_guard lock(lines_mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  HandoverDrive make_drive(rt::Duration command_answers, rt::Duration recount, rt::Duration grace) {
    HandoverDrive d{.services = services_};
    d.old = old_;
    d.replacement = std::make_shared<ReplacementProcess>(replacement_pid_);
    d.timing.state_poll = 10ms;
    d.timing.stream_recount = recount;
    d.timing.command_grace = grace;
    d.timing.command_answers = command_answers;
    d.timing.answer_flush = 0ms;
    d.clock = clock_;
    std::atomic<int>* exited = &exited_;
    d.exit = [exited](int code) { exited->store(code); };
    return d;
  }

  // Moves the clock by `step` each time the drive sleeps on it, until
  // `done()`.
  template <class Done>
  asio::awaitable<void> run_clock_until(Done done, rt::Duration step) {
    for (;;) {
      auto settled = [&done, this] { return done() || clock_->sleeper_count() > 0; };
      co_await test::eventually(settled);
      if (done()) co_return;
      clock_->advance(step);
    }
  }
  // Until the drive sleeps on the clock.
  asio::awaitable<void> until_sleeping() {
    auto sleeping = [this] { return clock_->sleeper_count() > 0; };
    co_await test::eventually(sleeping);
  }
  bool ended() { return exited_.load() >= 0 || stored_state() == HandoverState::OldResumed; }

  // Runs the drive; `act` is awaited once commands are closed, then the
  // clock runs (in `recount` steps) until the drive exits or the old
  // generation resumes.
  template <class Act>
  void drive(rt::Duration command_answers, rt::Duration recount, Act act, rt::Duration grace = 300s) {
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto task = rt::spawn(ex, drive_handover_as_old(make_drive(command_answers, recount, grace)), "driver");
      auto closed = [this] { return services_.flags->commands_closed(); };
      co_await test::eventually(closed);
      auto acting = act();
      co_await std::move(acting);
      auto done = [this] { return ended(); };
      auto running = run_clock_until(done, recount);
      co_await std::move(running);
      ::kill(replacement_pid_, SIGKILL);  // lets the driver's reaping end
      auto joining = task.join();
      (void)co_await std::move(joining);
    });
  }

  test::ScopedEnv env_;
  testing::TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  OldHandover old_;
  HandoverServices services_ = new_standalone_handover_services();
  pid_t replacement_pid_ = -1;
  std::optional<CommandTicket> ticket_;
  std::atomic<int> exited_{-1};
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CommandAnswers, TheOldGenerationExitsOnlyOnceItsCommandsAreAnswered) {
  // The last answer wakes the wait (long before the next recount).
  drive(300s, 30s, [this]() -> asio::awaitable<void> {
    // Held while a command runs, however long.
    co_await until_sleeping();
    clock_->advance(29s);
    co_await until_sleeping();
    EXPECT_EQ(exited_.load(), -1);
    EXPECT_EQ(stored_state(), HandoverState::Draining);
    ticket_.reset();
    auto exited = [this] { return exited_.load() >= 0; };
    co_await test::eventually(exited);
  });
  EXPECT_EQ(exited_.load(), 0);
  EXPECT_EQ(stored_state(), HandoverState::Committing);
  EXPECT_FALSE(logged("commands are still unanswered"));
}

TEST_F(CommandAnswers, AnAbortWhileCommandsRunPutsTheOldGenerationBack) {
  // Also once the running commands were cancelled: the cancel is withdrawn.
  drive(
      300s, 10ms,
      [this]() -> asio::awaitable<void> {
        auto cancelled = [this] { return services_.flags->running_commands_cancelled(); };
        co_await test::eventually(cancelled);
        put(HandoverState::AbortRequested);
      },
      0ms);
  EXPECT_EQ(exited_.load(), -1);
  EXPECT_EQ(stored_state(), HandoverState::OldResumed);
  EXPECT_FALSE(services_.flags->commands_closed());
  EXPECT_FALSE(services_.flags->running_commands_cancelled());
  EXPECT_FALSE(services_.flags->handover_in_progress());
}

asio::awaitable<void> end_when_cancelled(std::optional<CommandTicket>* ticket) {
  co_await (*ticket)->cancel_requested();
  ticket->reset();
}

TEST_F(CommandAnswers, CommandsStillRunningAfterTheGraceAreCancelled) {
  drive(
      300s, 10ms,
      [this]() -> asio::awaitable<void> {
        // A command that runs until it is cancelled.
        auto ex = co_await asio::this_coro::executor;
        rt::spawn(ex, end_when_cancelled(&ticket_), "command").detach();
        // Not before the grace (200 ms) is over.
        for (int i = 0; i < 19; ++i) {
          co_await until_sleeping();
          clock_->advance(10ms);
        }
        co_await until_sleeping();
        EXPECT_EQ(exited_.load(), -1);
        EXPECT_FALSE(services_.flags->running_commands_cancelled());
      },
      200ms);
  EXPECT_EQ(exited_.load(), 0);
  EXPECT_EQ(stored_state(), HandoverState::Committing);
  EXPECT_TRUE(logged("cancelling the commands still running")) << ::testing::PrintToString(lines_);
  EXPECT_FALSE(logged("commands are still unanswered"));
  EXPECT_EQ(services_.flags->unanswered_commands(), 0u);
}

TEST_F(CommandAnswers, ACancelledCommandThatNeverEndsIsLeftAtTheBound) {
  drive(100ms, 10ms, []() -> asio::awaitable<void> { co_return; }, 20ms);
  EXPECT_EQ(exited_.load(), 0);
  EXPECT_TRUE(services_.flags->running_commands_cancelled());
  EXPECT_TRUE(logged("commands are still unanswered")) << ::testing::PrintToString(lines_);
  EXPECT_EQ(services_.flags->unanswered_commands(), 1u);
}

// The process owns the drive: its shutdown ends the drive where it waits
// for the controller, and nothing of the handover moves meanwhile.
TEST_F(CommandAnswers, ShutdownEndsTheDriveWhereItWaits) {
  put(HandoverState::Prepared);
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    services_.tasks->spawn(ex, drive_handover_as_old(make_drive(300s, 10ms, 300s)), "handover-driver");
    co_await until_sleeping();
    EXPECT_EQ(services_.tasks->running(), 1u);
    auto stopping = services_.tasks->stop();
    co_await std::move(stopping);
    EXPECT_EQ(services_.tasks->running(), 0u);
    // Once stopped, no task starts.
    services_.tasks->spawn(ex, drive_handover_as_old(make_drive(300s, 10ms, 300s)), "handover-driver");
    EXPECT_EQ(services_.tasks->running(), 0u);
  });
  EXPECT_EQ(exited_.load(), -1);
  EXPECT_EQ(stored_state(), HandoverState::Prepared);
  EXPECT_TRUE(services_.flags->handover_in_progress());
  EXPECT_EQ(::kill(replacement_pid_, 0), 0);
}

// Whether a process waits for the flock of `path` (a "->" line of
// /proc/locks on its inode).
bool someone_waits_for(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A drive cancelled while a step of it runs on the blocking pool (here the
// move to draining, held at the state lock): the step works on its own
// copy of the handover, not on the ended drive's.
TEST_F(CommandAnswers, ACancelledDriveLeavesItsRunningStepWhole) {
  const fs::path lock_file = dir_.path() / kHandoverStateLockFile;
  std::optional<HandoverStateLock> lock;
  {
    auto locked = lock_handover_state(dir_.path());
    ASSERT_TRUE(locked.has_value());
    lock.emplace(std::move(*locked));
  }
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto task = rt::spawn(ex, drive_handover_as_old(make_drive(300s, 10ms, 300s)), "driver");
    auto waiting = [&lock_file] { return someone_waits_for(lock_file); };
    co_await test::eventually(waiting);
    task.abort();
    auto joining = task.join();
    auto outcome = co_await std::move(joining);
    EXPECT_FALSE(outcome.has_value());
    // The drive's frame is gone; the step goes on once the lock is free.
    lock.reset();
    auto moved = [this] { return stored_state() == HandoverState::Draining; };
    co_await test::eventually(moved);
  });
  EXPECT_EQ(stored_state(), HandoverState::Draining);
}

}  // namespace
}  // namespace mrvn::handover
