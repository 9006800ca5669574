// The repository transfer driver with a source of the test's making: what
// every source gets from it (reservation, ticket, completeness check, the
// source's verification, ownership marker with the source's label), how
// each of its steps fails and how a cancelled operation ends it.
#include "modules/arrival/repo_transfer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::arrival {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct SourceScript {
  std::uint64_t bytes = 10;
  bool admitted = false;
  bool writes_repo = true;
  bool fails = false;
  /// The source fails the transfer when its marker cannot be written.
  bool needs_marker = false;
  /// The preparation settles the repository: nothing is reserved or filled.
  bool settles = false;
  /// The source's verification refuses what was filled.
  bool refuses = false;
  /// The fill notices the operation's cancellation.
  bool cancels = false;
  /// The fill's publication made the repository directory, marked pending.
  bool pending = false;
};

// What the source saw while it filled.
struct FillSeen {
  bool filled = false;
  std::uint64_t reserved = 0;
  std::uint64_t in_flight = 0;
};

class ScriptedSource final : public RepoSource {
 public:
  ScriptedSource(SourceScript script, FillSeen& seen) : script_(script), seen_(seen) {}

  std::string_view phase() const override { return "testing the driver"; }
  bool admitted() const override { return script_.admitted; }

  asio::awaitable<ArrivalResult<std::optional<std::uint64_t>>> prepare(RepoTransfer&) override {
    if (script_.settles) co_return std::nullopt;
    co_return script_.bytes;
  }

  asio::awaitable<ArrivalResult<std::string>> fill(RepoTransfer& t, cache::DiskReservation& reservation) override {
    seen_.filled = true;
    seen_.reserved = reservation.bytes();
    seen_.in_flight = t.operation->in_flight();
    if (script_.writes_repo) {
      cache::test::make_repo(t.repo.root(), t.repo.repo_id(), cache::test::revision_of('d'), {{"w.bin", 10}});
      if (script_.pending) testing::write_text(cache::make_pending_ownership_path(t.repo.dir()).string(), "");
    }
    if (script_.fails) co_return std::unexpected(module::ModuleError::failed("the source broke"));
    if (script_.cancels) co_return std::unexpected(ArrivalError::cancelled("the fill saw the cancel"));
    co_return std::string("scripted");
  }

  asio::awaitable<ArrivalResult<void>> verify(RepoTransfer&) override {
    if (script_.refuses) co_return std::unexpected(module::ModuleError::failed("the source refused its bytes"));
    co_return ArrivalResult<void>{};
  }

  asio::awaitable<ArrivalResult<void>> mark(RepoTransfer& t, std::string label) override {
    if (!script_.needs_marker) co_return co_await RepoSource::mark(t, std::move(label));
    auto written = co_await t.repo.write_marker(t.ctx->node_id, std::move(label));
    if (!written) co_return std::unexpected(module::ModuleError::failed("write scripted marker: " + written.error()));
    co_return ArrivalResult<void>{};
  }

 private:
  SourceScript script_;
  FillSeen& seen_;
};

TEST(RepoTransfer, RunsEverySourceThroughTheSameSteps) {
  struct Case {
    std::string name;
    SourceScript script;
    std::string error;  // empty: success
    bool filled;
    std::string repo_id = "acme/driven";
    /// Every write of the marker fails.
    bool marker_blocked = false;
    /// The operation was cancelled before the transfer.
    bool cancelled = false;
  };
  const Case cases[] = {
      {"admitted source", {10, true, true, false}, "", true},
      {"unticketed source", {10, false, true, false}, "", true},
      {"failing fill", {10, false, true, true}, "the source broke", true},
      {"nothing resolved", {10, false, false, false},
       "Model \"acme/driven\" staging failed: incomplete after copy/download.", true},
      {"refused reservation", {std::numeric_limits<std::uint64_t>::max() / 2, true, true, false},
       "not enough usable disk space", false},
      {"unsafe repository id", {}, "invalid repository id \"../../tmp/x\"", false, "../../tmp/x"},
      {"repository id of three parts", {}, "invalid repository id \"acme/driven/x\"", false, "acme/driven/x"},
      // A stage goes on without its marker; a source that needs it fails.
      {"marker unwritable", {}, "", true, "acme/driven", true},
      {"marker needed", {.needs_marker = true}, "write scripted marker: ", true, "acme/driven", true},
      {"settled by the preparation", {.settles = true}, "", false},
      {"refused by the source's verification", {.refuses = true}, "the source refused its bytes", true},
      // A cancelled operation admits no fill; an unticketed one fills.
      {"admitted source of a cancelled operation", {.admitted = true}, "Model transfer cancelled by the operator",
       false, "acme/driven", false, true},
      {"unticketed source of a cancelled operation", {}, "", true, "acme/driven", false, true},
      {"fill that sees the cancel", {.cancels = true}, "the fill saw the cancel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto outbound = rt::make_channel<module::WsMessage>(256);
    FillSeen seen;
    ScriptedSource source(c.script, seen);
    auto operation = std::make_shared<TransferOperation>();
    if (c.cancelled) operation->cancel();
    const cache::ModelCacheRepo repo(dir.path(), c.repo_id);
    fs::create_directories(repo.hub());
    const fs::path marker = cache::make_ownership_marker_path(repo.dir());
    if (c.marker_blocked) fs::create_directories(marker.string() + ".tmp/held");
    auto result = mrvn::test::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<ArrivalResult<Arrival>> {
          RepoTransfer transfer(repo);
          transfer.ctx = std::make_shared<const module::ModuleContext>(
              module::ModuleContext{.node_id = "node-1", .outbound = outbound.sender, .executor = ex,
                                    .clock = rt::process_clock()});
          transfer.operation = operation;
          transfer.reservations = std::make_shared<cache::DiskReservations>();
          co_return co_await run_repo_transfer(transfer, source);
        });
    EXPECT_EQ(seen.filled, c.filled);
    EXPECT_EQ(operation->in_flight(), 0u);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, c.script.settles ? Arrival::Settled : Arrival::Transferred);
      if (c.script.settles) {
        EXPECT_FALSE(fs::exists(marker));
        continue;
      }
      EXPECT_EQ(seen.reserved, c.script.bytes);
      EXPECT_EQ(seen.in_flight, c.script.admitted ? 1u : 0u);
      if (c.marker_blocked) {
        EXPECT_FALSE(fs::exists(marker));
      } else {
        EXPECT_EQ(json::Value::parse(testing::read_text(marker.string())).value("source", ""), "scripted");
      }
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().text().find(c.error), std::string::npos) << result.error().text();
      // Only the operation's cancellation is the cancelled error.
      EXPECT_EQ(result.error().is_cancelled(), (c.cancelled && c.script.admitted) || c.script.cancels);
      EXPECT_FALSE(fs::exists(marker));
    }
  }
}

std::vector<std::string> g_stages;
void record_stage(std::string_view stage) { g_stages.emplace_back(stage); }

// The marker of a staged repository and the removal of the pending mark
// its publication made are on disk before the transfer ends: the marker's
// rename, then the flush of the marker with the hub directory naming it,
// then that of the repository directory that held the mark.
TEST(RepoTransfer, TheMarkerAndTheEndOfThePendingMarkAreFlushedBeforeTheTransferEnds) {
  testing::TempDir dir;
  auto outbound = rt::make_channel<module::WsMessage>(256);
  FillSeen seen;
  ScriptedSource source({.pending = true}, seen);
  const cache::ModelCacheRepo repo(dir.path(), "acme/driven");
  fs::create_directories(repo.hub());
  g_stages.clear();
  cache::set_publish_stage_hook_for_test(&record_stage);
  auto result = mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<ArrivalResult<Arrival>> {
    RepoTransfer transfer(repo);
    transfer.ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .outbound = outbound.sender, .executor = ex, .clock = rt::process_clock()});
    transfer.operation = std::make_shared<TransferOperation>();
    transfer.reservations = std::make_shared<cache::DiskReservations>();
    co_return co_await run_repo_transfer(transfer, source);
  });
  cache::set_publish_stage_hook_for_test(nullptr);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(g_stages, (std::vector<std::string>{"marker_renamed", "marker_flushed", "pending_flushed"}));
  EXPECT_TRUE(fs::exists(cache::make_ownership_marker_path(repo.dir())));
  EXPECT_FALSE(cache::has_pending_ownership(repo.dir()));
}

}  // namespace
}  // namespace mrvn::arrival
