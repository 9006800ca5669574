/*
 * Exercises run_module_command and the worker event emitters over a bounded outbound channel.
 * run_module_command routes a command to the registered module that lists it and queues one
 * response envelope. The fixture registers two scripted modules, alpha and beta; each test sets
 * their failures, delays, throws and availability. run_one dispatches one command and reads its
 * single answer off the channel. The tests cover success, error and panic answers, cancellation,
 * unavailable modules, the host status that the framework builds, concurrent ordering, and a
 * channel that stays full. TerminalSend captures warn-level log lines so the full-channel path can
 * be checked.
 */
#include "module/command_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdexcept>
#include <variant>

#include "gpu/nvml_gpu_backend.hpp"
#include "lib/log_filter.hpp"
#include "module/worker_events.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "runtime/clock.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::module {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A session context that leaves its clock out does not compile.
template <class T>
concept BuildsWithoutAClock = requires { T{.node_id = "node-1", .executor = {}}; };
// The requires-expression is false when brace-initialization without a clock is ill-formed, and
// the assertion demands exactly that.
static_assert(!BuildsWithoutAClock<ModuleContext>);

// A module whose answers the test scripts.
class FakeModule final : public WorkerModule {
 public:
  // Name and command list are held as string_views, so the strings they view must outlive the
  // module; the fixture passes literals.
  FakeModule(std::string_view name, std::vector<std::string_view> commands) : name_(name), commands_(commands) {}

  std::string_view name() const override { return name_; }
  std::span<const std::string_view> commands() const override { return commands_; }
  // Steps, in order: count the call; throw at once unless throw_late is set; sleep for delay if it
  // is positive; throw again when throws is set; fail with bad_payload; answer null for any
  // command ending in "null"; otherwise echo the command and payload.
  asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload, ModuleContextPtr) override {
    ++handled;
    if (throws && !throw_late) throws();
    if (delay.count() > 0) co_await rt::sleep_for(delay);
    if (throws) throws();
    if (fail) co_return std::unexpected(ModuleError::bad_payload("missing gpuIds"));
    if (command_type.ends_with("null")) co_return json::Value(nullptr);
    json::Value echo = json::Value::object();
    echo["command"] = command_type;
    echo["payload"] = std::move(payload);
    co_return echo;
  }
  ModuleCapability capability(const ModuleContext&) const override {
    // The detail follows the available flag as read at call time, so a test can flip availability
    // between dispatches.
    return {name_, available.load(), available ? "ready" : "no GPU on this node"};
  }
  std::optional<json::Value> status(const ModuleContext&) const override { return status_value; }

  // These are atomic because coroutines run by run_async touch them while the test body also reads
  // and writes them.
  std::atomic<bool> available{true};
  std::atomic<int> handled{0};
  bool fail = false;
  // Thrown by the handler: before its first suspension, or after it.
  std::function<void()> throws;
  // When set, the entry throw is skipped, so throws runs only at the second check, after any
  // delay.
  bool throw_late = false;
  // Zero means the handler never suspends.
  std::chrono::milliseconds delay{0};
  std::optional<json::Value> status_value;

 private:
  std::string_view name_;
  std::vector<std::string_view> commands_;
};

class CommandDispatch : public ::testing::Test {
 protected:
  CommandDispatch() {
    // cmd:a_null reaches the null branch by its suffix; cmd:slow is the command that the delay
    // tests hold up.
    alpha_ = std::make_shared<FakeModule>("alpha", std::vector<std::string_view>{"cmd:a", "cmd:a_null", "cmd:slow"});
    beta_ = std::make_shared<FakeModule>("beta", std::vector<std::string_view>{"cmd:b"});
    registry_ = std::make_shared<ModuleRegistry>(ModuleRegistry{alpha_, beta_});
  }

  // The context is built on each call, so a change to ctx_ made before a dispatch reaches the
  // command. TerminalSend's manual clock relies on this.
  ModuleContextPtr ctx() const { return share_module_context(ctx_); }

  // Runs one command and returns the payload of its response.
  json::Value run_one(std::string type, std::string request_id, json::Value payload = json::Value::object()) {
    return test::run_async([&](asio::any_io_executor) -> asio::awaitable<json::Value> {
      co_await run_module_command(type, request_id, std::move(payload), registry_, ctx(), host_status_);
      auto m = co_await receiver_->recv();
      EXPECT_TRUE(m.has_value());
      if (!m) co_return json::Value();
      EXPECT_EQ(m->type, "worker:command_response");
      EXPECT_FALSE(m->requestId.has_value());
      co_return payload_of(*m);
    });
  }

  testing::TempDir dir_;
  // TerminalSend queues exactly this many fillers to leave the channel full.
  std::size_t capacity_ = 16;
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(capacity_);
  // The channel's sender is the context's outbound queue. The manifest path points into dir_,
  // which HostStatusIsAnsweredByTheFramework writes and then removes.
  ModuleContext ctx_{"node-1", {}, dir_.file("manifest.json"), {}, {}, channel_.sender, std::make_shared<rt::Notify>(),
                     {}, rt::process_clock()};
  // Points at the channel's receiver so tests read what commands send.
  rt::Receiver<module::WsMessage>* receiver_ = &channel_.receiver;
  std::shared_ptr<FakeModule> alpha_, beta_;
  ModuleRegistryPtr registry_;
  // The GPU backend is always unavailable, so nvmlWriteSupported reads false. The manifest summary
  // is read through a shared cache on each request.
  HostStatusSourcesPtr host_status_ = std::make_shared<const HostStatusSources>(HostStatusSources{
      .gpu = gpu::new_unavailable_gpu_backend("NVML init failed: none"),
      .manifest_summary = std::make_shared<const ManifestSummaryReader>(
          [cache = std::make_shared<manifest::ManifestSummaryCache>()](const std::filesystem::path& path) {
            return cache->summary(path);
          })});
};

TEST_F(CommandDispatch, ResponsesByOutcome) {
  struct Case {
    const char* name;
    std::string type;
    std::string request_id;
    std::string expected;
  };
  // An unknown command is answered with "not implemented", and an empty request id is echoed as an
  // empty string rather than left out.
  const Case cases[] = {
      {"routed", "cmd:b", "r-1", R"({"requestId":"r-1","success":true,"data":{"command":"cmd:b","payload":{"x":1}}})"},
      {"null result", "cmd:a_null", "r-2", R"({"requestId":"r-2","success":true,"data":null})"},
      {"unknown command", "cmd:zzz", "r-3", R"({"requestId":"r-3","success":false,"error":"not implemented: cmd:zzz"})"},
      {"no request id", "cmd:zzz", "", R"({"requestId":"","success":false,"error":"not implemented: cmd:zzz"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value payload = json::Value::object();
    payload["x"] = 1;
    // Only the routed case echoes payload {"x":1}; the other cases ignore it.
    EXPECT_EQ(run_one(c.type, c.request_id, payload).dump(), c.expected);
  }
}

TEST_F(CommandDispatch, HandlerErrorsShowTheirDisplayForm) {
  beta_->fail = true;
  // Error text is ModuleError's display form. bad_payload prefixes "bad payload: " and unavailable
  // prefixes "capability unavailable: ". A coded error shows only its message, and its number
  // never appears.
  EXPECT_EQ(run_one("cmd:b", "r").dump(), R"({"requestId":"r","success":false,"error":"bad payload: missing gpuIds"})");
  EXPECT_EQ(ModuleError::unavailable("x").to_string(), "capability unavailable: x");
  EXPECT_EQ(ModuleError::coded("disk full", 9).to_string(), "disk full");
}

TEST_F(CommandDispatch, AHandlerThatThrowsIsAnsweredWithItsFailure) {
  struct Case {
    const char* name;
    std::function<void()> throws;
    bool late;
    std::string expected_error;
  };
  // An empty expected_error checks only the "task panicked: " prefix, because what() of library
  // exceptions is implementation-defined.
  const Case cases[] = {
      {"json type error", [] { (void)json::Value::parse("[1]")["x"].get<std::string>(); }, false, ""},
      {"bad variant access", [] { (void)std::get<int>(std::variant<int, std::string>("x")); }, true, ""},
      {"bad alloc", [] { throw std::bad_alloc(); }, false, "task panicked: std::bad_alloc"},
      {"after suspending", [] { throw std::runtime_error("late failure"); }, true, "task panicked: late failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    beta_->throws = c.throws;
    beta_->throw_late = c.late;
    // Late cases need a nonzero delay so the throw follows a real suspension; at 0ms the handler
    // never suspends.
    beta_->delay = c.late ? 1ms : 0ms;
    const auto response = run_one("cmd:b", "r-throw");
    EXPECT_EQ(response["requestId"], "r-throw");
    EXPECT_EQ(response["success"], false);
    EXPECT_FALSE(response.contains("data"));
    const std::string error = response["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("task panicked: ")) << error;
    if (!c.expected_error.empty()) {
      EXPECT_EQ(error, c.expected_error);
    }
    // run_one already took one message, so anything left here would be a second answer.
    EXPECT_FALSE(receiver_->try_recv().has_value()) << "exactly one answer";
  }
}

TEST_F(CommandDispatch, AnAbortedCommandIsNotAnswered) {
  // The 60s delay keeps the command asleep, so the abort lands mid-handler.
  alpha_->delay = 60s;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto slow = rt::spawn(
        ex, run_module_command("cmd:slow", "slow", json::Value::object(), registry_, ctx(), host_status_), "slow");
    // settle lets the spawned task reach its sleep before it is aborted.
    co_await test::settle();
    slow.abort();
    auto ended = co_await slow.join();
    // Join reports the abort as a cancellation error, and no response is queued for it.
    EXPECT_TRUE(!ended.has_value() && ended.error().is_cancelled());
    EXPECT_FALSE(receiver_->try_recv().has_value());
  });
}

TEST_F(CommandDispatch, UnavailableModuleIsNeverCalled) {
  // Capability is checked before handle, so the handler count stays 0. The error joins the
  // module's name and detail with an em dash.
  beta_->available = false;
  EXPECT_EQ(run_one("cmd:b", "r")["error"], "capability unavailable: beta — no GPU on this node");
  EXPECT_EQ(beta_->handled, 0);
  beta_->available = true;
  EXPECT_EQ(run_one("cmd:b", "r")["success"], true);
  EXPECT_EQ(beta_->handled, 1);
}

TEST_F(CommandDispatch, HostStatusIsAnsweredByTheFramework) {
  // Alpha's status object is merged into its module entry: its "name" overrides the capability
  // name and controllableGpus is added. Beta's array status is not merged, so its entry shows only
  // the capability.
  alpha_->status_value = json::Value::parse(R"({"controllableGpus":2,"name":"renamed"})");
  beta_->status_value = json::Value::parse("[1,2]");
  testing::write_text(dir_.file("manifest.json"), R"({"image":"","dataRoot":"/data"})");
  // host_status ignores its payload.
  const auto response = run_one("cmd:host_status", "r", json::Value::parse(R"({"ignored":true})"));
  ASSERT_EQ(response["success"], true);
  const auto& data = response["data"];
  std::vector<std::string> keys;
  // The keys are compared in order, so the data object must keep insertion order.
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "buildInfo", "nvmlWriteSupported",
                                            "nvmlWriteBlocker", "manifest", "modules"}));
  EXPECT_EQ(data["buildInfo"]["buildId"], data["version"]);
  EXPECT_EQ(data["nvmlWriteSupported"], false);
  EXPECT_TRUE(data["nvmlWriteBlocker"].is_string());
  EXPECT_EQ(data["manifest"]["dataRoot"], "/data");
  EXPECT_EQ(data["modules"].dump(),
            R"([{"name":"renamed","available":true,"detail":"ready","controllableGpus":2},)"
            R"({"name":"beta","available":true,"detail":"ready"}])");
  // With the manifest file gone, the answer still succeeds, with a null manifest.
  std::filesystem::remove(dir_.file("manifest.json"));
  EXPECT_TRUE(run_one("cmd:host_status", "r")["data"]["manifest"].is_null());
}

TEST_F(CommandDispatch, FastCommandIsAnsweredBeforeASlowOneStartedEarlier) {
  // Alpha sleeps 200ms and the fast command starts 20ms later on a second thread. The fast reply
  // arriving first shows that commands are not serialized.
  alpha_->delay = 200ms;
  const auto order = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto slow = rt::spawn(
        ex, run_module_command("cmd:slow", "slow", json::Value::object(), registry_, ctx(), host_status_), "slow");
    co_await rt::sleep_for(20ms);
    auto fast = rt::spawn(
        ex, run_module_command("cmd:b", "fast", json::Value::object(), registry_, ctx(), host_status_), "fast");
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto m = co_await receiver_->recv();
      if (m) ids.push_back(payload_of(*m)["requestId"].get<std::string>());
    }
    co_return ids;
  }, test::AsyncOptions{.threads = 2});
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

class TerminalSend : public CommandDispatch {
 protected:
  TerminalSend() {
    // Captures warn-level lines into lines_. The destructor turns output off so later tests never
    // write into a destroyed vector.
    log::set_output_for_test("warn", false, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~TerminalSend() override { log::set_output_for_test("off", false, {}); }
  std::vector<std::string> lines_;
};

TEST_F(TerminalSend, FullChannelFor2sDropsTheResponseAndReconnects) {
  // A manual clock lets the 2s wait for room pass without real time.
  auto clock = std::make_shared<rt::ManualClock>();
  ctx_.clock = clock;
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // All 16 slots are filled, so the heartbeat, a non-terminal event, is dropped at once with a
    // warning.
    for (std::size_t i = 0; i < capacity_; ++i) emit_worker_event(ctx_.outbound, "worker:filler", json::Value());
    emit_worker_event(ctx_.outbound, "worker:heartbeat", json::Value());  // dropped with a warning
    // Moves the manual clock on by 2s while the command waits for room, so its wait runs out.
    auto advance = rt::spawn(ex, test::advance_when_sleeping(clock, 1, 2s), "advance");
    co_await run_module_command("cmd:b", "r", json::Value::object(), registry_, ctx(), host_status_);
    (void)co_await std::move(advance).join();
    // The reconnect signal holds a permit now.
    auto woke = co_await rt::with_timeout(0ms, ctx_.reconnect->notified());
    EXPECT_TRUE(woke.has_value());
  });
  // Exactly two warnings: the dropped heartbeat and the response that could not be queued.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("outbound WS channel full — dropping event event=worker:heartbeat"), std::string::npos);
  EXPECT_NE(lines_[1].find("terminal worker event could not be queued — reconnecting event=worker:command_response"),
            std::string::npos);
}

TEST_F(TerminalSend, RoomWithin2sQueuesTheResponse) {
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < capacity_; ++i) emit_worker_event(ctx_.outbound, "worker:filler", json::Value());
    auto command = rt::spawn(
        ex, run_module_command("cmd:b", "r", json::Value::object(), registry_, ctx(), host_status_), "cmd");
    // The 50ms sleep lets the command block on the full channel. The single recv then frees a slot
    // well inside the 2s window.
    co_await rt::sleep_for(50ms);
    (void)co_await receiver_->recv();  // makes room
    (void)co_await std::move(command).join();
    // This drains the 15 fillers left. The response queues behind them, so it is the 17th message.
    for (std::size_t i = 1; i < capacity_; ++i) (void)co_await receiver_->recv();
    auto response = co_await receiver_->recv();
    CO_ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->type, "worker:command_response");
  }, test::AsyncOptions{.threads = 2});
  // The response was queued in time, so nothing was logged.
  EXPECT_TRUE(lines_.empty());
}

TEST(WorkerEvents, PayloadShapes) {
  // Capacity 8 holds all three events, so emitting before any receive neither blocks nor drops.
  auto channel = rt::make_channel<module::WsMessage>(8);
  emit_operation_activity(channel.sender, "n", std::nullopt, std::nullopt);
  emit_operation_activity(channel.sender, "n", "op-1", json::Value::parse(R"({"kind":"stage"})"));
  emit_container_event(channel.sender, ContainerEvent{"n", "died", "c1", "recipe-x"});
  std::vector<std::string> payloads;
  std::vector<std::string> types;
  test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto m = co_await channel.receiver.recv();
      types.push_back(m->type);
      payloads.push_back(payload_of(*m).dump());
      // Checks only that each event was stamped with a timestamp above a fixed floor.
      EXPECT_GT(m->timestamp, 1600000000000);
    }
  });
  EXPECT_EQ(types, (std::vector<std::string>{"worker:activity", "worker:activity", "worker:container_event"}));
  // An absent operation id is left out, while an absent activity is written as null.
  EXPECT_EQ(payloads[0], R"({"nodeId":"n","activity":null})");
  EXPECT_EQ(payloads[1], R"({"nodeId":"n","operationId":"op-1","activity":{"kind":"stage"}})");
  EXPECT_EQ(payloads[2], R"({"nodeId":"n","event":"died","containerId":"c1","containerName":"recipe-x"})");

  // A closed channel drops silently.
  channel.receiver.close();
  // After close, emit must neither throw nor block; the test passes only if this call returns.
  emit_container_event(channel.sender, ContainerEvent{"n", "oom", "c1", "x"});
}

}  // namespace
}  // namespace mrvn::module
