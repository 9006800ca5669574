/*
 * Tests handle_controller_message, which routes one text frame from the controller. Registration
 * rejections become session outcomes, and acknowledgements persist credentials and wake reload
 * signals. Correlated replies are delivered to the waiter registered under their request id, and
 * commands run as tasks whose answers are read back from the module channel. HandoverFlags counts
 * each command until its answer is queued, and closing or cancelling commands for a handover
 * refuses them. A separate fixture checks systemd status datagrams. The fixture points the
 * identity directory at a temp dir, clears NOTIFY_SOCKET and captures warn-level log lines.
 */
#include "connection/message_handler.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "connection/session_services.hpp"
#include "gpu/nvml_gpu_backend.hpp"
#include "handover/systemd_notify.hpp"
#include "lib/build_info.hpp"
#include "lib/log_filter.hpp"
#include "module/worker_events.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"
#include "support/async_test.hpp"
#include "support/notify_socket.hpp"
#include "support/subprocess.hpp"

namespace mrvn::connection {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cache::EvictionAllowedModel;
using model_transfer::GrantRefreshReply;

class MessageHandler : public ::testing::Test {
 protected:
  MessageHandler() {
    ::setenv("MRVN_IDENTITY_DIR", dir_.file("identity").c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    // Captures warnings and above as raw lines; several tests count them exactly.
    log::set_output_for_test("warn", false, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~MessageHandler() override {
    log::set_output_for_test("off", false, {});
    ::unsetenv("MRVN_IDENTITY_DIR");
  }

  // Runs a single message on a fresh executor and returns the session outcome, or nothing when the
  // message does not produce one.
  std::optional<SessionOutcome> handle(std::string_view text) {
    return test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::optional<SessionOutcome>> {
      co_return handle_controller_message(text, ctx_, registry_, tasks_, link_, health_, host_status_, handover_, ex);
    });
  }

  testing::TempDir dir_;
  ControllerLinkTables link_;
  health::HealthState health_;
  // No GPUs are available, and the manifest summary reads from an empty cache.
  module::HostStatusSourcesPtr host_status_ = std::make_shared<const module::HostStatusSources>(
      module::HostStatusSources{.gpu = gpu::new_unavailable_gpu_backend(""),
                                .manifest_summary =
                                    new_manifest_summary_reader(std::make_shared<manifest::ManifestSummaryCache>())});
  // The outbound queue holds 16 messages; one test fills it to force a command to wait for room.
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(16);
  // Command answers are sent through channel_.sender, so tests read them from channel_.receiver.
  module::ModuleContextPtr ctx_ = std::make_shared<const module::ModuleContext>(
      module::ModuleContext{"node-1", {}, dir_.file("manifest.json"), {}, {}, channel_.sender,
                            std::make_shared<rt::Notify>(), {}, rt::process_clock()});
  module::ModuleRegistryPtr registry_ = std::make_shared<module::ModuleRegistry>();
  // Spawned command tasks are kept here; tests count them or take them out to abort.
  CommandTaskList tasks_;
  handover::HandoverFlags handover_;
  std::vector<std::string> lines_;
};

TEST_F(MessageHandler, RegistrationRejections) {
  const std::string own = get_build_info()->protocolRevision;
  struct Case {
    const char* name;
    std::string payload;
    // Index of the SessionOutcome alternative: 4 is ProtocolMismatchOutcome, 3 is LeaderRedirect
    // and 1 is a plain rejection.
    std::size_t kind;
    std::string detail;  // URL, or "expected/received"
  };
  const Case cases[] = {
      {"mismatch without revisions", R"({"type":"protocol_mismatch"})", 4, "unknown/" + own},
      {"mismatch wins over a leader", R"({"type":"protocol_mismatch","leader_addr":"h:1","expectedRevision":"e","receivedRevision":"r"})", 4, "e/r"},
      {"leader redirect", R"({"type":"not_leader","leader_addr":"https://leader:9443/x"})", 3, "wss://leader:9443/ws/worker"},
      {"leader without port", R"({"leader_addr":"leader"})", 3, "wss://leader:8443/ws/worker"},
      {"unusable leader", R"({"leader_addr":"h:notaport"})", 3, std::string(kPlaceholderControllerUrl)},
      {"plain rejection", R"({"reason":"protocol_mismatch"})", 1, ""},
      {"unreadable payload", R"({"type":5})", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome =
        handle(R"({"type":"controller:register_rejected","payload":)" + c.payload + R"(,"timestamp":1})");
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->index(), c.kind);
    if (c.kind == 4) {
      const auto& m = std::get<ProtocolMismatchOutcome>(*outcome);
      EXPECT_EQ(m.expected_revision + "/" + m.received_revision, c.detail);
    }
    if (c.kind == 3) {
      EXPECT_EQ(std::get<LeaderRedirect>(*outcome).url, c.detail);
    }
  }
  // Only the two plain rejections warn; the mismatch is reported by the loop.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("controller rejected registration reason=protocol_mismatch"), std::string::npos);
  EXPECT_NE(lines_[1].find("reason=unknown"), std::string::npos);
}

TEST_F(MessageHandler, AcknowledgementStoresCredentialsAndReleaseBase) {
  health_.set_protocol_mismatch(health::ProtocolMismatch{"e", "r"});
  // The ack clears the stored protocol mismatch and writes each credential to its own file. It
  // also trims trailing slashes from releaseBase and yields no session outcome.
  const auto outcome = handle(
      R"({"type":"controller:register_ack","payload":{"dataGatewayCert":"CERT","dataToken":"TOK",)"
      R"("modelTransferToken":"MT","metricsScrapeToken":"MS","releaseBase":"https://c/rel//"},"timestamp":1})");
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(health_.protocol_mismatch());
  EXPECT_EQ(get_controller_release_base().get(), "https://c/rel");
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"data_gateway_cert.pem", "CERT"}, {"data_token", "TOK"}, {"model_transfer_token", "MT"},
           {"metrics_scrape_token", "MS"}}) {
    SCOPED_TRACE(name);
    const auto path = dir_.file("identity/" + name);
    EXPECT_EQ(testing::read_text(path), content);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Each credential file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Both reload signals hold a permit.
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    // A zero timeout succeeds only if a notify permit is already stored, which proves the ack
    // signalled both reloads.
    EXPECT_TRUE((co_await rt::with_timeout(0ms, link_.data_gateway_reload.notified())).has_value());
    EXPECT_TRUE((co_await rt::with_timeout(0ms, link_.model_transfer_reload.notified())).has_value());
  });
}

TEST_F(MessageHandler, HalfAGatewayCredentialWritesNothingAndABareAckClearsTheReleaseBase) {
  get_controller_release_base().set("https://old");
  // A gateway certificate without its data token writes nothing. A releaseBase of only slashes
  // trims to empty and clears the stored base, and neither case logs a warning.
  EXPECT_FALSE(handle(R"({"type":"controller:register_ack","payload":{"dataGatewayCert":"C","releaseBase":"///"},"timestamp":1})"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("identity/data_gateway_cert.pem")));
  EXPECT_FALSE(get_controller_release_base().get());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(MessageHandler, AckFailingToWriteStillClearsTheMismatch) {
  // A plain file where the identity directory should be makes every credential write fail.
  testing::write_text(dir_.file("identity"), "a file where the directory should be");
  health_.set_protocol_mismatch(health::ProtocolMismatch{"e", "r"});
  handle(R"({"type":"controller:register_ack","payload":{"modelTransferToken":"MT"},"timestamp":1})");
  // The mismatch is cleared even though persisting failed; the failure costs only one warning.
  EXPECT_FALSE(health_.protocol_mismatch());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("failed to persist model-transfer credentials"), std::string::npos);
}

TEST_F(MessageHandler, EvictionAdviceRepliesReachTheirWaiterOnce) {
  // Registers a waiter under the request id; the reply with the same id is delivered to this slot.
  auto slot = link_.eviction_advice.insert("req-1");
  ASSERT_TRUE(slot);
  const std::string reply =
      R"({"type":"cmd:eviction_advice_response","payload":{"requestId":"req-1","allowed":[{"hfRepo":"a/b","revision":null},{"hfRepo":"c/d","revision":"abc"}]},"timestamp":1})";
  handle(reply);
  auto got = test::run_async([&](asio::any_io_executor) -> asio::awaitable<std::optional<std::vector<EvictionAllowedModel>>> {
    co_return co_await slot->recv();
  });
  ASSERT_TRUE(got);
  // A null revision arrives as nullopt, and a string revision is kept as given.
  EXPECT_EQ(*got, (std::vector<EvictionAllowedModel>{{"a/b", std::nullopt}, {"c/d", "abc"}}));
  EXPECT_TRUE(lines_.empty());
  handle(reply);  // the second one is unknown
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("ignored malformed, unknown or late eviction advice response"), std::string::npos);
}

// A reply carrying both a grant and an error is ambiguous, so it is dropped with a warning and the
// slot stays registered. A later error-only reply still reaches the requester.
TEST_F(MessageHandler, AmbiguousGrantRefreshIsDroppedAndTheRequesterKeepsWaiting) {
  auto slot = link_.grant_refresh.insert("g-1");
  ASSERT_TRUE(slot);
  handle(R"({"type":"cmd:transfer_grant_refresh_response","payload":{"requestId":"g-1","grant":"x","error":"y"},"timestamp":1})");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("ignored malformed, unknown or late transfer grant refresh response"), std::string::npos);
  handle(R"({"type":"cmd:transfer_grant_refresh_response","payload":{"requestId":"g-1","error":"denied"},"timestamp":1})");
  auto got = test::run_async([&](asio::any_io_executor) -> asio::awaitable<std::optional<GrantRefreshReply>> {
    co_return co_await slot->recv();
  });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->is_grant);
  EXPECT_EQ(got->text, "denied");
}

TEST_F(MessageHandler, CommandsRunAsTasksAndIgnoredFramesDoNothing) {
  const auto response = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    // Non-JSON text, worker-typed frames and unknown controller types are ignored without an
    // outcome.
    for (const char* ignored : {"not json", R"({"type":"worker:x","payload":1,"timestamp":1})",
                                R"({"type":"controller:other","payload":1,"timestamp":1})"}) {
      EXPECT_FALSE(handle_controller_message(ignored, ctx_, registry_, tasks_, link_, health_, host_status_, handover_, ex));
    }
    // An unmatched command type is still run as a task and answered with a "not implemented"
    // failure.
    EXPECT_FALSE(handle_controller_message(R"({"type":"cmd:","requestId":"q","payload":null,"timestamp":1})", ctx_,
                                           registry_, tasks_, link_, health_, host_status_, handover_, ex));
    auto m = co_await channel_.receiver.recv();
    co_return m ? module::payload_of(*m).dump() : "";
  });
  EXPECT_EQ(response, R"({"requestId":"q","success":false,"error":"not implemented: cmd:"})");
  // The task list keeps the spawned command task, so the count is 1.
  EXPECT_EQ(tasks_.lock().value()->size(), 1u);
}

// "cmd:held" answers once released; "cmd:throws" throws; "cmd:stubborn"
// answers even when cancelled.
class HeldModule final : public module::WorkerModule {
 public:
  std::string_view name() const override { return "held"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  // Counts each call; cmd:throws fails before waiting. Cancellation reaches the wait as a boost
  // system_error: cmd:stubborn swallows it and answers anyway, while the others rethrow. returned
  // is set just before the answer is produced.
  asio::awaitable<module::ModuleResult> handle(std::string command_type, json::Value, module::ModuleContextPtr) override {
    ++calls;
    if (command_type == "cmd:throws") throw std::runtime_error("handler broke");
    bool cancelled = false;
    try {
      co_await release.notified();
    } catch (const boost::system::system_error&) {
      ++cancellations;
      if (command_type != "cmd:stubborn") throw;
      cancelled = true;
    }
    returned.store(true);
    co_return json::Value(cancelled ? "finished anyway" : "released");
  }
  module::ModuleCapability capability(const module::ModuleContext&) const override { return {"held", true, ""}; }

  static constexpr std::array<std::string_view, 3> kCommands{"cmd:held", "cmd:throws", "cmd:stubborn"};
  rt::Notify release;
  std::atomic<int> calls{0};
  std::atomic<int> cancellations{0};
  std::atomic<bool> returned{false};
};

// Type and id are pasted in unescaped, so they must be JSON-safe.
std::string command_text(std::string_view type, std::string_view id) {
  return R"({"type":")" + std::string(type) + R"(","requestId":")" + std::string(id) + R"(","payload":{},"timestamp":1})";
}

// Polls every 2ms, up to 500 times (about a second), until the unanswered count equals n; yields
// false if it never does.
asio::awaitable<bool> unanswered_becomes(const handover::HandoverFlags& flags, std::uint64_t n) {
  for (int i = 0; i < 500; ++i) {
    if (flags.unanswered_commands() == n) co_return true;
    co_await rt::sleep_for(2ms);
  }
  co_return false;
}

TEST_F(MessageHandler, ACommandStaysCountedUntilItsOneAnswerIsQueued) {
  auto held = std::make_shared<HeldModule>();
  registry_ = std::make_shared<module::ModuleRegistry>(module::ModuleRegistry{held});
  std::vector<std::string> answers;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    EXPECT_FALSE(handle_controller_message(command_text("cmd:held", "slow"), ctx_, registry_, tasks_, link_, health_,
                                           host_status_, handover_, ex));
    EXPECT_FALSE(handle_controller_message(command_text("cmd:throws", "broken"), ctx_, registry_, tasks_, link_,
                                           health_, host_status_, handover_, ex));
    // Both commands are counted at dispatch, before either handler has answered.
    EXPECT_EQ(handover_.unanswered_commands(), 2u);
    // The handler that threw is answered and no longer counted.
    auto first = co_await channel_.receiver.recv();
    if (first) answers.push_back(module::payload_of(*first).dump());
    EXPECT_TRUE(co_await unanswered_becomes(handover_, 1));
    auto waiting = handover_.wait_commands_answered();
    // The 50ms wait must time out, because the held command still has no answer.
    auto answered = co_await rt::with_timeout(50ms, std::move(waiting));
    EXPECT_FALSE(answered.has_value());

    held->release.notify_one();
    auto settling = handover_.wait_commands_answered();
    // Releasing the handler queues its answer, which lets the wait for all answers complete.
    EXPECT_TRUE((co_await rt::with_timeout(5s, std::move(settling))).has_value());
    auto second = co_await channel_.receiver.recv();
    if (second) answers.push_back(module::payload_of(*second).dump());
  });
  ASSERT_EQ(answers.size(), 2u);
  // The throwing handler is answered with a failure that includes the exception text.
  EXPECT_EQ(answers[0].rfind(R"({"requestId":"broken","success":false,"error":)", 0), 0u) << answers[0];
  EXPECT_NE(answers[0].find("handler broke"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1], R"({"requestId":"slow","success":true,"data":"released"})");
  EXPECT_EQ(handover_.unanswered_commands(), 0u);
}

TEST_F(MessageHandler, ACancelledCommandIsNoLongerCounted) {
  auto held = std::make_shared<HeldModule>();
  registry_ = std::make_shared<module::ModuleRegistry>(module::ModuleRegistry{held});
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    handle_controller_message(command_text("cmd:held", "cut"), ctx_, registry_, tasks_, link_, health_, host_status_,
                              handover_, ex);
    for (int i = 0; i < 500 && held->calls.load() == 0; ++i) co_await rt::sleep_for(2ms);
    EXPECT_EQ(handover_.unanswered_commands(), 1u);
    // The session ends while the handler waits: its command tasks are aborted.
    auto list = std::move(**tasks_.lock());
    for (auto& task : list) task.abort();
    auto settling = handover_.wait_commands_answered();
    EXPECT_TRUE((co_await rt::with_timeout(5s, std::move(settling))).has_value());
  });
  EXPECT_EQ(held->calls.load(), 1);
  EXPECT_EQ(handover_.unanswered_commands(), 0u);
}

// Everything queued within `quiet` of the last message.
asio::awaitable<std::vector<std::string>> answers_until_quiet(rt::Receiver<module::WsMessage>& receiver,
                                                               rt::Duration quiet) {
  std::vector<std::string> answers;
  for (;;) {
    // Waits until quiet after now. Either an empty outer result or an empty message ends the
    // collection.
    auto next = co_await receiver.recv_until(rt::process_clock(), rt::now() + quiet);
    if (!next || !*next) break;
    answers.push_back(module::payload_of(**next).dump());
  }
  co_return answers;
}

TEST_F(MessageHandler, ACommandCancelledForTheHandoverIsRefusedOnce) {
  // A handler that ends on the cancellation, and one that answers anyway
  // (its late answer is dropped).
  for (const char* type : {"cmd:held", "cmd:stubborn"}) {
    SCOPED_TRACE(type);
    auto held = std::make_shared<HeldModule>();
    registry_ = std::make_shared<module::ModuleRegistry>(module::ModuleRegistry{held});
    // Uses its own flags so the closed and cancelled state does not reach the fixture's handover_.
    handover::HandoverFlags flags;
    const auto answers = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
      handle_controller_message(command_text(type, "slow"), ctx_, registry_, tasks_, link_, health_, host_status_,
                                flags, ex);
      for (int i = 0; i < 500 && held->calls.load() == 0; ++i) co_await rt::sleep_for(2ms);
      flags.set_commands_closed(true);
      // Commands are closed before running ones are cancelled. Each handler sees exactly one
      // cancellation, and the command is refused once with kHandingOverText.
      flags.cancel_running_commands();
      auto settling = flags.wait_commands_answered();
      const auto settled = co_await rt::with_timeout(5s, std::move(settling));
      EXPECT_TRUE(settled.has_value());
      // The 200ms quiet window would catch a second, late answer, such as cmd:stubborn's "finished
      // anyway", which must not be sent.
      auto answered = co_await answers_until_quiet(channel_.receiver, 200ms);
    co_return answered;
    });
    EXPECT_EQ(held->cancellations.load(), 1);
    EXPECT_EQ(answers, std::vector<std::string>{R"({"requestId":"slow","success":false,"error":")" +
                                                std::string(kHandingOverText) + R"("})"});
    EXPECT_EQ(flags.unanswered_commands(), 0u);
  }
}

TEST_F(MessageHandler, ACommandQueueingItsAnswerWhenTheCancelComesIsAnsweredOnce) {
  auto held = std::make_shared<HeldModule>();
  registry_ = std::make_shared<module::ModuleRegistry>(module::ModuleRegistry{held});
  const auto answers = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    handle_controller_message(command_text("cmd:held", "racing"), ctx_, registry_, tasks_, link_, health_,
                              host_status_, handover_, ex);
    for (int i = 0; i < 500 && held->calls.load() == 0; ++i) co_await rt::sleep_for(2ms);
    // The outbound queue is full: the command claims its answer and waits
    // for room when the cancel comes.
    int fillers = 0;
    // Fills the queue until try_send no longer reports Queued; fillers records how many must be
    // drained later.
    while (channel_.sender.try_send(module::build_worker_event("worker:filler", json::Value(1))) ==
           rt::TrySendResult::Queued) {
      ++fillers;
    }
    held->release.notify_one();
    for (int i = 0; i < 500 && !held->returned.load(); ++i) co_await rt::sleep_for(2ms);
    // Gives the returned handler time to reach its send, where it waits for room in the full
    // queue.
    co_await rt::sleep_for(20ms);
    handover_.set_commands_closed(true);
    handover_.cancel_running_commands();
    co_await rt::sleep_for(50ms);
    // The cancel arrives while the answer waits for room; the command stays counted until that
    // answer is queued.
    EXPECT_EQ(handover_.unanswered_commands(), 1u);
    // Draining exactly the fillers frees room for the pending answer and leaves it next in the
    // queue.
    for (int i = 0; i < fillers; ++i) (void)channel_.receiver.try_recv();
    auto settling = handover_.wait_commands_answered();
    const auto settled = co_await rt::with_timeout(5s, std::move(settling));
    EXPECT_TRUE(settled.has_value());
    auto answered = co_await answers_until_quiet(channel_.receiver, 200ms);
    co_return answered;
  });
  EXPECT_EQ(held->cancellations.load(), 0);
  // The handler was never cancelled and its success is the only answer, with no handover refusal
  // added.
  EXPECT_EQ(answers, std::vector<std::string>{R"({"requestId":"racing","success":true,"data":"released"})"});
}

TEST_F(MessageHandler, ReopenedCommandsAreNoLongerCancelled) {
  auto held = std::make_shared<HeldModule>();
  registry_ = std::make_shared<module::ModuleRegistry>(module::ModuleRegistry{held});
  handover_.set_commands_closed(true);
  handover_.cancel_running_commands();
  // Reopening commands clears the earlier cancellation, so a later command runs normally.
  handover_.set_commands_closed(false);
  EXPECT_FALSE(handover_.running_commands_cancelled());
  const auto answers = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    handle_controller_message(command_text("cmd:held", "after"), ctx_, registry_, tasks_, link_, health_,
                              host_status_, handover_, ex);
    co_await rt::sleep_for(50ms);
    held->release.notify_one();
    auto answered = co_await answers_until_quiet(channel_.receiver, 200ms);
    co_return answered;
  });
  EXPECT_EQ(held->cancellations.load(), 0);
  EXPECT_EQ(answers, std::vector<std::string>{R"({"requestId":"after","success":true,"data":"released"})"});
}

TEST_F(MessageHandler, ClosedCommandsAreAnsweredAtOnceWithoutRunning) {
  auto held = std::make_shared<HeldModule>();
  registry_ = std::make_shared<module::ModuleRegistry>(module::ModuleRegistry{held});
  // With commands closed, a new command is refused at once without being counted, and the handler
  // is never called.
  handover_.set_commands_closed(true);
  const auto response = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    handle_controller_message(command_text("cmd:held", "late"), ctx_, registry_, tasks_, link_, health_, host_status_,
                              handover_, ex);
    EXPECT_EQ(handover_.unanswered_commands(), 0u);
    auto m = co_await channel_.receiver.recv();
    co_return m ? module::payload_of(*m).dump() : "";
  });
  EXPECT_EQ(response, R"({"requestId":"late","success":false,"error":")" + std::string(kHandingOverText) + R"("})");
  EXPECT_EQ(held->calls.load(), 0);
}

class SystemdStatus : public ::testing::Test {
 protected:
  // Clears NOTIFY_SOCKET so a test's socket address does not reach later tests.
  ~SystemdStatus() override { ::unsetenv("NOTIFY_SOCKET"); }

  testing::TempDir dir_;
};

TEST_F(SystemdStatus, DatagramsReachPathAndAbstractSockets) {
  ::unsetenv("NOTIFY_SOCKET");
  // With no socket set, the call succeeds even for a two-line text.
  EXPECT_TRUE(handover::notify_systemd_status("two\nlines").has_value());

  // Covers a filesystem path and an abstract "@" name; the pid keeps the abstract name unique to
  // this process.
  for (const std::string& address : {dir_.file("notify"), "@mrvn-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    testing::NotifySocket notify(address);
    ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
    ASSERT_TRUE(handover::notify_systemd_status("Protocol mismatch: controller e, worker r; rebuild worker"));
    // The status text is sent as one datagram prefixed with "STATUS=".
    EXPECT_EQ(notify.next(0ms), "STATUS=Protocol mismatch: controller e, worker r; rebuild worker");
    const auto multi = handover::notify_systemd_status("a\rb");
    ASSERT_FALSE(multi);
    // A carriage return counts as a line break, so the status is rejected.
    EXPECT_EQ(multi.error().to_string(), "systemd status must be one line");
  }
  ::setenv("NOTIFY_SOCKET", dir_.file("nobody-listens").c_str(), 1);
  const auto missing = handover::notify_systemd_status("x");
  ASSERT_FALSE(missing);
  // A path with no listener fails at connect, and the error names the notify socket.
  EXPECT_EQ(missing.error().to_string().rfind("connect systemd notify socket: ", 0), 0u);
}

}  // namespace
}  // namespace mrvn::connection
