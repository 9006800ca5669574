// Make-room eviction on real cache directories: what is proposed to the
// controller, what its answer removes, and what always stays.
#include "modules/staging/model/make_room.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>

#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/staging/cache_utils.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One MiB in bytes; each test model's single blob has this size.
constexpr std::uint64_t kMiB = 1 << 20;
// Budgets are in GB of 1024 MiB (gb_to_bytes(1.5) is 1.5 × 2^30), so 3 * kMiBInGb is a 3 MiB
// budget.
constexpr double kMiBInGb = 1.0 / 1024;

class MakeRoom : public ::testing::Test {
 protected:
  /// acme/a (owned, oldest), acme/b (owned, in use), acme/c (not owned),
  /// acme/d (owned, newest): 1 MiB each.
  MakeRoom() {
    // By mtime, acme/a (1000) is the oldest owned model and acme/c (500) the oldest overall; the
    // tests expect candidates in this time order.
    add("acme/a", 'a', true, 1000);
    add("acme/b", 'b', true, 2000);
    add("acme/c", 'c', false, 500);
    add("acme/d", 'd', true, 3000);
    // Starts with no eviction section; tests that need allowUnmanaged or a free-space floor
    // rewrite the manifest.
    write_manifest("");
  }

  // Only owned repositories get a marker written for "node-1". The repository directory's access
  // and modification times are both set to `mtime`.
  void add(std::string repo, char rev, bool owned, std::time_t mtime) {
    const fs::path dir = cache::test::make_repo(root_, repo, cache::test::revision_of(rev), {{"w.gguf", kMiB}});
    if (owned) {
      ASSERT_TRUE(cache::write_ownership_marker(dir, repo, cache::test::revision_of(rev), "node-1", "hub"));
    }
    struct utimbuf times{mtime, mtime};
    ASSERT_EQ(::utime(dir.c_str(), &times), 0);
  }

  // `eviction` is a JSON fragment that starts with a comma and is spliced in before the closing
  // brace. The cache disk's hostPath is root_, which is also the diskId the advice request must
  // carry.
  void write_manifest(std::string_view eviction) {
    testing::write_text(dir_.file("manifest.json"), R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" +
                                                        root_.string() + R"("}])" + std::string(eviction) + "}");
  }

  bool present(std::string_view repo) { return fs::exists(cache::join_hub_repo_dir(root_, repo)); }

  /// Runs the step; `answer` sees the advice request (none when it was
  /// not sent) and gives the allowed list (none: no answer).
  MakeRoomOutcome run(MakeRoomRequest request,
                      std::function<std::optional<std::vector<cache::EvictionAllowedModel>>(const json::Value&)> answer) {
    return mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<MakeRoomOutcome> {
      // The context is built inside the coroutine so it uses this run's executor, and its outbound
      // sender feeds the controller loop below.
      request.ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
          .node_id = "node-1", .manifest_path = dir_.file("manifest.json"), .outbound = channel_.sender, .executor = ex,
          .clock = rt::process_clock()});
      request.root = root_;
      request.advice = advice_;
      request.target_locks = locks_;
      request.cache = std::make_shared<cache::CacheTables>(request.ctx->clock);
      // The controller is spawned before the step so it is already receiving when the advice
      // request goes out.
      auto controller = rt::spawn(ex, answer_advice(answer), "controller");
      MakeRoomOutcome out = co_await make_room_for_model(std::move(request));
      // The receive loop only ends when the channel yields nothing, and the channel stays open, so
      // the controller is aborted once the step returns.
      controller.abort();
      co_return out;
    });
  }

  asio::awaitable<void> answer_advice(
      std::function<std::optional<std::vector<cache::EvictionAllowedModel>>(const json::Value&)> answer) {
    while (auto event = co_await channel_.receiver.recv()) {
      if (event->type != cache::kEvictionAdviceRequestEvent) {
        // Any other event is recorded as "type:reason" so tests can check which events were sent,
        // such as the evicted notice.
        events_.push_back(event->type + ":" + module::payload_of(*event).value("reason", ""));
        continue;
      }
      const json::Value request = module::payload_of(*event);
      requests_.push_back(request);
      // Nothing is delivered when `answer` gives no list, so the step waits out its advice_limit.
      // Replies are matched to the request by requestId.
      if (auto allowed = answer(request)) advice_->deliver(request["requestId"].get<std::string>(), *allowed);
    }
  }

  static std::vector<std::string> candidate_repos(const json::Value& request) {
    std::vector<std::string> repos;
    for (const auto& c : request["candidates"]) repos.push_back(c["hfRepo"].get<std::string>());
    return repos;
  }

  // requests_ and events_ build up across every run() in a test, so table tests check them once
  // after the loop.
  testing::TempDir dir_;
  fs::path root_ = dir_.path() / "primary";
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(64);
  std::shared_ptr<cache::EvictionAdviceWaiters> advice_ = std::make_shared<cache::EvictionAdviceWaiters>();
  model_target::ModelTargetLockRegistryPtr locks_ = std::make_shared<model_target::ModelTargetLockRegistry>();
  std::vector<json::Value> requests_;
  std::vector<std::string> events_;
};

MakeRoomRequest budget_request(double budget_gb, std::uint64_t incoming) {
  MakeRoomRequest r;
  r.budget_gb = budget_gb;
  r.incoming = incoming;
  // The census line names acme--b's hub directory, which marks acme/b as in use.
  r.census = {"vllm serve /root/.cache/huggingface/hub/models--acme--b"};
  r.advice_limit = 5s;
  return r;
}

// With no revision the model matches as cached. The "another revision" case shows that a
// mismatched revision removes nothing.
cache::EvictionAllowedModel allow(std::string repo, std::optional<std::string> revision = std::nullopt) {
  return {std::move(repo), std::move(revision)};
}

TEST_F(MakeRoom, ProposesOwnedIdleModelsOldestFirstAndRemovesWhatTheControllerAllows) {
  // 4 MiB used + 1 MiB incoming against a 3 MiB budget: 2 MiB to free.
  const auto out = run(budget_request(3 * kMiBInGb, kMiB), [](const json::Value&) {
    return std::vector{allow("acme/b"), allow("acme/c"), allow("acme/a"), allow("acme/d")};
  });
  ASSERT_EQ(requests_.size(), 1u);
  // acme/b is left out because it is in use and acme/c because it has no ownership marker. The
  // rest come oldest first: a (1000), then d (3000).
  EXPECT_EQ(candidate_repos(requests_[0]), (std::vector<std::string>{"acme/a", "acme/d"}));
  EXPECT_EQ(requests_[0]["diskId"], root_.string());
  // neededGb must land just above the 2 MiB deficit, within 0.01 MiB of it.
  EXPECT_GT(requests_[0]["neededGb"].get<double>(), 2 * kMiBInGb);
  EXPECT_LT(requests_[0]["neededGb"].get<double>(), 2.01 * kMiBInGb);
  // Evictions are reported as hub directory names, not repository ids.
  EXPECT_EQ(out.evicted, (std::vector<std::string>{"models--acme--a", "models--acme--d"}));
  EXPECT_FALSE(present("acme/a"));
  EXPECT_FALSE(present("acme/d"));
  EXPECT_TRUE(present("acme/b"));  // in use, though allowed
  EXPECT_TRUE(present("acme/c"));  // not the worker's, though allowed
  EXPECT_FALSE(cache::has_ownership_marker(cache::join_hub_repo_dir(root_, "acme/a")));
  // Exactly one evicted event is sent, even though two models were removed.
  EXPECT_EQ(events_, (std::vector<std::string>{"worker:models_event:evicted"}));
}

TEST_F(MakeRoom, StopsOnceTheDeficitIsFreed) {
  // About half a MiB over the budget: the oldest allowed model covers it.
  const auto out = run(budget_request(4.5 * kMiBInGb, kMiB),
                       [](const json::Value&) { return std::vector{allow("acme/a"), allow("acme/d")}; });
  // The deficit is 4 + 1 − 4.5 = 0.5 MiB. Removing acme/a frees 1 MiB, so the step stops before
  // acme/d.
  EXPECT_EQ(out.evicted, (std::vector<std::string>{"models--acme--a"}));
  EXPECT_TRUE(present("acme/d"));
}

TEST_F(MakeRoom, RemovesNothingUnlessTheAnswerMatchesAnIdleUnheldModel) {
  // The lock on acme/a's primary target is held for the whole test, so another writer owns it in
  // every case.
  auto held = locks_->get_model_target_lock({"acme/a", model_target::ModelTargetStore::Primary});
  ASSERT_TRUE(held);
  auto hold = model_target::try_lock_model_target(*held);
  ASSERT_TRUE(hold);
  struct Case {
    const char* name;
    std::optional<std::vector<cache::EvictionAllowedModel>> answer;
  };
  const Case cases[] = {
      {"another revision", std::vector{allow("acme/d", cache::test::revision_of('e'))}},
      {"held by another writer", std::vector{allow("acme/a")}},
      {"a model that is not cached", std::vector{allow("acme/zz"), allow("acme/zz")}},
      {"no answer", std::nullopt},
  };
  for (const auto& c : cases) {
    MakeRoomRequest request = budget_request(3 * kMiBInGb, kMiB);
    // Shortened so the "no answer" case gives up after 50 ms instead of 5 s.
    request.advice_limit = 50ms;
    const auto out = run(std::move(request), [&](const json::Value&) { return c.answer; });
    EXPECT_TRUE(out.evicted.empty()) << c.name;
    EXPECT_EQ(out.freed, 0u) << c.name;
    EXPECT_TRUE(present("acme/a") && present("acme/d")) << c.name;
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(MakeRoom, AsksNothingWithoutABudgetOrFloorOrWhenThereIsRoom) {
  struct Case {
    const char* name;
    std::optional<double> budget_gb;
    std::string eviction;
  };
  const Case cases[] = {
      {"no budget, no floor", std::nullopt, ""},
      {"budget 0", 0.0, ""},
      {"budget not reached", 100 * kMiBInGb, ""},
      {"floor already met", std::nullopt, R"(,"eviction":{"freeSpaceFloorGb":0.0001})"},
  };
  for (const auto& c : cases) {
    write_manifest(c.eviction);
    // The budget of 0 here is replaced by each case's budget_gb on the next line.
    MakeRoomRequest request = budget_request(0, kMiB);
    request.budget_gb = c.budget_gb;
    const auto out = run(std::move(request), [](const json::Value&) { return std::vector{allow("acme/a")}; });
    EXPECT_FALSE(out.asked) << c.name;
    EXPECT_TRUE(present("acme/a")) << c.name;
  }
  EXPECT_TRUE(requests_.empty());
}

TEST_F(MakeRoom, AllowUnmanagedProposesModelsTheWorkerDidNotStage) {
  write_manifest(R"(,"eviction":{"allowUnmanaged":true})");
  // The deficit is 4 − 1 = 3 MiB with nothing incoming. allowUnmanaged adds acme/c first by age,
  // acme/b stays out as in use, and only the allowed acme/c is removed even though that leaves the
  // deficit short.
  const auto out = run(budget_request(1 * kMiBInGb, 0), [](const json::Value&) { return std::vector{allow("acme/c")}; });
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(candidate_repos(requests_[0]), (std::vector<std::string>{"acme/c", "acme/a", "acme/d"}));
  EXPECT_EQ(out.evicted, (std::vector<std::string>{"models--acme--c"}));
}

TEST(MakeRoomUtilities, ScanInUseAndCandidates) {
  testing::TempDir dir;
  const fs::path hub = dir.path() / "hub";
  fs::create_directories(hub / "models--acme--x");
  // Only lowercase "models--" entries count, so "Models--acme--y" is skipped.
  fs::create_directories(hub / "Models--acme--y");  // case matters
  // A plain file with the prefix is listed, while the dangling link on the next line is not.
  testing::write_text((hub / "models--file").string(), "plain file");
  fs::create_symlink(hub / "missing", hub / "models--acme--dangling");
  auto scanned = scan_hub_model_dirs(hub);
  std::vector<std::string> names;
  for (const auto& s : scanned) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"models--acme--x", "models--file"}));

  // A census line counts as use if it names either the repo id or the hub directory name.
  EXPECT_TRUE(model_in_use("models--acme--x", {"--model acme/x"}));
  EXPECT_TRUE(model_in_use("models--acme--x", {"/hub/models--acme--x/snapshots"}));
  EXPECT_FALSE(model_in_use("models--acme--x", {"acme/y"}));

  std::vector<ScannedModelDir> many;
  // The last field runs 600 down to 1, so repository m599 has the smallest value and sorts first.
  for (int i = 0; i < 600; ++i) many.push_back({"models--o--m" + std::to_string(i), hub, 0, 600 - i});
  sort_scanned_by_age(many);
  const auto candidates = eviction_candidates(many);
  // Candidates are capped at 512, so the list runs from time 1 up to time 512.
  ASSERT_EQ(candidates.size(), 512u);
  EXPECT_EQ(candidates.front().hfRepo, "o/m599");
  EXPECT_EQ(candidates.back().lastUsedAt, 512);

  // gb_to_bytes clamps negative values to 0 and saturates at UINT64_MAX instead of overflowing.
  EXPECT_EQ(gb_to_bytes(-1), 0u);
  EXPECT_EQ(gb_to_bytes(1.5), 1610612736u);
  EXPECT_EQ(gb_to_bytes(1e30), UINT64_MAX);
}

}  // namespace
}  // namespace mrvn::staging
