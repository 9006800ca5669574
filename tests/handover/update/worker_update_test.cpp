/*
 * Drives `run_worker_update` from start to end against real files, a local HTTP fixture and a
 * manual clock. The fixture installs an old executable and a copy of it as the running file, and
 * serves a signed release and its signature. `run_typed` runs the update coroutine, then keeps
 * advancing the clock until every task the update left behind has ended, so restart delays and
 * handover drives finish in test time. The restart-mode tests cover the update sources and
 * refusals that must leave the executable, backup and marker as they were. `HandoverUpdateTest`
 * swaps in a release script that plays the replacement worker. Helper threads there move the
 * handover record through its states as a replacement would.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "handover/minisign_tool.hpp"
#include "handover/process_identity.hpp"
#include "handover/store/handover_store.hpp"
#include "handover/rollback/update_marker.hpp"
#include "handover/update/worker_update.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FixtureReply;
using testing::FixtureRequest;
using testing::HttpFixture;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kRunningBuild = "20261201000000-" + kCommit;
const std::string kReleaseBuild = "20261214101500-" + kCommit;
// The length-taking constructor keeps the embedded NUL. The plain C-string constructor would stop
// at it.
const std::string kOldBytes = std::string("old worker\0bytes", 16);
// A release that runs: it answers "--version" as the signed build, and its
// bytes after "exit" are not text.
const std::string kNewBytes =
    "#!/bin/sh\necho gpu-morvane-worker " + kReleaseBuild + "\nexit 0\n" + std::string("\0release\xff", 9);

// Waits until `holds()` is true, looking again whenever a file in `dir` is
// written or renamed into it; false past a safety limit that a passing run
// never reaches.
bool await_in(const fs::path& dir, const std::function<bool()>& holds) {
  // The watch is added before `holds()` is first called. A change made between a check and the
  // poll therefore still queues an event and wakes the poll.
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  // IN_CLOSE_WRITE catches files written in place and IN_MOVED_TO catches files renamed into the
  // directory, which is how a record replaced whole arrives.
  EXPECT_GE(::inotify_add_watch(watch.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0) << dir;
  for (;;) {
    if (holds()) return true;
    pollfd p{watch.get(), POLLIN, 0};
    // Waits at most 60 s. A timeout or a poll error gives false.
    if (::poll(&p, 1, 60'000) <= 0) return false;
    // The events are read only to drain the queue so the next poll waits again. Their content is
    // not used.
    char events[4096];
    (void)!::read(watch.get(), events, sizeof events);
  }
}

// A signed release script that answers "--version" with `body`.
std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// The fixture sets up a node running the old build in restart mode, with no data gateway. Its
// shared pointers are captured by the setup's callbacks, so they outlive each single update.
class WorkerUpdateTest : public ::testing::Test {
 protected:
  // These variables could give the update another source, systemd supervision or data ports, so
  // they are cleared. MRVN_RUNTIME_DIR points at the directory that holds the default staged files
  // and the handover record.
  WorkerUpdateTest() {
    env_.unset("MRVN_CONTROLLER_RELEASE_URL");
    env_.unset("INVOCATION_ID");
    env_.unset("NOTIFY_SOCKET");
    env_.unset("MRVN_DATA_PORT");
    env_.unset("MRVN_HANDOVER_DATA_PORT");
    env_.set("MRVN_RUNTIME_DIR", runtime_dir_.string());
    fs::create_directories(executable_.parent_path());
    fs::create_directories(runtime_dir_);
    testing::write_text(executable_.string(), kOldBytes);
    // Mode 0750 differs from the 0755 a new release gets, so the backup's mode shows that it came
    // from this file.
    fs::permissions(executable_, fs::perms(0750));
    testing::write_text(dir_.file("release"), kNewBytes);
    testing::write_text(running_.string(), kOldBytes);
    served_["/rel/gpu-morvane-worker"] = kNewBytes;
    // The trusted comment has the form artifact@build. That binds the signature to the worker
    // artifact and to `kReleaseBuild`.
    served_["/rel/gpu-morvane-worker.minisig"] = sign(kNewBytes, "gpu-morvane-worker@" + kReleaseBuild);
  }

  // A signature of `bytes` by the test key with `comment` as its trusted comment.
  std::string sign(const std::string& bytes, const std::string& comment,
                   const test::MinisignKeys* keys = nullptr) const {
    // The signing tool takes a path, so the bytes go through the `to-sign` file, which each call
    // overwrites.
    const std::string file = dir_.file("to-sign");
    testing::write_text(file, bytes);
    // Without `keys`, the fixture's own key signs. That is the key `setup` embeds as trusted.
    return (keys ? *keys : keys_).sign(file, comment);
  }

  // Gives one update's setup: the fixture's trusted public key, with the executable, running file
  // and marker under the temporary directory.
  WorkerUpdateSetup setup() const {
    WorkerUpdateSetup s{.handover = new_standalone_handover_services()};
    s.public_key = keys_.public_key();
    s.executable = executable_;
    s.running_executable = running_;
    s.marker_path = marker_;
    s.current_build_id = kRunningBuild;
    s.data_gateway_enabled = false;
    // Instead of ending the process, the exit stores the clock's time and counts the call. It
    // captures shared pointers, so it stays valid after the fixture's call returns.
    s.exit = [exits = exits_, exited_at = exited_at_, clock = clock_] {
      *exited_at = clock->now();
      exits->fetch_add(1);
    };
    // The node lock is owned by default. One refusal test replaces this to return false.
    s.owns_node_lock = [] { return true; };
    // The old gateway port. The handover tests expect it in the record and in the port that
    // changes hands.
    s.handover.gateway_port->port.store(8300);
    // The process would own what the update leaves running: here the test.
    s.handover.tasks = tasks_;
    s.handover.update_preparing = preparing_;
    // Short polls and retries keep the handover tests fast. A trial limit of 2 s gives the "did
    // not end within 2000 ms" refusal.
    s.timing.state_poll = std::chrono::milliseconds(20);
    s.timing.stream_recount = std::chrono::milliseconds(20);
    s.timing.main_pid_retry = std::chrono::milliseconds(50);
    s.trial_limit = std::chrono::seconds(2);
    return s;
  }

  module::ModuleResult run(const json::Value& payload, WorkerUpdateSetup s) {
    return to_module_result(run_typed(payload, std::move(s)));
  }
  UpdateResult run_typed(const json::Value& payload, WorkerUpdateSetup s) {
    const fs::path runtime = runtime_dir_;
    // The lambda captures locals by reference, which holds because `run_async` returns only after
    // the coroutine ends.
    return test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<UpdateResult> {
      auto channel = rt::make_channel<module::WsMessage>(8);
      module::ModuleContext context{"node", {}, {}, runtime, {}, channel.sender, std::make_shared<rt::Notify>(), ex,
                                    rt::process_clock()};
      // The context is built with the process clock, then given the manual clock, so the update's
      // sleeps wait on the test's time.
      context.clock = clock_;
      auto ctx = std::make_shared<const module::ModuleContext>(std::move(context));
      json::Value body = payload;
      auto op = run_worker_update(std::move(body), std::move(ctx), std::move(s));
      auto result = co_await std::move(op);
      // Taken when the update's reply exists and before its leftover tasks run, so the exit time
      // minus this equals the restart delay.
      replied_at_ = clock_->now();
      // What the update left running (the restart's exit, the handover's
      // drive) waits on the test's clock: it moves whenever they sleep.
      for (;;) {
        // Waits until nothing the update left is running, or until one of its tasks sleeps on the
        // clock. Only in the second case does the clock move, by 10 ms. A 250 ms sleep therefore
        // ends after 25 steps.
        auto settled = [this] { return tasks_->running() == 0 || clock_->sleeper_count() > 0; };
        co_await test::eventually(settled);
        if (tasks_->running() == 0) break;
        clock_->advance(std::chrono::milliseconds(10));
      }
      co_return result;
    });
  }
  module::ModuleResult run(const json::Value& payload) { return run(payload, setup()); }

  HttpFixture& server() {
    // Created on first use, so tests that never fetch start no server.
    if (!server_) {
      server_ = std::make_unique<HttpFixture>([this](const FixtureRequest& request) {
        // Every target is recorded, including ones that get a 404, so tests can check exactly what
        // was fetched and in what order.
        requests_.push_back(request.target);
        const auto it = served_.find(request.target);
        if (it == served_.end()) return FixtureReply::status_only(404);
        FixtureReply reply;
        reply.body = it->second;
        return reply;
      });
    }
    return *server_;
  }

  // The executable, its backup and the marker as they are on disk.
  std::string disk_state() const {
    // A missing file shows as "-". For example, `kOldBytes + "|-|-"` means the executable alone,
    // with no backup and no marker.
    auto read = [](const fs::path& p) { return fs::exists(p) ? testing::read_text(p.string()) : std::string("-"); };
    return read(executable_) + "|" + read(backup_path_for(executable_)) + "|" + read(marker_);
  }

  // The state after a successful restart-mode install. The new release is installed with 0755. The
  // old bytes are in the backup with the old mode. The marker is fresh for the release with no
  // boots and no rollback, the exit ran once, and nothing else is beside the executable.
  void expect_installed() {
    EXPECT_EQ(testing::read_text(executable_.string()), kNewBytes);
    EXPECT_EQ(fs::status(executable_).permissions(), fs::perms(0755));
    const fs::path backup = backup_path_for(executable_);
    EXPECT_EQ(testing::read_text(backup.string()), kOldBytes);
    EXPECT_EQ(fs::status(backup).permissions(), fs::perms(0750));
    const auto marker = decode_update_marker(marker_);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->state, "fresh");
    EXPECT_EQ(marker->version, kReleaseBuild);
    EXPECT_TRUE(marker->boots.empty());
    EXPECT_FALSE(marker->rolled_back);
    EXPECT_FALSE(marker->rollback_reason.has_value());
    EXPECT_EQ(exits_->load(), 1);
    // Nothing left beside the executable but it and its backup.
    EXPECT_EQ(std::distance(fs::directory_iterator(executable_.parent_path()), fs::directory_iterator()), 2);
  }

  test::ScopedEnv env_;
  testing::TempDir dir_;
  test::MinisignKeys keys_;
  fs::path executable_ = dir_.path() / "bin" / "gpu-morvane-worker";
  // The file the updating process runs: the old build, by default.
  fs::path running_ = dir_.path() / "running-worker";
  fs::path marker_ = update_marker_path(dir_.path() / "state");
  fs::path runtime_dir_ = dir_.path() / "run";
  std::map<std::string, std::string> served_;
  std::vector<std::string> requests_;
  std::unique_ptr<HttpFixture> server_;
  // Shared with the exit callback, which may run after the call that set it up has returned.
  std::shared_ptr<std::atomic<int>> exits_ = std::make_shared<std::atomic<int>>(0);
  // The tasks the update leaves running. `run_typed` waits on its count.
  UpdateTasksPtr tasks_ = std::make_shared<UpdateTasks>();
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rt::TimePoint replied_at_{};
  std::shared_ptr<rt::TimePoint> exited_at_ = std::make_shared<rt::TimePoint>();
  // Handed to the update as its "preparing" flag. That flag refuses a second update while one is
  // being prepared.
  std::shared_ptr<std::atomic<bool>> preparing_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(WorkerUpdateTest, RestartsIntoAReleaseFromAUrl) {
  // A version in the payload must match the build the signature binds.
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}, {"version", kReleaseBuild}});
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->dump(),
            R"({"ok":true,"handover":false,"restart":true,"version":")" + kReleaseBuild + R"("})");
  // The exit ran once, a quarter second after the reply was made.
  EXPECT_EQ(*exited_at_ - replied_at_, kRestartDelay);
  expect_installed();
  // With no signature in the payload, it is fetched from the binary's URL with ".minisig" added.
  EXPECT_EQ(requests_, (std::vector<std::string>{"/rel/gpu-morvane-worker", "/rel/gpu-morvane-worker.minisig"}));
  // The marker is written in its pretty form.
  EXPECT_TRUE(testing::read_text(marker_.string()).starts_with("{\n  \"state\": \"fresh\",\n  \"version\": \"" +
                                                               kReleaseBuild + "\",\n  \"updated_at_ms\": "));
}

TEST_F(WorkerUpdateTest, TakesTheSignatureFromThePayloadOrItsOwnUrl) {
  // The same signature, served under a target that the default naming would not find.
  served_["/elsewhere.sig"] = served_["/rel/gpu-morvane-worker.minisig"];
  const std::string binary = server().url("/rel/gpu-morvane-worker");
  struct Case {
    json::Value payload;
    std::vector<std::string> requests;
  };
  // `binaryUrl` alone behaves like `url`. A non-string `binaryUrl` is skipped, so `url` is used
  // with an explicit `signatureUrl`. An inline signature means only the binary is fetched.
  const Case cases[] = {
      {json::Value{{"binaryUrl", binary}}, {"/rel/gpu-morvane-worker", "/rel/gpu-morvane-worker.minisig"}},
      {json::Value{{"url", binary}, {"binaryUrl", 5}, {"signatureUrl", server().url("/elsewhere.sig")}},
       {"/rel/gpu-morvane-worker", "/elsewhere.sig"}},
      {json::Value{{"url", binary}, {"signature", served_["/rel/gpu-morvane-worker.minisig"]}},
       {"/rel/gpu-morvane-worker"}},
  };
  for (const Case& c : cases) {
    // Each case first puts the old build back, since the case before it installed the release.
    // `running_` still holds the old bytes, so the check that the executable is the running build
    // passes.
    testing::write_text(executable_.string(), kOldBytes);
    fs::permissions(executable_, fs::perms(0750));
    requests_.clear();
    // `expect_installed` expects exactly one exit per case, so the count starts again.
    exits_->store(0);
    const auto reply = run(c.payload);
    ASSERT_TRUE(reply.has_value()) << c.payload.dump() << ": " << reply.error().to_string();
    EXPECT_EQ(requests_, c.requests) << c.payload.dump();
    expect_installed();
  }
}

TEST_F(WorkerUpdateTest, TakesStagedFilesThenTheReleaseEndpoint) {
  // The default staged files in the runtime directory.
  testing::write_text((runtime_dir_ / "gpu-morvane-worker.incoming").string(), kNewBytes);
  testing::write_text((runtime_dir_ / "gpu-morvane-worker.incoming.minisig").string(),
                      served_["/rel/gpu-morvane-worker.minisig"]);
  auto reply = run(json::Value::object());
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  expect_installed();

  // A named staged binary that is missing falls through to the endpoint.
  testing::write_text(executable_.string(), kOldBytes);
  fs::permissions(executable_, fs::perms(0750));
  exits_->store(0);
  // The release endpoint is a base URL. The artifact name and its ".minisig" name are added to it.
  env_.set("MRVN_CONTROLLER_RELEASE_URL", server().url("/rel") + "/");
  // A named staged binary that does not exist is not an error while an endpoint is configured.
  reply = run(json::Value{{"binary", dir_.file("absent")}});
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(requests_, (std::vector<std::string>{"/rel/gpu-morvane-worker", "/rel/gpu-morvane-worker.minisig"}));
  expect_installed();

  env_.unset("MRVN_CONTROLLER_RELEASE_URL");
  reply = run(json::Value{{"binary", dir_.file("absent")}});
  // With no endpoint left either, the update has no source.
  EXPECT_EQ(test::error_text(reply), "no update source: no url/staged binary and no controller release endpoint");
}

TEST_F(WorkerUpdateTest, RefusalsLeaveExecutableBackupAndMarkerAlone) {
  // An older backup and a stable marker exist beforehand. Every refusal must leave them exactly as
  // they were.
  testing::write_text(backup_path_for(executable_).string(), "older");
  const UpdateMarker stable{.state = "stable", .version = kRunningBuild, .updated_at_ms = 5};
  ASSERT_TRUE(write_update_marker(marker_, stable).has_value());
  const std::string before = disk_state();

  const test::MinisignKeys other;
  const std::string old_build = "20250101000000-" + kCommit;
  // One byte over the 8192-byte cap for signatures.
  served_["/over.minisig"] = std::string(8193, 'x');
  // Neither byte can start a UTF-8 sequence, so decoding fails at byte 0.
  served_["/bad.minisig"] = "\xff\xfe";
  testing::write_text(dir_.file("fifo-sig"), served_["/rel/gpu-morvane-worker.minisig"]);
  // A FIFO staged as the binary must be refused as not a regular file instead of blocking the
  // read.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  testing::write_text(dir_.file("big.minisig"), std::string(8193, 'x'));
  testing::write_text(dir_.file("staged"), kNewBytes);
  // A link to a valid staged release is refused with ELOOP, the error an open that does not follow
  // links gives on a symbolic link.
  fs::create_symlink(dir_.file("staged"), dir_.file("staged-link"));

  const std::string url = server().url("/rel/gpu-morvane-worker");
  auto with_signature = [&](const std::string& signature) {
    return json::Value{{"url", url}, {"signature", signature}};
  };
  // Releases signed as they should be that do not run as that build.
  auto signed_release = [&](const std::string& name, const std::string& bytes) {
    served_["/signed/" + name] = bytes;
    return json::Value{{"url", server().url("/signed/" + name)},
                       {"signature", sign(bytes, "gpu-morvane-worker@" + kReleaseBuild)}};
  };
  const std::string newer_build = "20261214101501-" + kCommit;
  const std::string signed_text = "not the signed \"gpu-morvane-worker " + kReleaseBuild + "\"";
  struct Case {
    const char* what;
    json::Value payload;
    std::string error;
  };
  // The cases are refused in turn by signature checks, the trusted comment's form, the artifact, a
  // downgrade, the requested version, downloads, size caps and staged reads. Last comes the trial
  // run of the release's "--version". There the script prints nothing, names another build, fails,
  // is killed, outlives the 2 s limit, or cannot be executed at all, since 64 bytes of 0x7f are no
  // program.
  const Case cases[] = {
      {"another key", with_signature(sign(kNewBytes, "gpu-morvane-worker@" + kReleaseBuild, &other)),
       "signature verification failed"},
      {"bad format", with_signature("not a signature"), "invalid signature format: Invalid encoding in minisign data"},
      {"no @", with_signature(sign(kNewBytes, "gpu-morvane-worker " + kReleaseBuild)),
       "signature is not bound to a release (trusted comment \"gpu-morvane-worker " + kReleaseBuild + "\")"},
      {"no build id", with_signature(sign(kNewBytes, "gpu-morvane-worker@latest")),
       "signature binds no build id (trusted comment \"gpu-morvane-worker@latest\")"},
      {"another artifact", with_signature(sign(kNewBytes, "gpu-morvane-bench@" + kReleaseBuild)),
       "signature is for gpu-morvane-bench, not gpu-morvane-worker"},
      {"downgrade", with_signature(sign(kNewBytes, "gpu-morvane-worker@" + old_build)),
       "downgrade refused: signed gpu-morvane-worker build " + old_build + " is older than " + kRunningBuild},
      {"another version", json::Value{{"url", url}, {"version", old_build}},
       "signed worker build " + kReleaseBuild + " is not the requested " + old_build},
      {"404", json::Value{{"url", server().url("/missing")}},
       "download " + server().url("/missing") + ": HTTP 404"},
      {"signature over its cap", json::Value{{"url", url}, {"signatureUrl", server().url("/over.minisig")}},
       "download " + server().url("/over.minisig") + ": body announces 8193 bytes, cap is 8192"},
      {"signature not UTF-8", json::Value{{"url", url}, {"signatureUrl", server().url("/bad.minisig")}},
       "signature not UTF-8: invalid UTF-8 at byte 0"},
      {"staged FIFO", json::Value{{"binary", dir_.file("fifo")}, {"signaturePath", dir_.file("fifo-sig")}},
       "cannot read new binary " + dir_.file("fifo") + ": not a regular file"},
      {"staged link", json::Value{{"binary", dir_.file("staged-link")}, {"signaturePath", dir_.file("fifo-sig")}},
       "cannot read new binary " + dir_.file("staged-link") + ": Too many levels of symbolic links (os error 40)"},
      {"staged signature over its cap",
       json::Value{{"binary", dir_.file("staged")}, {"signaturePath", dir_.file("big.minisig")}},
       "cannot read signature " + dir_.file("big.minisig") + ": file larger than 8192 bytes"},
      {"release printing nothing", signed_release("silent", script("exit 0")),
       "new binary refused: \"--version\" printed \"\", " + signed_text},
      {"release of another build", signed_release("other", script("echo gpu-morvane-worker " + newer_build)),
       "new binary refused: \"--version\" printed \"gpu-morvane-worker " + newer_build + "\", " + signed_text},
      {"release that fails", signed_release("failing", script("echo 'cannot load' >&2; exit 3")),
       "new binary refused: \"--version\" exited with status 3 (\"cannot load\")"},
      {"release killed", signed_release("killed", script("kill -9 $$")),
       "new binary refused: \"--version\" was ended by signal 9"},
      {"release that hangs", signed_release("hanging", script("sleep 30 & wait")),
       "new binary refused: \"--version\" did not end within 2000 ms"},
      {"release that is no program", signed_release("data", std::string(64, '\x7f')),
       "new binary refused: cannot start it: Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    // Every refusal must report its error and leave the executable, backup and marker as they were
    // before.
    EXPECT_EQ(test::error_text(run(c.payload)), c.error) << c.what;
    EXPECT_EQ(disk_state(), before) << c.what;
  }
  // Only the executable and its backup: no staged ".new" was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(executable_.parent_path()), fs::directory_iterator()), 2);
  // No refusal ever reaches the restart's exit.
  EXPECT_EQ(exits_->load(), 0);
}

// Members whose value is not a string read as absent instead of failing the decode. A payload that
// is not an object gives nothing at all.
TEST(UpdatePayload, MembersAreReadWhenTheyAreStrings) {
  struct Case {
    const char* what;
    json::Value payload;
    std::optional<std::string> url;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"strings", json::Value{{"url", "u"}, {"version", "v"}, {"other", 1}}, "u", "v"},
      {"other types", json::Value{{"url", 5}, {"version", nullptr}}, std::nullopt, std::nullopt},
      {"not an object", json::Value::array({"u"}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const UpdatePayload p = decode_update_payload(c.payload);
    EXPECT_EQ(p.url, c.url) << c.what;
    EXPECT_EQ(p.version, c.version) << c.what;
    // Members the payload does not name stay unset.
    EXPECT_FALSE(p.binaryUrl || p.signature || p.signatureUrl || p.binary || p.signaturePath) << c.what;
  }
  // `signaturePath` is a string too, so it is read alongside `binaryUrl`.
  EXPECT_EQ(decode_update_payload(json::Value{{"binaryUrl", "b"}, {"signaturePath", "s"}}).binaryUrl, "b");
}

// Each refusal here comes before any download: no embedded key, no node lock, a gateway that
// systemd cannot hand over, and a live handover.
TEST_F(WorkerUpdateTest, RefusalsBeforeAnythingIsFetched) {
  const json::Value payload{{"url", server().url("/rel/gpu-morvane-worker")}};
  WorkerUpdateSetup no_key = setup();
  no_key.public_key.reset();
  const auto unconfigured = run_typed(payload, no_key);
  ASSERT_FALSE(unconfigured.has_value());
  // A missing key has its own kind, `NotConfigured`. The module result turns it into a "capability
  // unavailable" error.
  EXPECT_EQ(unconfigured.error().kind(), UpdateError::Kind::NotConfigured);
  EXPECT_EQ(test::error_text(to_module_result(unconfigured)),
            "capability unavailable: self-update is not configured (no signing key embedded)");
  WorkerUpdateSetup not_owner = setup();
  not_owner.owns_node_lock = [] { return false; };
  const auto refused = run_typed(payload, not_owner);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), UpdateError::Kind::Refused);
  EXPECT_EQ(refused.error().text(), "self-update is refused until this worker owns the kernel singleton lock");
  // With the gateway on, systemd must be able to take the main process.
  env_.set("INVOCATION_ID", "0123");
  WorkerUpdateSetup gateway = setup();
  gateway.data_gateway_enabled = true;
  EXPECT_EQ(test::error_text(run(payload, gateway)),
            "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
  env_.unset("INVOCATION_ID");
  // A live handover (this process as its old generation).
  HandoverRecord live;
  live.generation = "g";
  live.old_pid = static_cast<std::uint32_t>(::getpid());
  // The start ticks tie the record to this process, not just to its pid, so the record reads as
  // live.
  live.old_start_ticks = *read_process_start_ticks(live.old_pid);
  live.state = HandoverState::Claimed;
  ASSERT_TRUE(persist_handover_record(runtime_dir_ / kHandoverRecordFile, live));
  EXPECT_EQ(test::error_text(run(payload)), "a worker self-update handover is already active");
  EXPECT_TRUE(requests_.empty());
  // Nothing was fetched and nothing was written: no backup and no marker exist.
  EXPECT_EQ(disk_state(), kOldBytes + "|-|-");
}

// Handover mode: the signed release is a script that stands in for the
// replacement worker. It records how it was started, then runs until the
// test sends it its exit status through a FIFO.
class HandoverUpdateTest : public WorkerUpdateTest {
 protected:
  // With "--version", the release script answers the signed build. Run any other way, it writes
  // its first argument and the generation, gateway port and old pid it was given to `started`. It
  // then blocks reading one status from the `stop` FIFO and exits with it, or with 0 if the line
  // is empty.
  HandoverUpdateTest() {
    release_ = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo gpu-morvane-worker " + kReleaseBuild +
               "; exit 0; fi\necho \"$1 $MRVN_HANDOVER_GENERATION $MRVN_HANDOVER_GATEWAY_PORT $MRVN_HANDOVER_OLD_PID\" > '" +
               dir_.file("started") + "'\nread status < '" + dir_.file("stop") + "'\nexit \"${status:-0}\"\n";
    served_["/rel/gpu-morvane-worker"] = release_;
    served_["/rel/gpu-morvane-worker.minisig"] = sign(release_, "gpu-morvane-worker@" + kReleaseBuild);
    EXPECT_EQ(::mkfifo(dir_.file("stop").c_str(), 0600), 0);
    // Held for reading and writing: the stand-in opens it without waiting
    // for a writer, and statuses wait in it until read. Closing it ends
    // every stand-in still waiting.
    stop_.reset(::open(dir_.file("stop").c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(stop_);
  }

  // Turns the gateway on, so the update runs as a handover. It keeps the setup's stream counter
  // and flags, so the test's threads can act as the gateway.
  WorkerUpdateSetup handover_setup() {
    WorkerUpdateSetup s = setup();
    s.data_gateway_enabled = true;
    streams_ = s.handover.streams;
    flags_ = s.handover.flags;
    return s;
  }

  fs::path record_path() const { return runtime_dir_ / kHandoverRecordFile; }
  std::optional<HandoverRecord> record() const {
    // A read error is dropped and reads as no record.
    auto r = read_handover_record(record_path());
    return r ? std::optional(*r) : std::nullopt;
  }
  /// Waits until the record is in `state`.
  bool await_state(HandoverState state) const {
    return await_record([state](const HandoverRecord& r) { return r.state == state; });
  }
  /// Waits until the record passes `holds` (it is replaced whole: looked at
  /// again after each rename into its directory).
  bool await_record(const std::function<bool(const HandoverRecord&)>& holds) const {
    return await_in(runtime_dir_, [&] {
      const auto r = record();
      return r && holds(*r);
    });
  }
  /// Moves the record as the replacement would.
  void move_record(HandoverState state) const {
    // Read, change and persist the record, as the replacement process would.
    auto r = record();
    ASSERT_TRUE(r);
    r->state = state;
    ASSERT_TRUE(persist_handover_record(record_path(), *r));
  }
  /// Lets one stand-in end with `status`.
  void stop_replacement(int status) const {
    const std::string line = std::to_string(status) + "\n";
    ASSERT_EQ(::write(stop_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  UniqueFd stop_;
  std::string release_;
  gateway::GatewayStreamCounterPtr streams_;
  HandoverFlagsPtr flags_;
};

TEST_F(HandoverUpdateTest, DrainsCommitsAndHandsTheMainProcessOver) {
  std::string generation;
  std::jthread replacement([&] {
    ASSERT_TRUE(await_state(HandoverState::Prepared));
    // As the replacement sees it: the record is written before the flag is
    // set, the replacement started after.
    ASSERT_TRUE(await_in(dir_.path(), [&] { return fs::exists(dir_.file("started")); }));
    EXPECT_TRUE(flags_->handover_in_progress());
    // One relayed stream is open when the drain is authorised.
    ASSERT_TRUE(streams_->try_admit());
    move_record(HandoverState::DrainAuthorized);
    ASSERT_TRUE(await_state(HandoverState::Draining));
    EXPECT_EQ(record()->active_streams, 1u);
    EXPECT_FALSE(streams_->try_admit());  // new streams get the draining answer
    streams_->release();
    ASSERT_TRUE(await_state(HandoverState::Committing));
  });
  // The replacement runs on until the old generation has exited.
  WorkerUpdateSetup s = handover_setup();
  s.exit = [exit_process = s.exit, this] {
    exit_process();
    stop_replacement(0);
  };
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}}, s);
  // Joined before any check, so an assertion failure on the thread cannot leave it running.
  replacement.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  const auto r = record();
  ASSERT_TRUE(r);
  // The replacement's gateway port differs from the old 8300 port in the reply and in the record.
  EXPECT_EQ(reply->dump(), R"({"ok":true,"handover":true,"version":")" + kReleaseBuild + R"(","generation":")" +
                               r->generation + R"(","gatewayPort":8302})");
  EXPECT_EQ(r->state, HandoverState::Committing);
  EXPECT_EQ(r->active_streams, 0u);
  EXPECT_EQ(r->old_gateway_port, 8300);
  // The generation and token are checked only by length, 32 and 64 characters.
  EXPECT_EQ(r->generation.size(), 32u);
  EXPECT_EQ(r->token.size(), 64u);
  EXPECT_EQ(exits_->load(), 1);
  EXPECT_EQ(testing::read_text(dir_.file("started")),
            "run " + r->generation + " 8302 " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(testing::read_text(executable_.string()), release_);
  // The release stays installed and the marker stays fresh, on probation for its next start.
  EXPECT_EQ(decode_update_marker(marker_)->state, "fresh");
}

TEST_F(HandoverUpdateTest, AReplacementThatExitsRollsTheUpdateBack) {
  WorkerUpdateSetup s = handover_setup();
  // With the old gateway on 8302, the replacement is expected on 8300. That is the port in the
  // reply.
  s.handover.gateway_port->port.store(8302);  // the next update hands back
  stop_replacement(3);
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}}, s);
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ((*reply)["gatewayPort"], 8300);
  // A replacement that exits early undoes everything: the record is removed, the flag is cleared,
  // the old bytes are back, the marker is rolled back with the exit status, and the old process
  // does not exit.
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(flags_->handover_in_progress());
  EXPECT_EQ(testing::read_text(executable_.string()), kOldBytes);
  const auto marker = decode_update_marker(marker_);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "rolled_back");
  EXPECT_EQ(marker->rollback_reason, "replacement worker exited before proxy quorum: exit status: 3");
  EXPECT_EQ(exits_->load(), 0);
}

// The operator's abort comes while one stream is still open and draining. The old generation must
// resume and take streams again.
TEST_F(HandoverUpdateTest, AnAbortDuringTheDrainResumesTheOldGeneration) {
  std::jthread replacement([&] {
    ASSERT_TRUE(await_state(HandoverState::Prepared));
    ASSERT_TRUE(streams_->try_admit());
    move_record(HandoverState::DrainAuthorized);
    ASSERT_TRUE(await_state(HandoverState::Draining));
    move_record(HandoverState::AbortRequested);
    ASSERT_TRUE(await_state(HandoverState::OldResumed));
    stop_replacement(0);
  });
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}}, handover_setup());
  replacement.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(record()->state, HandoverState::OldResumed);
  EXPECT_TRUE(streams_->accepting());
  EXPECT_FALSE(flags_->handover_in_progress());
  EXPECT_EQ(testing::read_text(executable_.string()), kOldBytes);
  EXPECT_EQ(decode_update_marker(marker_)->rollback_reason, "worker handover was aborted by the operator");
  // The stream opened by the thread is released here, after the checks on the resumed counter.
  streams_->release();
}

TEST_F(HandoverUpdateTest, UnacknowledgedMainPidTransfersAreCountedUntilTheReplacementEnds) {
  // No listener at this path, so every MainPID transfer fails. Each failure is counted in the
  // record's `systemd_barrier_failures`, and the thread waits for at least two.
  env_.set("NOTIFY_SOCKET", dir_.file("nobody-listens"));
  std::jthread replacement([&] {
    ASSERT_TRUE(await_state(HandoverState::Prepared));
    move_record(HandoverState::DrainAuthorized);
    ASSERT_TRUE(await_state(HandoverState::Committing));
    EXPECT_TRUE(await_record([](const HandoverRecord& r) { return r.systemd_barrier_failures >= 2; }));
    stop_replacement(0);
  });
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}}, handover_setup());
  replacement.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_TRUE(streams_->accepting());
  EXPECT_EQ(exits_->load(), 0);
  // A replacement that ends before systemd takes it is rolled back like an early exit. The old
  // process keeps running and does not exit.
  EXPECT_EQ(testing::read_text(executable_.string()), kOldBytes);
  EXPECT_EQ(decode_update_marker(marker_)->rollback_reason,
            "replacement worker exited before systemd handoff: exit status: 0");
}

// Staged files named in the payload are deleted once the replacement runs. The status 3 queued
// first ends that replacement at once.
TEST_F(HandoverUpdateTest, DeletesTheStagedFilesItWasNamedOnceTheReplacementRuns) {
  const std::string binary = dir_.file("incoming-worker");
  const std::string signature = dir_.file("incoming-worker.sig");
  testing::write_text(binary, release_);
  testing::write_text(signature, served_["/rel/gpu-morvane-worker.minisig"]);
  stop_replacement(3);
  auto reply = run(json::Value{{"binary", binary}, {"signaturePath", signature}}, handover_setup());
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_TRUE(fs::exists(dir_.file("started")));
  EXPECT_FALSE(fs::exists(binary));
  EXPECT_FALSE(fs::exists(signature));

  // The default staged files, taken when the payload names none, stay.
  const fs::path default_binary = runtime_dir_ / "gpu-morvane-worker.incoming";
  const fs::path default_signature = runtime_dir_ / "gpu-morvane-worker.incoming.minisig";
  testing::write_text(default_binary.string(), release_);
  testing::write_text(default_signature.string(), served_["/rel/gpu-morvane-worker.minisig"]);
  fs::remove(dir_.file("started"));
  stop_replacement(3);
  // An empty payload takes the default staged files, which must be left in place.
  reply = run(json::Value::object(), handover_setup());
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_TRUE(fs::exists(dir_.file("started")));
  EXPECT_TRUE(fs::exists(default_binary));
  EXPECT_TRUE(fs::exists(default_signature));
}

// The retry of an update whose answer was lost after the swap, at the old
// process before its restart or at the new one, and a release of the
// running build: nothing is installed again (the backup of the previous
// build and the marker stay), and nothing restarts or hands over.
TEST_F(HandoverUpdateTest, AReleaseAlreadyInstalledKeepsTheBackupAndTheMarker) {
  // Different bytes that answer "--version" as the same build.
  const std::string another_copy = release_ + "# another copy of the build\n";
  struct Case {
    const char* what;
    std::string running_build;
    std::string installed;
  };
  const Case cases[] = {
      {"the old process before its restart", kRunningBuild, release_},
      {"the new process", kReleaseBuild, release_},
      {"another copy of the running build", kReleaseBuild, another_copy},
  };
  // `restart` is false and `handover` is false: the reply says the build is in place without
  // acting.
  const std::string already = R"({"ok":true,"handover":false,"restart":false,"version":")" + kReleaseBuild + R"("})";
  for (const bool handover : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (handover ? ", handover" : ", restart");
      testing::write_text(executable_.string(), c.installed);
      testing::write_text(backup_path_for(executable_).string(), kOldBytes);
      // A fresh marker with one boot recorded. An install would rewrite it with empty boots, so an
      // unchanged marker shows nothing was installed.
      const UpdateMarker fresh{.state = "fresh", .version = kReleaseBuild, .updated_at_ms = 5, .boots = {6}};
      ASSERT_TRUE(write_update_marker(marker_, fresh).has_value());
      const std::string before = disk_state();
      WorkerUpdateSetup s = handover ? handover_setup() : setup();
      // The running build is either the old one, as in a retry before the restart, or the release
      // itself.
      s.current_build_id = c.running_build;
      const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}}, s);
      ASSERT_TRUE(reply.has_value()) << what << ": " << reply.error().to_string();
      ASSERT_EQ(reply->dump(), already) << what;
      EXPECT_EQ(disk_state(), before) << what;
      EXPECT_EQ(std::distance(fs::directory_iterator(executable_.parent_path()), fs::directory_iterator()), 2) << what;
      EXPECT_EQ(exits_->load(), 0) << what;
      EXPECT_FALSE(fs::exists(record_path())) << what;
      EXPECT_FALSE(fs::exists(dir_.file("started"))) << what;
      if (handover) {
        EXPECT_FALSE(flags_->handover_in_progress()) << what;
      }
    }
  }

  // Bytes of the same size that differ are another executable: the release
  // replaces it, and it becomes the backup.
  std::string same_size = release_;
  // The release ends in a newline. Changing that byte to a space keeps the size and changes the
  // bytes.
  same_size.back() = ' ';
  testing::write_text(executable_.string(), same_size);
  // The running file gets the same bytes, so the check that the executable is the running build
  // passes.
  testing::write_text(running_.string(), same_size);
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}});
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ((*reply)["restart"], true);
  EXPECT_EQ(testing::read_text(executable_.string()), release_);
  EXPECT_EQ(testing::read_text(backup_path_for(executable_).string()), same_size);
}

TEST_F(HandoverUpdateTest, EqualDataPortsFailAfterTheSwapAndPutTheBackupBack) {
  // Equal data ports are refused only after the swap, so this checks that the backup is put back.
  // No marker existed before, and none is left.
  env_.set("MRVN_DATA_PORT", "8302");
  env_.set("MRVN_HANDOVER_DATA_PORT", "8302");
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}}, handover_setup());
  EXPECT_EQ(test::error_text(reply), "MRVN_HANDOVER_DATA_PORT must differ from MRVN_DATA_PORT");
  EXPECT_EQ(testing::read_text(executable_.string()), kOldBytes);
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(flags_->handover_in_progress());
}

// A package manager or an operator replaced the executable while the old
// build runs: a backup of the file at the path would bring back a build
// that never ran here, so the update is refused.
TEST_F(WorkerUpdateTest, RefusesWhenTheExecutableIsNotTheRunningBuild) {
  // The length-taking constructor keeps the embedded NUL, which makes these 21 bytes.
  const std::string replaced = std::string("replaced worker\0bytes", 21);
  for (const bool with_backup : {false, true}) {
    testing::write_text(executable_.string(), replaced);
    // Once with no backup and once with an older one. Either must stay as it was.
    if (with_backup) testing::write_text(backup_path_for(executable_).string(), "older");
    const UpdateMarker stable{.state = "stable", .version = kRunningBuild, .updated_at_ms = 5};
    ASSERT_TRUE(write_update_marker(marker_, stable).has_value());
    const std::string before = disk_state();
    const auto reply = run_typed(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}}, setup());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), UpdateError::Kind::Installation);
    EXPECT_EQ(reply.error().text(), executable_.string() +
                                        " is not the running worker build (replaced since the worker started): "
                                        "restart the worker, then update");
    EXPECT_EQ(disk_state(), before) << with_backup;
    EXPECT_EQ(std::distance(fs::directory_iterator(executable_.parent_path()), fs::directory_iterator()),
              with_backup ? 2 : 1);
    EXPECT_EQ(exits_->load(), 0);
  }

  // The same bytes in another file are the running build: the backup is
  // a copy of the running file, with the executable's mode.
  testing::write_text(running_.string(), replaced);
  ASSERT_TRUE(run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}}).has_value());
  EXPECT_EQ(testing::read_text(executable_.string()), kNewBytes);
  EXPECT_TRUE(testing::read_text(backup_path_for(executable_).string()) == replaced);
  EXPECT_EQ(fs::status(backup_path_for(executable_)).permissions(), fs::perms(0750));
}

TEST_F(WorkerUpdateTest, OneUpdateIsPreparedAtATime) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // Only the first request, the binary, blocks until the test releases it. The signature request
  // that follows is served at once.
  HttpFixture slow([&](const FixtureRequest& request) {
    // `exchange` returns true for one caller only, so exactly one request blocks.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    FixtureReply reply;
    reply.body = served_.at(request.target);
    return reply;
  });
  const json::Value payload{{"url", slow.url("/rel/gpu-morvane-worker")}};
  std::future<module::ModuleResult> updating = std::async(std::launch::async, [&] { return run(payload); });
  // Once the first update is stuck in its download, a second update must be refused at once.
  entered.get_future().wait();
  EXPECT_EQ(test::error_text(run(payload)), "a worker self-update is already being prepared");
  release.set_value();
  const auto reply = updating.get();
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  expect_installed();
}

TEST_F(WorkerUpdateTest, AMarkerThatCannotBeWrittenLeavesTheExecutable) {
  // The marker's directory is a file: the marker cannot be written. It is
  // written before the swap, so the executable is never replaced.
  testing::write_text(dir_.file("state"), "not a directory");
  // The marker is written before the swap, so its failure leaves the old executable and its mode.
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}});
  const std::string error = test::error_text(reply);
  EXPECT_TRUE(error.starts_with("cannot persist update probation marker: ")) << error;
  EXPECT_EQ(testing::read_text(executable_.string()), kOldBytes);
  EXPECT_EQ(fs::status(executable_).permissions(), fs::perms(0750));
  // The backup made for the swap is a copy of the executable; no ".new" stays.
  EXPECT_EQ(testing::read_text(backup_path_for(executable_).string()), kOldBytes);
  // The backup and the executable are all that remain in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(executable_.parent_path()), fs::directory_iterator()), 2);
  EXPECT_EQ(exits_->load(), 0);
}

// The release records its first argument, MRVN_RUNTIME_DIR, its working directory and its network
// namespace link before it answers.
TEST_F(WorkerUpdateTest, TheReleaseRunsAsAStartWouldButWithoutNetwork) {
  // The release records how it was run before it answers.
  const std::string seen = dir_.file("seen");
  const std::string release = script("echo \"$1|$MRVN_RUNTIME_DIR|$(pwd)|$(readlink /proc/self/ns/net)\" > '" + seen +
                                     "'\necho gpu-morvane-worker " + kReleaseBuild);
  served_["/rel/gpu-morvane-worker"] = release;
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")},
                                     {"signature", sign(release, "gpu-morvane-worker@" + kReleaseBuild)}});
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(testing::read_text(executable_.string()), release);
  const std::string record = testing::read_text(seen);
  // Everything but the namespace must match how a start would run it: "--version", the worker's
  // runtime directory and the test's working directory.
  EXPECT_EQ(record.substr(0, record.rfind('|')),
            "--version|" + runtime_dir_.string() + "|" + fs::current_path().string());
  const std::string net = record.substr(record.rfind('|') + 1);
  EXPECT_TRUE(net.starts_with("net:[")) << record;
  // A different namespace link means the trial ran without the worker's network.
  EXPECT_NE(net, fs::read_symlink("/proc/self/ns/net").string() + "\n")
      << "the release ran in the worker's network namespace";
}

TEST_F(WorkerUpdateTest, WhatIsPlantedAtTheStagedPathIsReplacedNotWrittenThrough) {
  const fs::path staged = executable_.parent_path() / "gpu-morvane-worker.new";
  const std::string victim = dir_.file("victim");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // A hard link or a symbolic link written through would change `victim`. A FIFO opened for
  // writing would block. A large leftover would show through if it were written over instead of
  // replaced.
  const Case cases[] = {
      {"hard link", [&] { fs::create_hard_link(victim, staged); }},
      {"symbolic link", [&] { fs::create_symlink(victim, staged); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0); }},
      {"leftover", [&] { testing::write_text(staged.string(), std::string(100'000, 'x')); }},
  };
  for (const Case& c : cases) {
    testing::write_text(executable_.string(), kOldBytes);
    fs::permissions(executable_, fs::perms(0750));
    testing::write_text(victim, "victim");
    exits_->store(0);
    c.plant();
    // A FIFO nobody reads would block the update for ever: should it still
    // run after a long while, a reader comes and stays until it is over.
    std::mutex mutex;
    std::condition_variable over;
    bool done = false;
    // If the update is still running after 20 s, this thread opens the FIFO for reading without
    // blocking. It keeps that reader open until the update is over, so a write to the FIFO can go
    // on.
    std::thread unblock([&] {
      std::unique_lock lock(mutex);
      if (over.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
      const UniqueFd reader(::open(staged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      over.wait(lock, [&] { return done; });
    });
    const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}});
    {
      // `done` is set under the lock before notifying, so the waiter cannot miss the change.
      const std::lock_guard lock(mutex);
      done = true;
    }
    over.notify_all();
    unblock.join();
    ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error().to_string();
    // The planted file was replaced, not written through, so the victim keeps its text.
    EXPECT_EQ(testing::read_text(victim), "victim") << c.what;
    expect_installed();
  }
}

TEST_F(WorkerUpdateTest, InterruptedBackupsLeaveNothingForLong) {
  // A backup interrupted before its rename left its temporary.
  const fs::path leftover =
      executable_.parent_path() / ".gpu-morvane-worker.bak.0a1b2c3d-0000-4000-8000-000000000000.tmp";
  testing::write_text(leftover.string(), kOldBytes);
  const auto reply = run(json::Value{{"url", server().url("/rel/gpu-morvane-worker")}});
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_FALSE(fs::exists(leftover));
  expect_installed();
}

}  // namespace
}  // namespace mrvn::handover
