#include "handover/drive/handover_driver.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "handover/process_identity.hpp"
#include "lib/log_filter.hpp"
#include "runtime/clock.hpp"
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
    HandoverRecord r;
    r.generation = "gen-1";
    r.token = "tok-1";
    r.expected_artifact_sha256 = "digest";
    r.old_pid = static_cast<std::uint32_t>(::getpid());
    r.old_start_ticks = *read_process_start_ticks(r.old_pid);
    r.gateway_port = 8302;
    r.old_gateway_port = 8301;
    r.created_at_ms = 1000;
    r.expires_at_ms = 601000;
    r.state = state;
    ASSERT_TRUE(persist_handover_record(old_.record_path, r));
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

  // Runs the drive; `act` is awaited once commands are closed, and the drive is
  // followed until it exits or the old generation resumes.
  template <class Act>
  void drive(rt::Duration command_answers, rt::Duration recount, Act act, rt::Duration grace = 300s) {
    test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      HandoverDrive d;
      d.old = old_;
      d.replacement = std::make_shared<ReplacementProcess>(replacement_pid_);
      d.services = services_;
      d.timing.state_poll = 10ms;
      d.timing.stream_recount = recount;
      d.timing.command_grace = grace;
      d.timing.command_answers = command_answers;
      d.timing.answer_flush = 0ms;
      std::atomic<int>* exited = &exited_;
      d.exit = [exited](int code) { exited->store(code); };
      auto task = rt::spawn(ex, drive_handover_as_old(std::move(d)), "driver");
      for (int i = 0; i < 500 && !services_.flags->commands_closed(); ++i) co_await rt::sleep_for(5ms);
      EXPECT_TRUE(services_.flags->commands_closed());
      auto acting = act();
      co_await std::move(acting);
      for (int i = 0; i < 1000 && exited_.load() < 0 && stored_state() != HandoverState::OldResumed; ++i) {
        co_await rt::sleep_for(5ms);
      }
      ::kill(replacement_pid_, SIGKILL);  // lets the driver's reaping end
      auto joining = task.join();
      (void)co_await std::move(joining);
    });
  }

  test::ScopedEnv env_;
  testing::TempDir dir_;
  OldHandover old_;
  HandoverServices services_;
  pid_t replacement_pid_ = -1;
  std::optional<CommandTicket> ticket_;
  std::atomic<int> exited_{-1};
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CommandAnswers, TheOldGenerationExitsOnlyOnceItsCommandsAreAnswered) {
  // The last answer wakes the wait (long before the next recount).
  drive(300s, 30s, [this]() -> asio::awaitable<void> {
    // Held while a command runs.
    co_await rt::sleep_for(100ms);
    EXPECT_EQ(exited_.load(), -1);
    EXPECT_EQ(stored_state(), HandoverState::Draining);
    ticket_.reset();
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
        for (int i = 0; i < 500 && !services_.flags->running_commands_cancelled(); ++i) co_await rt::sleep_for(2ms);
        EXPECT_TRUE(services_.flags->running_commands_cancelled());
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
  const auto start = std::chrono::steady_clock::now();
  drive(
      300s, 10ms,
      [this]() -> asio::awaitable<void> {
        // A command that runs until it is cancelled.
        auto ex = co_await asio::this_coro::executor;
        rt::spawn(ex, end_when_cancelled(&ticket_), "command").detach();
        co_await rt::sleep_for(50ms);
        EXPECT_EQ(exited_.load(), -1);
        EXPECT_FALSE(services_.flags->running_commands_cancelled());
      },
      200ms);
  EXPECT_EQ(exited_.load(), 0);
  EXPECT_EQ(stored_state(), HandoverState::Committing);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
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

}  // namespace
}  // namespace mrvn::handover
