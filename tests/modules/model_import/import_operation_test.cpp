// Import operations: registration and joining, the import task's reply,
// cancellation and the module's shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "module/ws_message.hpp"
#include "modules/model_import/operation/import_operation.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::model_import {
namespace {

namespace asio = boost::asio;

// Builds a Copy request whose path equals expected.canonicalPath, with one 64-character unit
// selected. `path` is copied into out.path before it is moved into canonicalPath; moving first
// would leave out.path with a moved-from value. Two calls with the same id and path give the same
// plan, and a different path gives a different plan.
ImportModelFolderPayload request(std::string id, std::string path = "/srv/models") {
  ImportModelFolderPayload out;
  out.operationId = std::move(id);
  out.path = path;
  out.mode = ImportMode::Copy;
  out.expected.canonicalPath = std::move(path);
  out.selectedUnitIds = {std::string(64, 'a')};
  return out;
}

// An engine that runs until it is released (giving a report that
// publishes one repository) or cancelled (giving the cancelled error).
struct GatedEngine {
  // Counts entries into body; the tests poll it to see that an import started and to prove that a
  // joined request did not start a second run.
  std::atomic<int> runs{0};
  std::atomic<bool> released{false};
  // When set, body throws once the gate opens, so setting released too makes it throw at once.
  std::atomic<bool> throws{false};

  ImportEngineFn fn() {
    // The lambda captures `this`, so the engine must outlive every import spawned with it; each
    // test keeps it in the coroutine frame until the imports end.
    return [this](ImportOperationPtr op, module::ModuleContextPtr) { return body(this, std::move(op)); };
  }

  // A static coroutine taking `self` and `op` as parameters keeps both in the coroutine frame,
  // whereas a lambda coroutine's captures live in the lambda object, which may be gone before the
  // coroutine resumes.
  static asio::awaitable<ImportResult<ImportReport>> body(GatedEngine* self, ImportOperationPtr op) {
    ++self->runs;
    auto done = [&op, self] { return op->is_cancelled() || self->released.load(); };
    co_await test::eventually(done);
    if (self->throws) throw std::runtime_error("engine broke");
    // Cancellation is checked first, so an operation that is both released and cancelled still
    // answers cancelled.
    if (op->is_cancelled()) co_return std::unexpected(ImportError::cancelled());
    // One newly published repository (alreadyPresent false) and no failures, which gives the
    // status "completed".
    co_return build_import_report(op->request().operationId, {{"acme/m", std::string(40, 'c'), 12, false}}, {});
  }
};

struct Session {
  // Members initialize in declaration order and `channel` is declared before `ctx`, so
  // channel.sender already exists when the context copies it.
  explicit Session(asio::any_io_executor ex)
      : channel(rt::make_channel<module::WsMessage>(64)),
        ctx(std::make_shared<const module::ModuleContext>(
            module::ModuleContext{"node", {}, {}, {}, {}, channel.sender, std::make_shared<rt::Notify>(), ex,
                                  rt::process_clock()})) {}
  rt::Channel<module::WsMessage> channel;
  module::ModuleContextPtr ctx;
  ImportOperationRegistryPtr registry = std::make_shared<ImportOperationRegistry>();

  rt::TaskHandle<module::ModuleResult> import(ImportModelFolderPayload payload, ImportEngineFn engine) {
    // The command runs as a spawned task; join yields its ModuleResult, and abort stops only this
    // command task.
    return rt::spawn(ctx->executor, run_import_command(registry, std::move(payload), ctx, std::move(engine)),
                     "import command");
  }
  // The `worker:activity` payloads sent so far.
  std::vector<json::Value> activities() {
    std::vector<json::Value> out;
    // try_recv drains the channel without waiting and drops other message types, so a later call
    // sees only newer messages.
    while (auto message = channel.receiver.try_recv()) {
      if (message->type == "worker:activity") out.push_back(module::payload_of(*message));
    }
    return out;
  }
};

// Returns "task: ..." when the task itself failed, the command's error text when it failed, and an
// empty string on success.
std::string error_of(const rt::TaskHandle<module::ModuleResult>::Result& joined) {
  if (!joined) return "task: " + joined.error().to_string();
  return *joined ? std::string() : joined->error().to_string();
}

TEST(ImportOperations, TheSameRequestJoinsTheRunningImportAndBothGetItsReply) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex);
    GatedEngine engine;
    auto first = s.import(request("op-1"), engine.fn());
    auto started = [&engine] { return engine.runs.load() == 1; };
    // Waiting until the engine runs ensures the next request meets a registered, running operation
    // instead of racing its registration.
    co_await test::eventually(started);
    auto second = s.import(request("op-1"), engine.fn());

    auto other_plan = request("op-1", "/srv/other");
    auto refused = s.import(std::move(other_plan), engine.fn());
    // While op-1 runs, another id is refused too, and the error names the active op-1.
    auto other_id = s.import(request("op-2"), engine.fn());
    // Both refusals answer while op-1 is still gated, so they do not wait for the running import.
    const auto refused_result = co_await refused.join();
    const auto other_result = co_await other_id.join();
    EXPECT_EQ(error_of(refused_result), "model import operation op-1 is already running with a different plan");
    EXPECT_EQ(error_of(other_result), "model import operation op-1 is already active on this node");

    engine.released = true;
    const auto a = co_await first.join();
    const auto b = co_await second.join();
    CO_ASSERT_TRUE(a && *a && b && *b);
    // The joined request receives the same reply as the one that started the engine.
    EXPECT_EQ(**a, **b);
    EXPECT_EQ((**a)["status"], "completed");
    EXPECT_EQ((**a)["operationId"], "op-1");
    EXPECT_EQ(engine.runs.load(), 1);
    // The operation's activity ends once, with the import.
    const auto sent = s.activities();
    // The refused requests send no activity, and the import ends its activity exactly once, with a
    // null activity.
    CO_ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], json::Value::parse(R"({"nodeId":"node","operationId":"op-1","activity":null})"));

    // Ended and unregistered: the same id starts a new import.
    auto again = s.import(request("op-1"), engine.fn());
    const auto c = co_await again.join();
    EXPECT_EQ(error_of(c), "");
    EXPECT_EQ(engine.runs.load(), 2);
    // The finished operation was removed, so reusing op-1 ran the engine a second time.
    EXPECT_TRUE(s.registry->registered().empty());
  });
}

TEST(ImportOperations, CancelAnswersStoppedOnlyOnceTheImportHasEnded) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex);
    // An unknown id answers stopped false instead of an error.
    auto unknown = co_await cancel_import_operation(s.registry, "never");
    CO_ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(*unknown, json::Value::parse(R"({"operationId":"never","stopped":false})"));

    GatedEngine engine;
    auto import = s.import(request("op-1"), engine.fn());
    auto started = [&engine] { return engine.runs.load() == 1; };
    co_await test::eventually(started);
    auto operation = s.registry->find("op-1");
    CO_ASSERT_TRUE(operation != nullptr);
    // The returned closure reads the operation's state each time it is called: nullopt before
    // cancellation, an ImportStop after it.
    auto check = check_import_not_cancelled(operation);
    EXPECT_EQ(check(), std::nullopt);
    // Spawned before the cancel so the waiter is already suspended when cancellation happens; its
    // join must still succeed.
    auto cancelled_wait = rt::spawn(ex, wait_import_cancelled(operation), "cancel wait");
    auto stopped = co_await cancel_import_operation(s.registry, "op-1");
    CO_ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, json::Value::parse(R"({"operationId":"op-1","stopped":true})"));
    // The cancel reply is sent only after the import has produced its outcome.
    EXPECT_TRUE(operation->has_outcome());  // ended by the time of the answer
    const std::optional<ImportStop> stop = check();
    CO_ASSERT_TRUE(stop.has_value());
    EXPECT_TRUE(stop->is_cancelled);
    EXPECT_EQ(stop->text, "Model folder import cancelled by the operator");
    const auto waited = co_await cancelled_wait.join();
    EXPECT_TRUE(waited.has_value());
    // The gated engine sees the cancellation and returns the cancelled error, which becomes the
    // command's reply.
    EXPECT_EQ(error_of(co_await import.join()), "Model folder import cancelled by the operator");
  });
}

TEST(ImportOperations, ShutdownStopsEveryImportAndWaitsForItsOutcome) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex);
    GatedEngine engine;
    auto import = s.import(request("op-1"), engine.fn());
    auto started = [&engine] { return engine.runs.load() == 1; };
    co_await test::eventually(started);
    auto operation = s.registry->find("op-1");
    // The command that started it may end first: the import goes on.
    import.abort();
    (void)co_await import.join();
    co_await test::settle();
    EXPECT_FALSE(operation->has_outcome());
    // Shutdown cancels each registered operation and returns only after its outcome is set.
    co_await await_import_operations(s.registry);
    EXPECT_TRUE(operation->is_cancelled());
    EXPECT_TRUE(operation->has_outcome());
    co_await await_import_operations(s.registry);  // nothing left to wait for
  });
}

TEST(ImportOperations, EngineFailuresAndAnUnavailableRegistry) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex);
    // An engine that breaks still gives its waiters an outcome.
    GatedEngine broken;
    broken.throws = true;
    broken.released = true;
    auto thrown = s.import(request("op-2"), broken.fn());
    // The exception text is wrapped after "model import task failed: ", and the operation is still
    // removed from the registry.
    EXPECT_EQ(error_of(co_await thrown.join()), "model import task failed: engine broke");
    EXPECT_TRUE(s.registry->registered().empty());

    // Once the registry is poisoned, a new import is refused before the engine runs, cancel
    // answers stopped false, and shutdown returns.
    s.registry->poison_for_test();
    GatedEngine engine;
    auto refused = s.import(request("op-3"), engine.fn());
    EXPECT_EQ(error_of(co_await refused.join()), "model import operation registry is unavailable");
    EXPECT_EQ(engine.runs.load(), 0);
    auto cancel = co_await cancel_import_operation(s.registry, "op-3");
    CO_ASSERT_TRUE(cancel.has_value());
    EXPECT_EQ((*cancel)["stopped"], false);
    co_await await_import_operations(s.registry);
  });
}

TEST(ImportOperations, AReportWithOnlyFailuresAnswersStatusFailed) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Session s(ex);
    // This engine returns at once, with no gate and no counter.
    ImportEngineFn engine = [](ImportOperationPtr op, module::ModuleContextPtr) -> asio::awaitable<ImportResult<ImportReport>> {
      co_return build_import_report(op->request().operationId, {}, {{"acme/m", "disk full"}});
    };
    auto import = s.import(request("op-1"), engine);
    const auto joined = co_await import.join();
    // A report made only of failures is still a successful command result; the failure shows up
    // only as "failed" in the reply.
    CO_ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(**joined, json::Value::parse(R"({"operationId":"op-1","status":"failed","published":[],
      "failed":[{"hfRepo":"acme/m","reason":"disk full"}],"summary":"acme/m — failed: disk full"})"));
  });
}

}  // namespace
}  // namespace mrvn::model_import
