#include "modules/bench/binary/binary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "handover/minisign_tool.hpp"
#include "lib/build_info.hpp"
#include "lib/files.hpp"
#include "runtime/channel.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Staged = std::expected<StagedProgram, std::string>;

constexpr std::string_view kWorkerBuild = "20260601120000-0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kNewerBuild = "20260701120000-0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kOlderBuild = "20260501120000-0123456789abcdef0123456789abcdef01234567";

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

/// A program folder, an execution folder and the variables pointing at them.
struct BenchFolders {
  testing::TempDir root;
  test::ScopedEnv env;
  fs::path bench_dir = root.path() / "bench";
  fs::path exec_dir = root.path() / "exec";
  BenchFolders() {
    fs::create_directories(bench_dir);
    env.set("MRVN_BENCH_DIR", bench_dir.string());
    env.set("MRVN_BENCH_EXEC_DIR", exec_dir.string());
    env.unset("MRVN_BENCH_BIN");
    env.unset("MRVN_BENCH_SIG");
    env.unset("MRVN_CONTROLLER_RELEASE_URL");
    get_controller_release_base().set(std::nullopt);
  }
  /// Writes `name` with `content` and its signature for `build`.
  void add(const test::MinisignKeys& keys, const std::string& name, std::string_view content,
           std::string_view build = kNewerBuild) {
    write(bench_dir / name, content);
    keys.sign((bench_dir / name).string(), "gpu-morvane-bench@" + std::string(build));
  }
};

Staged prepare(std::optional<std::string> key, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return test::run_async([&](auto) -> asio::awaitable<Staged> {
    auto channel = rt::make_channel<module::WsMessage>(1);
    config::WorkerConfig config;
    auto ctx = std::make_shared<module::ModuleContext>(
        module::ModuleContext{"node", config, {}, "/nonexistent-runtime", {}, channel.sender, nullptr, {},
                              rt::process_clock()});
    std::optional<std::string> k = key;
    co_return co_await prepare_bench_executable_as(std::move(k), ctx, std::string(kWorkerBuild), timeout);
  });
}

std::string staged_content(const Staged& staged) {
  EXPECT_TRUE(staged.has_value()) << staged.error();
  if (!staged) return {};
  struct stat st{};
  EXPECT_EQ(::stat(staged->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_TRUE(staged->path().filename().string().starts_with("gpu-morvane-bench.verified."));
  return files::read_file(staged->path()).value_or("");
}

std::size_t entries(const fs::path& dir) {
  return fs::exists(dir) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) : 0;
}

TEST(BenchBinary, RefusesWithoutAKeyEvenWithAProgram) {
  BenchFolders folders;
  test::MinisignKeys keys;
  folders.add(keys, "gpu-morvane-bench", "#!/bin/sh\n");
  folders.env.set("MRVN_BENCH_BIN", (folders.bench_dir / "gpu-morvane-bench").string());
  EXPECT_EQ(prepare(std::nullopt).error(), "bench execution refused: no signing key embedded (fail-closed)");
  EXPECT_FALSE(fs::exists(folders.exec_dir));
}

TEST(BenchBinary, LocalSourcesInOrder) {
  BenchFolders folders;
  test::MinisignKeys keys;
  folders.add(keys, "gpu-morvane-bench-20260101", "old copy");
  folders.add(keys, "gpu-morvane-bench-20260301", "new copy");
  EXPECT_EQ(staged_content(prepare(keys.public_key())), "new copy");

  folders.add(keys, "gpu-morvane-bench", "main program");
  EXPECT_EQ(staged_content(prepare(keys.public_key())), "main program");

  folders.add(keys, "chosen", "operator's program");
  folders.env.set("MRVN_BENCH_BIN", (folders.bench_dir / "chosen").string());
  EXPECT_EQ(staged_content(prepare(keys.public_key())), "operator's program");

  // MRVN_BENCH_SIG names the signature instead of the ".minisig" beside it.
  fs::rename(folders.bench_dir / "chosen.minisig", folders.bench_dir / "elsewhere.sig");
  folders.env.set("MRVN_BENCH_SIG", (folders.bench_dir / "elsewhere.sig").string());
  EXPECT_EQ(staged_content(prepare(keys.public_key())), "operator's program");
}

TEST(BenchBinary, LocalFailuresDoNotFallBack) {
  BenchFolders folders;
  test::MinisignKeys keys;
  test::MinisignKeys other;
  const std::string key = keys.public_key();
  const fs::path missing = folders.bench_dir / "missing";
  folders.env.set("MRVN_BENCH_BIN", missing.string());
  EXPECT_TRUE(prepare(key).error().starts_with("cannot read " + missing.string() + ": ")) << prepare(key).error();
  folders.env.unset("MRVN_BENCH_BIN");

  write(folders.bench_dir / "gpu-morvane-bench-1", "unsigned");
  const std::string sig = (folders.bench_dir / "gpu-morvane-bench-1.minisig").string();
  EXPECT_TRUE(prepare(key).error().starts_with("bench signature " + sig + " missing (fail-closed): "))
      << prepare(key).error();
  folders.env.set("MRVN_BENCH_SIG", (folders.bench_dir / "none.sig").string());
  EXPECT_TRUE(prepare(key).error().starts_with("cannot read signature " + (folders.bench_dir / "none.sig").string()));
  folders.env.unset("MRVN_BENCH_SIG");

  struct Case {
    const test::MinisignKeys* signer;
    std::string_view build;
    std::string error;
  };
  const Case cases[] = {
      {&other, kNewerBuild, "bench signature verification failed: signature verification failed"},
      {&keys, kOlderBuild,
       "downgrade refused: the controller serves gpu-morvane-bench build " + std::string(kOlderBuild) +
           ", older than this worker (build " + std::string(kWorkerBuild) + ") — the controller runs an older "
           "release than its workers (rolled back?). A worker never runs an older bench: reinstall this worker from "
           "the controller's release, or move the controller back up to the worker's release"},
  };
  for (const Case& c : cases) {
    folders.add(*c.signer, "gpu-morvane-bench", "program", c.build);
    EXPECT_EQ(prepare(key).error(), c.error);
  }
  // A legacy "Ed" signature of the right build is still a signature.
  write(folders.bench_dir / "gpu-morvane-bench", "legacy");
  keys.sign((folders.bench_dir / "gpu-morvane-bench").string(), "gpu-morvane-bench@" + std::string(kWorkerBuild),
            true);
  const Staged legacy = prepare(key);
  EXPECT_EQ(staged_content(legacy), "legacy");
  EXPECT_EQ(entries(folders.exec_dir), 1U);
}

TEST(BenchBinary, ALocalSignatureIsCappedLikeAFetchedOne) {
  BenchFolders folders;
  test::MinisignKeys keys;
  const std::string key = keys.public_key();
  folders.add(keys, "gpu-morvane-bench", "program");
  const fs::path beside = folders.bench_dir / "gpu-morvane-bench.minisig";
  // A signature reached through a link is still read.
  fs::rename(beside, folders.bench_dir / "real.minisig");
  fs::create_symlink("real.minisig", beside);
  EXPECT_EQ(staged_content(prepare(key)), "program");

  fs::remove(beside);
  write(beside, std::string(9000, 'a'));
  EXPECT_EQ(prepare(key).error(),
            "bench signature " + beside.string() + " missing (fail-closed): file larger than 8192 bytes");
  folders.env.set("MRVN_BENCH_SIG", beside.string());
  EXPECT_EQ(prepare(key).error(), "cannot read signature " + beside.string() + ": file larger than 8192 bytes");
  EXPECT_EQ(entries(folders.exec_dir), 0U);
}

TEST(BenchBinary, StaleStagedCopiesGoAtTheNextStagingAndLiveOnesStay) {
  BenchFolders folders;
  test::MinisignKeys keys;
  const std::string key = keys.public_key();
  folders.add(keys, "gpu-morvane-bench", "program");
  Staged live = prepare(key);
  ASSERT_TRUE(live.has_value()) << live.error();
  const fs::path stale = folders.exec_dir / "gpu-morvane-bench.verified.1700000000000";
  const fs::path unrelated = folders.exec_dir / "notes";
  write(stale, "left by a worker that died");
  write(unrelated, "not a staged copy");

  Staged next = prepare(key);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_EQ(files::read_file(live->path()).value_or(""), "program");
  EXPECT_EQ(staged_content(next), "program");

  // Removal takes the name only while it still names the staged copy.
  next->remove();
  EXPECT_FALSE(fs::exists(next->path()));
  fs::rename(unrelated, live->path());
  live->remove();
  EXPECT_EQ(files::read_file(live->path()).value_or(""), "not a staged copy");

  // A copy dropped with its run goes as well.
  fs::path dropped;
  {
    Staged gone = prepare(key);
    ASSERT_TRUE(gone.has_value()) << gone.error();
    dropped = gone->path();
  }
  for (int i = 0; i < 250 && fs::exists(dropped); ++i) ::usleep(20'000);
  EXPECT_FALSE(fs::exists(dropped));
}

TEST(BenchBinary, StagingFailsWhenNoDirectoryTakesIt) {
  BenchFolders folders;
  test::MinisignKeys keys;
  folders.add(keys, "gpu-morvane-bench", "program");
  write(folders.root.path() / "file", "x");
  const fs::path blocked = folders.root.path() / "file" / "exec";
  folders.env.set("MRVN_BENCH_EXEC_DIR", blocked.string());
  EXPECT_TRUE(prepare(keys.public_key()).error().starts_with("cannot create " + blocked.string() + ": "));
  // A bad signature is the failure even when no directory takes the program.
  test::MinisignKeys other;
  EXPECT_TRUE(prepare(other.public_key()).error().starts_with("bench signature verification failed: "));
}

TEST(BenchBinary, ARefusedProgramLeavesNoCopyBehind) {
  BenchFolders folders;
  test::MinisignKeys keys;
  test::MinisignKeys other;
  folders.add(keys, "gpu-morvane-bench", "program");
  EXPECT_TRUE(prepare(other.public_key()).error().starts_with("bench signature verification failed: "));
  EXPECT_TRUE(fs::is_empty(folders.exec_dir));
  // A program changed after signing is refused the same way.
  write(folders.bench_dir / "gpu-morvane-bench", "program, changed");
  EXPECT_TRUE(prepare(keys.public_key()).error().starts_with("bench signature verification failed: "));
  EXPECT_TRUE(fs::is_empty(folders.exec_dir));
  write(folders.bench_dir / "gpu-morvane-bench", "program");
  const Staged staged = prepare(keys.public_key());
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(fs::status(staged->path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(staged_content(staged), "program");
}

TEST(BenchBinary, FetchesFromTheReleaseEndpoint) {
  BenchFolders folders;
  test::MinisignKeys keys;
  EXPECT_EQ(prepare(keys.public_key()).error(), "no controller release endpoint to fetch gpu-morvane-bench from");

  // Sign the program outside the program folder: fetched bytes never go there.
  testing::TempDir signing;
  write(signing.path() / "gpu-morvane-bench", "fetched program");
  const std::string signature =
      keys.sign((signing.path() / "gpu-morvane-bench").string(), "gpu-morvane-bench@" + std::string(kNewerBuild));
  std::string served_signature = signature;
  testing::HttpFixture server([&](const testing::FixtureRequest& request) {
    testing::FixtureReply reply;
    if (request.target == "/rel/gpu-morvane-bench") {
      reply.body = "fetched program";
    } else if (request.target == "/rel/gpu-morvane-bench.minisig") {
      reply.body = served_signature;
    } else {
      reply.status = 404;
    }
    return reply;
  });
  folders.env.set("MRVN_CONTROLLER_RELEASE_URL", server.url("/rel"));
  EXPECT_EQ(staged_content(prepare(keys.public_key())), "fetched program");
  EXPECT_TRUE(fs::is_empty(folders.bench_dir));

  served_signature = std::string(9000, 'a');
  EXPECT_EQ(prepare(keys.public_key()).error(),
            "download " + server.url("/rel/gpu-morvane-bench.minisig") + ": body announces 9000 bytes, cap is 8192");
  served_signature = signature;
  served_signature[served_signature.size() - 3] = '\xFF';
  EXPECT_TRUE(prepare(keys.public_key()).error().starts_with("signature not UTF-8: "));
  served_signature.clear();
  EXPECT_TRUE(prepare(keys.public_key()).error().starts_with("bench signature verification failed: "));
}

}  // namespace
}  // namespace mrvn::bench
